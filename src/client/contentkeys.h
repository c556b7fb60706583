#pragma once

// The package-signing keys of content sets, fetched from the content host
// over the same mutual TLS as the content itself.

#include "utils/result.h"

#include <string>

class Config;

namespace transport {

/// HTTPS GET of url presenting the certificate and key, with the configured
/// CA trusted besides the system's and the proxy the environment or the
/// configuration names; at most 1 MiB. The error names the URL and why.
utils::Result<std::string> fetchContentKey(const std::string& url, const std::string& cert, const std::string& key,
                                           const Config& config);

} // namespace transport
