#include "config/parseurl.h"

#include "config/config.h"
#include "config/configvalidator.h"
#include "config/textscan.h"
#include "utils/singleton.h"

#include <climits>
#include <optional>
#include <string_view>

namespace utils {

namespace {

// [a-zA-Z0-9-\.]
bool isUrlHostChar(char c)
{
    return Validators::isHostNameChar(c) || c == '.';
}

// [a-zA-Z0-9-\.\/]
bool isUrlPathChar(char c)
{
    return isUrlHostChar(c) || c == '/';
}

// The digits as an int; nothing when the number does not fit (what
// std::stoi refuses with out_of_range).
std::optional<int> digitsToInt(std::string_view digits)
{
    long long number = 0;
    for (const char c : digits) {
        number = number * 10 + (c - '0');
        if (number > INT_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<int>(number);
}

// The groups of ^(https?\:\/\/[a-zA-Z0-9-\.]+)(:)?([0-9]+)?(\/[a-zA-Z0-9-\.\/]+)?$
struct ServerUrl {
    std::string_view base;
    std::optional<std::string_view> port;
    std::optional<std::string_view> path;
};

// The host run is taken whole: giving digits at its end to the port group
// instead would leave the same character after it, so a shorter host never
// turns a refusal into a match.
std::optional<ServerUrl> splitServerUrl(std::string_view url)
{
    std::size_t pos = 0;
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (url.substr(0, scheme.size()) == scheme) {
            pos = scheme.size();
            break;
        }
    }
    if (pos == 0) {
        return std::nullopt;
    }
    const std::size_t hostStart = pos;
    while (pos < url.size() && isUrlHostChar(url[pos])) {
        ++pos;
    }
    if (pos == hostStart) {
        return std::nullopt;
    }
    ServerUrl parts;
    parts.base = url.substr(0, pos);
    if (pos < url.size() && url[pos] == ':') {
        const std::size_t digitsStart = ++pos;
        while (pos < url.size() && Validators::isDigit(url[pos])) {
            ++pos;
        }
        if (pos > digitsStart) {
            parts.port = url.substr(digitsStart, pos - digitsStart);
        }
    }
    if (pos < url.size()) {
        const std::string_view path = url.substr(pos);
        if (path.size() < 2 || path.front() != '/' || !Validators::allOf(path, isUrlPathChar)) {
            return std::nullopt;
        }
        parts.path = path;
    }
    return parts;
}

} // namespace

bool parseUrl(const std::string& url)
{
    if (url.empty()) {
        return true;
    }
    if (url.size() > Validators::MAX_VALUE_LENGTH) {
        return false;
    }
    const auto parts = splitServerUrl(url);
    if (!parts) {
        return false;
    }
    // Convert the port before anything is set, so that a refused URL
    // changes nothing.
    std::optional<int> port;
    if (parts->port) {
        port = digitsToInt(*parts->port);
        if (!port) {
            return false;
        }
    }
    Config* config = Singleton<Config>::instance();
    config->setBaseUrl(std::string(parts->base));
    if (port) {
        config->setPort(*port);
    }
    if (parts->path) {
        std::string path(*parts->path);
        if (path.back() == '/') {
            path.pop_back();
        }
        config->setPrefix(path);
    }
    return true;
}

} // namespace utils
