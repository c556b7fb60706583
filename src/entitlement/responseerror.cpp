#include "entitlement/responseerror.h"

#include "client/orvelclient.h"
#include "log/logger.h"

namespace entitlement {

std::string reportResponseError(const OrvelClient& client, const web::http::http_response& response)
{
    std::string message;
    client.getResponseError(response, message);
    if (response.status_code() != OrvelClient::TRANSPORT_FAILURE && !message.empty()) {
        Logger::print(Logger::ERROR, message);
    }
    return message;
}

void noteConsumerDeleted(const web::http::http_response& response, std::map<std::string, std::string>& details)
{
    if (response.status_code() == web::http::status_codes::Gone) {
        details[OrvelSubscription::Detail::Deleted] = "true";
    }
}

} // namespace entitlement
