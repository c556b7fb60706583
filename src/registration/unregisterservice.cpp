/*
 * Unregisters the host. It checks for root, applies any server URL to the configuration in memory,
 * then deletes the consumer at the server with certificate authorization. After that it removes
 * the local key and certificate, the entitlements and the intermediate certificates, and reports
 * each outcome as an unregistration event. A server failure returns before anything local is
 * removed. A local step that fails stops the steps after it, and the consumer is reloaded
 * afterwards in either case.
 */
#include "registration/unregisterservice.h"

#include "client/orvelclient.h"
#include "store/entitlementmanager.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "store/intermediatecertificates.h"
#include "registration/serverurl.h"
#include "serverapi/serverapi.h"
#include "utils/utils.h"

#include <system_error>

namespace OrvelSubscription {

namespace {

/// Logs and reports the outcome as an unregistration event; returns its
/// text for the result.
std::string unregisterEvent(Logger::MessageType type, const I18n& message)
{
    // Logger::report returns the text it logged; that same text goes into the system event and the
    // status message.
    std::string text = Logger::report(type, message);
    Logger::systemEvent(type, {{"action", "unregister"}, {"text", text}});
    return text;
}

/// Each stage only after the previous one worked: the identity first, so
/// that a host that keeps its identity keeps the rest as well.
bool removeLocalState(Consumer& consumer, const Config& config)
{
    // Any false return stops the chain, and the caller then reports that the system was
    // unregistered with errors.
    if (!consumer.removeKeyCertFiles()) {
        return false;
    }
    if (!EntitlementManager(config).clear()) {
        return false;
    }
    // clear fills the error code, but only its boolean result decides the outcome.
    std::error_code errorCode;
    return IntermediateCertificatesManager(config).clear(&errorCode);
}

} // namespace

UnregisterService::UnregisterService(const ServiceContext& context)
    : m_client(context.client), m_config(context.config), m_consumer(context.consumer)
{ }

ClientStatus UnregisterService::unregisterClient(const std::string& serverUrl)
{
    ClientStatus status;
    I18n message;
    // A caller that is not root gets the status with its default code.
    if (!utils::isRoot(message)) {
        status.message = Logger::report(Logger::ERROR, message);
        return status;
    }
    I18n urlError;
    // The URL goes into m_config before the request, so the deletion is sent to the server it
    // names.
    if (!applyServerUrl(serverUrl, m_config, urlError)) {
        Logger::print(Logger::ERROR, I18n("Error parsing 'server-url' argument."), urlError);
        status.message = urlError.str();
        return status;
    }
    Consumer& consumer = m_consumer;
    // Without a valid identity there is nothing to delete at the server; this is reported as
    // NotRegistered, not as a failure.
    if (!consumer.isValid()) {
        status.code = ClientCode::NotRegistered;
        status.message = unregisterEvent(Logger::INFO, I18n("The system is not registered."));
        return status;
    }

    m_client->setAutorizeType(AuthType::Certificate);
    const serverapi::Result<serverapi::Deletion> deleted = serverapi::unregisterConsumer(*m_client, consumer.getUuid());
    // On a refusal or a transport failure the status code stays at its default, and the function
    // returns before the local removal and before the authorization type is reset.
    if (!deleted) {
        unregisterEvent(Logger::ERROR, I18n("Response error: {}", deleted.error().message));
        status.message = deleted.error().message;
        return status;
    }
    // The consumer is gone at the server either way: deleted earlier, or by
    // our first request whose answer was lost.
    const bool alreadyGone = *deleted == serverapi::Deletion::AlreadyGone;
    if (alreadyGone) {
        Logger::print(Logger::INFO, I18n("The server had already deleted consumer {}; removing the local "
                                         "identity and entitlements.",
                                         consumer.getUuid()));
    }

    if (removeLocalState(consumer, m_config)) {
        status.code = ClientCode::NotRegistered;
        status.message = unregisterEvent(
            Logger::INFO, alreadyGone ? I18n("System has been unregistered (the server had already deleted it).")
                                      : I18n("System has been unregistered."));
    } else {
        status.message =
            unregisterEvent(Logger::ERROR, I18n("System has been unregistered with errors, please check the log."));
    }
    // The reload makes the in-memory consumer match the identity files as they now are, whether or
    // not they were removed.
    consumer.reload();
    m_client->setAutorizeType(AuthType::None);
    return status;
}

} // namespace OrvelSubscription
