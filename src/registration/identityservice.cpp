/*
 * Builds an IdentityStatus for the host. It starts from the local identity certificate, after
 * StatusService's registration check. When asked, it then fetches the consumer from the server
 * with certificate authentication. The server branch sorts failures into a deleted or unknown
 * consumer, an unreadable answer and other errors. It accepts an answer only when that answer's
 * uuid matches the local one, and takes the consumer name and the organisation's display name from
 * it.
 */
#include "registration/identityservice.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/consumercert.h"
#include "store/consumer.h"
#include "registration/statusservice.h"
#include "serverapi/serverapi.h"
#include "utils/utils.h"

#include <exception>
#include <string>

namespace OrvelSubscription {

namespace {

/// A string member of a JSON object, empty when absent or of another type.
std::string textMember(const web::json::value& object, const char* key)
{
    // Checks for a non-object value and a missing key first, so at() is reached only for a field
    // that exists.
    if (!object.is_object() || !object.has_field(key)) {
        return {};
    }
    const web::json::value& value = object.at(key);
    return value.is_string() ? value.as_string() : std::string();
}

std::string configuredServer(const Config& config)
{
    // For example, base URL "B", port 8443 and prefix "/p" give "B:8443/p".
    return config.baseUrl() + ":" + std::to_string(config.port()) + config.prefix();
}

} // namespace

IdentityService::IdentityService(ServiceContext context) : m_context(std::move(context)), m_client(m_context.client)
{ }

IdentityStatus IdentityService::identity(bool askServer)
{
    IdentityStatus status;
    // The server URL is filled in first, so every outcome reports it, even "not registered".
    status.serverUrl = configuredServer(m_context.config);
    const StatusService local(m_context);
    if (const utils::Result<std::string> registered = local.isRegistered(); !registered) {
        // A registration state that cannot be read is a failure, while a missing one just means
        // the host is not registered.
        status.code = local.unreadable() ? IdentityCode::Failed : IdentityCode::NotRegistered;
        status.message = registered.error().message;
        return status;
    }
    const Consumer& consumer = m_context.consumer;
    status.uuid = consumer.getUuid();
    status.organization = consumer.getOwner();
    status.lifeTime = consumer.getCert()->getLifeTime();
    // Registration names the consumer after the host; only the server knows
    // whether it has been renamed since.
    status.name = utils::getHostname();
    // In the server branch, code and message come only from askServer; the name set above is
    // replaced only when the server confirms the consumer.
    if (askServer) {
        this->askServer(status);
        return status;
    }
    status.code = IdentityCode::Registered;
    status.message = I18n("The system is registered with ID: {}", status.uuid).str();
    return status;
}

void IdentityService::askServer(IdentityStatus& status)
{
    m_client->setAutorizeType(AuthType::Certificate);
    const serverapi::Result<web::json::value> answer = serverapi::getConsumer(*m_client, status.uuid);
    const serverapi::Failure* failure = answer ? nullptr : &answer.error();
    // 410 Gone and 404 Not Found both mean the server no longer has this consumer;
    // consumerDeleted() picks the wording for a deletion the server confirmed.
    if (failure &&
        (failure->refused(web::http::status_codes::Gone) || failure->refused(web::http::status_codes::NotFound))) {
        const I18n message =
            failure->consumerDeleted()
                ? I18n("The server has deleted consumer {}: this host is no longer registered there. Run "
                       "'orvel-subscription register --force' to register it again, or 'orvel-subscription "
                       "clean' to remove the stale identity.",
                       status.uuid)
                : I18n("The server does not know consumer {}. Run 'orvel-subscription register --force' to "
                       "register this host again, or 'orvel-subscription clean' to remove the stale identity.",
                       status.uuid);
        status.code = IdentityCode::DeletedAtServer;
        // A stale identity is reported as a warning rather than an error, under its own code, so
        // that callers can tell it apart from a plain failure.
        status.message = Logger::report(Logger::WARNING, message);
        return;
    }
    if (failure && failure->kind == serverapi::Failure::Kind::Unreadable) {
        const I18n message = I18n("Cannot read the server's answer about consumer {}: {}", status.uuid, failure->cause);
        status.code = IdentityCode::Failed;
        status.message = Logger::report(Logger::ERROR, message);
        return;
    }
    if (failure) {
        const I18n message =
            I18n("Cannot ask the server {} about consumer {}: {}", status.serverUrl, status.uuid, failure->message);
        status.code = IdentityCode::Failed;
        status.message = Logger::report(Logger::ERROR, message);
        return;
    }
    const web::json::value& consumer = *answer;
    // Only an answer about this consumer confirms it: anything else (an
    // empty object, null, another consumer) may come from something in
    // between, and says nothing about this host.
    const std::string answered = textMember(consumer, "uuid");
    if (answered != status.uuid) {
        // Long answers are cut to 200 characters plus "...", so a 500-character body shows only
        // its first 200.
        std::string shape = consumer.serialize();
        if (shape.size() > 200) {
            shape = shape.substr(0, 200) + "...";
        }
        const I18n message = answered.empty()
                                 ? I18n("The server {} did not confirm consumer {}: its answer names no consumer ({}).",
                                        status.serverUrl, status.uuid, shape)
                                 : I18n("The server {} did not confirm consumer {}: its answer is about consumer {}.",
                                        status.serverUrl, status.uuid, answered);
        status.code = IdentityCode::Failed;
        status.message = Logger::report(Logger::ERROR, message);
        return;
    }
    status.fromServer = true;
    // The server's name replaces the local hostname; an answer without a string name leaves it
    // empty.
    status.name = textMember(consumer, "name");
    if (consumer.is_object() && consumer.has_field("owner")) {
        // organizationName stays empty when owner is missing or is not an object with a string
        // displayName.
        status.organizationName = textMember(consumer.at("owner"), "displayName");
    }
    status.code = IdentityCode::Registered;
    status.message = I18n("The server confirms that this system is registered with ID: {}", status.uuid).str();
}

} // namespace OrvelSubscription
