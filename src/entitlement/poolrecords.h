#pragma once

// The records of a pool listing, built from the server's pool objects: what
// the listing service and the one-pass pool reader share.

#include <orvel-subscription/orvelsubscription.h>

#include <cpprest/json.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace OrvelSubscription {
class ProductStatusProvider;
}

namespace entitlement {

/// The members of a product object that a record shows, as text.
struct ProductFields {
    std::string id;
    std::string name;
    std::string grade;
    std::string architecture;
    std::string version;
    std::string quantity;
    std::string consumed;
};

/// A server date ("2026-08-21T14:51:27+0000"; fractions of a second,
/// "Z" and "+00:00" are read too) as seconds since the epoch.
std::optional<std::time_t> parseServerDate(const std::string& text);

/// The dates every record of a pool carries (see compilePoolList).
std::map<std::string, std::string> poolValidity(const std::string& startDate, const std::string& endDate,
                                                std::time_t now);

/// Whether a non-empty text matches the glob pattern, without regard to case.
bool globMatches(const std::string& pattern, const std::string& text);

/// pattern, a shell glob ("*", "?", "[...]") compared without regard to
/// case, matches the whole of the pool's product id or name, or of the
/// id or name of a product it provides. An empty pattern matches every
/// pool.
bool poolMatches(const web::json::value& pool, const std::string& pattern);

/// One product of a pool: the product-status provider's record completed
/// with the product's id, name and "quantity", "consumed", "grade",
/// "architecture", "version", "edition", "execution".
OrvelSubscription::ProductStatus makeProduct(const web::json::value& product,
                                             const OrvelSubscription::ProductStatusProvider& statuses);
OrvelSubscription::ProductStatus makeProduct(ProductFields&& fields,
                                             const OrvelSubscription::ProductStatusProvider& statuses);

/// The records of one pool object of the list, as compilePoolList makes
/// them: has tells whether a pool id already has records, add takes each
/// record in order.
void compilePool(const web::json::value& pool, const OrvelSubscription::ProductStatusProvider& statuses,
                 const std::string& pattern, std::time_t now, const std::function<bool(const std::string&)>& has,
                 const std::function<void(const std::string&, OrvelSubscription::ProductStatus&&)>& add);

/// Builds the pool map from the server's pool list. A member that is
/// missing, a "licenses" array that is empty or a value of the wrong type
/// raises web::json::json_exception; a member that is null reads as empty
/// text. A pool whose id is null or empty is left out (logged), since it
/// could neither be attached nor told apart from a failed listing.
///
/// Every product record of a pool also carries the pool's validity:
/// "startDate" and "endDate" as the server wrote them (empty when it
/// sent none) and, when both can be read, "validity" = "valid",
/// "future" (not yet valid at now) or "expired".
OrvelSubscription::PoolMap compilePoolList(const web::json::value& pools,
                                           const OrvelSubscription::ProductStatusProvider& statuses,
                                           const std::string& pattern = {}, std::time_t now = std::time(nullptr));

} // namespace entitlement
