#include "client/orvelclient.h"

#include "client/clientutils.h"
#include "config/config.h"
#include "log/debug.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "registration/consumer.h"
#include "singleton.h"

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
namespace json = web::json;

namespace {

const char* const JSON_TYPE = "application/json";

std::atomic<bool> s_insecureChecked{false};

const Config& config()
{
    return *Singleton<Config>::instance();
}

void initOpenSsl()
{
    static std::once_flag s_initialised;
    std::call_once(s_initialised, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

/// Trusts the configured CA in addition to the system's. A missing CA file
/// is not fatal here: the handshake then fails on validation if the
/// server's chain is not otherwise trusted.
void addConfiguredCa(boost::asio::ssl::context& context)
{
    try {
        context.load_verify_file(config().getCaCert());
    } catch (const std::exception& e) {
        Logger::print(Logger::ERROR, I18n("SSL context error: {}", e.what()));
    }
}

/// Leaves the context without any usable protocol version, so that the
/// handshake fails on our side before anything is sent, instead of going on
/// without the client certificate.
void refuseHandshake(boost::asio::ssl::context& context)
{
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
}

/// The HTTP library puts a connection back into its pool when it lets go of
/// the request, a moment after the answer is complete and on its own
/// thread; a request sent before that would open a second connection.
void waitForRelease(const http_request& request, long holders)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (request._get_impl().use_count() > holders && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void setJsonHeaders(http_request& request)
{
    request.headers().add(web::http::header_names::content_type, JSON_TYPE);
    request.headers().add(web::http::header_names::accept, JSON_TYPE);
}

std::string pathQuery(const std::string& path, const std::string& query)
{
    return query.empty() ? path : path + "?" + query;
}

/// Inode, size and modification time of a file: changes whenever the file
/// is replaced or rewritten.
std::string fileStamp(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return path + ":-";
    }
    return fmt::format("{}:{}:{}:{}.{}", path, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec);
}

/// Whether a transport failure happened before the request could reach the
/// server: no address, no route, refused, or a TLS handshake that failed.
/// Anything else (a connection closed or reset while waiting, a time-out)
/// leaves open whether the server acted.
bool failedBeforeSending(const std::error_code& code)
{
    const std::error_condition condition = code.default_error_condition();
    if (condition == std::errc::connection_refused || condition == std::errc::network_unreachable ||
        condition == std::errc::host_unreachable || condition == std::errc::address_not_available ||
        condition == std::errc::network_down) {
        return true;
    }
    const std::string category = code.category().name();
    // Resolver failures and handshake failures come in categories of their
    // own; a short read ("stream truncated") belongs to the TLS stream but
    // means the connection went away while an answer was awaited.
    if (category == "asio.netdb" || category == "asio.addrinfo") {
        return true;
    }
    if (category == "asio.ssl") {
        return true;
    }
    return false;
}

bool changesState(const http_request& request)
{
    return request.method() == methods::POST || request.method() == methods::DEL ||
           request.method() == methods::PUT || request.method() == methods::PATCH;
}

} // namespace

void OrvelClient::CallbackErrors::set(const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex);
    text = error;
}

std::string OrvelClient::CallbackErrors::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(text, {});
}

OrvelClient::OrvelClient() : OrvelClient(web::http::client::http_client_config()) {}

OrvelClient::OrvelClient(const web::http::client::http_client_config& config)
    : m_config(config), m_callbackErrors(std::make_shared<CallbackErrors>())
{
    initOpenSsl();
}

OrvelClient::~OrvelClient() = default;

void OrvelClient::setAutorizeType(AuthType type)
{
    m_authType = type;
    if (type == AuthType::Certificate) {
        const bool validate = !config().insecure();
        if (m_callback != Callback::Certificate || m_config.validate_certificates() != validate ||
            m_config.credentials().is_set()) {
            ++m_settings;
        }
        // The certificate speaks for the host from now on: the user's
        // password is neither kept nor sent along with it.
        m_config.set_credentials(web::credentials());
        m_config.set_validate_certificates(validate);
        installCallback(Callback::Certificate);
    }
}

