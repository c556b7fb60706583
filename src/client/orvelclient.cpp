#include "client/orvelclient.h"

#include "client/clientutils.h"
#include "client/transporterror.h"
#include "client/transportstate.h"
#include "client/truststore.h"
#include "config/config.h"
#include "log/debug.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "utils/fileops.h"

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
#include <random>
#include <stdexcept>
#include <thread>

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
namespace json = web::json;

namespace {

const char* const JSON_TYPE = "application/json";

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

/// A TLS set-up that cannot go on, with the words for it.
struct SetupFailure {
    I18n message;
};

/// An answer refused for its size.
struct AnswerTooLarge : std::runtime_error {
    AnswerTooLarge() : std::runtime_error("answer too large") { }
};

/// The whole of a small file, read through the file-call seam (so that a
/// test can refuse it as EACCES would); no value and errno on failure.
std::optional<std::string> readSmallFile(const std::string& path, int& error)
{
    const int fd = utils::fileCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            utils::fileCalls().close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    utils::fileCalls().close(fd);
    return text;
}

I18n unreadableCertificate(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The client certificate {} does not exist: this host is not registered. Run "
                    "'orvel-subscription register'.",
                    path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The client certificate {} cannot be read: permission denied. Run the command as root.", path);
    }
    return I18n("The client certificate {} cannot be read: {}.", path, std::strerror(error));
}

I18n unreadableKey(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The client key {} does not exist: this host is not registered. Run "
                    "'orvel-subscription register'.",
                    path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The client key {} cannot be read: permission denied. Run the command as root.", path);
    }
    return I18n("The client key {} cannot be read: {}.", path, std::strerror(error));
}

I18n unreadableCa(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The CA certificate file {} does not exist.", path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The CA certificate file {} cannot be read: permission denied.", path);
    }
    return I18n("The CA certificate file {} cannot be read: {}.", path, std::strerror(error));
}

/// OpenSSL's reason without the name of the asio call that failed.
std::string tlsReason(const boost::system::system_error& e)
{
    return e.code().message();
}

/// Presents the consumer's certificate and key. Read here rather than by
/// OpenSSL from the paths so that an unreadable file is named with the
/// reason and what to do.
void loadIdentity(boost::asio::ssl::context& context, const Consumer& consumer)
{
    const std::string certPath = consumer.getCertFile();
    const std::string keyPath = consumer.getKeyFile();
    int error = 0;
    const std::optional<std::string> cert = readSmallFile(certPath, error);
    if (!cert) {
        throw SetupFailure{unreadableCertificate(certPath, error)};
    }
    const std::optional<std::string> key = readSmallFile(keyPath, error);
    if (!key) {
        throw SetupFailure{unreadableKey(keyPath, error)};
    }
    // Only what the identity file holds is sent: the server issued the
    // certificate and knows its own CA. Without this, OpenSSL would build a
    // chain for it through the trust store at every connection, reading
    // the whole system bundle only to find the consumer CA missing there.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_NO_AUTO_CHAIN);
    try {
        context.use_certificate_chain(boost::asio::buffer(*cert));
    } catch (const boost::system::system_error& e) {
        throw SetupFailure{I18n("The client certificate {} cannot be used: {}.", certPath, tlsReason(e))};
    }
    try {
        context.use_private_key(boost::asio::buffer(*key), boost::asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw SetupFailure{I18n("The client key {} cannot be used with the client certificate {}: {}.", keyPath,
                                certPath, tlsReason(e))};
    }
}

/// Trusts the configured CA in addition to the system's, through the
/// process's shared store (client/truststore.h), which replaces the one the
/// HTTP library filled. A CA file that cannot be loaded is not fatal here:
/// the server's chain may be trusted by the system, and if not, the failed
/// verification names the file. The file is read for every connection (it
/// is small), so that a replaced or unreadable file counts at once.
void addConfiguredCa(boost::asio::ssl::context& context, transport::TransportState& state, const Config& config)
{
    const std::string path = config.getCaCert();
    int error = 0;
    std::optional<I18n> problem;
    const std::optional<std::string> pem = readSmallFile(path, error);
    if (!pem) {
        problem = unreadableCa(path, error);
    }
    bool loaded = false;
    const transport::StorePtr store = transport::trustStore(pem ? *pem : std::string(), loaded);
    SSL_CTX_set1_cert_store(context.native_handle(), store.get());
    if (pem && !loaded) {
        problem = I18n("The CA certificate file {} does not hold a PEM certificate.", path);
    }
    if (problem) {
        state.setCaProblem(*problem);
        Logger::print(Logger::ERROR, *problem);
    }
}

/// The system's trust alone, as the HTTP library's default paths give it.
void useSystemTrust(boost::asio::ssl::context& context)
{
    bool loaded = false;
    const transport::StorePtr store = transport::trustStore(std::string(), loaded);
    SSL_CTX_set1_cert_store(context.native_handle(), store.get());
}

/// Leaves the context without any usable protocol version, so that the
/// handshake fails on our side before anything is sent, instead of going on
/// without the client certificate.
void refuseHandshake(boost::asio::ssl::context& context)
{
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
}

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
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        return path + ":-";
    }
    return fmt::format("{}:{}:{}:{}.{}", path, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

/// An error answer without a text of the server's own.
I18n statusText(web::http::status_code status, const std::string& reason, const std::string& target)
{
    // A gateway that does not know the path answers 404 with a page of its
    // own: most often the prefix is wrong.
    if (status == web::http::status_codes::NotFound) {
        return target.empty() ? I18n("The server answered HTTP 404 {}: check server.prefix.", reason)
                              : I18n("The server answered HTTP 404 {} to {}: check server.prefix.", reason, target);
    }
    return target.empty() ? I18n("The server answered HTTP {} {}.", status, reason)
                          : I18n("The server answered HTTP {} {} to {}.", status, reason, target);
}

/// A request that does the same when sent twice (RFC 9110, 9.2.2).
bool repeatable(const http_request& request)
{
    const auto& method = request.method();
    return method == methods::GET || method == methods::HEAD || method == methods::PUT || method == methods::DEL;
}

OrvelClient::Sleeper& sleeper()
{
    static OrvelClient::Sleeper s_sleeper;
    return s_sleeper;
}

/// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), read without the
/// locale, which may name months otherwise.
std::optional<std::time_t> parseHttpDate(const std::string& text)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {};
    char month[4] = {};
    std::tm parts{};
    char zone[4] = {};
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %3s", weekday, &parts.tm_mday, month, &parts.tm_year,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, zone) != 8 ||
        std::string(zone) != "GMT") {
        return std::nullopt;
    }
    parts.tm_mon = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::string(month) == MONTHS[i]) {
            parts.tm_mon = i;
        }
    }
    if (parts.tm_mon < 0 || parts.tm_year < 1970) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    const std::time_t when = timegm(&parts);
    return when == static_cast<std::time_t>(-1) ? std::nullopt : std::optional<std::time_t>(when);
}

