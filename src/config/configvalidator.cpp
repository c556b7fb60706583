#include "config/configvalidator.h"

#include "config/optionnames.h"
#include "config/textscan.h"
#include "log/i18n.h"
#include "utils/utils.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <climits>
#include <string_view>

// Every check below is a single left-to-right scan of the value: time and
// stack stay linear in its length whatever the text holds. Each scanner
// accepts exactly the language of the pattern quoted above it.

namespace utils::Validators {

namespace {

// [:0-9A-Fa-f]
bool isIpv6Char(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// [1-9][0-9]{0,4}
bool isPortText(std::string_view text)
{
    return !text.empty() && text.size() <= 5 && text.front() != '0' && allOf(text, isDigit);
}

// ([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.?  (labels joined by single dots, one
// trailing dot allowed)
bool isHostNameText(std::string_view text)
{
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    std::size_t labelLength = 0;
    for (const char c : text) {
        if (c == '.') {
            if (labelLength == 0) {
                return false;
            }
            labelLength = 0;
        } else if (isHostNameChar(c)) {
            ++labelLength;
        } else {
            return false;
        }
    }
    return labelLength > 0;
}

// (([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0)
bool isIpv4Text(std::string_view text)
{
    int parts = 0;
    while (true) {
        const std::size_t dot = std::min(text.find('.'), text.size());
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') || !allOf(part, isDigit)) {
            return false;
        }
        ++parts;
        if (dot == text.size()) {
            return parts == 4;
        }
        text.remove_prefix(dot + 1);
    }
}

// \[[:0-9A-Fa-f]+\]
bool isBracketedIpv6Text(std::string_view text)
{
    return text.size() >= 3 && text.front() == '[' && text.back() == ']' &&
           allOf(text.substr(1, text.size() - 2), isIpv6Char);
}

// (\/[^\/]*)+  : every text that starts with a slash splits into such
// segments.
bool isPathText(std::string_view text)
{
    return !text.empty() && text.front() == '/';
}

bool inRange(const std::optional<int>& number, int low, int high)
{
    return number && *number >= low && *number <= high;
}

bool isAddress(const std::string& text)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

// The parts of a server address that the checks after the pattern look at.
struct UrlParts {
    std::string_view host;
    std::optional<std::string_view> port;
};

// ^(https://)(HOST|IPV4|\[[:0-9A-Fa-f]+\])(:([1-9][0-9]{0,4}))?((\/[^\/]*)+)?$
// with HOST = ([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.? and IPV4 the dotted quad
// above. Every IPV4 text is also a HOST text, and neither can hold the ':'
// or '/' that starts what follows the host, so the host is the longest run
// of host-name characters (or a bracketed run) and nothing has to be tried
// twice.
std::optional<UrlParts> splitBaseUrl(std::string_view text)
{
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) {
        return std::nullopt;
    }
    text.remove_prefix(scheme.size());

    UrlParts parts;
    std::size_t hostEnd = 0;
    if (!text.empty() && text.front() == '[') {
        hostEnd = 1;
        while (hostEnd < text.size() && isIpv6Char(text[hostEnd])) {
            ++hostEnd;
        }
        if (hostEnd == 1 || hostEnd == text.size() || text[hostEnd] != ']') {
            return std::nullopt;
        }
        ++hostEnd;
    } else {
        while (hostEnd < text.size() && (isHostNameChar(text[hostEnd]) || text[hostEnd] == '.')) {
            ++hostEnd;
        }
        if (!isHostNameText(text.substr(0, hostEnd))) {
            return std::nullopt;
        }
    }
    parts.host = text.substr(0, hostEnd);
    text.remove_prefix(hostEnd);

    if (!text.empty() && text.front() == ':') {
        std::size_t portEnd = 1;
        while (portEnd < text.size() && isDigit(text[portEnd])) {
            ++portEnd;
        }
        const std::string_view port = text.substr(1, portEnd - 1);
        if (!isPortText(port)) {
            return std::nullopt;
        }
        parts.port = port;
        text.remove_prefix(portEnd);
    }
    if (!text.empty() && !isPathText(text)) {
        return std::nullopt;
    }
    return parts;
}

} // namespace

bool prefix(const std::string& value)
{
    return value.size() <= MAX_VALUE_LENGTH && isPathText(value);
}

// [Tt]rue|[Ff]alse|1|0
bool insecure(const std::string& value)
{
    return value == "true" || value == "True" || value == "false" || value == "False" || value == "1" || value == "0";
}

