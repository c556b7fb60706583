#pragma once

#include "client/proxy.h"

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

class Config;
class Consumer;
class I18n;

namespace transport {
class TransportState;
}

/// How the client authenticates. The value is a record of the mode last
/// chosen; the client settings decide what goes on the wire.
enum class AuthType {
    Credentials = 0, ///< user name and password (HTTP Basic): registration, owner lookup
    Certificate = 1, ///< TLS client authentication with the consumer certificate and key
    None = 2,        ///< nothing chosen: initial, and again after unregistration
};

/// The process's one channel to the subscription server (owned by the
/// facade, shared with every service). Requests are sent one at a time on
/// the caller's thread; a request whose transport failed comes back as a
/// response with status 65535 and the reason in lastError().
///
/// Transport choices:
/// - Connection reuse: one HTTP client, with its pool of kept-alive
///   connections, is kept while the base URI, the credentials, the
///   certificate validation flag, the kind of TLS callback, the identity
///   files that callback reads and the proxy stay the same. Any change
///   starts a fresh client, so an operation of several requests costs one
///   TLS handshake and a certificate written by registration is presented
///   by the next request.
/// - Every value placed in a request path or query is percent-encoded. A
///   value that still cannot be sent (empty, "." or "..", which would change
///   the path it lands in) is refused before anything is sent: the request
///   function returns a 65535 response with the reason in lastError().
/// - A failure inside the TLS context callback (an unreadable certificate or
///   key) fails that connection locally and is reported like any transport
///   failure, naming the file and what to do.
/// - Requests that change server state never go out twice by accident. The
///   HTTP library quietly sends a request again on a new connection when a
///   kept-alive one turns out to be closed, even after the server acted on
///   it; it does so only for connections taken from its pool. POST and
///   DELETE therefore always open a fresh connection (one more TLS handshake
///   each), and a POST is never repeated. A DELETE whose answer was lost is
///   asked once more on a fresh connection, which is safe because deleting
///   twice deletes once; lastRequestRetried() tells the caller that a
///   404 or 410 came from that second attempt.
/// - An overloaded server (429 or 503) is asked again, after the Retry-After
///   it gives (at most RETRY_WAIT_CAP, one second, then two, then four when it
///   gives none) plus a random part so that a fleet does not come back in
///   step, at most MAX_RETRIES times, and only for requests that are safe to
///   repeat (GET, HEAD, PUT, DELETE; never a POST).
/// - The server's Date header is compared with the local clock; a difference
///   over CLOCK_SKEW_LIMIT is warned about once per process, naming both
///   times, because certificate validity is judged by the clock.
/// - No redirect is followed. The server's interface has none, and the HTTP
///   library would follow one to any origin with the user's Basic
///   credentials. A 3xx answer is a failure naming the location.
/// - An answer body larger than transport::MAX_ANSWER_BYTES (64 MiB) is
///   refused: a declared length above it at once, a body that grows past it
///   (the HTTP library reports its progress) as soon as it does; and the
///   bytes received over TLS are counted too, which also cuts an endless
///   header or one endless chunk that the HTTP library would buffer whole.
///   The library itself ends a cut request, on the thread that reads the
///   answer, and closes its connection there; the caller waits until it
///   has let go of the request. The time-out (30 seconds without progress
///   by default) is unchanged.
/// - Proxies come from https_proxy, http_proxy, all_proxy and no_proxy as
///   curl reads them (client/proxy.h); proxy credentials never show in a
///   message, the log or a trace.
/// - lastError() is one sentence naming the cause in an administrator's
///   words (client/transporterror.h); the HTTP library's own text and error
///   number go to the log beside it. Error answers of the server are worded
///   by getResponseError(): wrong password (401 with credentials), identity
///   refused (401 with the certificate), consumer deleted (410), else the
///   server's own text.
class OrvelClient {
public:
    /// Status of a response that never came from the server.
    static constexpr web::http::status_code TRANSPORT_FAILURE = 65535;

    /// How often an overloaded server's answer (429, 503) is asked again.
    static constexpr unsigned MAX_RETRIES = 3;
    /// The longest wait before asking again, whatever Retry-After says.
    static constexpr std::chrono::seconds RETRY_WAIT_CAP{60};
    /// A larger difference between the server's clock and this host's is warned about.
    static constexpr std::chrono::seconds CLOCK_SKEW_LIMIT{300};

    /// How the client waits before asking again; tests record the waits
    /// instead. An empty function restores the real sleep.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    static void setSleeper(Sleeper sleeper);

    /// The host's identity, asked for when a request first needs it.
    using ConsumerSource = std::function<const Consumer&()>;