std::string utcText(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

/// How long to wait before asking an overloaded server again: what its
/// Retry-After says (seconds or a date), else 1, 2, 4 seconds; capped, plus
/// up to a fifth more (at least half a second) at random.
std::chrono::milliseconds retryDelay(const http_response& response, unsigned attempt)
{
    std::chrono::milliseconds wait = std::chrono::seconds(1LL << std::min(attempt, 10u));
    const auto header = response.headers().find("Retry-After");
    if (header != response.headers().end()) {
        const std::string value = header->second;
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 9) {
            wait = std::chrono::seconds(std::stoll(value));
        } else if (const auto when = parseHttpDate(value)) {
            wait = std::chrono::seconds(std::max<std::int64_t>(0, *when - std::time(nullptr)));
        }
    }
    wait = std::min<std::chrono::milliseconds>(wait, OrvelClient::RETRY_WAIT_CAP);
    static thread_local std::mt19937 random{std::random_device{}()};
    const auto spread = std::max<std::chrono::milliseconds::rep>(500, wait.count() / 5);
    return wait +
           std::chrono::milliseconds(std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, spread)(random));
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
                    loadIdentity(context, consumer());
                }
                if (callback != Callback::None && state) {
                    addConfiguredCa(context, *state, *options);
                } else {
                    useSystemTrust(context);
                }
            } catch (const SetupFailure& failure) {
                if (state) {
                    state->setSetupError(failure.message);
                }
                refuseHandshake(context);
            } catch (const std::exception& e) {
                if (state) {
                    state->setSetupError(I18n("The TLS connection cannot be prepared: {}", e.what()));
                }
                refuseHandshake(context);
            } catch (...) {
                if (state) {
                    state->setSetupError(I18n("Unknown error while preparing the TLS connection"));
                }
                refuseHandshake(context);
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
        const Logger::ShownAnyway shown;
        Logger::print(Logger::WARNING,
                      I18n("An insecure connection to the server is in use. Disable 'insecure' option in "
                           "the config, see documentation."));
    }
}

