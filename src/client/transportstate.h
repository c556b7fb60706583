#pragma once

// What the client learns about a request while the HTTP library carries it
// out on its own threads: a failure of the TLS set-up (an unreadable
// identity file), a CA file that could not be loaded, the server
// certificate that failed verification and why, and how many bytes the
// answer has taken so far. One per client, reset before every request (the
// client sends one request at a time).
//
// The HTTP library reports a failed handshake with OpenSSL's bare reason
// ("certificate verify failed") and no way to reach the connection, so the
// connection's TLS context is hooked (watchConnection):
// - an info callback records the verification result and the server's
//   certificate when the handshake is given up; an untrusted chain gives
//   X509's own reason, while the library's host name check leaves the
//   result unspecified, which together with the certificate tells a name
//   mismatch from an untrusted server;
// - a message callback counts the bytes of every TLS record received, so
//   that an answer that never ends is cut even where the HTTP library
//   buffers without bound (an endless header, one huge chunk). Once the
//   limit is crossed, or the answer refused for the length it declares,
//   every further read of the connection's records fails. The callback runs
//   inside the library's own read, on its I/O thread, so the library meets
//   the failure there, ends the request and closes the connection itself.
//   Closing the socket from the waiting thread instead races with the read
//   under way on it, which crashes.

#include "log/i18n.h"

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace transport {

/// The largest answer body the client accepts from the server.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = std::uint64_t{64} << 20;
/// What a connection may receive for one answer beyond the body (status
/// line, headers, chunk framing, the TLS handshake) before it is cut.
inline constexpr std::uint64_t ANSWER_SLACK_BYTES = std::uint64_t{1} << 20;

/// A failed certificate verification: X509's result code and the server's
/// own certificate (DER), when it sent one.
struct VerifyFailure {
    long result = 0;
    std::string leafDer;
};

class TransportState {
public:
    /// Forgets the previous request.
    void reset();

    void setSetupError(const I18n& message);
    std::optional<I18n> setupError() const;

    void setCaProblem(const I18n& message);
    std::optional<I18n> caProblem() const;

    void recordVerifyFailure(VerifyFailure failure);
    std::optional<VerifyFailure> verifyFailure() const;

    /// Counts received bytes; beyond the limit the answer is too large.
    void addReceived(std::uint64_t bytes);
    /// The answer is too large for what it declares: the connection's next
    /// read fails.
    void refuse();
    bool tooLarge() const;

private:
    mutable std::mutex m_mutex;
    std::optional<I18n> m_setupError;
    std::optional<I18n> m_caProblem;
    std::optional<VerifyFailure> m_verifyFailure;
    std::uint64_t m_received = 0;
    bool m_tooLarge = false;
};

/// Hooks a new connection's TLS context so that state learns what happens
/// on it (see above). The hooks hold state weakly: a connection that
/// outlives its client reports to nobody.
void watchConnection(boost::asio::ssl::context& context, const std::shared_ptr<TransportState>& state);

} // namespace transport
