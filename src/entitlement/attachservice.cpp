#include "entitlement/attachservice.h"

#include "client/orvelclient.h"
#include "entitlement/listservice.h"
#include "serverapi/serverapi.h"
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

    if (const utils::Status offered = checkAttachingPool(poolId, &result.details); !offered) {
        result.message = offered.error().message;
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

utils::Status AttachService::checkAttachingPool(const std::string& poolId, std::map<std::string, std::string>* details)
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
        return utils::Error{Logger::report(Logger::ERROR, message), {}};
    }
    const auto pool = available.find(poolId);
    if (pool == available.end()) {
        // An unknown id, another organization's pool or one that does not
        // fit this host: the server does not offer it here.
        const I18n message = I18n("Pool {} is not offered to this host. Run 'orvel-subscription list --available' "
                                  "to see the pools it can attach.",
                                  poolId);
        return utils::Error{Logger::report(Logger::ERROR, message), {}};
    }
    if (pool->second.empty()) {
        const I18n message = I18n("Could not find product in pool {}", poolId);
        return utils::Error{Logger::report(Logger::ERROR, message), {}};
    }
    const auto& poolDetails = pool->second.front().details;
    if (const auto validity = poolDetails.find(OrvelSubscription::Detail::Validity);
        validity != poolDetails.end() && validity->second == "future") {
        const auto start = poolDetails.find(OrvelSubscription::Detail::StartDate);
        m_futureStart = start == poolDetails.end() ? std::string() : start->second.substr(0, 10);
    }
    return {};
}

AttachStatus AttachService::attachPool(const std::string& poolId)
{
    AttachStatus result;
    result.code = AttachCode::Failed;
    const serverapi::Result<std::set<std::string>> products =
        serverapi::attachPool(*m_client, poolId, HostIdentity::grade(m_context.installedProducts()));
    const serverapi::Failure* failure = products ? nullptr : &products.error();
    if (failure && failure->answerLost) {
        // Not sent again: the server may already have consumed the pool.
        result.message = Logger::report(
            Logger::ERROR, I18n("The answer to attaching pool {} was lost ({}): the server may have attached it. Run "
                                "'orvel-subscription refresh' to fetch the host's certificates.",
                                poolId, failure->message));
        return result;
    }
    if (failure && failure->kind != serverapi::Failure::Kind::Unreadable) {
        result.message = serverapi::reportFailure(*failure);
        serverapi::noteConsumerDeleted(*failure, result.details);
        const bool forbidden = failure->refused(web::http::status_codes::Forbidden);
        const bool lacking = forbidden && m_sync.hostLacksCertificates();
        if (forbidden && !lacking && saysAlreadyAttached(result.message)) {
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
    if (failure) {
        // The entitlement exists all the same; only the products it
        // provides are not known here.
        Logger::print(Logger::WARNING, I18n("The server attached pool {}, but its answer could not be read ({}): "
                                            "the products it provides are not listed",
                                            poolId, failure->cause));
    } else {
        result.productIds = *products;
    }
    return result;
}

std::set<std::string> AttachService::extractProductIds(const web::json::value& value)
{
    return serverapi::providedProductIds(value);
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
