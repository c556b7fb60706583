#pragma once

/// \file
/// Entry points of liborvel-subscription: registration, listings, attach,
/// remove, refresh, import, export and the configuration.
///
/// Every function forwards to the process-wide facade
/// OrvelSubscription::OrvelLicense, which builds one short-lived service per
/// call and returns its result record (records.h). Failures are reported
/// inside the records, never as exceptions: a file-system error, an answer
/// of the server that cannot be read or an exhausted allocation ends as the
/// record's failure code with a message that names the cause.
///
/// Thread safety: one caller drives the interface at a time. The process
/// shares one server client, one configuration and one consumer identity,
/// which the operations change without locks; calling two functions of the
/// library at once from different threads is not supported.
///
/// State-changing operations (registration, unregistration, clean, attach,
/// automatic attach, remove, refresh, import and saving the configuration)
/// run one at a time per install root, across processes: each takes an
/// exclusive lock on "/var/lib/orvel-subscription/lock" below the root and
/// waits for another holder up to 60 seconds (the environment variable
/// ORVEL_SUBSCRIPTION_LOCK_WAIT sets the seconds), saying what it waits
/// for, then fails with a message saying so. Reading operations never wait.
/// All of them but import need root (utils::isRoot); without it they fail
/// with "Insufficient user privileges (use sudo)".

#include <orvel-subscription/export.h>
#include <orvel-subscription/records.h>
#include <orvel-subscription/version.h>

#include <functional>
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

/// The public interface of liborvel-subscription: entry points, the facade,
/// result records and the front-end handlers.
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

/// The facade: owns the process's one server client and runs one service
/// per call. The free functions of this namespace forward to the one
/// instance the library keeps; a front end normally calls those. The members
/// do what the free function of the same name does (see there), with the
/// differences noted. Thread safety: as every entry point, one caller at a
/// time.
class ORVEL_EXPORT OrvelLicense {
public:
    /// Creates the server client (no connection is made yet).
    OrvelLicense();

    /// InterfaceCandidates::clear().
    InterfaceCandidates::ServiceStatus clear();

    /// The value of option section.key, as text; no value when the option
    /// is unknown or cannot be read (logged).
    std::optional<std::string> configGet(const std::string& section, const std::string& key);
    /// Sets option section.key in memory after checking the value; false
    /// when the option is unknown or the value is refused (logged).
    bool configSet(const std::string& section, const std::string& key, const std::string& value);
    /// Every option, keyed by (section, key); empty when the configuration
    /// cannot be read.
    std::map<std::pair<std::string, std::string>, std::string> configList();
    /// Writes the configuration file (the old one is kept as a dated
    /// backup). Needs root. False with the reason in *error when error is
    /// given.
    bool configSave(std::string* error = nullptr);
    /// True when every option is valid; otherwise the invalid ones go to
    /// *invalid when invalid is given.
    bool configValidate(std::map<std::pair<std::string, std::string>, std::string>* invalid = nullptr);

    /// OrvelSubscription::import().
    std::list<ProductStatus> import(const std::string& archivePath);
    /// OrvelSubscription::exportData().
    bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