bool syslog(const std::string& value)
{
    return insecure(value);
}

bool port(const std::string& value)
{
    return isPortText(value) && inRange(utils::strTo<int>(value), 1, 65535);
}

// ^(\/[^\/ ]*)+\/?([^\/]+)(\.[^\/]+)?$ : an absolute path that does not end
// in a slash and has no space before its last slash (the last component may
// hold spaces).
bool file(const std::string& value)
{
    if (value.empty()) {
        return true;
    }
    if (value.size() > MAX_VALUE_LENGTH || value.front() != '/' || value.back() == '/') {
        return false;
    }
    const std::string_view directory = std::string_view(value).substr(0, value.rfind('/'));
    return directory.find(' ') == std::string_view::npos;
}

// ^(plain|json)$
bool logFormat(const std::string& value)
{
    return value == "plain" || value == "json";
}

bool baseUrl(const std::string& value)
{
    if (value.size() > MAX_VALUE_LENGTH) {
        return false;
    }
    const auto parts = splitBaseUrl(value);
    if (!parts) {
        return false;
    }
    const std::string host(parts->host);
    if (isIpv4Text(host) && !isAddress(host)) {
        return false;
    }
    if (isBracketedIpv6Text(host) && !isAddress(host.substr(1, host.size() - 2))) {
        return false;
    }
    if (parts->port && !inRange(utils::strTo<int>(std::string(*parts->port)), 1, 65535)) {
        return false;
    }
    return true;
}

bool proxy(const std::string& value)
{
    if (value.empty()) {
        return true;
    }
    if (value.size() > MAX_VALUE_LENGTH) {
        return false;
    }
    std::string_view text = value;
    if (const auto schemeEnd = text.find("://"); schemeEnd != std::string_view::npos) {
        if (text.substr(0, schemeEnd) != "http") {
            return false;
        }
        text.remove_prefix(schemeEnd + 3);
    }
    if (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    // The credentials may hold any character but '/', percent-encoded or not.
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        if (text.substr(0, at).find('/') != std::string_view::npos) {
            return false;
        }
        text.remove_prefix(at + 1);
    }
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            port = text.substr(close + 2);
        }
        if (!isAddress(std::string(host.substr(1, host.size() - 2)))) {
            return false;
        }
    } else {
        if (const auto colon = text.find(':'); colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        if (!isHostNameText(host)) {
            return false;
        }
    }
    return !port || (isPortText(*port) && inRange(utils::strTo<int>(std::string(*port)), 1, 65535));
}

bool contentBaseUrl(const std::string& value)
{
    return value.empty() || baseUrl(value);
}

bool packageManager(const std::string& value)
{
    return value == "auto" || insecure(value);
}

// [-A-Za-z0-9._]{1,64}
bool release(const std::string& value)
{
    return value.size() <= 64 && value != "." && value != ".." &&
           allOf(value, [](char c) { return isHostNameChar(c) || c == '.' || c == '_'; });
}

bool unknown(const std::string&)
{
    return false;
}

} // namespace utils::Validators

ConfigValidator::ConfigValidator(const std::string& section, const std::string& key)
    : m_validator(utils::Validators::unknown)
{
    for (const auto& entry : s_validatorsMap) {
        if (section == entry.section && key == entry.key) {
            m_validator = entry.validator;
            m_expected = entry.expected;
            return;
        }
    }
}

bool ConfigValidator::isValid() const
{
    return m_validator != utils::Validators::unknown;
}

bool ConfigValidator::operator()(const std::string& value) const
{
    return m_validator(value);
}

std::string ConfigValidator::expected() const
{
    return m_expected ? I18n(m_expected).str() : std::string();
}

std::string ConfigValidator::shown(const std::string& section, const std::string& key, const std::string& value)
{
    if (section != options::SECTION_SERVER || key != options::KEY_PROXY) {
        return value;
    }
    // [scheme://]user:password@host: the password never leaves the file.
    const std::size_t start = value.find("://") == std::string::npos ? 0 : value.find("://") + 3;
    const std::size_t at = value.rfind('@');
    if (at == std::string::npos || at < start) {
        return value;
    }
    const std::size_t colon = value.find(':', start);
    if (colon == std::string::npos || colon > at) {
        return value;
    }
    return value.substr(0, colon + 1) + "****" + value.substr(at);
}
