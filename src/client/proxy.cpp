/*
 * Chooses the HTTP proxy, if any, for a request to a target URI, from environment variables read
 * through an EnvReader or from a configured setting. proxyFor takes the first variable set for the
 * target's scheme, falls back on the configured value, and skips the proxy when noProxyMatches
 * finds the target's host and port in the no_proxy list. Otherwise it splits the proxy value into
 * scheme, user info, host and port, and fills a ProxyChoice with the address, the credentials and
 * a fingerprint, or with an error message. noProxyMatches reads each list entry as a wildcard, an
 * IP address, an address block or a domain suffix.
 */
#include "client/proxy.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace transport {

namespace {

const int DEFAULT_PROXY_PORT = 1080;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The first variable of names that is set (an empty value counts as set:
/// it switches the proxy off), with its name.
std::optional<std::pair<std::string, std::string>> firstSet(const EnvReader& env,
                                                            std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (std::optional<std::string> value = env(name)) {
            return std::make_pair(std::string(name), *value);
        }
    }
    return std::nullopt;
}

// Commas and any white space both separate entries, and runs of them make no empty entries: "a,
// b,,c" gives a, b and c.
std::vector<std::string> splitList(const std::string& list)
{
    std::vector<std::string> entries;
    std::string current;
    for (const char c : list) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) {
                entries.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        entries.push_back(current);
    }
    return entries;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<boost::asio::ip::address> parseAddress(const std::string& text)
{
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

std::vector<unsigned char> addressBytes(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

bool inBlock(const boost::asio::ip::address& address, const std::string& network, const std::string& bits)
{
    const std::optional<boost::asio::ip::address> base = parseAddress(network);
    if (!base || base->is_v4() != address.is_v4() || !allDigits(bits) || bits.size() > 3) {
        return false;
    }
    const std::vector<unsigned char> a = addressBytes(address);
    const std::vector<unsigned char> b = addressBytes(*base);
    const size_t prefix = std::stoul(bits);
    if (prefix > a.size() * 8) {
        return false;
    }
    for (size_t bit = 0; bit < prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

/// Splits "host:port", "[v6]:port", "[v6]" and a bare IPv6 address (which
/// has colons but no port) into host and port (-1: any).
std::pair<std::string, int> splitHostPort(const std::string& entry)
{
    // A port is read only when ']' is followed directly by ':' and at most five digits; otherwise
    // the host comes back with -1.
    if (!entry.empty() && entry.front() == '[') {
        const size_t close = entry.find(']');
        if (close == std::string::npos) {
            return {entry, -1};
        }
        const std::string host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') {
            const std::string port = entry.substr(close + 2);
            if (allDigits(port) && port.size() <= 5) {
                return {host, std::atoi(port.c_str())};
            }
        }
        return {host, -1};
    }
    const size_t colon = entry.rfind(':');
    // With no colon, or with more than one, there is no port: "::1" gives {"::1", -1}.
    if (colon == std::string::npos || entry.find(':') != colon) {
        return {entry, -1};
    }
    const std::string port = entry.substr(colon + 1);
    // A part after the colon that is not all digits stays in the host, with -1 as the port.
    if (!allDigits(port) || port.size() > 5) {
        return {entry, -1};
    }
    return {entry.substr(0, colon), std::atoi(port.c_str())};
}

bool entryMatches(const std::string& host, const std::optional<boost::asio::ip::address>& hostAddress, int port,
                  const std::string& rawEntry)
{
    // The entry is lowercased here and the host by noProxyMatches, so names match whatever their
    // case. An entry with a port matches only that port.
    auto [name, entryPort] = splitHostPort(lower(rawEntry));
    if (entryPort >= 0 && entryPort != port) {
        return false;
    }
    // A host that is an IP address matches only an address entry or a block entry, never a name.
    if (hostAddress) {
        const size_t slash = name.find('/');
        if (slash != std::string::npos) {
            return inBlock(*hostAddress, name.substr(0, slash), name.substr(slash + 1));
        }
        const std::optional<boost::asio::ip::address> entryAddress = parseAddress(name);
        return entryAddress && *entryAddress == *hostAddress;
    }
    // Leading dots are dropped, so ".example.org" and "example.org" both match the domain and its
    // subdomains. The dot check below keeps "badexample.org" from matching "example.org".
    while (!name.empty() && name.front() == '.') {
        name.erase(0, 1);
    }
    if (name.empty()) {
        return false;
    }
    if (host == name) {
        return true;
    }
    return host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

// Percent-decodes the user info; if decoding throws, the text is kept as given.
std::string decode(const std::string& text)
{
    try {
        return web::uri::decode(text);
    } catch (const std::exception&) {
        return text;
    }
}

} // namespace

std::optional<std::string> systemEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool noProxyMatches(const std::string& host, int port, const std::string& list)
{
    const std::string wanted = lower(host);
    const std::optional<boost::asio::ip::address> address = parseAddress(wanted);
    for (const std::string& entry : splitList(list)) {
        // "*" matches every host.
        if (entry == "*") {
            return true;
        }
        if (entryMatches(wanted, address, port, entry)) {
            return true;
        }
    }
    return false;
}

ProxyChoice proxyFor(const web::uri& target, const EnvReader& env, const std::string& configured)
{
    ProxyChoice choice;
    const std::string scheme = lower(target.scheme());
    // The lowercase name is tried before the uppercase one. For http, only the lowercase
    // http_proxy is read.
    auto setting = scheme == "https" ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                     : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
    // The configured value is used only when no variable is set at all: a variable set to an empty
    // value still wins and switches the proxy off.
    if (!setting && !configured.empty()) {
        setting = std::make_pair(std::string("server.proxy"), configured);
    }
    if (!setting || setting->second.empty()) {
        return choice;
    }
    std::string host = target.host();
    // Brackets around an IPv6 host are removed so that it parses as an address when matched
    // against no_proxy.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // When the URI has no port, the scheme's default port is used for the no_proxy check.
    const int port = target.port() > 0 ? target.port() : (scheme == "https" ? 443 : 80);
    const auto noProxy = firstSet(env, {"no_proxy", "NO_PROXY"});
    if (noProxy && noProxyMatches(host, port, noProxy->second)) {
        return choice;
    }

    const auto& [variable, value] = *setting;
    choice.variable = variable;
    std::string rest = value;
    const size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        const std::string proxyScheme = lower(rest.substr(0, schemeEnd));
        if (proxyScheme != "http") {
            choice.error = I18n("The proxy in {} uses the scheme \"{}\": only http:// proxies are supported.", variable,
                                proxyScheme);
            return choice;
        }
        rest = rest.substr(schemeEnd + 3);
    }
    // Whatever follows host:port (a path, query or fragment) is dropped.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string user;
    std::string password;
    // The last '@' ends the user info, so an '@' written earlier stays part of the user or
    // password.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first ':' splits the user from the password, so the password may itself contain ':'.
        const size_t colon = userInfo.find(':');
        user = decode(userInfo.substr(0, colon));
        password = colon == std::string::npos ? std::string() : decode(userInfo.substr(colon + 1));
    }
    auto [proxyHost, proxyPort] = splitHostPort(rest);
    if (proxyPort < 0) {
        proxyPort = DEFAULT_PROXY_PORT;
    }
    // A host with a colon is an IPv6 literal and gets brackets again: "::1" with port 3128 gives
    // "[::1]:3128".
    const bool v6 = proxyHost.find(':') != std::string::npos;
    choice.address = (v6 ? "[" + proxyHost + "]" : proxyHost) + ":" + std::to_string(proxyPort);
    // splitHostPort accepts up to five digits, so a port such as 99999 can reach this check and is
    // rejected here, as is port 0.
    if (proxyHost.empty() || proxyPort == 0 || proxyPort > 65535) {
        choice.error = I18n("The proxy in {} is not a usable address: give it as http://host:port.", variable);
        return choice;
    }
    // If building the URI or the proxy throws, the same address error is reported.
    try {
        web::web_proxy proxy(web::uri("http://" + choice.address));
        if (!user.empty()) {
            proxy.set_credentials(web::credentials(user, password));
            choice.withCredentials = true;
        }
        choice.proxy = std::move(proxy);
    } catch (const std::exception&) {
        choice.error = I18n("The proxy in {} is not a usable address: give it as http://host:port.", variable);
        return choice;
    }
    // The address, user and password are joined with newlines, so the fingerprint changes whenever
    // any of the three does.
    choice.fingerprint = choice.address + "\n" + user + "\n" + password;
    return choice;
}

} // namespace transport