    /// OrvelSubscription::unregisterClient().
    ClientStatus unregister(const std::string& serverUrl);
    /// OrvelSubscription::clientStatus().
    ClientStatus clientStatus();
    /// OrvelSubscription::pools().
    PoolMap pools(bool available);
    /// OrvelSubscription::attach().
    AttachStatus attach(const std::string& poolId);
    /// OrvelSubscription::autoAttach().
    AutoAttachStatus autoAttach();
    /// OrvelSubscription::remove().
    ProductStatus remove(const std::string& serial);
    /// OrvelSubscription::refresh().
    RefreshStatus refresh();
    /// The registration run of OrvelSubscription::registerClient(), with the
    /// host identifier given (hwid) instead of derived from the machine id,
    /// and returning the run's own record (code 0 or 2, no details) rather
    /// than the status query that follows it.
    ClientStatus registerClient(std::string_view user, std::string_view password, std::string_view organization,
                                const std::string& serverUrl, const std::string& hwid, bool force);
    /// OrvelSubscription::registerWithActivationKeys() with the host
    /// identifier given (hwid).
    ActivationStatus registerWithActivationKeys(const std::string& organization, const std::vector<std::string>& keys,
                                                const std::string& serverUrl, const std::string& hwid, bool force);
    /// OrvelSubscription::identity().
    IdentityStatus identity(bool askServer);
    /// OrvelSubscription::removeAll().
    RemoveAllStatus removeAll();
    /// OrvelSubscription::matchingPools().
    PoolMap matchingPools(const std::string& pattern);
    /// OrvelSubscription::eachMatchingPool().
    std::optional<ProductStatus>
    eachMatchingPool(const std::string& pattern, const std::function<void(const std::string&, ProductStatus&&)>& visit);
    /// OrvelSubscription::refresh(bool).
    RefreshStatus refresh(bool unattended);
    /// OrvelSubscription::regenerateIdentity().
    IdentityStatus regenerateIdentity();
    /// OrvelSubscription::facts().
    FactsStatus facts();
    /// OrvelSubscription::updateFacts().
    FactsStatus updateFacts();
    /// OrvelSubscription::health().
    HealthStatus health();

private:
    std::shared_ptr<OrvelClient> m_client;
};

