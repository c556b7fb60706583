// The words for a failed answer: the server's own text when it sent one,
// else what the status means and what to do.

#include "client/orvelclient.h"

#include "client/clientutils.h"
#include "log/i18n.h"
#include "log/logger.h"

using web::http::http_response;
namespace json = web::json;

namespace {

/// An error answer without a text of the server's own.
I18n statusText(web::http::status_code status, const std::string& reason, const std::string& target)
{
    // A gateway that does not know the path answers 404 with a page of its
    // own: most often the prefix is wrong.
    if (status == web::http::status_codes::NotFound) {
        // With no recorded target the text omits "to ..."; otherwise it names the request the 404
        // answered.
        return target.empty() ? I18n("The server answered HTTP 404 {}: check server.prefix.", reason)
                              : I18n("The server answered HTTP 404 {} to {}: check server.prefix.", reason, target);
    }
    return target.empty() ? I18n("The server answered HTTP {} {}.", status, reason)
                          : I18n("The server answered HTTP {} {} to {}.", status, reason, target);
}

} // namespace

void OrvelClient::getResponseError(const http_response& response, std::string& message) const
{
    const auto status = response.status_code();
    // With a transport failure no answer exists, so the transport's recorded error text is used as
    // it stands.
    if (status == TRANSPORT_FAILURE) {
        message = m_lastError;
        return;
    }
    std::string serverText;
    try {
        // Any body that is not JSON, or that cannot be read, leaves serverText empty, so the
        // status text is used below.
        getResponseError(json::value::parse(utils::copyBody(response)), serverText);
    } catch (const std::exception&) {
        serverText.clear();
    }
    if (serverText.empty()) {
        serverText = statusText(status, response.reason_phrase(), m_lastTarget).str();
    }
    // Checked in order: a 401 with configured credentials is taken as a wrong password, a 401 in
    // certificate mode as a refused identity, and a 410 as a deleted consumer. Any other status
    // keeps the server's or the status text alone.
    if (status == web::http::status_codes::Unauthorized && m_config.credentials().is_set()) {
        message = I18n("Wrong user name or password. {}", serverText).str();
    } else if (status == web::http::status_codes::Unauthorized && m_callback == Callback::Certificate) {
        message = I18n("The server does not accept this host's identity certificate: run 'orvel-subscription "
                       "register --force' to register the host again. {}",
                       serverText)
                      .str();
    } else if (status == web::http::status_codes::Gone) {
        message = I18n("The server has deleted this host's consumer: run 'orvel-subscription register --force' to "
                       "register the host again, or 'orvel-subscription clean' to remove its local identity. {}",
                       serverText)
                      .str();
    } else {
        message = serverText;
    }
}

void OrvelClient::getResponseError(const json::value& body, std::string& message)
{
    // Cleared first, so a body that is not an object, or has neither field, yields an empty
    // message.
    message.clear();
    if (!body.is_object()) {
        return;
    }
    try {
        // "displayMessage" is read last so that it wins over "detail".
        for (const char* key : {"detail", "displayMessage"}) {
            if (!body.has_field(key)) {
                continue;
            }
            const json::value& value = body.at(key);
            if (value.is_string()) {
                message = I18n("Server response: {}", value.as_string()).str();
            } else if (value.is_object()) {
                getResponseError(value, message);
            }
        }
    } catch (const std::exception&) {
        message = I18n("Server response does not contain error text.").str();
    }
}

void OrvelClient::printResponseError(const json::value& body)
{
    std::string message;
    getResponseError(body, message);
    if (!message.empty()) {
        Logger::print(Logger::ERROR, message);
    }
}

void OrvelClient::printResponseError(const http_response& response)
{
    // Only real HTTP statuses, below TRANSPORT_FAILURE, have a body worth reading;
    // extract_json().get() waits for the whole body.
    if (response.status_code() < TRANSPORT_FAILURE) {
        printResponseError(response.extract_json().get());
    }
}
