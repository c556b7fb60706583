/*
 * Lists the installed entitlement certificates as ProductStatus records, each described against
 * one shared moment; a failure to read the certificate directory becomes a single Unreadable
 * record instead of an exception.
 */
#include <orvel-subscription/entitlements.h>

#include "process/boundary.h"
#include "config/config.h"
#include "store/entitlementmanager.h"
#include "entitlement/entitlementrecord.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "process/servicecontext.h"

#include <ctime>
#include <filesystem>

namespace OrvelSubscription {

std::list<ProductStatus> installedEntitlements()
{
    // The one-record Unreadable list, used both for a filesystem error and as atBoundary's failure
    // result.
    const auto failed = [](const std::string& message) {
        ProductStatus status;
        status.code = EntitlementCode::Unreadable;
        status.message = message;
        return std::list<ProductStatus>{status};
    };
    return atBoundary(
        I18n("Listing the entitlement certificates"),
        [&] {
            std::list<pki::EntitlementCert> certificates;
            try {
                certificates = EntitlementManager(processConfig()).getInstalledCerts();
            } catch (const std::filesystem::filesystem_error& e) {
                return failed(Logger::report(Logger::ERROR, I18n("Cannot list the entitlement certificates: {}: {}",
                                                                 e.path1().string(), e.code().message())));
            }
            // Read once so every certificate is judged against the same time.
            const std::time_t now = std::time(nullptr);
            std::list<ProductStatus> result;
            for (const auto& certificate : certificates) {
                result.push_back(entitlement::describeEntitlement(certificate, now));
            }
            return result;
        },
        failed);
}

} // namespace OrvelSubscription
