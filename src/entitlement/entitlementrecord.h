#pragma once

#include <orvel-subscription/records.h>

#include <ctime>

namespace pki {
class EntitlementCert;
}

namespace entitlement {

/// An entitlement expires soon when it is valid and ends within this many
/// days: time to renew it before the host loses it.
inline constexpr int EXPIRY_WARNING_DAYS = 30;

/// The record of one installed entitlement certificate at the time now, as
/// OrvelSubscription::installedEntitlements() documents it: serial in
/// upper-case hexadecimal, entitlement id, product name, "productId" and
/// "path" in details, the validity, and code 0 valid, 2 expired, 4 not yet
/// valid, 5 unreadable (OrvelSubscription::EntitlementCode). A valid one that ends within EXPIRY_WARNING_DAYS
/// carries details "expiresSoon" = "true".
OrvelSubscription::ProductStatus describeEntitlement(const pki::EntitlementCert& certificate, std::time_t now);

} // namespace entitlement
