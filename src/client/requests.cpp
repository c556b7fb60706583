// The requests of the server operations: one member of OrvelClient each,
// built here and sent through the transport (orvelclient.cpp).

#include "client/orvelclient.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"

#include <optional>
#include <stdexcept>

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
namespace json = web::json;

namespace {

const char* const JSON_TYPE = "application/json";

void setJsonHeaders(http_request& request)
{
    request.headers().add(web::http::header_names::content_type, JSON_TYPE);
    request.headers().add(web::http::header_names::accept, JSON_TYPE);
}

std::string pathQuery(const std::string& path, const std::string& query)
{
    return query.empty() ? path : path + "?" + query;
}

} // namespace

template <typename Build> http_response OrvelClient::send(Build&& build)
{
    std::optional<http_request> request;
    try {
        request = build();
    } catch (const std::invalid_argument& e) {
        failTransport(I18n("Cannot send the request: \"{}\" is not a valid path segment.", e.what()));
        return http_response();
    } catch (const std::exception& e) {
        failTransport(I18n("Cannot send the request: {}", e.what()));
        return http_response();
    }
    return execRequest(*request);
}

template <typename Build> http_response OrvelClient::sendDelete(Build&& build)
{
    http_response response = send(build);
    if (response.status_code() != TRANSPORT_FAILURE || !m_answerLost) {
        return response;
    }
    Logger::print(Logger::WARNING, I18n("The server's answer was lost; asking once more on a new connection."));
    response = send(build);
    m_retried = true;
    return response;
}

http_response OrvelClient::registerConsumer(const std::string& owner, const json::value& consumer,
                                            const std::vector<std::string>& activationKeys)
{
    return send([&] {
        http_request request(methods::POST);
        std::string query = makeQuerry({{"owner", owner}}, false);
        if (!activationKeys.empty()) {
            // The comma separates the keys, so it stays unencoded.
            std::string keys;
            for (const std::string& key : activationKeys) {
                keys += (keys.empty() ? "" : ",") + web::uri::encode_data_string(key);
            }
            query += "&activation_keys=" + keys;
        }
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers"}), query)));
        setJsonHeaders(request);
        // Sent as bytes: the library's text and JSON body setters reinterpret
        // a char buffer as bytes, which the sanitizers rightly reject.
        const std::string body = consumer.serialize();
        request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        return request;
    });
}

http_response OrvelClient::getConsumer(const std::string& uuid)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getOwnersList(const std::string& user)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"users", user, "owners"})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::unregisterConsumer(const std::string& uuid)
{
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getIntermediatesCertificates()
{
    return send([&] {
        // Published beside the API, not under the gateway prefix.
        http_request request(methods::GET);
        request.set_request_uri(web::uri("/system/ca-certificate"));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::createEntitlement(const std::string& poolId, const std::string& grade)
{
    return send([&] {
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::POST);
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers", uuid, "entitlements"}),
                                                   makeQuerry({{"pool", poolId}, {"grade", grade}}, false))));
        return request;
    });
}

http_response OrvelClient::getEntitlementSerialList()
{
    return send([&] {
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "certificates", "serials"})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getEntitlementCertificate(const std::string& serial)
{
    return send([&] {
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(
            pathQuery(makePath({"consumers", uuid, "certificates"}), makeQuerry({{"serials", serial}}, false))));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::listPools(const std::string& owner, const std::string& uuid)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(
            web::uri(pathQuery(makePath({"owners", owner, "pools"}), makeQuerry({{"consumer", uuid}}, false))));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::remove(const std::string& uuid, const std::string& entitlementId)
{
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "entitlements", entitlementId})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::removeAllEntitlements(const std::string& uuid)
{
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "entitlements"})));
        setJsonHeaders(request);
        return request;
    });
}
