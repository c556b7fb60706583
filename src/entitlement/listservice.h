#pragma once

#include "process/servicecontext.h"

#include <orvel-subscription/orvelsubscription.h>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <ctime>
#include <functional>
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

    /// Takes each product record of a pool.
    using PoolVisitor = std::function<void(const std::string& poolId, ProductStatus&& product)>;
    /// availableProducts(pattern), each record handed to visit as the
    /// server's answer is read, in the answer's order (not by pool id). The
    /// failure record of a failed listing, as availableProducts has it
    /// under ERROR_RESPONSE_STATUS; nothing when the whole answer was read.
    /// A listing that fails part-way (the answer cut off or not readable
    /// further on) may have handed over records already: they are not the
    /// list, and the caller drops them.
    std::optional<ProductStatus> eachAvailableProduct(const std::string& pattern, const PoolVisitor& visit);

    /// The pool list as entitlement::compilePoolList builds it.
    static PoolMap compileOutput(const web::json::value& pools,
                                 const OrvelSubscription::ProductStatusProvider& statuses,
                                 const std::string& pattern = {}, std::time_t now = std::time(nullptr));

    /// The pool list of a server's answer; the body is read once, straight
    /// into the records (entitlement::readPoolList), when it is JSON text.
    static PoolMap compileOutput(const web::http::http_response& response,
                                 const OrvelSubscription::ProductStatusProvider& statuses,
                                 const std::string& pattern = {}, std::time_t now = std::time(nullptr));

private:
    OrvelSubscription::ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
};
