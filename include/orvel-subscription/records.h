#pragma once

/// \file
/// Result records returned by every public operation, and the named
/// constants of their codes. The records are plain values: an outcome
/// code, an already translated message and, where needed, named extra
/// values; the caller owns them once returned, and they may be copied and
/// moved freely, on any thread.
///
/// Every code has a named constant: an unscoped enumeration with explicit
/// values inside a namespace named after the record (ClientCode::Registered,
/// ProductCode::Expired). The code fields stay plain integers, so a caller
/// that compares with numbers keeps compiling and the numbers never change;
/// the names compare with and assign to the fields without casts, and each
/// enumeration has the field's own signedness, so -Wsign-compare stays quiet.
///
/// Every record of an operation that talks to the server with the consumer
/// certificate (pool listing, attach, automatic attach, remove, refresh)
/// carries details["deleted"] = "true" when the server refused because it has
/// deleted this host's consumer (HTTP 410). Nothing will work until the host
/// registers again (register with force) or its identity is removed (clear).

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace OrvelSubscription {

/// The keys of the details maps of the records, so that a front end names
/// them rather than spelling them. Which record carries which key is told
/// at the record; every value is text.
namespace Detail {
inline constexpr const char* Deleted = "deleted";                 ///< "true": the server has deleted the consumer
inline constexpr const char* Uuid = "uuid";                       ///< the consumer's UUID
inline constexpr const char* Owner = "owner";                     ///< the organisation's key
inline constexpr const char* Import = "import";                   ///< the journal of an unfinished import
inline constexpr const char* Downloading = "downloading";         ///< certificates could not be fetched: why, what next
inline constexpr const char* Warning = "warning";                 ///< notes of a registration by stage
inline constexpr const char* Skipped = "skipped";                 ///< "true": covered already, nothing attached
inline constexpr const char* ProductId = "productId";             ///< a product's id
inline constexpr const char* Serial = "serial";                   ///< an entitlement certificate's serial
inline constexpr const char* Starts = "starts";                   ///< when a covering certificate starts (seconds)
inline constexpr const char* Failed = "failed";                   ///< serials that could not be fetched or removed
inline constexpr const char* AlreadyAttached = "alreadyAttached"; ///< "true": the pool was attached before
inline constexpr const char* StartDate = "startDate";             ///< as the server wrote it
inline constexpr const char* EndDate = "endDate";                 ///< as the server wrote it
inline constexpr const char* Validity = "validity";               ///< "valid", "future" or "expired"
inline constexpr const char* DeletedAtServer = "deletedAtServer"; ///< how many entitlements the server dropped
inline constexpr const char* Path = "path";                       ///< an entitlement certificate's file
inline constexpr const char* ExpiresSoon = "expiresSoon";         ///< "true": a valid certificate near its end
inline constexpr const char* Quantity = "quantity";               ///< a pool's quantity
inline constexpr const char* Consumed = "consumed";               ///< how much of a pool is consumed
inline constexpr const char* Grade = "grade";                     ///< a pool's support grade
inline constexpr const char* Architecture = "architecture";       ///< a product's architecture
inline constexpr const char* Version = "version";                 ///< a product's version
inline constexpr const char* Edition = "edition";                 ///< a product's edition
inline constexpr const char* Execution = "execution";             ///< a product's execution
/// The organisation's content access mode: "entitlement", or the mode in
/// which the organisation's content is open to every registered host.
inline constexpr const char* ContentAccessMode = "contentAccessMode";
/// Why the content access mode could not be asked of the server.
inline constexpr const char* ContentAccessModeError = "contentAccessModeError";
inline constexpr const char* Cause = "cause";       ///< why a refresh did nothing: "identity-expired"
inline constexpr const char* Cleaned = "cleaned";   ///< "true" or "false": an unattended refresh cleaned the host
inline constexpr const char* Identity = "identity"; ///< "renewed": a refresh renewed the identity certificate
inline constexpr const char* CheckIn = "checkin";   ///< "sent" or "unchanged": the facts check-in
inline constexpr const char* Renewed = "renewed";   ///< "true": a new identity certificate was installed
/// The warnings of an import, separated by commas (the D-Bus service's import
/// record).
inline constexpr const char* Warnings = "warnings";
/// The products asked for that are not installed, separated by commas (the
/// D-Bus service's export record).
inline constexpr const char* NotInstalled = "notInstalled";
} // namespace Detail

} // namespace OrvelSubscription