void OrvelClient::setCredentials(const std::string& user, const std::string& password)
{
    m_config.set_credentials(web::credentials(user, password));
    m_config.set_validate_certificates(!config().insecure());
    installCallback(Callback::Credentials);
    m_authType = AuthType::Credentials;
    // New credentials may differ from the ones the kept connections used.
    ++m_settings;
}

void OrvelClient::setAnonymous()
{
    const bool validate = !config().insecure();
    if (m_callback != Callback::Credentials || m_config.validate_certificates() != validate ||
        m_config.credentials().is_set()) {
        ++m_settings;
    }
    m_config.set_credentials(web::credentials());
    m_config.set_validate_certificates(validate);
    // The credentials callback presents no identity: it only trusts the CA.
    installCallback(Callback::Credentials);
    m_authType = AuthType::None;
}

void OrvelClient::installCallback(Callback callback)
{
    m_callback = callback;
    // The callback runs inside the HTTP library (on its own threads too),
    // where an escaping exception would end the process: failures are
    // recorded for execRequest and fail the connection instead.
    std::weak_ptr<CallbackErrors> weakErrors = m_callbackErrors;
    const bool withIdentity = callback == Callback::Certificate;
    m_config.set_ssl_context_callback([weakErrors, withIdentity](boost::asio::ssl::context& context) {
        try {
            if (withIdentity) {
                const Consumer& consumer = *Singleton<Consumer>::instance();
                context.use_certificate_file(consumer.getCertFile(), boost::asio::ssl::context::pem);
                context.use_private_key_file(consumer.getKeyFile(), boost::asio::ssl::context::pem);
            }
            addConfiguredCa(context);
        } catch (const std::exception& e) {
            if (auto errors = weakErrors.lock()) {
                errors->set(e.what());
            }
            refuseHandshake(context);
        } catch (...) {
            if (auto errors = weakErrors.lock()) {
                errors->set(I18n("Unknown error while preparing the TLS connection").str());
            }
            refuseHandshake(context);
        }
    });
}

web::uri OrvelClient::getBaseUri() const
{
    web::uri_builder builder{web::uri(config().baseUrl())};
    builder.set_port(config().port());
    return builder.to_uri();
}

std::string OrvelClient::getPrefix() const
{
    return config().prefix();
}