    /// Talks to the server that config names, with its CA and validation
    /// setting, and authenticates with consumer's certificate and key; http
    /// gives the HTTP library's settings (time-out, a TLS callback run
    /// first). config and the consumer must outlive the client.
    OrvelClient(const Config& config, ConsumerSource consumer,
                const web::http::client::http_client_config& http = web::http::client::http_client_config());
    OrvelClient(const Config& config, const Consumer& consumer,
                const web::http::client::http_client_config& http = web::http::client::http_client_config());
    /// Over the process's configuration and identity, the identity looked up
    /// when first used.
    OrvelClient();
    explicit OrvelClient(const web::http::client::http_client_config& http);
    ~OrvelClient();

    OrvelClient(const OrvelClient&) = delete;
    OrvelClient& operator=(const OrvelClient&) = delete;

    /// Records the mode; Certificate also sets certificate validation from
    /// the configuration, installs the certificate TLS callback and drops
    /// any user credentials, so that the password is not sent (or kept)
    /// once the host authenticates as itself.
    void setAutorizeType(AuthType type);
    AuthType getAutorizeType() const { return m_authType; }

    /// HTTP Basic credentials for every following request; also sets
    /// certificate validation and the credentials TLS callback.
    void setCredentials(const std::string& user, const std::string& password);

    /// Neither credentials nor certificate from now on (registration with
    /// activation keys): drops any user credentials, sets certificate
    /// validation and the server-CA-only TLS callback. AuthType::None.
    void setAnonymous();

    /// The configured base URL with its port replaced by the configured port.
    web::uri getBaseUri() const;
    /// The configured path prefix.
    std::string getPrefix() const;

    /// The prefix, "/" and the parts joined by "/", each part percent-encoded.
    /// Throws std::invalid_argument for a part that cannot be a path segment
    /// (empty, "." or ".."); the request functions turn that into a failure.
    std::string makePath(const std::vector<std::string_view>& parts) const;

    /// "key=value" pairs joined by "&", keys and values percent-encoded,
    /// preceded by "?" when questionMark is set.
    std::string makeQuerry(const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                           bool questionMark) const;

    /// Takes an answer's body as it arrives instead of the client holding
    /// it whole (client/poolstream.h).
    class BodyReader {
    public:
        virtual ~BodyReader() = default;
        /// Before each sending of the request: gives it the stream the body
        /// goes to.
        virtual void prepare(web::http::http_request& request) = 0;
        /// Once the status and headers have come, on the caller's thread,
        /// before anything waits for the body; the HTTP library does not
        /// read on until the reader lets it. The reader takes the body to
        /// its end here, or lets it be collected or thrown away.
        virtual void atHeaders(web::http::http_response& response) = 0;
    };

    /// Sends the request and waits for the answer, whatever its status. A
    /// transport failure gives an empty response with status 65535. With a
    /// reader, the body goes to the reader (prepared on request already).
    web::http::http_response execRequest(const web::http::http_request& request, BodyReader* reader = nullptr);

    /// Error text of a failed call: the transport error for status 65535,
    /// else the server's error body.
    void getResponseError(const web::http::http_response& response, std::string& message) const;
    /// Error text carried by a server error body ("detail", "displayMessage").
    static void getResponseError(const web::json::value& body, std::string& message);
    static void printResponseError(const web::json::value& body);
    static void printResponseError(const web::http::http_response& response);

    /// Warns once per process when certificate validation is switched off.
    void checkInsecureConnection() const;
    /// Lets the next checkInsecureConnection() warn again, as in a new
    /// process; for tests.
    static void rearmInsecureWarning();

    /// Text of the transport failure of the last request; empty when it
    /// reached the server.
    const std::string& lastError() const { return m_lastError; }

    /// The last request failed after it may have reached the server: the
    /// connection was up and the answer did not arrive whole (closed,
    /// reset, timed out). For a request that changes state, the server may
    /// have carried it out.
    bool answerLost() const { return m_answerLost; }

    /// The last request was a DELETE whose first answer was lost and which
    /// was asked again; its answer is the second one.
    bool lastRequestRetried() const { return m_retried; }

    /// The server's clock minus this host's, in seconds, from the Date header
    /// of the last answer that had one; nothing before that.
    std::optional<std::int64_t> clockSkew() const { return m_clockSkew; }
    /// The server's time from that Date header.
    std::optional<std::time_t> serverTime() const { return m_serverTime; }
    /// Requests of the last call sent again because the server was overloaded.
    unsigned lastOverloadRetries() const { return m_overloadRetries; }

