/*
 * Turns one installed entitlement certificate into a status record judged at the time now. An
 * unreadable certificate gets code Unreadable, with its serial taken from the file name. Otherwise
 * the serial, id, name, lifetime and first product id come from the certificate, and the code
 * depends on where now falls in the validity window.
 */
#include "entitlement/entitlementrecord.h"

#include "log/i18n.h"
#include "pki/entitlementcert/entitlementcert.h"

#include <filesystem>
#include <set>
#include <string>

namespace entitlement {

namespace {

// 86,400 seconds.
constexpr std::time_t SECONDS_PER_DAY = 24 * 60 * 60;

} // namespace

OrvelSubscription::ProductStatus describeEntitlement(const pki::EntitlementCert& certificate, std::time_t now)
{
    OrvelSubscription::ProductStatus status;
    status.details[OrvelSubscription::Detail::Path] = certificate.path();
    if (!certificate.isLoaded()) {
        status.code = OrvelSubscription::EntitlementCode::Unreadable;
        status.message = I18n("Cannot read entitlement certificate {}", certificate.path()).str();
        // The file name still tells which entitlement it is.
        status.serial = pki::decimalSerialToHex(std::filesystem::path(certificate.path()).stem().string());
        return status;
    }
    status.serial = certificate.getSerialNumber();
    status.id = certificate.getId();
    status.name = certificate.getName();
    status.lifeTime = certificate.getLifeTime();
    const std::set<std::string> products = certificate.getProductList();
    if (!products.empty()) {
        // products is a std::set, so this is the lowest id in sort order.
        status.details[OrvelSubscription::Detail::ProductId] = *products.begin();
    }
    // Both bounds count as valid: now equal to the start or to the end is Valid.
    if (now < status.lifeTime.first) {
        status.code = OrvelSubscription::EntitlementCode::NotYetValid;
        status.message = I18n("Not yet valid").str();
    } else if (now > status.lifeTime.second) {
        status.code = OrvelSubscription::EntitlementCode::Expired;
        status.message = I18n("Expired").str();
    } else {
        status.code = OrvelSubscription::EntitlementCode::Valid;
        status.message = I18n("Valid").str();
        // 30 × 86,400 = 2,592,000 seconds: a certificate ending exactly 30 days from now is
        // flagged, while one ending a second later is not.
        if (status.lifeTime.second - now <= EXPIRY_WARNING_DAYS * SECONDS_PER_DAY) {
            status.details[OrvelSubscription::Detail::ExpiresSoon] = "true";
        }
    }
    return status;
}

} // namespace entitlement
