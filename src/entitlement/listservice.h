#pragma once

#include "process/servicecontext.h"

#include <orvel-subscription/orvelsubscription.h>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>

class OrvelClient;

namespace OrvelSubscription {
class ProductStatusProvider;
}

/// Lists what the host can have (the pools the server offers to its
/// organisation, each with the products it provides) or what it has (the
/// installed products), both as a map from pool id to product records.
class ListService {
public:
    using ProductStatus = OrvelSubscription::ProductStatus;
    using PoolMap = OrvelSubscription::PoolMap;

    /// The key under which the installed products are listed.
    static inline const std::string LOCAL_POOL{OrvelSubscription::LOCAL_POOL};
    /// The key of a listing that failed; its one record says why.
    static inline const std::string ERROR_RESPONSE_STATUS{OrvelSubscription::ERROR_RESPONSE_STATUS};

    explicit ListService(OrvelSubscription::ServiceContext context);

    /// available: the server's pools; otherwise the installed products under
    /// LOCAL_POOL (present even when there are none).
    PoolMap pools(bool available);
    PoolMap availableProducts();
    /// The available pools that match pattern (see poolMatches); an empty
    /// pattern keeps every pool.
    PoolMap availableProducts(const std::string& pattern);
    std::list<ProductStatus> installedProducts();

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
    static PoolMap compileOutput(const web::json::value& pools,
                                 const OrvelSubscription::ProductStatusProvider& statuses,
                                 const std::string& pattern = {}, std::time_t now = std::time(nullptr));

    /// pattern, a shell glob ("*", "?", "[...]") compared without regard to
    /// case, matches the whole of the pool's product id or name, or of the
    /// id or name of a product it provides. An empty pattern matches every
    /// pool.
    static bool poolMatches(const web::json::value& pool, const std::string& pattern);

    /// A server date ("2026-08-21T14:51:27+0000"; fractions of a second,
    /// "Z" and "+00:00" are read too) as seconds since the epoch.
    static std::optional<std::time_t> parseServerDate(const std::string& text);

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

    /// The pool list of a server's answer; the body is read once, straight
    /// into the records (entitlement::readPoolList), when it is JSON text.
    static PoolMap compileOutput(const web::http::http_response& response,
                                 const OrvelSubscription::ProductStatusProvider& statuses,
                                 const std::string& pattern = {}, std::time_t now = std::time(nullptr));

    /// The dates every record of a pool carries (see compileOutput).
    static std::map<std::string, std::string> poolValidity(const std::string& startDate, const std::string& endDate,
                                                           std::time_t now);

    /// Whether a non-empty text matches the glob pattern, without regard to case.
    static bool globMatches(const std::string& pattern, const std::string& text);

    /// One product of a pool: the product-status provider's record completed
    /// with the product's id, name and "quantity", "consumed", "grade",
    /// "architecture", "version", "edition", "execution".
    static ProductStatus makeProduct(const web::json::value& product,
                                     const OrvelSubscription::ProductStatusProvider& statuses);
    static ProductStatus makeProduct(ProductFields&& fields, const OrvelSubscription::ProductStatusProvider& statuses);

private:
    OrvelSubscription::ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
};
