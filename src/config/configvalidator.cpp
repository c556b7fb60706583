#include "config/configvalidator.h"

#include "config/config.h"
#include "singleton.h"
#include "utils/utils.h"

#include <boost/asio/ip/address.hpp>

#include <climits>
#include <cstring>
#include <regex>

namespace utils::Validators {

namespace {

bool matches(const std::string& value, const char* pattern)
{
    if (value.size() > MAX_VALUE_LENGTH) {
        return false;
    }
    return std::regex_match(value, std::regex(pattern));
}

bool wrappedMatches(const std::string& value, const std::string& text)
{
    return matches(value, ("^" + text + "$").c_str());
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

constexpr const char* PORT_TEXT = "[1-9][0-9]{0,4}";
constexpr const char* PATH_TEXT = R"((\/[^\/]*)+)";
constexpr const char* BOOL_TEXT = "[Tt]rue|[Ff]alse|1|0";
constexpr const char* HOST_NAME_TEXT = R"(([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.?)";
constexpr const char* IPV4_TEXT = R"((([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0))";
constexpr const char* IPV6_TEXT = R"(\[[:0-9A-Fa-f]+\])";

} // namespace

bool prefix(const std::string& value)
{
    return wrappedMatches(value, PATH_TEXT);
}

bool insecure(const std::string& value)
{
    return wrappedMatches(value, BOOL_TEXT);
}

bool syslog(const std::string& value)
{
    return insecure(value);
}

bool port(const std::string& value)
{
    return wrappedMatches(value, PORT_TEXT) && inRange(utils::strTo<int>(value), 1, 65535);
}

bool file(const std::string& value)
{
    return value.empty() || matches(value, R"(^(\/[^\/ ]*)+\/?([^\/]+)(\.[^\/]+)?$)");
}

bool logFormat(const std::string& value)
{
    return matches(value, "^(plain|json)$");
}

bool baseUrl(const std::string& value)
{
    static const std::regex pattern(std::string("^") + "(https://)" + "(" + HOST_NAME_TEXT + "|" + IPV4_TEXT +
                                    "|" + IPV6_TEXT + ")" + "(:(" + PORT_TEXT + "))?" + "(" + PATH_TEXT + ")?" +
                                    "$");
    if (value.size() > MAX_VALUE_LENGTH) {
        return false;
    }
    std::smatch match;
    if (!std::regex_match(value, match, pattern)) {
        return false;
    }
    const std::string host = match[2].str();
    if (wrappedMatches(host, IPV4_TEXT) && !isAddress(host)) {
        return false;
    }
    if (wrappedMatches(host, IPV6_TEXT) && !isAddress(host.substr(1, host.size() - 2))) {
        return false;
    }
    if (match[8].matched && !inRange(utils::strTo<int>(match[8].str()), 1, 65535)) {
        return false;
    }
    return true;
}

bool unknown(const std::string&)
{
    return false;
}

} // namespace utils::Validators

namespace utils {

bool parseUrl(const std::string& url)
{
    if (url.empty()) {
        return true;
    }
    static const std::regex pattern(R"(^(https?\:\/\/[a-zA-Z0-9-\.]+)(:)?([0-9]+)?(\/[a-zA-Z0-9-\.\/]+)?$)");
    if (url.size() > Validators::MAX_VALUE_LENGTH) {
        return false;
    }
    std::smatch match;
    if (!std::regex_search(url, match, pattern)) {
        return false;
    }
    // Convert the port before anything is set, so that a refused URL
    // changes nothing.
    std::optional<int> port;
    if (match[3].matched) {
        try {
            port = std::stoi(match[3].str());
        } catch (const std::out_of_range&) {
            return false;
        }
    }
    Config* config = Singleton<Config>::instance();
    config->setBaseUrl(match[1].str());
    if (port) {
        config->setPort(*port);
    }
    if (match[4].matched) {
        std::string path = match[4].str();
        if (path.back() == '/') {
            path.pop_back();
        }
        config->setPrefix(path);
    }
    return true;
}

} // namespace utils

ConfigValidator::ConfigValidator(const std::string& section, const std::string& key)
    : m_validator(utils::Validators::unknown)
{
    for (const auto& entry : s_validatorsMap) {
        if (section == entry.section && key == entry.key) {
            m_validator = entry.validator;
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
