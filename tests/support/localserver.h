#pragma once

// Launcher of the local subscription server (server/, the program
// orvel-test-server) for integration tests. It starts the server on a free
// loopback port with its own temporary work directory, waits for the
// start-up line, and talks to the server's control channel: the request
// log, resetting the state and injecting faults per endpoint.
//
//   testsupport::LocalServer server;
//   server.start();                              // demo data set, default prefix
//   config.setBaseUrl(server.baseUrl());         // "https://localhost"
//   config.setPort(server.port());
//   config.setCaCert(server.caFile());           // root CA of the server
//   ... run the library ...
//   auto log = server.requestLog("register");    // what the server received
//
// The server binary and the demo data set are compiled into the support
// library by server/CMakeLists.txt; the environment variable
// ORVEL_TEST_SERVER names another binary. Failures to start or to reach the
// control channel throw std::runtime_error (with the server's error output),
// which fails the calling test. The server is stopped when the thread that
// started it ends (so a crashed test leaves no server behind): start it on
// the thread that lives as long as the test, not on a short-lived helper.

#include <cpprest/json.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// Names of the endpoints, as the request log and the faults use them.
namespace endpoint {
inline constexpr const char* REGISTER = "register";             // POST   /consumers?owner=
inline constexpr const char* OWNERS = "owners";                 // GET    /users/{user}/owners
inline constexpr const char* CONSUMER = "consumer";             // GET    /consumers/{uuid}
inline constexpr const char* UNREGISTER = "unregister";         // DELETE /consumers/{uuid}
inline constexpr const char* CHECKIN = "checkin";               // PUT    /consumers/{uuid}
inline constexpr const char* REGENERATE = "regenerate-identity"; // POST  /consumers/{uuid}
inline constexpr const char* CA_CERTIFICATE = "ca-certificate"; // GET /system/ca-certificate (no prefix)
inline constexpr const char* ATTACH = "attach";                 // POST   /consumers/{uuid}/entitlements?pool=
inline constexpr const char* SERIALS = "serials";               // GET    /consumers/{uuid}/certificates/serials
inline constexpr const char* CERTIFICATES = "certificates";     // GET    /consumers/{uuid}/certificates?serials=
inline constexpr const char* POOLS = "pools";                   // GET    /owners/{key}/pools?consumer=
inline constexpr const char* OWNER = "owner";                   // GET    /owners/{key}
inline constexpr const char* REMOVE = "remove";                 // DELETE /consumers/{uuid}/entitlements/{id}
inline constexpr const char* REMOVE_ALL = "remove-all";         // DELETE /consumers/{uuid}/entitlements
inline constexpr const char* ANY = "*";
} // namespace endpoint

/// One entry of the server's request log.
struct LoggedRequest {
    std::uint64_t seq = 0;
    std::uint64_t connection = 0;          ///< TLS connection (one handshake each), numbered from 1
    std::uint64_t requestOnConnection = 0; ///< 1 for the first request on its connection
    std::string method;
    std::string target; ///< path and query as sent
    std::string path;
    std::string query;
    std::string endpoint; ///< one of `endpoint::`, empty when no endpoint matched
    std::string auth;     ///< what was presented: "basic", "cert", "basic+cert" or "none"
    std::string user;     ///< Basic user name presented
    std::string certCn;   ///< subject CN of the client certificate presented
    std::string certSerial; ///< decimal serial of the client certificate presented
    std::optional<std::string> accept;
    std::optional<std::string> contentType;
    std::map<std::string, std::string> headers; ///< lower-case names; the Authorization value is hidden
    std::size_t bodySize = 0;
    unsigned status = 0; ///< 0 when no complete answer was sent (close/drop faults, failed handshakes)
    std::string fault;   ///< kind of the injected fault applied, if any
    std::string error;   ///< failed TLS handshake or malformed request
    std::string requestUuid;
    std::uint64_t sent = 0; ///< bytes of a "flood" answer written before the client went away
    std::size_t replySize = 0; ///< bytes of the answer's body
};

