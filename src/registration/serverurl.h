#pragma once

#include <optional>
#include <string>

class Config;
class I18n;

namespace OrvelSubscription {

/// A server URL given to registration or unregistration, split into the
/// three server options. Parts the URL leaves out have no value: the
/// configured option stays in force for them.
struct ServerUrl {
    std::string baseUrl; ///< "https://" and the host
    std::optional<int> port;
    std::optional<std::string> prefix; ///< without a trailing slash
};

/// Splits "https://HOST[:PORT][/PATH]" where HOST is a host name, an IPv4
/// address or a bracketed IPv6 address. A trailing slash is dropped, so
/// "https://host/" names the host alone and "https://host/api/" the prefix
/// "/api"; an empty port ("https://host:") counts as left out. The scheme
/// may be written in any case.
///
/// Every value must pass its configuration check: a URL the library could
/// not use in full (another scheme such as http, user information, a query,
/// a fragment, a bad host, port or path) has no value and error says why,
/// in words for the administrator.
std::optional<ServerUrl> parseServerUrl(const std::string& url, I18n& error);

/// parseServerUrl, then the parts into config (memory only; nothing is
/// saved). An empty URL changes nothing and succeeds. A refused URL changes
/// nothing.
[[nodiscard]] bool applyServerUrl(const std::string& url, Config& config, I18n& error);

} // namespace OrvelSubscription