/// Whether this host is registered, judged from its identity files alone
/// (the server is not asked). Code ClientCode::Registered with details
/// "uuid" (the consumer) and "owner" (the organisation's key), or
/// NotRegistered; Failed when a location of the install root leads outside
/// it or the files cannot be read. Changes nothing.
ORVEL_EXPORT ClientStatus clientStatus();
/// Registers the host with the subscription server as user (HTTP Basic
/// with password) in organization, and stores the identity certificate and
/// key the server issues below /etc/pki/consumer. Needs root.
///
/// With an empty organization the user's organisations are asked for: one
/// is taken as it is; among several the front end's chooser decides
/// (callbacks.h), or without one a line of standard input. A non-empty
/// serverUrl ("https://HOST[:PORT][/PREFIX]") replaces the configured server
/// for this process; an unusable one is refused before anything is sent.
/// An existing registration stops the run unless force is set, which
/// unregisters it first.
///
/// Returns the status query that follows a completed registration
/// (ClientCode::Registered with "uuid" and "owner"), or ClientCode::Failed
/// with the reason: wrong credentials, an unreachable or untrusted server,
/// no machine id, a lost answer (then run it again with force), ...
ORVEL_EXPORT ClientStatus registerClient(const std::string& user, const std::string& password,
                                         const std::string& serverUrl, const std::string& organization, bool force);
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
/// Ends the registration: deletes the consumer at the server, then the
/// local identity, the entitlement certificates and the intermediate chain.
/// Needs root. A non-empty serverUrl replaces the configured server for this
/// process. ClientCode::NotRegistered when the host is no longer (or was
/// never) registered, also when the server had deleted the consumer
/// already; ClientCode::Failed when the server refused or could not be
/// reached, which leaves everything local in place.
ORVEL_EXPORT ClientStatus unregisterClient(const std::string& serverUrl);
/// Attaches the registered host to the pool poolId (as pools(true) lists
/// it): the server creates the entitlement, then every entitlement
/// certificate the server lists for the host that is not complete here is
/// fetched and stored with its key. Needs root. See AttachStatus and
/// AttachCode: a pool that is not offered, a refusal or a lost answer give
/// AttachCode::Failed with the reason; details "downloading" tells that the
/// entitlement exists but certificates are missing ('orvel-subscription
/// refresh' fetches them).
ORVEL_EXPORT AttachStatus attach(const std::string& poolId);
/// For every installed product that no valid entitlement certificate covers
/// yet, attaches the first pool (lowest id) whose own product it is; a
/// product already covered is skipped, so running it again attaches
/// nothing new. Needs root. See AutoAttachStatus and AutoAttachCode; the
/// front end's progress handler (callbacks.h) hears of every product.
ORVEL_EXPORT AutoAttachStatus autoAttach();
/// Gives back one entitlement by the serial of its certificate:
/// hexadecimal as listings show it, in either case, leading zeros allowed.
/// The server deletes the entitlement, then its certificate and key are
/// deleted here. Needs root. Codes: RemoveCode (Removed,
/// UnknownAtServer, Failed); id and name are the entitlement's and the
/// product's, serial the text given.
ORVEL_EXPORT ProductStatus remove(const std::string& serial);
/// The same as remove(serial), under a name that the C library's remove()
/// (taking a const char*) cannot take over: with "using namespace
/// OrvelSubscription", remove("A1") still calls the C function, which
/// deletes a file named A1, because a string literal matches const char*
/// better than const std::string&. Front ends that use the namespace call
/// this one.
ORVEL_EXPORT ProductStatus removeEntitlement(const std::string& serial);
/// Gives back every entitlement of the host with one request and deletes
/// every local entitlement certificate. Needs root; see RemoveAllStatus.
ORVEL_EXPORT RemoveAllStatus removeAll();
/// With available, the pools the server offers to the host's organisation
/// now, by pool id, each with its products (its own product first, then
/// those it provides); every product record tells whether the host is
/// entitled to it (ProductCode) and carries the pool's "quantity",
/// "consumed", "startDate", "endDate", "validity" and more in details.
/// Without available, the installed products under LOCAL_POOL, read from
/// the product certificates. A listing that fails is one record under
/// ERROR_RESPONSE_STATUS with ProductCode::Failed and the reason (not
/// registered, the server refused or its answer could not be read, a
/// certificate directory that cannot be read). Changes nothing.
ORVEL_EXPORT PoolMap pools(bool available);
/// pools(true) restricted to the pools whose own product or one of whose
/// provided products has an id or name that pattern matches: a shell glob
/// ("*", "?", "[...]") compared without regard to case, against the whole
/// id or name. An empty pattern keeps every pool.
ORVEL_EXPORT PoolMap matchingPools(const std::string& pattern);
/// Takes one product record of a pool: the pool id and the record.
using PoolVisitor = std::function<void(const std::string& poolId, ProductStatus&& product)>;
/// matchingPools(pattern) for listings too large to hold as records: the
/// server's answer is read as it arrives and each product record is handed
/// to visit as soon as its pool has been read, in the order of the server's
/// answer (not by pool id); records of one pool id come in the order
/// matchingPools lists them. Returns nothing when the whole answer was
/// read, else the failure record that matchingPools would hold under
/// ERROR_RESPONSE_STATUS. A listing can fail after records were handed
/// over (the answer cut off, or unreadable further on): those records are
/// not the list, and the caller must not show them as one. visit must not
/// call back into the library.
ORVEL_EXPORT std::optional<ProductStatus> eachMatchingPool(const std::string& pattern, const PoolVisitor& visit);
/// Brings the host's entitlement certificates in line with the server's
/// list for the consumer: fetches those the host lacks (after an attach
/// whose answer or download was lost) and removes those the server no
/// longer lists. Needs root; see RefreshStatus for the codes.
///
/// Before that it checks the identity certificate's validity (an expired one
/// fails with the date and what to run), asks the server for the consumer
/// (whose answer renews an identity near its end: the new certificate and
/// key replace the old pair atomically, details "identity" = "renewed"),
/// and sends the host's facts and installed products when they changed
/// since the server last took them (details "checkin" = "sent" or
/// "unchanged"). Afterwards it writes the health record (health()) and,
/// when health.textfile names one, the Prometheus textfile.
ORVEL_EXPORT RefreshStatus refresh();
/// refresh() as the timer runs it (unattended): a host that is not
/// registered is RefreshCode::NotRegistered without an error logged, and a
/// consumer deleted at the server (410) gets the local identity and
/// certificates removed as clean() does (details "deleted" and "cleaned"),
/// the reason logged and kept in the health record.
ORVEL_EXPORT RefreshStatus refresh(bool unattended);
/// Has the server issue a new identity certificate for the consumer now and
/// replaces the certificate and key as one pair. Needs root. IdentityCode:
/// Registered with details "renewed" = "true"; NotRegistered; Failed
/// (expired identity, server refusal, files not written); DeletedAtServer.
ORVEL_EXPORT IdentityStatus regenerateIdentity();
/// The host's facts as a check-in sends them, read now (FactsStatus).
ORVEL_EXPORT FactsStatus facts();
/// Sends the facts and installed products to the server now, changed or
/// not, and records what it accepted. Needs root.
ORVEL_EXPORT FactsStatus updateFacts();
/// The host's health: the last refresh's record with the identity and
/// certificates as they are now. Reads only.
ORVEL_EXPORT HealthStatus health();
/// Installs the certificates of an offline bundle: a ".tar.gz" archive with
/// ".pem" files below directories named "entitlement", "intermediate" and
/// optionally "consumer". All or nothing: a failed import leaves the
/// certificate directories as they were. Returns one record per imported
/// entitlement certificate that is valid now (its product, ProductCode), or
/// one record with ProductCode::Failed, an empty id and the reason (the
/// archive cannot be read, is not a bundle, holds a hostile entry, a
/// consumer key that is not its certificate's, ...). Relies on the file
/// permissions of the target directories instead of the privilege test.
ORVEL_EXPORT std::list<ProductStatus> import(const std::string& archivePath);
/// Writes an archive to archivePath with a description of the host and the
/// installed product certificates: those whose ids are in selection, or all
/// of them when selection is empty (unknown ids are left out). An existing
/// archive is replaced only when the new one is complete. False on failure;
/// the reason is logged (and reaches the front end's message handler).
ORVEL_EXPORT bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

