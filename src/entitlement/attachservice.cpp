#include "entitlement/attachservice.h"

#include "client/orvelclient.h"
#include "entitlement/listservice.h"
#include "entitlement/responseerror.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/utils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace OrvelSubscription {

AttachService::AttachService(ServiceContext context)
    : m_context(std::move(context)), m_client(m_context.client), m_sync(m_context)
{ }

AttachStatus AttachService::attach(const std::string& poolId)
{
    AttachStatus result;
    result.code = AttachCode::Failed;

    m_client->setAutorizeType(AuthType::Certificate);

    I18n privilege;
    if (!utils::isRoot(privilege)) {
        result.message = Logger::report(Logger::ERROR, privilege);
        return result;
    }

    // Registration first: without it the pool list cannot be had, and
    // "pool not found" would send the user looking for the wrong fault.
    if (!m_context.consumer.isValid()) {
        result.message = Logger::report(Logger::INFO, I18n("Cannot attach pool {}: the system is not registered. Run "
                                                           "'orvel-subscription register' first.",
                                                           poolId));
        Logger::systemEvent(Logger::INFO, {{"action", "attach"}, {"pool_id", poolId}, {"text", result.message}});
        return result;
    }

    const auto [checkMessage, offered] = checkAttachingPool(poolId, &result.details);
    if (!offered) {
        result.message = checkMessage;
        return result;
    }

    result = attachPool(poolId);
    if (result.code != AttachCode::Attached) {
        Logger::print(Logger::ERROR, I18n("Attach pool with id:"), poolId, I18n("failed. Cancel command"));
        return result;
    }

    if (!m_sync.downloadMissing()) {
        const I18n failed = I18n("Failed to download certificates during attaching to pool with id:");
        const I18n cancel = I18n("Cancel command");
        const I18n recover = I18n("The server holds the entitlement: run 'orvel-subscription refresh' to fetch "
                                  "its certificates.");
        Logger::print(Logger::ERROR, failed, poolId, cancel);
        Logger::print(Logger::ERROR, recover);
        result.details[OrvelSubscription::Detail::Downloading] =
            failed.str() + " " + poolId + " " + cancel.str() + " " + recover.str();
        return result;
    }

    if (!m_futureStart.empty() && result.details.count(OrvelSubscription::Detail::AlreadyAttached) == 0) {
        // Attached now, usable later: say when, so that nobody attaches it again.
        result.message += " " + I18n("(its entitlement starts on {})", m_futureStart).str();
        result.details[OrvelSubscription::Detail::StartDate] = m_futureStart;
    }
    Logger::print(Logger::INFO, I18n("Succesfully attached to pool with id:"), poolId);
    Logger::systemEvent(Logger::INFO, {{"action", "attach"}, {"pool_id", poolId}});
    return result;
}

std::pair<std::string, bool> AttachService::checkAttachingPool(const std::string& poolId,
                                                               std::map<std::string, std::string>* details)
{
    // The facade has checked that the files lie inside the install root.
    const PoolMap available = ListService(m_context).pools(true);
    // A listing that failed says why; the pool is not known to be missing.
    if (const auto failed = available.find(ListService::ERROR_RESPONSE_STATUS); failed != available.end()) {
        const std::string reason = failed->second.empty() ? std::string() : failed->second.front().message;
        if (details && !failed->second.empty()) {
            details->insert(failed->second.front().details.begin(), failed->second.front().details.end());
        }
        const I18n message = I18n("Cannot get the pools offered to this host: {}", reason);
        return {Logger::report(Logger::ERROR, message), false};
    }
    const auto pool = available.find(poolId);
    if (pool == available.end()) {
        // An unknown id, another organization's pool or one that does not
        // fit this host: the server does not offer it here.
        const I18n message = I18n("Pool {} is not offered to this host. Run 'orvel-subscription list --available' "
                                  "to see the pools it can attach.",
                                  poolId);
        return {Logger::report(Logger::ERROR, message), false};
    }
    if (pool->second.empty()) {
        const I18n message = I18n("Could not find product in pool {}", poolId);
        return {Logger::report(Logger::ERROR, message), false};
    }
    const auto& poolDetails = pool->second.front().details;
    if (const auto validity = poolDetails.find(OrvelSubscription::Detail::Validity);
        validity != poolDetails.end() && validity->second == "future") {
        const auto start = poolDetails.find(OrvelSubscription::Detail::StartDate);
        m_futureStart = start == poolDetails.end() ? std::string() : start->second.substr(0, 10);
    }
    return {{}, true};
}

