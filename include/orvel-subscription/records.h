#pragma once

// Result records returned by every public operation. They are plain values:
// an outcome code, an already translated message and, where needed, named
// extra values. Codes are documented per record.
//
// Every record of an operation that talks to the server with the consumer
// certificate (pool listing, attach, automatic attach, remove, refresh)
// carries details["deleted"] = "true" when the server refused because it has
// deleted this host's consumer (HTTP 410). Nothing will work until the host
// registers again (register with force) or its identity is removed (clear).

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace InterfaceCandidates {

/// Outcome of a service without other payload (clearing local state).
/// code: 0 success, 1 failure.
struct ServiceStatus {
    uint32_t code{1};
    std::string message;
    std::map<std::string, std::string> details;
};

/// Outcome of a configuration command. code: 0 success, 1 failure.
struct ConfigStatus {
    enum class Command { Set = 0, Get = 1, Save = 2, List = 3, Validate = 4 };

    uint32_t code{0};
    /// (section, key) -> value: the option concerned after set/get, all
    /// options after list, the invalid ones after validate.
    std::map<std::pair<std::string, std::string>, std::string> options;
    std::string value;
    std::string message;
};

} // namespace InterfaceCandidates

namespace OrvelSubscription {

/// Registration state of the host.
/// code: 0 registered (or registration completed), 1 not registered (also a
/// successful unregistration), 2 the operation failed.
struct ClientStatus {
    uint32_t code{2};
    std::string message;
    /// A status query of a registered host carries the consumer UUID as "uuid"
    /// and its organisation's key as "owner".
    std::map<std::string, std::string> details;
};

/// Outcome of attaching one pool. code: 0 attached, 2 failed.
struct AttachStatus {
    int32_t code{2};
    std::set<std::string> productIds;
    std::string message;
    /// Notes by stage; "downloading" when certificates could not be fetched.
    std::map<std::string, std::string> details;
};

/// Outcome of automatic attaching: one AttachStatus per installed product,
/// in the installed-product listing's order. A product that a valid
/// entitlement certificate covers already is not attached again: its record
/// has code 0 and details "skipped" = "true", "productId" and "serial".
/// code: 0 every installed product is subscribed, 1 some are not, 2 no
/// installed products, 3 no pool list, 4 not registered.
struct AutoAttachStatus {
    int32_t code{0};
    std::vector<AttachStatus> attached;
    std::string message;
    std::map<std::string, std::string> details;
};

/// Outcome of a refresh: the host's entitlement certificates brought in line
/// with the server's list for the consumer.
/// code: 0 done (whether or not anything changed), 1 the host is not
/// registered, 2 failed (the list could not be obtained, or some
/// certificate could not be fetched or removed; what did work is kept and
/// listed).
struct RefreshStatus {
    int32_t code{2};
    std::string message;
    /// Serials whose certificate and key were fetched.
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
/// entitled to it now, judged from the installed entitlement certificates:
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
/// A failed listing carries code 5 and the reason under the empty pool key.
/// For a removal the codes are 1 removed, 3 unknown at the server, 5 failed.
struct ProductStatus {
    int32_t code{0};
    std::string message;
    std::string id;
    std::string name;
    std::string serial;
    std::map<std::string, std::string> details;
    std::pair<time_t, time_t> lifeTime{0, 0};
};

/// Inputs of one registration run. With activation keys the keys, not a
/// user, authorise the registration: user and password stay empty and the
/// organisation is required.
struct RegisterServiceArguments {
    std::string user;
    std::string password;
    std::string organization;
    std::string serverUrl;
    std::string hwid;
    bool force{false};
    std::vector<std::string> activationKeys;
};

/// Outcome of a registration with activation keys.
/// code: 0 registered, 2 failed (nothing registered; message says why).
struct ActivationStatus {
    uint32_t code{2};
    std::string message;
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
/// code: 0 registered (and, when asked, the server knows the consumer);
/// 1 not registered here; 2 the server could not be asked or refused;
/// 3 the server has deleted the consumer (the local identity is stale).
struct IdentityStatus {
    int32_t code{2};
    std::string message;
    std::string uuid;
    /// The consumer's name at the server when it was asked, else this host's
    /// name (which registration sends as the consumer name).
    std::string name;
    /// The organisation's key (from the certificate) and, when the server was
    /// asked, its display name.
    std::string organization;
    std::string organizationName;
    /// The configured server: base URL, port and prefix.
    std::string serverUrl;
    /// Validity of the identity certificate (not before, not after).
    std::pair<time_t, time_t> lifeTime{0, 0};
    /// True when the name and organisation name come from the server.
    bool fromServer{false};
    std::map<std::string, std::string> details;
};

/// Outcome of giving back every entitlement of the host.
/// code: 0 the server dropped them all and every local certificate is gone
/// (also when there was none); 1 the host is not registered; 2 failed: the
/// server refused (nothing deleted here) or some files could not be
/// deleted (listed with code 5).
struct RemoveAllStatus {
    int32_t code{2};
    std::string message;
    /// One record per local entitlement certificate, as remove() reports it:
    /// code 1 removed, 5 its files could not be deleted (message says why);
    /// serial in upper-case hexadecimal, id the entitlement, name the product.
    std::list<ProductStatus> removed;
    /// "deletedAtServer": how many entitlements the server dropped, as it
    /// reports it.
    std::map<std::string, std::string> details;
};

} // namespace OrvelSubscription
