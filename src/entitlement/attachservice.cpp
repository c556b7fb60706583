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

namespace {

const std::string KEY_SUFFIX = "-key.pem";
const std::string CERT_SUFFIX = ".pem";

// Decimal digits of a numeric serial, or no value for a number that is not
// a serial (negative, or beyond 64 bits).
std::optional<std::string> serialDigits(const web::json::number& number)
{
    if (number.is_integral()) {
        if (!number.is_uint64()) {
            return std::nullopt;
        }
        return std::to_string(number.to_uint64());
    }
    const double value = number.to_double();
    // 2^64 is exact as a double; anything at or above it does not fit. A
    // fraction is no serial at all.
    if (!(value >= 0.0) || value >= 18446744073709551616.0 || std::trunc(value) != value) {
        return std::nullopt;
    }
    return std::to_string(static_cast<uint64_t>(value));
}

} // namespace

AttachService::AttachService(ServiceContext context)
    : m_context(std::move(context)), m_client(m_context.client), m_entitlementManager(m_context.config)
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

    if (!downloadEntitlementCertificates()) {
        const I18n failed = I18n("Failed to download certificates during attaching to pool with id:");
        const I18n cancel = I18n("Cancel command");
        const I18n recover = I18n("The server holds the entitlement: run 'orvel-subscription refresh' to fetch "
                                  "its certificates.");
        Logger::print(Logger::ERROR, failed, poolId, cancel);
        Logger::print(Logger::ERROR, recover);
        result.details["downloading"] = failed.str() + " " + poolId + " " + cancel.str() + " " + recover.str();
        return result;
    }

    if (!m_futureStart.empty() && result.details.count("alreadyAttached") == 0) {
        // Attached now, usable later: say when, so that nobody attaches it again.
        result.message += " " + I18n("(its entitlement starts on {})", m_futureStart).str();
        result.details["startDate"] = m_futureStart;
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
    if (const auto validity = poolDetails.find("validity");
        validity != poolDetails.end() && validity->second == "future") {
        const auto start = poolDetails.find("startDate");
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
        const bool lacking = status == web::http::status_codes::Forbidden && hostLacksCertificates();
        if (status == web::http::status_codes::Forbidden && !lacking && saysAlreadyAttached(result.message)) {
            // Attaching again changes nothing: the host holds this pool's
            // entitlement with its certificates, which is what was asked.
            result.code = AttachCode::Attached;
            result.details["alreadyAttached"] = "true";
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

std::set<std::string> AttachService::extractCertificateSerials(const web::json::value& value)
{
    // One item without a serial makes the whole list unusable: refresh
    // removes what the list leaves out, so a list read in part would cost
    // the host entitlements the server still has.
    if (!value.is_array()) {
        throw std::invalid_argument(I18n("the answer is not a list but {}", value.serialize()).str());
    }
    std::set<std::string> serials;
    size_t index = 0;
    for (const web::json::value& element : value.as_array()) {
        ++index;
        std::optional<std::string> digits;
        if (element.is_object() && element.has_field("serial")) {
            const web::json::value& serial = element.at("serial");
            if (serial.is_string()) {
                const std::string& text = serial.as_string();
                if (!text.empty() &&
                    std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
                    digits = text;
                }
            } else if (serial.is_number()) {
                digits = serialDigits(serial.as_number());
            }
        }
        if (!digits) {
            throw std::invalid_argument(
                I18n("item {} ({}) has no serial that is a whole number", index, element.serialize()).str());
        }
        serials.insert(std::move(*digits));
    }
    return serials;
}

std::optional<std::set<std::string>>
AttachService::getOriginEntitlementSerials(std::string* error, std::map<std::string, std::string>* details)
{
    web::http::http_response response = m_client->getEntitlementSerialList();
    if (response.status_code() != web::http::status_codes::OK) {
        const std::string message = entitlement::reportResponseError(*m_client, response);
        if (error) {
            *error = message;
        }
        if (details) {
            entitlement::noteConsumerDeleted(response, *details);
        }
        return std::nullopt;
    }
    try {
        return extractCertificateSerials(response.extract_json().get());
    } catch (const std::exception& e) {
        const std::string message = Logger::report(
            Logger::ERROR,
            I18n("The server's list of this host's certificates is not usable, so nothing was changed: {}", e.what()));
        if (error) {
            *error = message;
        }
        return std::nullopt;
    }
}

bool AttachService::donwloadEntitlementCertificate(const std::string& serial)
{
    web::http::http_response response = m_client->getEntitlementCertificate(serial);
    if (response.status_code() != web::http::status_codes::OK) {
        entitlement::reportResponseError(*m_client, response);
        return false;
    }
    std::optional<std::pair<std::string, std::string>> pair;
    try {
        pair = certificateAndKey(response.extract_json().get());
    } catch (const std::exception& e) {
        Logger::print(Logger::ERROR, I18n("Cannot read the server's certificate for serial {}: {}", serial, e.what()));
        return false;
    }
    if (!pair) {
        Logger::print(Logger::ERROR, I18n("Server response has no certificate for serial {}", serial));
        return false;
    }
    const auto& [cert, key] = *pair;
    // The key goes first: a certificate on disk marks its serial as
    // installed, and must not be there while its key is missing.
    if (!m_entitlementManager.saveKey(key, serial)) {
        return false;
    }
    return m_entitlementManager.saveCertificate(cert, serial);
}

std::optional<std::pair<std::string, std::string>> AttachService::certificateAndKey(const web::json::value& body)
{
    // The server leaves out serials it does not know, so the array can be empty.
    if (!body.is_array() || body.size() == 0) {
        return std::nullopt;
    }
    const web::json::value& certificate = body.at(0);
    return std::make_pair(certificate.at("cert").as_string(), certificate.at("key").as_string());
}

bool AttachService::downloadEntitlementCertificates()
{
    const std::optional<std::set<std::string>> origin = getOriginEntitlementSerials();
    if (!origin) {
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    bool result = true;
    for (const std::string& serial : *origin) {
        if (installed.count(serial) == 0) {
            result = donwloadEntitlementCertificate(serial) && result;
        }
    }
    return result;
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

bool AttachService::hostLacksCertificates()
{
    const std::optional<std::set<std::string>> origin = getOriginEntitlementSerials();
    if (!origin) {
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    return std::any_of(origin->begin(), origin->end(),
                       [&installed](const std::string& serial) { return installed.count(serial) == 0; });
}

std::set<std::string> AttachService::completeSerials()
{
    const std::set<std::string> files = m_entitlementManager.getEntitlementFiles();
    std::set<std::string> complete;
    for (const std::string& serial : m_entitlementManager.getInstalledSerials()) {
        if (files.count(serial + CERT_SUFFIX) && files.count(serial + KEY_SUFFIX)) {
            complete.insert(serial);
        }
    }
    return complete;
}

} // namespace OrvelSubscription
