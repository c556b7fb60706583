#include "entitlement/removeservice.h"

#include "client/orvelclient.h"
#include "entitlement/responseerror.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "registration/consumer.h"
#include "singleton.h"
#include "utils/utils.h"

#include <filesystem>
#include <optional>

using OrvelSubscription::ProductStatus;

namespace {

void removeEvent(Logger::MessageType type, const ProductStatus& status, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "remove"},
                               {"serial", status.id},
                               {"product_name", status.name},
                               {"text", message.str()}});
}

} // namespace

RemoveService::RemoveService(std::shared_ptr<OrvelClient> client) : m_client(std::move(client)) {}

ProductStatus RemoveService::remove(const std::string& serial)
{
    ProductStatus result;
    result.code = 5;
    result.serial = serial;

    if (!utils::isRoot()) {
        const I18n message = I18n("No permissions to remove certificate");
        Logger::print(Logger::ERROR, message);
        result.message = message.str();
        return result;
    }

    const Consumer* consumer = Singleton<Consumer>::instance();
    if (!consumer->isValid()) {
        const I18n message = I18n("System is not registered");
        Logger::print(Logger::ERROR, message);
        result.message = message.str();
        return result;
    }

    std::optional<pki::EntitlementCert> found;
    for (pki::EntitlementCert& certificate : m_entitlementManager.getInstalledCerts()) {
        if (certificate.isLoaded() && certificate.getSerialNumber() == serial) {
            found = std::move(certificate);
            break;
        }
    }
    if (!found) {
        Logger::print(Logger::ERROR, I18n("Certificate {} not found", serial));
        result.message = I18n("Certificate file not found").str();
        return result;
    }
    result.id = found->getId();
    result.name = found->getName();

    m_client->setAutorizeType(AuthType::Certificate);
    web::http::http_response response = m_client->remove(consumer->getUuid(), result.id);
    const auto code = response.status_code();
    // A 404 or 410 to the second asking means our first request, whose answer
    // was lost, did the work.
    const bool goneOnRetry = m_client->lastRequestRetried() && (code == web::http::status_codes::NotFound ||
                                                                code == web::http::status_codes::Gone);
    if (code != web::http::status_codes::NoContent && code != web::http::status_codes::OK && !goneOnRetry) {
        if (response.status_code() == web::http::status_codes::NotFound) {
            result.code = 3;
        }
        m_client->getResponseError(response, result.message);
        entitlement::noteConsumerDeleted(response, result.details);
        Logger::print(Logger::ERROR, result.message);
        Logger::systemEvent(Logger::ERROR, {{"action", "remove"},
                                            {"serial", result.id},
                                            {"product_name", result.name},
                                            {"text", result.message}});
        return result;
    }

    // The files are named by the serial the certificate was stored under
    // (decimal digits), not by the hexadecimal text the caller gave.
    const std::string stored = std::filesystem::path(found->path()).stem().string();
    std::string error;
    if (!m_entitlementManager.remove(stored, &error)) {
        removeEvent(Logger::ERROR, result, I18n("Cannot remove certificate {}: {}", serial, error));
        result.message = I18n("Cannot remove certificate file").str();
        return result;
    }
    result.code = 1;
    const I18n removed = I18n("Activation removed");
    result.message = removed.str();
    removeEvent(Logger::INFO, result, removed);
    return result;
}