/// The configuration commands and the clearing of local state, with their
/// records.
namespace InterfaceCandidates {

/// Codes of ServiceStatus.
namespace ServiceCode {
/// The values of the code field.
enum Code : uint32_t {
    Success = 0, ///< Done.
    Failure = 1, ///< Not done, or not completely; the message says why.
};
} // namespace ServiceCode

/// Codes of ConfigStatus.
namespace ConfigCode {
/// The values of the code field.
enum Code : uint32_t {
    Success = 0, ///< The command did what it was asked.
    Failure = 1, ///< It did not; the message says why.
};
} // namespace ConfigCode

/// Outcome of a service without other payload (clearing local state).
/// code: a ServiceCode.
struct ServiceStatus {
    uint32_t code{ServiceCode::Failure};        ///< A ServiceCode.
    std::string message;                        ///< The outcome, translated.
    std::map<std::string, std::string> details; ///< Empty in every record the library returns.
};

/// Outcome of a configuration command. code: a ConfigCode.
struct ConfigStatus {
    /// The command config() runs.
    enum class Command {
        Set = 0,      ///< Check a value and set it in memory.
        Get = 1,      ///< Read one option.
        Save = 2,     ///< Write the file (root).
        List = 3,     ///< Read every option.
        Validate = 4, ///< Check every option.
    };

    uint32_t code{ConfigCode::Success}; ///< A ConfigCode.
    /// (section, key) -> value: the option concerned after set/get, all
    /// options after list, the invalid ones after validate.
    std::map<std::pair<std::string, std::string>, std::string> options;
    /// The value set or read; after list the first option's value.
    std::string value;
    /// "Success", the command's own text, or the reason it failed; translated.
    std::string message;
};

} // namespace InterfaceCandidates