AttachStatus AttachService::attachPool(const std::string& poolId)
{
    AttachStatus result;
    result.code = AttachCode::Failed;
    web::http::http_response response =
        m_client->createEntitlement(poolId, HostIdentity::grade(m_context.installedProducts()));
    const auto status = response.status_code();
    if (status == OrvelClient::TRANSPORT_FAILURE && m_client->answerLost()) {
        // Not sent again: the server may already have consumed the pool.
        result.message = Logger::report(
            Logger::ERROR, I18n("The answer to attaching pool {} was lost ({}): the server may have attached it. Run "
                                "'orvel-subscription refresh' to fetch the host's certificates.",
                                poolId, m_client->lastError()));
        return result;
    }
    if (status != web::http::status_codes::OK && status != web::http::status_codes::Created) {
        result.message = entitlement::reportResponseError(*m_client, response);
        entitlement::noteConsumerDeleted(response, result.details);
        const bool lacking = status == web::http::status_codes::Forbidden && m_sync.hostLacksCertificates();
        if (status == web::http::status_codes::Forbidden && !lacking && saysAlreadyAttached(result.message)) {
            // Attaching again changes nothing: the host holds this pool's
            // entitlement with its certificates, which is what was asked.
            result.code = AttachCode::Attached;
            result.details[OrvelSubscription::Detail::AlreadyAttached] = "true";
            result.message = Logger::report(Logger::INFO, I18n("Pool {} is already attached to this host", poolId));
            return result;
        }
        if (lacking) {
            // Typically the pool is attached already and its certificate
            // never arrived (a lost answer, a failed download).
            const I18n hint = I18n("The server lists entitlements whose certificates this host lacks: run "
                                   "'orvel-subscription refresh' to fetch them.");
            Logger::print(Logger::ERROR, hint);
            result.message += (result.message.empty() ? "" : " ") + hint.str();
        }
        return result;
    }
    result.code = AttachCode::Attached;
    result.message = I18n("Successfully attached to pool: ").str() + poolId;
    try {
        result.productIds = extractProductIds(response.extract_json().get());
    } catch (const std::exception& e) {
        // The entitlement exists all the same; only the products it
        // provides are not known here.
        Logger::print(Logger::WARNING, I18n("The server attached pool {}, but its answer could not be read ({}): "
                                            "the products it provides are not listed",
                                            poolId, e.what()));
    }
    return result;
}

std::set<std::string> AttachService::extractProductIds(const web::json::value& value)
{
    std::set<std::string> ids;
    if (!value.is_array()) {
        return ids;
    }
    for (const web::json::value& entitlement : value.as_array()) {
        if (!entitlement.has_field("pool")) {
            continue;
        }
        const web::json::object& pool = entitlement.at("pool").as_object();
        ids.insert(pool.at("productId").as_string());
        const auto provided = pool.find("providedProducts");
        if (provided == pool.end() || !provided->second.is_array()) {
            continue;
        }
        for (const web::json::value& product : provided->second.as_array()) {
            if (product.has_string_field("productId")) {
                ids.insert(product.at("productId").as_string());
            }
        }
    }
    return ids;
}

bool AttachService::saysAlreadyAttached(const std::string& message)
{
    // The server refuses a second attach of one pool with 403 and a text
    // saying so; other 403s (a used-up pool, another organisation) do not.
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("already") != std::string::npos && lower.find("attached") != std::string::npos;
}

} // namespace OrvelSubscription