std::string OrvelClient::makePath(const std::vector<std::string_view>& parts) const
{
    std::string joined;
    for (const std::string_view part : parts) {
        const std::string encoded = web::uri::encode_data_string(std::string(part));
        // Encoding leaves dots alone; "." and ".." (and an empty segment)
        // would move the request to another resource.
        if (encoded.empty() || encoded == "." || encoded == "..") {
            throw std::invalid_argument(encoded);
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += encoded;
    }
    return fmt::format("{}/{}", getPrefix(), joined);
}

std::string OrvelClient::makeQuerry(const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                                    bool questionMark) const
{
    std::string query = questionMark ? "?" : "";
    bool first = true;
    for (const auto& [key, value] : pairs) {
        if (!first) {
            query += '&';
        }
        first = false;
        query += fmt::format("{}={}", web::uri::encode_data_string(std::string(key)),
                             web::uri::encode_data_string(std::string(value)));
    }
    return query;
}

std::string OrvelClient::identityStamp() const
{
    switch (m_callback) {
    case Callback::Certificate: {
        const Consumer& consumer = *Singleton<Consumer>::instance();
        return fileStamp(consumer.getCertFile()) + "|" + fileStamp(consumer.getKeyFile()) + "|" +
               fileStamp(config().getCaCert());
    }
    case Callback::Credentials:
        return fileStamp(config().getCaCert());
    case Callback::None:
        break;
    }
    return {};
}

web::http::client::http_client& OrvelClient::client()
{
    ClientKey key{getBaseUri().to_string(), m_settings, identityStamp()};
    if (!m_client || !(key == m_clientKey)) {
        // Dropping the old client closes its kept connections.
        m_client.reset();
        m_client = std::make_unique<web::http::client::http_client>(web::uri(key.baseUri), m_config);
        m_clientKey = std::move(key);
        ++m_clientGeneration;
    }
    return *m_client;
}

void OrvelClient::checkInsecureConnection() const
{
    if (s_insecureChecked.exchange(true)) {
        return;
    }
    if (config().insecure()) {
        const bool verbose = Logger::isVerbose();
        Logger::setVerbose(true);
        Logger::print(Logger::WARNING,
                      I18n("An insecure connection to the server is in use. Disable 'insecure' option in "
                           "the config, see documentation."));
        Logger::setVerbose(verbose);
    }
}

http_response OrvelClient::execRequest(const http_request& request)
{
    checkInsecureConnection();
    if (debug::isDebugRequestEnabled()) {
        debug::printRequest(request);
    }
    if (debug::isDebugRequestHeaderEnabled()) {
        debug::printHeaders(request.headers());
    }
    if (debug::isDebugRequestBodyEnabled()) {
        debug::printRequestBody(request);
    }
    if (changesState(request)) {
        // A connection of its own, which the HTTP library never re-sends on.
        m_client.reset();
    }
    web::http::client::http_client& http = client();
    m_lastError.clear();
    m_answerLost = false;
    m_retried = false;
    m_callbackErrors->take();
    const long holders = request._get_impl().use_count();
    try {
        http_response response = http.request(request).get();
        // The whole answer is read here, so that a connection lost halfway
        // is a transport failure like any other, and the connection is back
        // in the pool before the next request asks for one.
        response.content_ready().get();
        waitForRelease(request, holders);
        if (debug::isDebugResponseEnabled()) {
            debug::printResponse(response);
        }
        return response;
    } catch (const web::http::http_exception& e) {
        const std::string callbackError = m_callbackErrors->take();
        if (!callbackError.empty()) {
            m_lastError = fmt::format("{} {}", I18n("EXCEPTION:").str(), callbackError);
            Logger::print(Logger::ERROR, I18n("EXCEPTION:"), callbackError);
        } else {
            const std::error_code& code = e.error_code();
            m_answerLost = !failedBeforeSending(code);
            m_lastError = fmt::format("{} {} {}{} {}", I18n("HTTP EXCEPTION:").str(), e.what(),
                                      I18n("CODE:").str(), code.value(), code.message());
            Logger::print(Logger::ERROR, I18n("HTTP EXCEPTION:"), e.what(), I18n("CODE:"), code.value(),
                          code.message());
        }
    } catch (const std::exception& e) {
        m_lastError = fmt::format("{} {}", I18n("EXCEPTION:").str(), e.what());
        Logger::print(Logger::ERROR, I18n("EXCEPTION:"), e.what());
    }
    return http_response();
}

void OrvelClient::failTransport(const I18n& message)
{
    m_answerLost = false;
    m_retried = false;
    m_lastError = message.str();
    Logger::print(Logger::ERROR, message);
}

template <typename Build>
http_response OrvelClient::send(Build&& build)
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

template <typename Build>
http_response OrvelClient::sendDelete(Build&& build)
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

void OrvelClient::getResponseError(const http_response& response, std::string& message) const
{
    if (response.status_code() == TRANSPORT_FAILURE) {
        message = m_lastError;
        return;
    }
    try {
        getResponseError(json::value::parse(utils::copyBody(response)), message);
    } catch (const std::exception& e) {
        message = e.what();
    }
}

void OrvelClient::getResponseError(const json::value& body, std::string& message)
{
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
    if (response.status_code() < TRANSPORT_FAILURE) {
        printResponseError(response.extract_json().get());
    }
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
        const std::string uuid = Singleton<Consumer>::instance()->getUuid();
        http_request request(methods::POST);
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers", uuid, "entitlements"}),
                                                   makeQuerry({{"pool", poolId}, {"grade", grade}}, false))));
        return request;
    });
}

http_response OrvelClient::getEntitlementSerialList()
{
    return send([&] {
        const std::string uuid = Singleton<Consumer>::instance()->getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "certificates", "serials"})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getEntitlementCertificate(const std::string& serial)
{
    return send([&] {
        const std::string uuid = Singleton<Consumer>::instance()->getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers", uuid, "certificates"}),
                                                   makeQuerry({{"serials", serial}}, false))));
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

namespace utils {

pki::Certificate getCA()
{
    return pki::Certificate(config().getCaCert());
}

} // namespace utils
