#pragma once

// The proxy a request to the server goes through, taken from the
// environment the way curl reads it, so that a host set up for curl and the
// package tools needs nothing more:
//
// - https URLs use https_proxy, else HTTPS_PROXY, else all_proxy/ALL_PROXY;
//   http URLs use http_proxy (lower case only: a CGI program gets the
//   request's "Proxy:" header as HTTP_PROXY, which must not choose a proxy),
//   else all_proxy/ALL_PROXY. An empty value means no proxy.
// - A proxy is written [http://][user[:password]@]host[:port]; the port
//   defaults to 1080 as in curl. User and password are percent-decoded and
//   sent as Basic proxy authorisation; they never appear in a message, the
//   log or a trace: the proxy is named by host and port only. Other schemes
//   (https://, socks5://) are refused with a message, since the HTTP library
//   can only tunnel through a plain HTTP proxy.
// - no_proxy (else NO_PROXY) lists hosts reached directly, separated by
//   commas or spaces: "*" alone matches every host; a name matches itself
//   and every name below it ("example.com" and ".example.com" both match
//   "example.com" and "a.example.com", not "badexample.com"); an IP address
//   matches itself and a CIDR block ("10.0.0.0/8", "fd00::/8") the
//   addresses in it; an entry with ":port" ("host:8443", "[::1]:443")
//   matches that port only. Case does not matter.
// - When none of the proxy variables for the scheme is set, the
//   configuration's server.proxy (same form) is used: the timer's and the
//   bus-started service have no proxy variables. A variable that is set,
//   even empty, wins; no_proxy applies to both.

#include "log/i18n.h"

#include <cpprest/base_uri.h>
#include <cpprest/details/web_utilities.h>

#include <functional>
#include <optional>
#include <string>

namespace transport {

/// What the environment says about one server address.
struct ProxyChoice {
    /// The proxy to use; unset to connect directly.
    std::optional<web::web_proxy> proxy;
    /// "host:port" of the proxy: how messages name it.
    std::string address;
    /// The variable the proxy came from.
    std::string variable;
    bool withCredentials = false;
    /// Set when the variable holds something unusable; nothing is sent then.
    std::optional<I18n> error;

    /// Everything that makes one choice differ from another, credentials
    /// included: the client is rebuilt when it changes. Kept in memory only.
    std::string fingerprint;
};

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

/// The process environment.
std::optional<std::string> systemEnv(const char* name);

/// The proxy for requests to target, as the environment sets it, else as
/// configured (the configuration's server.proxy; empty for none).
ProxyChoice proxyFor(const web::uri& target, const EnvReader& env = systemEnv, const std::string& configured = {});

/// Whether a no_proxy list names host (without brackets) at port.
bool noProxyMatches(const std::string& host, int port, const std::string& list);

} // namespace transport
