#pragma once

#include "utils/result.h"
#include "entitlement/certificatesync.h"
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
/// consumer that is not complete on disk (certificate and key) is fetched
/// (CertificateSync).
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

    /// The pool is offered to the host now and provides a product; else
    /// why not (logged). When the pool list itself could not be obtained
    /// the error gives its reason and the failed listing's details are
    /// added to *details (the "deleted" entry among them).
    [[nodiscard]] utils::Status checkAttachingPool(const std::string& poolId,
                                                   std::map<std::string, std::string>* details = nullptr);
    /// The creation request alone.
    AttachStatus attachPool(const std::string& poolId);

    /// Product ids of the pools of a creation response.
    static std::set<std::string> extractProductIds(const web::json::value& value);

private:
    /// Whether the server's refusal says the pool is attached already.
    static bool saysAlreadyAttached(const std::string& message);

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
    CertificateSync m_sync;
    /// The start day (YYYY-MM-DD) of the pool being attached when it
    /// begins later; empty otherwise.
    std::string m_futureStart;
};

} // namespace OrvelSubscription
