#pragma once

/// \file
/// What the local entitlement store holds, for front ends that list it.

#include <orvel-subscription/export.h>
#include <orvel-subscription/records.h>

#include <list>

namespace OrvelSubscription {

/// The entitlement certificates installed on this host, one record per
/// certificate file in file-name order, read from the local store without
/// asking the server:
///   serial    the certificate's serial in upper-case hexadecimal, the form
///             that remove() takes
///   id        the entitlement id
///   name      the product name
///   details   "productId" (the product the entitlement covers), "path"
///             (the certificate file) and, for a valid certificate that ends
///             within 30 days, "expiresSoon" = "true"
///   lifeTime  the validity period (not before, not after)
///   code      0 valid now, 2 expired, 4 not yet valid, 5 unreadable; message
///             says the same in words.
/// A store that cannot be listed (the directory is a file, cannot be read,
/// ...) gives one record with EntitlementCode::Unreadable, an empty serial
/// and the reason, naming the directory, as message. Reads only; thread
/// safety as every entry point (orvelsubscription.h): one caller at a time.
ORVEL_EXPORT std::list<ProductStatus> installedEntitlements();

} // namespace OrvelSubscription