void OrvelClient::rearmInsecureWarning()
{
    s_insecureChecked = false;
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
    m_lastError.clear();
    m_answerLost = false;
    m_retried = false;
    m_transport->reset();
    m_lastTarget = request.method() + " " + request.request_uri().path();
    m_proxy = transport::proxyFor(getBaseUri(), transport::systemEnv, m_options.proxy());
    if (m_proxy.error) {
        failTransport(*m_proxy.error);
        return http_response();
    }
    if (changesState(request)) {
        // A connection of its own, which the HTTP library never re-sends on.
        m_client.reset();
    }
    web::http::client::http_client& http = client();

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
    const long holders = sent._get_impl().use_count();
    try {
        http_response response = http.request(sent).get();
        if (response.headers().content_length() > transport::MAX_ANSWER_BYTES) {
            // Refused for the length it declares: the library's next read
            // of the body fails, and it ends the request.
            m_transport->refuse();
            try {
                response.content_ready().wait();
            } catch (...) { }
            throw AnswerTooLarge();
        }
        // The whole answer is read here, so that a connection lost halfway
        // is a transport failure like any other, and the connection is back
        // in the pool before the next request asks for one.
        response.content_ready().get();
        waitForRelease(sent, holders);
        if (debug::isDebugResponseEnabled()) {
            debug::printResponse(response);
        }
        const auto status = response.status_code();
        if (status >= 300 && status < 400) {
            const auto location = response.headers().find(web::http::header_names::location);
            failTransport(transport::describeRedirect(
                status, location == response.headers().end() ? std::string() : location->second, serverName()));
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

void OrvelClient::setSleeper(Sleeper sleeper)
{
    ::sleeper() = std::move(sleeper);
}

void OrvelClient::noteServerDate(const http_response& response)
{
    const auto header = response.headers().find("Date");
    if (response.status_code() == TRANSPORT_FAILURE || header == response.headers().end()) {
        return;
    }
    const auto when = parseHttpDate(header->second);
    if (!when) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    m_serverTime = *when;
    m_clockSkew = static_cast<std::int64_t>(*when) - static_cast<std::int64_t>(now);
    static std::atomic<bool> s_warned{false};
    if (std::llabs(*m_clockSkew) > CLOCK_SKEW_LIMIT.count() && !s_warned.exchange(true)) {
        const Logger::ShownAnyway shown;
        Logger::print(Logger::WARNING,
                      I18n("This host's clock says {} but the server {} says {}: certificates are judged valid or "
                           "expired by the clock, so set it right (for example 'timedatectl set-ntp true').",
                           utcText(now), serverName(), utcText(*when)));
    }
}

template <typename Build> http_response OrvelClient::send(Build&& build)
{
    m_overloadRetries = 0;
    for (;;) {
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
        // The server refuses an identity whose validity has ended, in the
        // handshake or with 401; saying so here names the date and the way
        // out instead of a TLS error.
        if (m_callback == Callback::Certificate) {
            if (const auto expired = expiredIdentityMessage(m_consumer())) {
                failTransport(I18n(expired->c_str()));
                return http_response();
            }
        }
        http_response response = execRequest(*request);
        noteServerDate(response);
        const auto status = response.status_code();
        if ((status != web::http::status_codes::TooManyRequests &&
             status != web::http::status_codes::ServiceUnavailable) ||
            !repeatable(*request) || m_overloadRetries >= MAX_RETRIES) {
            return response;
        }
        const std::chrono::milliseconds wait = retryDelay(response, m_overloadRetries);
        ++m_overloadRetries;
        const Logger::ShownAnyway shown;
        Logger::print(Logger::WARNING, I18n("The server {} is overloaded ({}); asking again in {} ms ({} of {}).",
                                            serverName(), status, wait.count(), m_overloadRetries, MAX_RETRIES));
        if (::sleeper()) {
            ::sleeper()(wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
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

void OrvelClient::getResponseError(const http_response& response, std::string& message) const
{
    const auto status = response.status_code();
    if (status == TRANSPORT_FAILURE) {
        message = m_lastError;
        return;
    }
    std::string serverText;
    try {
        getResponseError(json::value::parse(utils::copyBody(response)), serverText);
    } catch (const std::exception&) {
        serverText.clear();
    }
    if (serverText.empty()) {
        serverText = statusText(status, response.reason_phrase(), m_lastTarget).str();
    }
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

http_response OrvelClient::updateConsumer(const std::string& uuid, const json::value& update)
{
    return send([&] {
        http_request request(methods::PUT);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        const std::string body = update.serialize();
        request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        return request;
    });
}

http_response OrvelClient::regenerateIdentity(const std::string& uuid)
{
    return send([&] {
        http_request request(methods::POST);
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
