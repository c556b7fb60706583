#pragma once

// The organisation's content access mode: "entitlement" (content comes with
// attached pools) or "org_environment" (one content-access certificate
// gives a system all of the organisation's content; attaching is refused).

#include "utils/result.h"

#include <memory>
#include <string>

class Config;
class Consumer;
class OrvelClient;

namespace content {

inline constexpr const char* ORGANIZATION_MODE = "org_environment";

/// Whether a content-access certificate is installed: the organisation uses
/// organisation-wide access, known without asking the server.
bool hasContentAccessCertificate(const Config& config);

/// Asks the server for the consumer's organisation (GET /owners/KEY) and
/// returns its contentAccessMode ("entitlement" when the answer names none,
/// as older servers do).
utils::Result<std::string> askContentAccessMode(OrvelClient& client, const Consumer& consumer);

} // namespace content
