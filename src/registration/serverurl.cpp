/*
 * Turns one server URL given by the administrator into the base URL, port and path prefix that the
 * configuration keeps, and refuses any URL with a part it cannot use. parseServerUrl runs its
 * checks in order: length, blanks or control characters, scheme, query or fragment, user
 * information, then host and port, then path. The first check that fails writes its reason through
 * refuse and returns no value. applyServerUrl touches Config only after parseServerUrl has
 * accepted the whole URL, so a refused URL leaves the configuration as it was.
 */
#include "registration/serverurl.h"

#include "config/config.h"
#include "config/configvalidator.h"
#include "log/i18n.h"
#include "utils/utils.h"

#include <algorithm>
#include <cctype>

namespace OrvelSubscription {

namespace {

const std::string SCHEME = "https://";

bool startsWithNoCase(const std::string& text, const std::string& start)
{
    // The size test keeps std::equal from reading past the end of a text shorter than start; only
    // the first start.size() characters are compared.
    return text.size() >= start.size() && std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
               // Casting to unsigned char first keeps bytes above 127 from reaching tolower as
               // negative values.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Writes the reason into error and returns no value, so each refusal in parseServerUrl is a single
// return.
std::optional<ServerUrl> refuse(const std::string& url, const I18n& reason, I18n& error)
{
    error = I18n("Cannot use the server URL '{}': {}", url, reason);
    return std::nullopt;
}

} // namespace

std::optional<ServerUrl> parseServerUrl(const std::string& url, I18n& error)
{
    if (url.size() > utils::Validators::MAX_VALUE_LENGTH) {
        // Only the first 64 characters go into the message, followed by "...", so an overlong URL
        // does not flood the error text.
        return refuse(url.substr(0, 64) + "...", I18n("it is too long"), error);
    }
    const auto blankOrControl = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return std::isspace(byte) || std::iscntrl(byte);
    };
    if (std::any_of(url.begin(), url.end(), blankOrControl)) {
        return refuse(url, I18n("it contains white space or control characters"), error);
    }
    // Tested before the https prefix so that plain http gets its own advice instead of the general
    // scheme message.
    if (startsWithNoCase(url, "http://")) {
        return refuse(url, I18n("the subscription server is reached over HTTPS only; write https://"), error);
    }
    if (!startsWithNoCase(url, SCHEME)) {
        return refuse(url, I18n("it must start with https://, as in https://subscription.example.com:8443/api"), error);
    }
    const std::string rest = url.substr(SCHEME.size());
    if (rest.find_first_of("?#") != std::string::npos) {
        return refuse(url, I18n("a query ('?') or fragment ('#') cannot be used"), error);
    }
    // The authority runs up to the first slash, or over the whole rest when there is none, because
    // substr(0, npos) takes everything.
    const std::string authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string::npos) {
        return refuse(url, I18n("a user name does not belong in the URL; give it with --username"), error);
    }

    // The host ends at the port's colon; an IPv6 address has colons of its
    // own and is therefore written in brackets.
    std::string host;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return refuse(url, I18n("the IPv6 address has no closing bracket"), error);
        }
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return refuse(url, I18n("'{}' is not a host name, an IPv4 address or a bracketed IPv6 address", authority),
                          error);
        }
        // For "[::1]:" the port text is empty and is treated as left out.
        portText = after.empty() ? "" : after.substr(1);
    } else {
        // Two or more colons without brackets can only be an unbracketed IPv6 address.
        if (std::count(authority.begin(), authority.end(), ':') > 1) {
            return refuse(url, I18n("an IPv6 address is written in brackets, as in https://[2001:db8::1]:8443"), error);
        }
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        // For "host:8443" this gives host "host" and port text "8443"; with no colon, substr(0,
        // npos) keeps the whole authority as the host.
        portText = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }

    ServerUrl result;
    result.baseUrl = SCHEME + host;
    // The host is validated inside the full base URL, the form that the configuration stores.
    if (host.empty() || !utils::Validators::baseUrl(result.baseUrl)) {
        return refuse(url, I18n("'{}' is not a host name, an IPv4 address or a bracketed IPv6 address", host), error);
    }
    if (!portText.empty()) {
        if (!utils::Validators::port(portText)) {
            return refuse(url, I18n("the port must be a number from 1 to 65535"), error);
        }
        // The validator has already accepted the text, so the conversion gets a number from 1 to
        // 65535.
        result.port = utils::strTo<int>(portText);
    }

    std::string path = rest.size() > authority.size() ? rest.substr(authority.size()) : std::string();
    // "/api/" becomes "/api", and "/" becomes empty, which leaves the prefix unset.
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (!path.empty()) {
        if (!utils::Validators::prefix(path)) {
            return refuse(url, I18n("'{}' is not a usable path prefix", path), error);
        }
        result.prefix = path;
    }
    return result;
}

bool applyServerUrl(const std::string& url, Config& config, I18n& error)
{
    if (url.empty()) {
        return true;
    }
    const std::optional<ServerUrl> parts = parseServerUrl(url, error);
    if (!parts) {
        return false;
    }
    // Every part has passed its check, so the setters accept it: the URL is
    // taken whole or not at all.
    config.setBaseUrl(parts->baseUrl);
    // Port and prefix are set only when the URL gave them; otherwise the configured values stay in
    // force.
    if (parts->port) {
        config.setPort(*parts->port);
    }
    if (parts->prefix) {
        config.setPrefix(*parts->prefix);
    }
    return true;
}

} // namespace OrvelSubscription