/// A fault injected into the answers of one endpoint (or of all).
struct FaultPlan {
    std::string endpoint = endpoint::ANY;
    /// "status": `status` with `body` (an error body with "displayMessage" by default);
    /// "not-json": a text/html body; "json-not-json": a JSON content type on a body that is not JSON;
    /// "delay": the normal answer after `delayMs`; "close": headers and half the body, then the
    /// connection is closed; "drop": the connection is closed without an answer; "flood": `bytes`
    /// bytes of white space framed as `framing` says ("eof", "length", "chunked", "one-chunk",
    /// "headers"; see server/README.md).
    std::string kind = "status";
    unsigned status = 0; ///< 0: the kind's default (500 for "status", 200 otherwise)
    std::optional<std::string> body;
    std::optional<std::string> contentType;
    std::map<std::string, std::string> headers;     ///< e.g. {"Retry-After", "1"}
    unsigned delayMs = 0;                           ///< also delays the other kinds
    bool afterHandler = false;                      ///< the real request runs first (its state change stays)
    int times = 0;                                  ///< requests to apply it to; 0: until cleared
    std::string framing = "eof";                    ///< "flood" only
    std::uint64_t bytes = std::uint64_t{256} << 20; ///< "flood" only
};

struct LocalServerOptions {
    std::string dataFile; ///< empty: the demo data set
    std::string prefix = "/api/integrations/candlepin/gateway";
    std::string keyType = "rsa"; ///< "rsa" (2048 bits, as issued by the real server) or "ec" (faster)
    std::string productCertsOut; ///< where to write the demo host's product certificates, if set
    std::string binary;          ///< empty: ORVEL_TEST_SERVER, else the one built with the project
    /// The content server's $releasever and $basearch (empty: the machine's VERSION_ID and
    /// uname -m); initialised so that positional initialisations of the fields above stay warning-free.
    std::string contentRelease{};
    std::string contentArch{};
};

class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    /// Starts the server and waits until it is ready.
    void start(const std::string& dataFile = {}, const std::string& prefix = "/api/integrations/candlepin/gateway");
    void start(const LocalServerOptions& options);
    /// SIGTERM and wait (SIGKILL after ten seconds); removes the work directory.
    /// Returns the wait status (as waitpid gives it), -1 when nothing ran.
    int stop();
    bool running() const { return m_pid > 0; }

    unsigned short port() const { return m_port; }
    std::string baseUrl() const { return "https://localhost"; }
    /// "https://localhost:PORT".
    std::string url() const;
    const std::string& prefix() const { return m_prefix; }
    /// The root CA certificate file (PEM): the library's trusted CA.
    const std::string& caFile() const { return m_caFile; }
    /// The intermediate chain file, as the CA-certificate request returns it.
    const std::string& chainFile() const { return m_chainFile; }
    std::string chainPem() const;
    /// The server's temporary directory; the server's error output is in "server.log".
    const std::string& workDir() const { return m_workDir; }

    std::vector<LoggedRequest> requestLog() const;
    std::vector<LoggedRequest> requestLog(const std::string& endpointName) const;
    void clearLog();
    /// Back to the data set: consumed counts as loaded, no consumers, no faults, empty log.
    void reset();
    /// Returns the fault's id.
    std::uint64_t injectFault(const FaultPlan& fault);
    void clearFaults();
    /// Seconds added to the time in the Date header of every answer (reset() sets 0).
    void setClockOffset(long long seconds);
    /// How many faults are still in force. A fault applied `times` times is
    /// gone from the moment its last request arrived (a delayed answer is
    /// still being held then): a test waits on this to know that a request
    /// has reached the server.
    std::size_t pendingFaults() const;
    /// {"pools": [{"id","owner","quantity","consumed"}], "consumers": [{"uuid","owner","name",
    /// "deleted","serial","idCertNotAfter","identitiesIssued","facts","installedProducts","checkins",
    /// "lastCheckin","entitlements": [{"id","pool","serial"}]}]}
    web::json::value state() const;

    /// The demo data set shipped with the server (server/demo/demo.yaml).
    static std::string demoDataFile();
    /// The server binary that start() runs when the options name none.
    static std::string serverBinary();

private:
    std::pair<unsigned, std::string> control(const std::string& method, const std::string& target,
                                             const std::string& body = {}) const;
    std::string serverLog() const;
    [[noreturn]] void failStart(const std::string& why);

    pid_t m_pid = -1;
    unsigned short m_port = 0;
    unsigned short m_controlPort = 0;
    std::string m_token;
    std::string m_prefix;
    std::string m_caFile;
    std::string m_chainFile;
    std::string m_workDir;
    bool m_ownsWorkDir = false;
};

} // namespace testsupport
