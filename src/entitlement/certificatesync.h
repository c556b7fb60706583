#pragma once

#include "utils/result.h"
#include "process/servicecontext.h"
#include "store/entitlementmanager.h"

#include <cpprest/json.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

class OrvelClient;

namespace OrvelSubscription {

/// The host's entitlement certificates against the server's list for the
/// consumer: the list, what is complete on disk (certificate and key), and
/// the download of one certificate with its key. What attach (fetching what
/// it created) and refresh (fetching what is missing) share. Authenticates
/// with the client as the caller set it up.
class CertificateSync {
public:
    explicit CertificateSync(ServiceContext context);

    /// Serials of a serial list, as text (serverapi::certificateSerials):
    /// strings of decimal digits as they are, numbers as decimal digits of a
    /// 64-bit unsigned integer. An answer that is no list, or any item
    /// without such a serial, throws std::invalid_argument naming it.
    static std::set<std::string> extractCertificateSerials(const web::json::value& value);
    /// The serials the server lists for the consumer, or why the list could
    /// not be obtained (logged); when the server has deleted the consumer,
    /// the "deleted" entry goes to *details.
    utils::Result<std::set<std::string>> listedSerials(std::map<std::string, std::string>* details = nullptr);
    /// Fetches and stores the certificate and key of one serial.
    [[nodiscard]] bool download(const std::string& serial);
    /// Fetches every listed serial not complete on disk; false when the list
    /// or any certificate could not be obtained.
    [[nodiscard]] bool downloadMissing();
    /// The server lists a serial that is not complete on disk.
    bool hostLacksCertificates();
    /// Serials whose certificate and key are both on disk.
    std::set<std::string> completeSerials();

private:
    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
    EntitlementManager m_entitlementManager;
};

} // namespace OrvelSubscription
