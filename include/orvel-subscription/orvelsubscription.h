#pragma once

// Entry points of liborvel-subscription. Every function forwards to the
// process-wide facade OrvelSubscription::OrvelLicense, which builds one
// short-lived service per call and returns its result record. Failures are
// reported inside the records; one caller drives the interface at a time.
//
// State-changing operations (registration, unregistration, clean, attach,
// automatic attach, remove, refresh, import and saving the configuration)
// run one at a time per install root, across processes: each takes an
// exclusive lock on "/var/lib/orvel-subscription/lock" below the root and
// waits for another holder up to 60 seconds (the environment variable
// ORVEL_SUBSCRIPTION_LOCK_WAIT sets the seconds), saying on standard error
// what it waits for, then fails with a message saying so. Reading
// operations never wait.

#include <orvel-subscription/export.h>
#include <orvel-subscription/records.h>
#include <orvel-subscription/version.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvelClient;

namespace OrvelSubscription {

/// A listing: pool id to the products of the pool (its own product first,
/// then those it provides), ordered by pool id.
using PoolMap = std::map<std::string, std::list<ProductStatus>>;

/// The key of the one entry of pools(false): not a pool but the installed
/// products, one record each (ProductCode). The entry is there even when no
/// product is installed.
inline constexpr const char* LOCAL_POOL = "0";

/// The key (the empty text) of the one entry of a listing that failed, in
/// place of every pool: its one record carries ProductCode::Failed and the
/// reason as message, and details "deleted" = "true" when the server has
/// deleted this host's consumer.
inline constexpr const char* ERROR_RESPONSE_STATUS = "";

/// The facade: owns the process's one server client.
class ORVEL_EXPORT OrvelLicense {
public:
    OrvelLicense();

    InterfaceCandidates::ServiceStatus clear();

    std::optional<std::string> configGet(const std::string& section, const std::string& key);
    bool configSet(const std::string& section, const std::string& key, const std::string& value);
    std::map<std::pair<std::string, std::string>, std::string> configList();
    bool configSave(std::string* error = nullptr);
    bool configValidate(std::map<std::pair<std::string, std::string>, std::string>* invalid = nullptr);

    std::list<ProductStatus> import(const std::string& archivePath);
    bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

    ClientStatus unregister(const std::string& serverUrl);
    ClientStatus clientStatus();
    PoolMap pools(bool available);
    AttachStatus attach(const std::string& poolId);
    AutoAttachStatus autoAttach();
    ProductStatus remove(const std::string& serial);
    RefreshStatus refresh();
    ClientStatus registerClient(std::string_view user, std::string_view password,
                                std::string_view organization, const std::string& serverUrl,
                                const std::string& hwid, bool force);
    ActivationStatus registerWithActivationKeys(const std::string& organization,
                                                const std::vector<std::string>& keys,
                                                const std::string& serverUrl, const std::string& hwid,
                                                bool force);
    IdentityStatus identity(bool askServer);
    RemoveAllStatus removeAll();
    PoolMap matchingPools(const std::string& pattern);

private:
    std::shared_ptr<OrvelClient> m_client;
};

ORVEL_EXPORT ClientStatus clientStatus();
ORVEL_EXPORT ClientStatus registerClient(const std::string& user, const std::string& password,
                                         const std::string& serverUrl,
                                         const std::string& organization, bool force);
/// Registers the host with activation keys instead of a user: the
/// organisation's keys name the pools that the server attaches while it
/// creates the consumer, and the host then fetches their entitlement
/// certificates. No user name or password is sent. Otherwise as
/// registerClient (needs root; force replaces an existing registration;
/// a server URL replaces the configured one for this process). See
/// ActivationStatus for the result.
ORVEL_EXPORT ActivationStatus registerWithActivationKeys(const std::string& organization,
                                                         const std::vector<std::string>& keys,
                                                         const std::string& serverUrl, bool force);
/// The host's consumer identity from the local files; with askServer also
/// the consumer as the server keeps it, which confirms that the server
/// still has it. Changes nothing. See IdentityStatus for the codes.
ORVEL_EXPORT IdentityStatus identity(bool askServer);
ORVEL_EXPORT ClientStatus unregisterClient(const std::string& serverUrl);
ORVEL_EXPORT AttachStatus attach(const std::string& poolId);
ORVEL_EXPORT AutoAttachStatus autoAttach();
/// Gives back one entitlement by the serial of its certificate:
/// hexadecimal as listings show it, in either case, leading zeros allowed.
ORVEL_EXPORT ProductStatus remove(const std::string& serial);
/// The same as remove(serial), under a name that C's ::remove(const char*)
/// cannot take over: with "using namespace OrvelSubscription", remove("A1")
/// still calls ::remove, which deletes a file named A1, because a string
/// literal matches const char* better than const std::string&. Front ends
/// that use the namespace call this one.
ORVEL_EXPORT ProductStatus removeEntitlement(const std::string& serial);
/// Gives back every entitlement of the host with one request and deletes
/// every local entitlement certificate. Needs root; see RemoveAllStatus.
ORVEL_EXPORT RemoveAllStatus removeAll();
ORVEL_EXPORT PoolMap pools(bool available);
/// pools(true) restricted to the pools whose own product or one of whose
/// provided products has an id or name that pattern matches: a shell glob
/// ("*", "?", "[...]") compared without regard to case, against the whole
/// id or name. An empty pattern keeps every pool.
ORVEL_EXPORT PoolMap matchingPools(const std::string& pattern);
/// Brings the host's entitlement certificates in line with the server's
/// list for the consumer: fetches those the host lacks (after an attach
/// whose answer or download was lost) and removes those the server no
/// longer lists. Needs root; see RefreshStatus for the codes.
ORVEL_EXPORT RefreshStatus refresh();
ORVEL_EXPORT std::list<ProductStatus> import(const std::string& archivePath);
ORVEL_EXPORT bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

/// Why the configuration file in force could not be loaded (translated):
/// the file, and for a syntax error its line, column and the parser's
/// reason. Every option then has its default value and a save is refused.
/// Empty when the file was loaded or does not exist.
ORVEL_EXPORT std::string configLoadError();

} // namespace OrvelSubscription

namespace InterfaceCandidates {

ORVEL_EXPORT ServiceStatus clear();
ORVEL_EXPORT ConfigStatus config(ConfigStatus::Command command,
                                 const std::pair<std::string, std::string>& option,
                                 const std::string& value);

} // namespace InterfaceCandidates
