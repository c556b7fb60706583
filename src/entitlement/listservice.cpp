/*
 * Lists either the pools the server offers this host's owner or the locally installed products,
 * both as maps from pool id to product records. The available listing needs a registered consumer.
 * It switches the client to certificate authentication and asks the server for the pools, passing
 * each pool element to a PoolListReader as the answer arrives. The reader hands finished records
 * to a visitor, and availableProducts gathers them into a map. A failed listing comes back as a
 * single record with code Failed.
 */
#include "entitlement/listservice.h"

#include "client/bodytext.h"
#include "serverapi/serverapi.h"
#include "client/orvelclient.h"
#include "store/installedproductmanager.h"
#include "entitlement/poolreader.h"
#include "entitlement/poolrecords.h"
#include "entitlement/productstatus.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/productname.h"
#include "store/consumer.h"

#include <fmt/format.h>

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;

namespace {

/// A pool list that is not JSON, or JSON of other types than a pool list
/// has: a failed listing that says why.
ProductStatus unreadableRecord(const std::string& reason)
{
    ProductStatus failure;
    failure.code = OrvelSubscription::ProductCode::Failed;
    failure.message = Logger::report(Logger::ERROR, I18n("Cannot read the server's pool list: {}", reason));
    return failure;
}

} // namespace

ListService::ListService(OrvelSubscription::ServiceContext context)
    : m_context(std::move(context)), m_client(m_context.client)
{ }

ListService::PoolMap ListService::compileOutput(const web::json::value& pools, const ProductStatusProvider& statuses,
                                                const std::string& pattern, std::time_t now)
{
    return entitlement::compilePoolList(pools, statuses, pattern, now);
}

ListService::PoolMap ListService::compileOutput(const web::http::http_response& response,
                                                const ProductStatusProvider& statuses, const std::string& pattern,
                                                std::time_t now)
{
    // Only what the HTTP library's extract_json reads as plain UTF-8 JSON
    // takes the short way; any other answer keeps its handling there.
    std::string type = response.headers().content_type();
    // Lower-casing and dropping spaces make "Application/JSON; charset=UTF-8" equal
    // "application/json;charset=utf-8".
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    if (type == "application/json" || type == "application/json;charset=utf-8") {
        const std::string body = transport::takeBody(response);
        if (!body.empty()) {
            return entitlement::readPoolList(body, statuses, pattern, now);
        }
        // Nothing was taken from an empty body: the library reads it below.
    }
    // Other content types, or an empty taken body, are parsed whole by the HTTP library.
    return compileOutput(response.extract_json().get(), statuses, pattern, now);
}

ListService::PoolMap ListService::pools(bool available)
{
    if (available) {
        return availableProducts();
    }
    // The LOCAL_POOL key is present even when no product is installed.
    return {{LOCAL_POOL, installedProducts()}};
}

std::list<ProductStatus> ListService::installedProducts()
{
    const InstalledProductManager* store = &m_context.installedProducts();
    // One status provider serves every product, so all of them are judged against the same state.
    const ProductStatusProvider statuses = ProductStatusProvider::current(m_context.config, *store);
    std::list<ProductStatus> result;
    for (size_t index = 0; index < store->getCount(); ++index) {
        result.push_back(statuses.status(store->getProduct(index)->getId()));
    }
    return result;
}

ListService::PoolMap ListService::availableProducts()
{
    return availableProducts({});
}

ListService::PoolMap ListService::availableProducts(const std::string& pattern)
{
    PoolMap result;
    const auto failure = eachAvailableProduct(pattern, [&result](const std::string& poolId, ProductStatus&& product) {
        result[poolId].push_back(std::move(product));
    });
    if (failure) {
        // Records gathered before a failure are dropped: the map then holds only the failure
        // record.
        return {{ERROR_RESPONSE_STATUS, {*failure}}};
    }
    return result;
}

std::optional<ProductStatus> ListService::eachAvailableProduct(const std::string& pattern, const PoolVisitor& visit)
{
    const Consumer* consumer = &m_context.consumer;
    // This check comes before any server call, so an unregistered host makes no request.
    if (!consumer->isValid()) {
        ProductStatus failure;
        failure.code = OrvelSubscription::ProductCode::Failed;
        failure.message = Logger::report(Logger::ERROR, I18n("The system is not registered."));
        return failure;
    }

    // The authentication type must be set before listPools uses the client.
    m_client->setAutorizeType(AuthType::Certificate);
    const std::string owner = consumer->getOwner();
    const std::string uuid = consumer->getUuid();
    Logger::print(Logger::INFO, I18n("owner:"), owner, I18n("consumer uuid:"), uuid);

    const ProductStatusProvider statuses =
        ProductStatusProvider::current(m_context.config, m_context.installedProducts());
    // One time is taken here, so every streamed pool is dated against the same now.
    entitlement::PoolListReader reader(statuses, pattern, std::time(nullptr), visit);
    // The first callback takes one pool element of the array. The second is offered leading text
    // and returns how many bytes it consumed, or 0 to leave the text to the first.
    const serverapi::Result<serverapi::PoolList> answer = serverapi::listPools(
        *m_client, owner, uuid, [&reader](std::string_view pool) { return reader.add(pool); },
        [&reader](std::string_view text) { return reader.addLeading(text); });
    // Transport and server errors are reported as they are, with a note added to details when the
    // consumer was deleted. An Unreadable error falls through, so the reader can say what it could
    // not read.
    if (!answer && answer.error().kind != serverapi::Failure::Kind::Unreadable) {
        ProductStatus failure;
        failure.code = OrvelSubscription::ProductCode::Failed;
        failure.message = serverapi::reportFailure(answer.error());
        serverapi::noteConsumerDeleted(answer.error(), failure.details);
        return failure;
    }
    // Without a whole body, the pools were streamed into the reader and have already gone to
    // visit.
    if (!answer || !answer->whole) {
        // The first thing that stopped the reading says why; an answer read
        // to its end can still hold a pool whose records cannot be made.
        std::string problem = !reader.grammarError().empty() ? reader.grammarError()
                              : !answer                      ? answer.error().cause
                                                             : std::string();
        if (problem.empty()) {
            try {
                reader.finish();
            } catch (const web::json::json_exception& e) {
                problem = e.what();
            }
        }
        if (!problem.empty()) {
            return unreadableRecord(problem);
        }
        return std::nullopt;
    }

    PoolMap pools;
    try {
        // A whole answer is compiled all at once before anything is visited, so a bad record here
        // means no record is handed out.
        pools = compileOutput(*answer->whole, statuses, pattern);
    } catch (const web::json::json_exception& e) {
        return unreadableRecord(e.what());
    } catch (const web::http::http_exception& e) {
        return unreadableRecord(e.what());
    }
    // Here records reach visit in the map's pool-id order, not in the answer's order.
    for (auto& [poolId, products] : pools) {
        for (ProductStatus& product : products) {
            visit(poolId, std::move(product));
        }
    }
    return std::nullopt;
}
