#pragma once

// How the transport prepares the TLS context of each connection: the
// identity it presents and the certificates it trusts. Run inside the HTTP
// library's connection set-up (OrvelClient::installCallback).

#include "log/i18n.h"

#include <boost/asio/ssl.hpp>

class Config;
class Consumer;

namespace transport {

class TransportState;

/// A TLS set-up that cannot go on, with the words for it.
struct SetupFailure {
    I18n message;
};

/// Presents the consumer's certificate and key. Throws SetupFailure naming
/// an unreadable or unusable file and what to do.
void loadIdentity(boost::asio::ssl::context& context, const Consumer& consumer);
/// Trusts the configured CA in addition to the system's; a CA file that
/// cannot be loaded is noted in state and logged, not fatal.
void addConfiguredCa(boost::asio::ssl::context& context, TransportState& state, const Config& config);
/// The system's trust alone.
void useSystemTrust(boost::asio::ssl::context& context);
/// Leaves the context without any usable protocol version: the handshake
/// fails on our side before anything is sent.
void refuseHandshake(boost::asio::ssl::context& context);

} // namespace transport