    // Server operations. Each returns the server's response unexamined.
    /// With activationKeys the query also carries "activation_keys", the
    /// keys (each percent-encoded) separated by commas.
    web::http::http_response registerConsumer(const std::string& owner, const web::json::value& consumer,
                                              const std::vector<std::string>& activationKeys = {});
    web::http::http_response getConsumer(const std::string& uuid);
    /// PUT of the consumer: the members of update (facts, installedProducts)
    /// replace what the server has.
    web::http::http_response updateConsumer(const std::string& uuid, const web::json::value& update);
    /// POST of the consumer: the server issues a new identity certificate.
    web::http::http_response regenerateIdentity(const std::string& uuid);
    web::http::http_response getOwnersList(const std::string& user);
    /// GET /owners/KEY: the organisation, with its content access mode.
    web::http::http_response getOwner(const std::string& key);
    web::http::http_response unregisterConsumer(const std::string& uuid);
    web::http::http_response getIntermediatesCertificates();
    web::http::http_response createEntitlement(const std::string& poolId, const std::string& grade);
    web::http::http_response getEntitlementSerialList();
    web::http::http_response getEntitlementCertificate(const std::string& serial);
    web::http::http_response listPools(const std::string& owner, const std::string& uuid);
    /// The same request with its body going to reader.
    web::http::http_response listPools(const std::string& owner, const std::string& uuid, BodyReader& reader);
    web::http::http_response remove(const std::string& uuid, const std::string& entitlementId);
    /// Every entitlement of the consumer at once.
    web::http::http_response removeAllEntitlements(const std::string& uuid);

    /// Number of HTTP clients created so far (each one opens its own
    /// connections); lets tests and benchmarks see the reuse at work.
    std::uint64_t clientGeneration() const { return m_clientGeneration; }

private:
    enum class Callback { None, Credentials, Certificate };

    /// What a kept client depends on besides m_config's own fields.
    struct ClientKey {
        std::string baseUri;
        std::uint64_t settings = 0;
        std::string identity;
        std::string proxy;
        bool operator==(const ClientKey& other) const
        {
            return baseUri == other.baseUri && settings == other.settings && identity == other.identity &&
                   proxy == other.proxy;
        }
    };

    void installCallback(Callback callback);
    std::string identityStamp() const;
    web::http::client::http_client& client();
    void failTransport(const I18n& message);
    /// Records a request that got no usable answer: the cause in words,
    /// the library's own text in the log.
    void failRequest(const std::string& libraryText, const std::error_code& code, bool httpFailure);
    /// "host:port" of the server.
    std::string serverName() const;

    // The steps of execRequest().
    /// Forgets the last request's outcome and picks the proxy and the
    /// connection; false, with the failure recorded, when the proxy
    /// settings cannot be used.
    bool startRequest(const web::http::http_request& request);
    /// A copy of request whose answer is cut once it grows past
    /// transport::MAX_ANSWER_BYTES.
    web::http::http_request withSizeWatch(const web::http::http_request& request) const;
    /// Waits for the whole body; throws for one whose declared length is too large.
    void readWhole(const web::http::http_response& response);
    /// A 3xx answer becomes a recorded failure naming the location.
    bool refusedRedirect(const web::http::http_response& response);

    /// Sends the request that build() makes; a request that cannot be built
    /// (a value that cannot be sent) becomes a recorded transport failure.
    template <typename Build> web::http::http_response send(Build&& build, BodyReader* reader = nullptr);
    /// send() for a DELETE: asked once more on a fresh connection when the
    /// first answer was lost.
    template <typename Build> web::http::http_response sendDelete(Build&& build);
    /// Notes the server's Date and warns about a clock that is far off.
    void noteServerDate(const web::http::http_response& response);

    const Config& m_options;
    ConsumerSource m_consumer;
    AuthType m_authType{AuthType::None};
    web::http::client::http_client_config m_config;
    std::string m_lastError;
    bool m_answerLost{false};
    bool m_retried{false};
    std::optional<std::int64_t> m_clockSkew;
    std::optional<std::time_t> m_serverTime;
    unsigned m_overloadRetries{0};

    Callback m_callback{Callback::None};
    std::uint64_t m_settings{0};
    std::function<void(boost::asio::ssl::context&)> m_baseCallback;
    std::shared_ptr<transport::TransportState> m_transport;
    transport::ProxyChoice m_proxy;
    std::string m_lastTarget;
    std::unique_ptr<web::http::client::http_client> m_client;
    ClientKey m_clientKey;
    std::uint64_t m_clientGeneration{0};
};
