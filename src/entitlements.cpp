#include <orvel-subscription/entitlements.h>

#include "entitlement/entitlementmanager.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"

#include <ctime>
#include <filesystem>

namespace OrvelSubscription {

namespace {

// Codes as the product records use them, so that one legend serves both.
enum : int32_t { VALID = 0, EXPIRED = 2, NOT_YET_VALID = 4, UNREADABLE = 5 };

ProductStatus describe(const pki::EntitlementCert& certificate, std::time_t now)
{
    ProductStatus status;
    status.details["path"] = certificate.path();
    if (!certificate.isLoaded()) {
        status.code = UNREADABLE;
        status.message = I18n("Cannot read entitlement certificate {}", certificate.path()).str();
        // The file name still tells which entitlement it is.
        status.serial = std::filesystem::path(certificate.path()).stem().string();
        return status;
    }
    status.serial = certificate.getSerialNumber();
    status.id = certificate.getId();
    status.name = certificate.getName();
    status.lifeTime = certificate.getLifeTime();
    const std::set<std::string> products = certificate.getProductList();
    if (!products.empty()) {
        status.details["productId"] = *products.begin();
    }
    if (now < status.lifeTime.first) {
        status.code = NOT_YET_VALID;
        status.message = I18n("Not yet valid").str();
    } else if (now > status.lifeTime.second) {
        status.code = EXPIRED;
        status.message = I18n("Expired").str();
    } else {
        status.code = VALID;
        status.message = I18n("Valid").str();
    }
    return status;
}

} // namespace

std::list<ProductStatus> installedEntitlements()
{
    std::list<pki::EntitlementCert> certificates;
    try {
        certificates = EntitlementManager().getInstalledCerts();
    } catch (const std::filesystem::filesystem_error& e) {
        const I18n message("Cannot list the entitlement certificates: {}", e.code().message());
        Logger::print(Logger::ERROR, message, e.path1());
        ProductStatus failed;
        failed.code = UNREADABLE;
        failed.message = message.str();
        return {failed};
    }
    const std::time_t now = std::time(nullptr);
    std::list<ProductStatus> result;
    for (const auto& certificate : certificates) {
        result.push_back(describe(certificate, now));
    }
    return result;
}

} // namespace OrvelSubscription
