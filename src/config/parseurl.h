#pragma once

#include <string>

namespace utils {

/// Splits a server URL ("https://host[:port][/path]") into the server
/// options of the configuration singleton (memory only). An empty URL
/// changes nothing and succeeds. A URL that does not have that form, or
/// whose port does not fit an int, is refused and changes nothing. Options
/// the URL does not mention keep their values; a part that its setter
/// refuses is logged by the setter and keeps its old value.
bool parseUrl(const std::string& url);

} // namespace utils
