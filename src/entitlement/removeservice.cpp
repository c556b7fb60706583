#include "entitlement/removeservice.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "serverapi/serverapi.h"
#include "store/consumer.h"
#include "utils/utils.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>

using OrvelSubscription::ProductStatus;

namespace {

void removeEvent(Logger::MessageType type, const ProductStatus& status, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(
        type, {{"action", "remove"}, {"serial", status.id}, {"product_name", status.name}, {"text", message.str()}});
}

} // namespace

RemoveService::RemoveService(const OrvelSubscription::ServiceContext& context)
    : m_client(context.client),
      m_config(context.config),
      m_consumer(context.consumer),
      m_entitlementManager(context.config)
{ }

ProductStatus RemoveService::remove(const std::string& serial)
{
    ProductStatus result;
    result.code = OrvelSubscription::RemoveCode::Failed;
    result.serial = serial;

    if (!utils::isRoot()) {
        result.message = Logger::report(Logger::ERROR, I18n("No permissions to remove certificate"));
        return result;
    }

    const Consumer* consumer = &m_consumer;
    if (!consumer->isValid()) {
        result.message = Logger::report(Logger::ERROR, I18n("The system is not registered."));
        return result;
    }

    // Serials are hexadecimal numbers: "0a1b" names the certificate that
    // listings show as "A1B".
    const std::string wanted = canonicalSerial(serial);
    std::optional<pki::EntitlementCert> found;
    for (pki::EntitlementCert& certificate : m_entitlementManager.getInstalledCerts()) {
        if (certificate.isLoaded() && canonicalSerial(certificate.getSerialNumber()) == wanted) {
            found = std::move(certificate);
            break;
        }
    }
    if (!found) {
        result.message = Logger::report(Logger::ERROR, I18n("No entitlement certificate with serial {} is installed. "
                                                            "Run 'orvel-subscription list --consumed' to see the "
                                                            "serials.",
                                                            serial));
        return result;
    }
    result.id = found->getId();
    result.name = found->getName();

    m_client->setAutorizeType(AuthType::Certificate);
    // Gone on the second asking counts as removed: our first request, whose
    // answer was lost, did the work.
    if (const serverapi::Status removed = serverapi::removeEntitlement(*m_client, consumer->getUuid(), result.id);
        !removed) {
        if (removed.error().refused(web::http::status_codes::NotFound)) {
            result.code = OrvelSubscription::RemoveCode::UnknownAtServer;
        }
        result.message = removed.error().message;
        serverapi::noteConsumerDeleted(removed.error(), result.details);
        Logger::print(Logger::ERROR, result.message);
        Logger::systemEvent(
            Logger::ERROR,
            {{"action", "remove"}, {"serial", result.id}, {"product_name", result.name}, {"text", result.message}});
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
    result.code = OrvelSubscription::RemoveCode::Removed;
    const I18n removed = I18n("Activation removed");
    result.message = removed.str();
    removeEvent(Logger::INFO, result, removed);
    return result;
}

std::string RemoveService::canonicalSerial(const std::string& serial)
{
    std::string canonical;
    for (const char c : serial) {
        if (canonical.empty() && c == '0') {
            continue;
        }
        canonical += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return canonical.empty() && !serial.empty() ? "0" : canonical;
}

OrvelSubscription::RemoveAllStatus RemoveService::removeAll()
{
    OrvelSubscription::RemoveAllStatus result;
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        result.message = Logger::report(Logger::ERROR, privilege);
        return result;
    }
    const Consumer* consumer = &m_consumer;
    if (!consumer->isValid()) {
        const I18n message = I18n("The system is not registered.");
        result.code = OrvelSubscription::RemoveAllCode::NotRegistered;
        result.message = Logger::report(Logger::ERROR, message);
        return result;
    }
    // Read before the server is asked: a store that cannot be listed stops
    // the run while the entitlements still exist on both sides.
    std::list<pki::EntitlementCert> certificates = m_entitlementManager.getInstalledCerts();

    if (const std::optional<std::string> refused = removeAllAtServer(result.details)) {
        result.message = *refused;
        Logger::systemEvent(Logger::ERROR, {{"action", "remove"}, {"text", result.message}});
        return result;
    }
    const bool complete = removeFiles(certificates, result.removed);
    if (!complete) {
        result.message =
            Logger::report(Logger::ERROR, I18n("The server removed every entitlement, but some files in {} "
                                               "could not be deleted; see the log, then run "
                                               "'orvel-subscription refresh'.",
                                               m_config.entitlementCertDir()));
        return result;
    }
    const auto counted = result.details.find(OrvelSubscription::Detail::DeletedAtServer);
    const I18n message =
        counted == result.details.end()
            ? I18n("All entitlements have been removed: {} certificate(s) deleted on this host.", result.removed.size())
            : I18n("All entitlements have been removed: {} at the server, {} certificate(s) deleted on this host.",
                   counted->second, result.removed.size());
    result.code = OrvelSubscription::RemoveAllCode::Removed;
    result.message = Logger::report(Logger::INFO, message);
    return result;
}

std::optional<std::string> RemoveService::removeAllAtServer(std::map<std::string, std::string>& details)
{
    m_client->setAutorizeType(AuthType::Certificate);
    const serverapi::Result<std::optional<std::int64_t>> counted =
        serverapi::removeAllEntitlements(*m_client, m_consumer.getUuid());
    if (counted) {
        if (*counted) {
            details[OrvelSubscription::Detail::DeletedAtServer] = std::to_string(**counted);
        }
        return std::nullopt;
    }
    if (counted.error().kind != serverapi::Failure::Kind::Unreadable) {
        return Logger::report(
            Logger::ERROR,
            I18n("The server did not remove the entitlements, nothing was deleted here: {}", counted.error().message));
    }
    // The server says how many it removed; an answer that does not say so
    // may come from something else in between (a proxy, a portal) that
    // removed nothing. Deleting the files then would leave the host without
    // certificates for entitlements it still has.
    std::string shape = counted.error().cause;
    if (shape.size() > 200) {
        shape = shape.substr(0, 200) + "...";
    }
    return Logger::report(Logger::ERROR,
                          I18n("The server's answer to removing every entitlement could not be read ({}), so it is "
                               "uncertain whether it removed them; nothing was deleted here. Run 'orvel-subscription "
                               "refresh' to bring this host in line with the server.",
                               shape));
}

bool RemoveService::removeFiles(const std::list<pki::EntitlementCert>& certificates, std::list<ProductStatus>& removed)
{
    bool complete = true;
    for (const pki::EntitlementCert& certificate : certificates) {
        ProductStatus record;
        // The files are named by the decimal serial they were stored under.
        const std::string stored = std::filesystem::path(certificate.path()).stem().string();
        record.serial = certificate.isLoaded() ? certificate.getSerialNumber() : pki::decimalSerialToHex(stored);
        record.id = certificate.getId();
        record.name = certificate.getName();
        std::string error;
        if (m_entitlementManager.remove(stored, &error)) {
            record.code = OrvelSubscription::RemoveCode::Removed;
            const I18n done = I18n("Activation removed");
            record.message = done.str();
            removeEvent(Logger::INFO, record, done);
        } else {
            complete = false;
            record.code = OrvelSubscription::RemoveCode::Failed;
            const I18n message = I18n("Cannot remove certificate {}: {}", certificate.path(), error);
            record.message = message.str();
            removeEvent(Logger::ERROR, record, message);
        }
        removed.push_back(std::move(record));
    }
    // Keys whose certificate never arrived belong to entitlements that are
    // gone as well.
    return complete && m_entitlementManager.clear();
}