/// Why the configuration file in force could not be loaded (translated):
/// the file, and for a syntax error its line, column and the parser's
/// reason. Every option then has its default value and a save is refused.
/// Empty when the file was loaded or does not exist.
ORVEL_EXPORT std::string configLoadError();

/// The repositories this host's certificates give it: every content set of
/// every usable entitlement or content-access certificate, offered or with
/// the reason it is not, and whether the package manager can reach it.
/// Reads only; the files are written after each change of certificates.
ORVEL_EXPORT RepositoriesStatus repositories();

/// Enables or disables the repositories with these labels on this host,
/// whatever the server's default, until changed again (refreshes keep the
/// choice), and writes the definitions. Needs root. Every label must be
/// offered to this host, else nothing changes.
ORVEL_EXPORT RepositoriesStatus setRepositoriesEnabled(const std::vector<std::string>& labels, bool enabled);

} // namespace OrvelSubscription

namespace InterfaceCandidates {

/// Forgets the host's subscription state without telling the server: the
/// consumer identity, the entitlement certificates and keys and the
/// intermediate chain are deleted. Needs root. Every part is attempted even
/// after another failed. ServiceCode::Success, or Failure with "The system
/// has not been cleared" (the failed parts are logged) or the reason it
/// could not start.
ORVEL_EXPORT ServiceStatus clear();
/// Runs one configuration command on option (section, key) of
/// "/etc/orvel-subscription/common.yaml" (below the install root):
///   Set       checks value and sets it in memory (value and options carry it)
///   Get       the option's value
///   List      every option (value: the first one's)
///   Validate  checks every option; the invalid ones in options
///   Save      writes the file, keeping the old one as a dated backup (root)
/// ConfigCode::Success ("Success" or the command's own text), or Failure
/// with the reason: an empty section or key, an unknown option, a refused
/// value, a file that is not valid YAML (configLoadError()), a failed save.
/// A command value this release does not know does nothing and succeeds.
ORVEL_EXPORT ConfigStatus config(ConfigStatus::Command command, const std::pair<std::string, std::string>& option,
                                 const std::string& value);

} // namespace InterfaceCandidates
