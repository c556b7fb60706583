#pragma once

// The words for a request that got no usable answer. The HTTP library
// reports every failure as an exception with a fixed English text naming
// the step ("Error resolving address", "Failed to connect to any resolved
// endpoint", "Error in SSL handshake", ...) and an error number in the
// generic category (a refused connection is even turned into "No route to
// host", an OpenSSL error into a bare packed code); neither is something an
// administrator can act on. describeFailure() turns the step, the number
// and what the client observed itself (TransportState) into one sentence
// that names the cause and the host, port, proxy or file involved and says
// what to do. The library's own text stays in the log.

#include "client/proxy.h"
#include "client/transportstate.h"
#include "log/i18n.h"

#include <optional>
#include <string>
#include <system_error>

namespace transport {

/// Where a request stopped, from the HTTP library's text.
enum class Stage {
    Resolve,      ///< the server's name
    Connect,      ///< the TCP connection to the server
    ProxyResolve, ///< the proxy's name
    ProxyConnect, ///< the TCP connection to the proxy
    ProxyTunnel,  ///< the proxy's answer to CONNECT
    Handshake,    ///< TLS with the server
    Exchange,     ///< sending the request or reading the answer
};

Stage stageOf(const std::string& libraryText);

/// Whether a failure at this stage happened before the request could reach
/// the server (so that the server cannot have acted on it).
bool beforeSending(Stage stage);

/// Everything known about a failed request.
struct FailureFacts {
    std::string libraryText;        ///< the HTTP library's exception text
    std::error_code code;           ///< its error code (none for other exceptions)
    bool httpFailure = false;       ///< the HTTP library's own exception, not another one
    std::string server;             ///< "host:port" of the server
    std::string host;               ///< the server's host, without brackets
    ProxyChoice proxy;              ///< the proxy in use, if any
    std::optional<I18n> setupError; ///< the TLS set-up failed locally
    std::optional<I18n> caProblem;  ///< the configured CA file could not be loaded
    std::optional<VerifyFailure> verifyFailure;
    bool tooLarge = false;
    std::string caFile; ///< the CA file the connection trusted, empty when none was added
    long timeoutSeconds = 0;
};

/// One sentence naming the cause.
I18n describeFailure(const FailureFacts& facts);

/// A redirect, which the client never follows.
I18n describeRedirect(unsigned status, const std::string& location, const std::string& server);

/// An answer refused for its size.
I18n describeTooLarge(const std::string& server);

/// Whether the DER certificate is issued for host (a DNS name or an IP
/// address), and the names it is issued for ("localhost, 127.0.0.1").
bool certificateMatchesHost(const std::string& leafDer, const std::string& host);
std::string certificateNames(const std::string& leafDer);

} // namespace transport
