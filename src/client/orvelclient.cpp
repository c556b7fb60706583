#include "client/orvelclient.h"

#include "client/clientutils.h"
#include "client/tlscontext.h"
#include "client/transporterror.h"
#include "client/transportstate.h"
#include "client/truststore.h"
#include "config/config.h"
#include "log/debug.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "utils/fileops.h"
#include "utils/singleton.h"

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
namespace json = web::json;

namespace {

std::atomic<bool> s_insecureChecked{false};

void initOpenSsl()
{
    static std::once_flag s_initialised;
    std::call_once(s_initialised, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

/// Worker threads of the HTTP library's shared pool: one. A client makes one
/// request at a time and waits for it on its caller's thread; the pool only
/// runs the connection's reads and writes, its time-out and the
/// continuations. The library's time-out closes the connection from a
/// handler of its own, in no order with the read under way on that
/// connection, and a socket closed while another thread is inside a read of
/// it crashes the process; on one thread the two never overlap. (The
/// library's default of 40 threads also costs a listing a fifth of its
/// processor time and a megabyte, spent creating and waking idle threads.)
constexpr size_t WORKER_THREADS = 1;

/// Sizes the pool before its first use, when the first connection is
/// about to be made: sizing starts the threads, which a command that never
/// talks to the server does not need. A program that used the HTTP library
/// before keeps the pool it already has.
void sizeWorkerPool()
{
    static std::once_flag s_sized;
    std::call_once(s_sized, [] {
        try {
            crossplat::threadpool::initialize_with_threads(WORKER_THREADS);
        } catch (const std::exception&) { }
    });
}

/// An answer refused for its size.
struct AnswerTooLarge : std::runtime_error {
    AnswerTooLarge() : std::runtime_error("answer too large") { }
};

/// The HTTP library puts a connection back into its pool, or closes it, when
/// it lets go of the request, a moment after the answer is complete or the
/// request failed, and on its own thread; a request sent before that would
/// open a second connection, and a client dropped before that would be torn
/// down under the library's last handlers.
void waitForRelease(const http_request& request, long holders)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (request._get_impl().use_count() > holders && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

/// Inode, size and modification time of a file: changes whenever the file
/// is replaced or rewritten.
std::string fileStamp(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        return path + ":-";
    }
    return fmt::format("{}:{}:{}:{}.{}", path, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

bool changesState(const http_request& request)
{
    return request.method() == methods::POST || request.method() == methods::DEL || request.method() == methods::PUT ||
           request.method() == methods::PATCH;
}

} // namespace

OrvelClient::OrvelClient(const Config& config, const Consumer& consumer,
                         const web::http::client::http_client_config& http)
    : OrvelClient(
          config, [&consumer]() -> const Consumer& { return consumer; }, http)
{ }

OrvelClient::OrvelClient(const Config& config, ConsumerSource consumer,
                         const web::http::client::http_client_config& http)
    : m_options(config),
      m_consumer(std::move(consumer)),
      m_config(http),
      m_baseCallback(http.get_ssl_context_callback()),
      m_transport(std::make_shared<transport::TransportState>())
{
    initOpenSsl();
    m_config.set_max_redirects(0);
    installCallback(Callback::None);
}

OrvelClient::~OrvelClient() = default;

void OrvelClient::setAutorizeType(AuthType type)
{
    m_authType = type;
    if (type == AuthType::Certificate) {
        const bool validate = !m_options.insecure();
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
    m_config.set_validate_certificates(!m_options.insecure());
    installCallback(Callback::Credentials);
    m_authType = AuthType::Credentials;
    // New credentials may differ from the ones the kept connections used.
    ++m_settings;
}

void OrvelClient::setAnonymous()
{
    const bool validate = !m_options.insecure();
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
    // recorded for execRequest and fail the connection instead. Every
    // connection is watched, whatever the mode, so that the size limit and
    // the words for a failed verification hold before a setter has run.
    std::weak_ptr<transport::TransportState> weakState = m_transport;
    const auto base = m_baseCallback;
    const Config* options = &m_options;
    const ConsumerSource consumer = m_consumer;
    m_config.set_ssl_context_callback(
        [weakState, base, callback, options, consumer](boost::asio::ssl::context& context) {
            const auto state = weakState.lock();
            try {
                if (base) {
                    base(context);
                }
                if (state) {
                    transport::watchConnection(context, state);
                }
                if (callback == Callback::Certificate) {
                    transport::loadIdentity(context, consumer());
                }
                if (callback != Callback::None && state) {
                    transport::addConfiguredCa(context, *state, *options);
                } else {
                    transport::useSystemTrust(context);
                }
            } catch (const transport::SetupFailure& failure) {
                if (state) {
                    state->setSetupError(failure.message);
                }
                transport::refuseHandshake(context);
            } catch (const std::exception& e) {
                if (state) {
                    state->setSetupError(I18n("The TLS connection cannot be prepared: {}", e.what()));
                }
                transport::refuseHandshake(context);
            } catch (...) {
                if (state) {
                    state->setSetupError(I18n("Unknown error while preparing the TLS connection"));
                }
                transport::refuseHandshake(context);
            }
        });
}

web::uri OrvelClient::getBaseUri() const
{
    web::uri_builder builder{web::uri(m_options.baseUrl())};
    // The HTTP library resolves the host as the URI holds it, and an IPv6
    // address in brackets does not resolve: it gets the bare address.
    const std::string host = builder.host();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        builder.set_host(host.substr(1, host.size() - 2));
    }
    builder.set_port(m_options.port());
    return builder.to_uri();
}

std::string OrvelClient::getPrefix() const
{
    return m_options.prefix();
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
        const Consumer& consumer = m_consumer();
        return fileStamp(consumer.getCertFile()) + "|" + fileStamp(consumer.getKeyFile()) + "|" +
               fileStamp(m_options.getCaCert());
    }
    case Callback::Credentials:
        return fileStamp(m_options.getCaCert());
    case Callback::None:
        break;
    }
    return {};
}

web::http::client::http_client& OrvelClient::client()
{
    // Built from the URI itself: its text form does not parse back when the
    // host is an IPv6 address.
    const web::uri base = getBaseUri();
    ClientKey key{base.to_string(), m_settings, identityStamp(), m_proxy.fingerprint};
    if (!m_client || !(key == m_clientKey)) {
        // Dropping the old client closes its kept connections.
        m_client.reset();
        m_config.set_proxy(m_proxy.proxy ? *m_proxy.proxy : web::web_proxy());
        sizeWorkerPool();
        m_client = std::make_unique<web::http::client::http_client>(base, m_config);
        m_clientKey = std::move(key);
        ++m_clientGeneration;
    }
    return *m_client;
}

std::string OrvelClient::serverName() const
{
    const web::uri base = getBaseUri();
    return base.host() + ":" + std::to_string(base.port());
}

void OrvelClient::checkInsecureConnection() const
{
    if (s_insecureChecked.exchange(true)) {
        return;
    }
    if (m_options.insecure()) {
        Logger::printShown(Logger::WARNING,
                           I18n("An insecure connection to the server is in use. Disable 'insecure' option in "
                                "the config, see documentation."));
    }
}

void OrvelClient::rearmInsecureWarning()
{
    s_insecureChecked = false;
}

namespace {

void traceRequest(const http_request& request)
{
    if (debug::isDebugRequestEnabled()) {
        debug::printRequest(request);
    }
    if (debug::isDebugRequestHeaderEnabled()) {
        debug::printHeaders(request.headers());
    }
    if (debug::isDebugRequestBodyEnabled()) {
        debug::printRequestBody(request);
    }
}

} // namespace

http_response OrvelClient::execRequest(const http_request& request, BodyReader* reader)
{
    checkInsecureConnection();
    traceRequest(request);
    if (!startRequest(request)) {
        return http_response();
    }
    web::http::client::http_client& http = client();
    http_request sent = withSizeWatch(request);
    const long holders = sent._get_impl().use_count();
    try {
        http_response response = http.request(sent).get();
        if (reader != nullptr) {
            reader->atHeaders(response);
        }
        readWhole(response);
        waitForRelease(sent, holders);
        if (debug::isDebugResponseEnabled()) {
            debug::printResponse(response);
        }
        if (refusedRedirect(response)) {
            return http_response();
        }
        return response;
    } catch (const AnswerTooLarge&) {
        // The server answered, so it acted on the request.
        const I18n message = transport::describeTooLarge(serverName());
        m_lastError = message.str();
        m_answerLost = true;
        Logger::print(Logger::ERROR, message);
        // The library has closed the connection; once it lets go of the
        // request, the client is dropped: none of its connections is used
        // again.
        waitForRelease(sent, holders);
        m_client.reset();
    } catch (const web::http::http_exception& e) {
        waitForRelease(sent, holders);
        failRequest(e.what(), e.error_code(), true);
    } catch (const std::exception& e) {
        waitForRelease(sent, holders);
        failRequest(e.what(), {}, false);
    }
    return http_response();
}

bool OrvelClient::startRequest(const http_request& request)
{
    m_lastError.clear();
    m_answerLost = false;
    m_retried = false;
    m_transport->reset();
    m_lastTarget = request.method() + " " + request.request_uri().path();
    m_proxy = transport::proxyFor(getBaseUri(), transport::systemEnv, m_options.proxy());
    if (m_proxy.error) {
        failTransport(*m_proxy.error);
        return false;
    }
    if (changesState(request)) {
        // A connection of its own, which the HTTP library never re-sends on.
        m_client.reset();
    }
    return true;
}

http_request OrvelClient::withSizeWatch(const http_request& request) const
{
    http_request sent = request;
    // An answer is cut by the library itself, on the thread that reads it:
    // the progress handler, which the library calls after each piece of
    // the body, throws past the limit (or once the answer is refused for
    // its declared length), and the TLS hooks fail the next read of a
    // connection whose answer grew too large (client/transportstate.h).
    // The library then closes the connection where no other read is under
    // way. Nothing here cancels the request or closes its socket from this
    // thread: that raced with the read in progress and crashed.
    const std::weak_ptr<transport::TransportState> watched = m_transport;
    sent.set_progress_handler([watched](web::http::message_direction::direction direction, utility::size64_t bytes) {
        if (direction != web::http::message_direction::download) {
            return;
        }
        const auto state = watched.lock();
        if (bytes > transport::MAX_ANSWER_BYTES || (state && state->tooLarge())) {
            throw AnswerTooLarge();
        }
    });
    return sent;
}

void OrvelClient::readWhole(const http_response& response)
{
    if (response.headers().content_length() > transport::MAX_ANSWER_BYTES) {
        // Refused for the length it declares: the library's next read of
        // the body fails, and it ends the request.
        m_transport->refuse();
        try {
            response.content_ready().wait();
        } catch (...) { }
        throw AnswerTooLarge();
    }
    // The whole answer is read here, so that a connection lost halfway is a
    // transport failure like any other, and the connection is back in the
    // pool before the next request asks for one.
    response.content_ready().get();
}

bool OrvelClient::refusedRedirect(const http_response& response)
{
    const auto status = response.status_code();
    if (status < 300 || status >= 400) {
        return false;
    }
    const auto location = response.headers().find(web::http::header_names::location);
    failTransport(transport::describeRedirect(
        status, location == response.headers().end() ? std::string() : location->second, serverName()));
    return true;
}

void OrvelClient::failRequest(const std::string& libraryText, const std::error_code& code, bool httpFailure)
{
    const web::uri base = getBaseUri();
    transport::FailureFacts facts;
    facts.libraryText = libraryText;
    facts.code = code;
    facts.httpFailure = httpFailure;
    facts.server = serverName();
    facts.host = base.host();
    if (facts.host.size() > 1 && facts.host.front() == '[' && facts.host.back() == ']') {
        facts.host = facts.host.substr(1, facts.host.size() - 2);
    }
    facts.proxy = m_proxy;
    facts.setupError = m_transport->setupError();
    facts.caProblem = m_transport->caProblem();
    facts.verifyFailure = m_transport->verifyFailure();
    facts.tooLarge = m_transport->tooLarge();
    facts.caFile = m_callback == Callback::None ? std::string() : m_options.getCaCert();
    facts.timeoutSeconds = static_cast<long>(m_config.timeout<std::chrono::seconds>().count());

    const I18n message = transport::describeFailure(facts);
    m_lastError = message.str();
    if (facts.tooLarge) {
        m_answerLost = true;
        m_client.reset();
    } else if (!facts.setupError && httpFailure) {
        m_answerLost = !transport::beforeSending(transport::stageOf(libraryText));
    }
    if (facts.setupError) {
        Logger::print(Logger::ERROR, message);
    } else if (httpFailure) {
        Logger::print(Logger::ERROR, message, I18n("HTTP EXCEPTION:"), libraryText, I18n("CODE:"), code.value(),
                      code.message());
    } else {
        Logger::print(Logger::ERROR, message, I18n("EXCEPTION:"), libraryText);
    }
}

void OrvelClient::failTransport(const I18n& message)
{
    m_answerLost = false;
    m_retried = false;
    m_lastError = message.str();
    Logger::print(Logger::ERROR, message);
}

OrvelClient::OrvelClient() : OrvelClient(web::http::client::http_client_config())
{ }

// The identity is looked up only when a request needs it, as the facade's
// client is made before an operation has checked the install root and
// undone a killed import.
OrvelClient::OrvelClient(const web::http::client::http_client_config& http)
    : OrvelClient(
          *Singleton<Config>::instance(), []() -> const Consumer& { return *Singleton<Consumer>::instance(); }, http)
{ }