namespace OrvelSubscription {

/// Codes of ClientStatus: registration, unregistration and the status query.
namespace ClientCode {
/// The values of the code field.
enum Code : uint32_t {
    Registered = 0,    ///< The host is registered, or a registration completed.
    NotRegistered = 1, ///< The host is not registered; also a completed unregistration.
    Failed = 2,        ///< The operation failed; the message says why.
};
} // namespace ClientCode

/// Codes of AttachStatus. Automatic attach also reports a product that is
/// covered already as Attached, with details "skipped" = "true".
namespace AttachCode {
/// The values of the code field.
enum Code : int32_t {
    Attached = 0,  ///< The server created the entitlement (see details "downloading").
    NotNeeded = 1, ///< The organisation gives all of its content to its systems: nothing to attach, nothing asked.
    Failed = 2,    ///< Nothing was attached; the message says why.
};
} // namespace AttachCode

/// Codes of AutoAttachStatus. From NoInstalledProducts on, nothing was
/// attached.
namespace AutoAttachCode {
/// The values of the code field.
enum Code : int32_t {
    AllSubscribed = 0,       ///< Every installed product is subscribed, attached now or before.
    SomeNotSubscribed = 1,   ///< At least one is not: see the records in attached.
    NoInstalledProducts = 2, ///< No product certificate is installed.
    NoPoolList = 3,          ///< The pool list could not be obtained (details as the failed listing's).
    NotRegistered = 4,       ///< The host is not registered.
    Failed = 5,              ///< The run could not start or broke off; the message says why.
};
} // namespace AutoAttachCode

/// Codes of RefreshStatus.
namespace RefreshCode {
/// The values of the code field.
enum Code : int32_t {
    Done = 0,          ///< In line with the server, whether or not anything changed.
    NotRegistered = 1, ///< The host is not registered.
    Failed = 2,        ///< Not, or not completely; what did work is listed.
};
} // namespace RefreshCode

/// Codes of a ProductStatus that describes a product: the installed
/// products (pools(false)), the products of the pools (pools(true),
/// matchingPools) and the products of an import. Subscribed to Future tell
/// whether the host is entitled to the product now.
namespace ProductCode {
/// The values of the code field.
enum Code : int32_t {
    Subscribed = 0,    ///< A valid entitlement certificate covers it.
    NotSubscribed = 1, ///< No entitlement certificate covers it.
    Expired = 2,       ///< Only expired certificates cover it.
    Future = 4,        ///< None is valid now; a not yet valid one covers it.
    Failed = 5,        ///< The listing or import failed; the message says why.
};
} // namespace ProductCode

/// Codes of a ProductStatus that describes an installed entitlement
/// certificate (installedEntitlements(), ActivationStatus::entitlements).
namespace EntitlementCode {
/// The values of the code field.
enum Code : int32_t {
    Valid = 0,       ///< Valid now.
    Expired = 2,     ///< Its validity has ended.
    NotYetValid = 4, ///< Its validity has not begun.
    Unreadable = 5,  ///< The file cannot be read as a certificate, or the store cannot be listed.
};
} // namespace EntitlementCode

/// Codes of a ProductStatus that reports giving back an entitlement
/// (remove(), RemoveAllStatus::removed).
namespace RemoveCode {
/// The values of the code field.
enum Code : int32_t {
    Removed = 1,         ///< The server dropped it and its files are deleted.
    UnknownAtServer = 3, ///< The server does not know it; nothing was deleted here.
    Failed = 5,          ///< Not removed, or its files could not be deleted; the message says why.
};
} // namespace RemoveCode

/// Codes of ActivationStatus.
namespace ActivationCode {
/// The values of the code field.
enum Code : uint32_t {
    Registered = 0, ///< Registered (see details "downloading").
    Failed = 2,     ///< Nothing registered; the message says why.
};
} // namespace ActivationCode

/// Codes of IdentityStatus.
namespace IdentityCode {
/// The values of the code field.
enum Code : int32_t {
    Registered = 0,    ///< Registered; when asked, the server knows the consumer.
    NotRegistered = 1, ///< No identity on this host.
    Failed =
        2, ///< The server could not be asked or refused (the local part is filled), or the identity could not be read.
    DeletedAtServer = 3, ///< The server has deleted the consumer: the local identity is stale.
};
} // namespace IdentityCode

/// Codes of FactsStatus.
namespace FactsCode {
/// The values of the code field.
enum Code : int32_t {
    Done = 0,          ///< Read (and, for an update, accepted by the server or already known to it).
    NotRegistered = 1, ///< An update was asked for on a host that is not registered.
    Failed = 2,        ///< The facts could not be read or the server did not take them.
};
} // namespace FactsCode

/// Codes of HealthStatus.
namespace HealthCode {
/// The values of the code field.
enum Code : int32_t {
    Read = 0,   ///< The record is filled.
    Failed = 2, ///< The identity or certificates could not be read; the message says why.
};
} // namespace HealthCode

/// Codes of RemoveAllStatus.
namespace RemoveAllCode {
/// The values of the code field.
enum Code : int32_t {
    Removed = 0,       ///< The server dropped them all and every local certificate is gone.
    NotRegistered = 1, ///< The host is not registered.
    Failed = 2,        ///< The server refused, or some files could not be deleted.
};
} // namespace RemoveAllCode

/// Codes of RepositoriesStatus.
namespace RepositoriesCode {
/// The values of the code field.
enum Code : int32_t {
    Success = 0,  ///< Listed (or changed and written).
    Problems = 1, ///< Listed or changed, but some certificate, key or file could not be used: see problems.
    Failed = 2,   ///< Nothing done: the label is unknown, the choices cannot be read or written, not root, ...
};
} // namespace RepositoriesCode

/// Registration state of the host.
/// code: a ClientCode: 0 registered (or registration completed), 1 not
/// registered (also a successful unregistration), 2 the operation failed.
struct ClientStatus {
    uint32_t code{ClientCode::Failed}; ///< A ClientCode.
    /// The outcome, translated ("The system is not registered", ...).
    std::string message;
    /// A status query of a registered host carries the consumer UUID as "uuid"
    /// and its organisation's key as "owner"; one that finds an import
    /// unfinished is Failed and carries the import's journal as "import".
    std::map<std::string, std::string> details;
};

/// Outcome of attaching one pool. code: an AttachCode: 0 attached, 2 failed.
struct AttachStatus {
    int32_t code{AttachCode::Failed}; ///< An AttachCode.
    /// The ids of the products the attached pool provides, sorted.
    std::set<std::string> productIds;
    /// The outcome, translated.
    std::string message;
    /// Notes by stage; "downloading" when certificates could not be fetched.
    std::map<std::string, std::string> details;
};

/// Outcome of automatic attaching: one AttachStatus per installed product,
/// in the installed-product listing's order. A product that a valid
/// entitlement certificate covers already is not attached again: its record
/// has code 0 and details "skipped" = "true", "productId" and "serial".
/// code: an AutoAttachCode: 0 every installed product is subscribed, 1 some
/// are not, 2 no installed products, 3 no pool list, 4 not registered, 5 the
/// run could not start or broke off.
struct AutoAttachStatus {
    int32_t code{AutoAttachCode::AllSubscribed}; ///< An AutoAttachCode.
    /// One record per installed product, in the listing's order; empty when
    /// nothing was tried.
    std::vector<AttachStatus> attached;
    /// The outcome, translated: "Auto attach was completed successfully"
    /// only with AllSubscribed.
    std::string message;
    /// With NoPoolList the failed listing's details ("deleted" among them).
    std::map<std::string, std::string> details;
};

/// Outcome of a refresh: the host's entitlement certificates brought in line
/// with the server's list for the consumer.
/// code: a RefreshCode: 0 done (whether or not anything changed), 1 the host
/// is not registered, 2 failed (the list could not be obtained, or some
/// certificate could not be fetched or removed; what did work is kept and
/// listed).
struct RefreshStatus {
    int32_t code{RefreshCode::Failed}; ///< A RefreshCode.
    std::string message;               ///< The outcome, translated.
    /// Serials (hexadecimal, as listings show them and remove() takes them)
    /// whose certificate and key were fetched.
    std::set<std::string> added;
    /// Serials whose local certificate and key were removed because the
    /// server no longer lists them.
    std::set<std::string> removed;
    /// "failed": serials that could not be fetched or removed, separated by
    /// ", ".
    std::map<std::string, std::string> details;
};

/// One product or entitlement as listed, imported or removed.
///
/// For a product (listings and imports) the record tells whether the host is
/// entitled to it now, judged from the installed entitlement certificates
/// (ProductCode):
///   code 0 "Subscribed"      a valid entitlement certificate covers it
///   code 1 "Not subscribed"  no entitlement certificate covers it
///   code 2 "Expired"         only expired certificates cover it
///   code 4 "Future"          none is valid now, a not yet valid one covers it
/// serial (upper-case hexadecimal, as remove() takes it) and lifeTime are the
/// covering certificate's: the valid one that ends last, else the not yet
/// valid one that starts first, else the expired one that ended last.
/// name is the installed product's; details carry "version", "architecture",
/// "edition", "execution" of the installed product where known, and for a
/// pool's product the pool's "quantity", "consumed", "grade", "architecture"
/// and "version" (a value the server leaves null lists as empty text).
/// A failed listing carries code 5 (ProductCode::Failed) and the reason
/// under the empty pool key (ERROR_RESPONSE_STATUS).
/// For a removal the codes are RemoveCode: 1 removed, 3 unknown at the
/// server, 5 failed. For an installed entitlement certificate they are
/// EntitlementCode: 0 valid, 2 expired, 4 not yet valid, 5 unreadable.
struct ProductStatus {
    /// A ProductCode, EntitlementCode or RemoveCode, as the producing
    /// function says.
    int32_t code{0};
    /// The code in words ("Subscribed", "Expired", ...) or the outcome,
    /// translated.
    std::string message;
    /// The product id; for an entitlement or a removal the entitlement id.
    std::string id;
    /// The product name.
    std::string name;
    /// The serial of the entitlement certificate concerned, upper-case
    /// hexadecimal; for a removal the text given.
    std::string serial;
    /// Named attributes of the product, pool or certificate (see above).
    std::map<std::string, std::string> details;
    /// Validity (not before, not after) of the certificate behind the
    /// record, seconds since the epoch; both 0 when there is none.
    std::pair<time_t, time_t> lifeTime{0, 0};
};

/// One content set a certificate grants, as a repository of this host or
/// with the reason it is not one.
struct RepositoryRecord {
    std::string label;   ///< Unique name of the content set.
    std::string name;    ///< Its description.
    std::string type;    ///< "deb" or "rpm".
    std::string manager; ///< "apt" or "dnf".
    std::string url;     ///< Where the package manager fetches it.
    /// Offered to this host (its products provide the tags, its
    /// architecture fits, its certificate is usable); otherwise reason says
    /// why not and the rest may be empty.
    bool offered{true};
    /// The package manager uses it (the server's default or a local choice).
    bool enabled{false};
    /// "server default" or "local choice": what decided enabled.
    std::string enabledBy;
    /// The certificate file (as the host sees it) it is reached through.
    std::string certificate;
    /// That certificate's serial, in hexadecimal as the listings show it.
    std::string serial;
    /// That certificate is the organisation's content-access certificate.
    bool contentAccess{false};
    /// The package manager can reach it with that certificate; otherwise
    /// reason says why not.
    bool reachable{false};
    /// Why it is not offered or not reachable; empty when it is both.
    std::string reason;
};

/// The repositories this host gets from its certificates.
/// code: a RepositoriesCode.
struct RepositoriesStatus {
    int32_t code{RepositoriesCode::Failed}; ///< A RepositoriesCode.
    std::string message;                    ///< The outcome, translated.
    /// Offered sets sorted by label, then those left out.
    std::vector<RepositoryRecord> repositories;
    /// What could not be used or written: certificates, keys, files.
    std::vector<std::string> problems;
    /// The files written ("apt", "dnf": the definition file's path), none
    /// when content.manage_repos is false.
    std::map<std::string, std::string> files;
};

/// Inputs of one registration run. With activation keys the keys, not a
/// user, authorise the registration: user and password stay empty and the
/// organisation is required.
struct RegisterServiceArguments {
    std::string user;                        ///< The account name at the server.
    std::string password;                    ///< The account's password.
    std::string organization;                ///< The organisation's key; empty: ask the server.
    std::string serverUrl;                   ///< The server URL; empty: the configured server.
    std::string hwid;                        ///< The host identifier sent with the registration.
    bool force{false};                       ///< Replace an existing registration.
    std::vector<std::string> activationKeys; ///< The activation keys, if any.
};

/// Outcome of a registration with activation keys.
/// code: an ActivationCode: 0 registered, 2 failed (nothing registered;
/// message says why).
struct ActivationStatus {
    uint32_t code{ActivationCode::Failed}; ///< An ActivationCode.
    std::string message;                   ///< The outcome, translated.
    /// The entitlement certificates fetched for the pools the keys attached,
    /// as installedEntitlements() describes them (serial in upper-case
    /// hexadecimal, entitlement id, product, validity).
    std::list<ProductStatus> entitlements;
    /// "uuid": the new consumer. "downloading": set when some of the
    /// entitlement certificates could not be fetched (the host is registered;
    /// 'orvel-subscription refresh' fetches them).
    std::map<std::string, std::string> details;
};

/// The host's consumer identity, from the identity certificate and, when the
/// server is asked, from the server's record of the consumer.
/// code: an IdentityCode: 0 registered (and, when asked, the server knows
/// the consumer); 1 not registered here; 2 the server could not be asked or
/// refused; 3 the server has deleted the consumer (the local identity is
/// stale).
struct IdentityStatus {
    int32_t code{IdentityCode::Failed}; ///< An IdentityCode.
    std::string message;                ///< The outcome, translated.
    std::string uuid;                   ///< The consumer UUID; empty when not registered.
    /// The consumer's name at the server when it was asked, else this host's
    /// name (which registration sends as the consumer name).
    std::string name;
    /// The organisation's key (from the certificate) and, when the server was
    /// asked, its display name.
    std::string organization;
    /// The organisation's display name, when the server was asked.
    std::string organizationName;
    /// The configured server: base URL, port and prefix.
    std::string serverUrl;
    /// Validity of the identity certificate (not before, not after).
    std::pair<time_t, time_t> lifeTime{0, 0};
    /// True when the name and organisation name come from the server.
    bool fromServer{false};
    /// "deleted" = "true" when the server has deleted the consumer.
    std::map<std::string, std::string> details;
};

/// Outcome of giving back every entitlement of the host.
/// code: a RemoveAllCode: 0 the server dropped them all and every local
/// certificate is gone (also when there was none); 1 the host is not
/// registered; 2 failed: the server refused (nothing deleted here) or some
/// files could not be deleted (listed with code 5).
struct RemoveAllStatus {
    int32_t code{RemoveAllCode::Failed}; ///< A RemoveAllCode.
    std::string message;                 ///< The outcome, translated.
    /// One record per local entitlement certificate, as remove() reports it:
    /// RemoveCode 1 removed, 5 its files could not be deleted (message says why);
    /// serial in upper-case hexadecimal, id the entitlement, name the product.
    std::list<ProductStatus> removed;
    /// "deletedAtServer": how many entitlements the server dropped, as it
    /// reports it.
    std::map<std::string, std::string> details;
};

/// What the host is, as the server accounts for it.
/// code: a FactsCode. facts: name to value ("cpu.cpu_socket(s)",
/// "cpu.core(s)_per_socket", "cpu.cpu(s)", "memory.memtotal" in kB,
/// "uname.machine", "uname.release", "distribution.name",
/// "distribution.version", "virt.is_guest" ("true"/"false"),
/// "virt.host_type", "dmi.system.uuid" when readable).
/// details: "checkin" = "sent" or "unchanged" after an update or refresh.
struct FactsStatus {
    int32_t code{FactsCode::Failed};            ///< A FactsCode.
    std::string message;                        ///< The outcome, translated.
    std::map<std::string, std::string> facts;   ///< Fact name to value.
    std::map<std::string, std::string> details; ///< "checkin": "sent" or "unchanged".
};

/// An entitlement or content-access certificate's end, for monitoring.
struct CertificateExpiry {
    std::string serial;  ///< Decimal, as the certificate files are named.
    std::string product; ///< The product it is for; may be empty.
    time_t notAfter{0};  ///< When it ends.
};

/// The host's health as monitoring reads it; the same record that each
/// refresh writes to /var/lib/orvel-subscription/health.json. Times are
/// seconds since the epoch, 0 when unknown or never.
struct HealthStatus {
    int32_t code{HealthCode::Failed}; ///< A HealthCode.
    std::string message;              ///< Why it could not be read, when it could not.
    bool registered{false};           ///< An identity is in place.
    std::string uuid;                 ///< The consumer UUID; empty when not registered.
    /// As the server last said ("entitlement", "org_environment"); empty when unknown.
    std::string contentAccessMode;
    time_t identityNotAfter{0}; ///< When the identity certificate ends.
    /// The entitlement or content-access certificate that ends first (serial
    /// empty when there is none).
    CertificateExpiry earliest;
    std::vector<CertificateExpiry> certificates; ///< Every entitlement or content-access certificate.
    time_t lastSuccessfulRefresh{0};             ///< The last refresh that completed.
    time_t lastFailure{0};                       ///< The last refresh that failed.
    std::string lastFailureCause;                ///< Why it failed, translated.
    uint64_t refreshFailures{0};                 ///< Refreshes that failed since the record began.
    /// The server's clock minus this host's, in seconds, as of the last
    /// refresh.
    int64_t clockSkew{0};
    bool clockSkewKnown{false};    ///< False before any answer of the server was dated.
    time_t lastIdentityRenewal{0}; ///< When the identity was last renewed.
};

} // namespace OrvelSubscription
