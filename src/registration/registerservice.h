#pragma once

#include "process/servicecontext.h"

#include <orvel-subscription/callbacks.h>
#include <orvel-subscription/records.h>

#include <cpprest/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class Config;
class OrvelClient;

namespace OrvelSubscription {

class RegisterService;
/// The identity a registration answer carries (registerservice.cpp).
struct IssuedIdentity;

/// One state of a registration run. The run calls the five steps in order on
/// whatever state is current; each state acts in exactly one step and moves
/// the run on, so a step that fails leaves the state where it is and the
/// remaining steps do nothing.
class IRegisterState {
public:
    virtual ~IRegisterState() = default;

    virtual void checking(RegisterService* service);
    virtual void unregister(RegisterService* service);
    virtual void intermediate(RegisterService* service);
    virtual void consumerCertificate(RegisterService* service);
    virtual void finalize(RegisterService* service);
    /// code 2 with the state's message; only the final state reports 0.
    virtual ClientStatus getStatus() const;

    /// The host has a valid identity on disk.
    bool isRegistred() const;

protected:
    friend class RegisterService;

    std::string m_message;
    std::shared_ptr<OrvelClient> m_client;
    /// The service's collaborators; set with m_client.
    const ServiceContext* m_context{nullptr};
};

/// Checks the arguments (a user and password, or an organisation and
/// activation keys), the privilege and the server URL: a URL that cannot
/// be used whole (see parseServerUrl) stops the run before anything is sent.
class InitialState : public IRegisterState {
public:
    void checking(RegisterService* service) override;
};

/// Stops on an existing registration without force. With force the old
/// consumer is only noted here: it is replaced once the new one exists
/// (see IntermediateState).
class CheckingState : public IRegisterState {
public:
    void unregister(RegisterService* service) override;
};

/// Puts a given server URL in force (in memory), switches to the user's
/// credentials (none with activation keys) and fetches the intermediate chain.
/// When a registration is being replaced, the credentials and the
/// organisation are checked first by the owner lookup, so that a wrong
/// password or organisation changes nothing on the host, and the chain is
/// kept in memory until the new identity is stored. Activation keys
/// cannot be checked without registering: the server has no anonymous call
/// that tells whether a key exists.
class UnregisterState : public IRegisterState {
public:
    void intermediate(RegisterService* service) override;
};

/// Chooses the organisation, creates the consumer and stores its identity.
///
/// A forced registration replaces the old consumer only after the new one
/// exists: the server answers, its certificate and key are checked as a
/// pair and written to temporary files beside the identity, and only then is
/// the old consumer deleted at its server (with its own identity, still in
/// place), its entitlement certificates removed and the new files renamed
/// over the old. Every failure before that leaves the old registration and
/// its entitlements as they were. An old consumer that the server will not
/// delete is reported and left there; the host keeps the new one.
///
/// The answer is kept in the consumer directory, pendingFile(), until the
/// identity is in place: that file (0600, it holds the key) is made at full
/// size before the request is sent, so a full disk stops the run before the
/// server creates anything, and it is overwritten in place with the answer,
/// which needs no new space on the usual file systems. When the identity
/// files cannot be written, a rerun finds the answer there and uses that
/// consumer instead of creating a second one.
class IntermediateState : public IRegisterState {
public:
    void consumerCertificate(RegisterService* service) override;

    /// The organisation of user: the only one, or, when there are several,
    /// the one chooser picks (given their keys and display names), or without
    /// a chooser the one typed at the prompt (standard input). False with the
    /// reason in error when there is none, the answer is not one of them, or
    /// the chooser cancelled (then *cancelled is set).
    [[nodiscard]] static bool getOwner(std::shared_ptr<OrvelClient> client, const std::string& user,
                                       const OrganizationChooser& chooser, std::string& owner, std::string& error,
                                       bool* cancelled = nullptr);
    /// The key of every organisation, in order.
    static std::vector<std::string> ownerKeys(const std::vector<Organization>& owners);

