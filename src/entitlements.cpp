#include <orvel-subscription/entitlements.h>

#include "entitlement/entitlementmanager.h"
#include "entitlement/entitlementrecord.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"

#include <ctime>
#include <filesystem>

namespace OrvelSubscription {

std::list<ProductStatus> installedEntitlements()
{
    std::list<pki::EntitlementCert> certificates;
    try {
        certificates = EntitlementManager().getInstalledCerts();
    } catch (const std::filesystem::filesystem_error& e) {
        const I18n message("Cannot list the entitlement certificates: {}", e.code().message());
        Logger::print(Logger::ERROR, message, e.path1());
        ProductStatus failed;
        failed.code = EntitlementCode::Unreadable;
        failed.message = message.str();
        return {failed};
    }
    const std::time_t now = std::time(nullptr);
    std::list<ProductStatus> result;
    for (const auto& certificate : certificates) {
        result.push_back(entitlement::describeEntitlement(certificate, now));
    }
    return result;
}

} // namespace OrvelSubscription
