#pragma once

#include "store/entitlementmanager.h"
#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <cpprest/json.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

class OrvelClient;

namespace OrvelSubscription {

/// Attaches the registered host to one pool: the server creates the
/// entitlement, then every entitlement certificate the server lists for the
/// consumer that is not complete on disk (certificate and key) is fetched.
///
/// The host must be registered before anything else is looked at.
///
/// Result: code 0 once the server has created the entitlement, else 2.
/// details["deleted"] = "true" when the server refused because it has
/// deleted this host's consumer (410).
/// details["downloading"] is set when certificates could not be fetched,
/// including when the server's list of them could not be obtained; the
/// entitlement exists then, and a refresh (or a later attach) fetches what
/// is missing.
///
/// The creation request is sent once: when its answer is lost the record
/// says that the server may have attached the pool and that a refresh
/// fetches the certificates, and a refusal while the server lists
/// certificates the host lacks says the same.
class AttachService {
public:
    explicit AttachService(ServiceContext context);

    AttachStatus attach(const std::string& poolId);

    /// The pool is offered to the host now and provides a product:
    /// (message, success). When the pool list itself could not be obtained
    /// the message gives its reason and the failed listing's details are
    /// added to *details (the "deleted" entry among them).
    [[nodiscard]] std::pair<std::string, bool>
    checkAttachingPool(const std::string& poolId, std::map<std::string, std::string>* details = nullptr);
    /// The creation request alone.
    AttachStatus attachPool(const std::string& poolId);

    /// Product ids of the pools of a creation response.
    static std::set<std::string> extractProductIds(const web::json::value& value);
    /// Serials of a serial list, as text: strings of decimal digits as they
    /// are, numbers as decimal digits of a 64-bit unsigned integer (never
    /// through a double, the server's serials use all 63 bits). An answer
    /// that is no list, or any item without such a serial, throws
    /// std::invalid_argument naming it: the list is taken whole or not at all.
    static std::set<std::string> extractCertificateSerials(const web::json::value& value);

    /// The serials the server lists for the consumer; no value when the
    /// list could not be obtained, with the reason in *error and, when the
    /// server has deleted the consumer, the "deleted" entry in *details.
    std::optional<std::set<std::string>>
    getOriginEntitlementSerials(std::string* error = nullptr, std::map<std::string, std::string>* details = nullptr);
    /// (certificate, key) of a certificate answer: its first element's "cert"
    /// and "key"; none for an empty list or no list. Members missing or not
    /// text raise web::json::json_exception.
    static std::optional<std::pair<std::string, std::string>> certificateAndKey(const web::json::value& body);
    /// Fetches and stores the certificate and key of one serial.
    [[nodiscard]] bool donwloadEntitlementCertificate(const std::string& serial);
    /// Fetches every listed serial not complete on disk; false when the list
    /// or any certificate could not be obtained.
    [[nodiscard]] bool downloadEntitlementCertificates();

    /// Serials whose certificate and key are both on disk.
    std::set<std::string> completeSerials();

private:
    /// The server lists a serial that is not complete on disk.
    bool hostLacksCertificates();
    /// Whether the server's refusal says the pool is attached already.
    static bool saysAlreadyAttached(const std::string& message);

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
    EntitlementManager m_entitlementManager;
    /// The start day (YYYY-MM-DD) of the pool being attached when it
    /// begins later; empty otherwise.
    std::string m_futureStart;
};

} // namespace OrvelSubscription