    /// Where the server's answer is kept until the identity is stored.
    static std::string pendingFile(const Config& config);

private:
    /// Sends the registration and checks the identity it answers; false with
    /// m_message set when there is none to use.
    bool requestIdentity(RegisterService* service, const std::string& owner, IssuedIdentity& identity);
    /// After a refusal: when user is not a member of organization, says so
    /// and names the user's organizations; nothing when the owner list
    /// cannot tell.
    std::optional<std::string> membershipNote(const std::string& user, const std::string& organization);
    /// Writes identity, replacing the old consumer if there is one.
    void storeIdentity(RegisterService* service, const IssuedIdentity& identity, const std::string& pending);
    /// Deletes the replaced consumer at its server (a failure is a note of
    /// the result) and its certificates here.
    void retireReplaced(RegisterService* service);
};

/// Confirms that the stored identity is usable; with activation keys, then
/// fetches the entitlement certificates of the pools the keys attached.
class ConsumerState : public IRegisterState {
public:
    void finalize(RegisterService* service) override;
};

/// The host is registered.
class FinalState : public IRegisterState {
public:
    ClientStatus getStatus() const override;
};

/// Registers the host with the subscription server. One object per
/// registration call; it always starts in InitialState.
class RegisterService {
public:
    /// Of context's front-end handlers it uses the organisation chooser, and
    /// the progress handler for the certificates fetched after registering
    /// with activation keys.
    explicit RegisterService(ServiceContext context);
    // The states point at the context held here.
    RegisterService(const RegisterService&) = delete;
    RegisterService& operator=(const RegisterService&) = delete;

    /// Makes state current (handing it the client) and destroys the previous
    /// one: a step calls it last and touches nothing of its own afterwards.
    void setState(std::unique_ptr<IRegisterState> state);

    /// A registration that replaced a consumer the server would not delete
    /// says so in its message and in details["warning"].
    ClientStatus registerClient(const std::string& user, const std::string& password, const std::string& organization,
                                const std::string& serverUrl, const std::string& hwid, bool force);

    /// The same run with activation keys instead of a user: no credentials
    /// are sent (the intermediate chain needs none either), the organisation
    /// is required, and once registered the host fetches the entitlement
    /// certificates of the pools that the keys attached.
    ActivationStatus registerWithActivationKeys(const std::string& organization, const std::vector<std::string>& keys,
                                                const std::string& serverUrl, const std::string& hwid, bool force);

    const RegisterServiceArguments& arguments() const { return m_args; }

    /// Called by the final step of a run with activation keys.
    void setEntitlements(RefreshStatus fetched) { m_fetched = std::move(fetched); }

    /// The consumer a forced registration replaces, with the server it lives
    /// at (a --serverurl may send the new one elsewhere).
    struct Replaced {
        std::string uuid;
        std::string baseUrl;
        int port{0};
        std::string prefix;
    };
    void setReplaced(Replaced replaced) { m_replaced = std::move(replaced); }
    const std::optional<Replaced>& replaced() const { return m_replaced; }
    /// What the final message adds (an old consumer left at the server).
    std::string& notes() { return m_notes; }
    /// The organisation chosen while checking the credentials, if it was.
    std::string& chosenOwner() { return m_chosenOwner; }
    /// A replacing run's intermediate chain, stored with the new identity:
    /// until then the old registration keeps its server's chain.
    std::optional<std::string>& chain() { return m_chain; }

private:
    ClientStatus run();

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
    RegisterServiceArguments m_args;
    std::unique_ptr<IRegisterState> m_state;
    std::optional<RefreshStatus> m_fetched;
    std::optional<Replaced> m_replaced;
    std::string m_notes;
    std::string m_chosenOwner;
    std::optional<std::string> m_chain;
};

} // namespace OrvelSubscription
