#pragma once

// Checks of method arguments before anything runs. A bad argument is
// refused with the D-Bus error io.orvel.Subscription1.Error.InvalidArgument,
// whose message names the argument, the value and what is expected.

#include "records.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orveld {

/// Throws sdbus::Error (InvalidArgument) with message.
[[noreturn]] void invalidArgument(const std::string& message);

/// Pool ids are what the server lists: letters, digits, '-', '_', '.'.
void checkPoolId(const std::string& pool);
/// A certificate serial as listings show it: hexadecimal, either case.
void checkSerial(const std::string& serial);
/// The service runs in its own working directory, so only an absolute
/// path says which file the caller means.
void checkAbsolutePath(const std::string& argument, const std::string& path);
/// Installed product ids, as ListPools("installed") lists them.
void checkProductIds(const std::vector<std::string>& products);
/// Repository labels, as ListRepositories lists them: at least one, each
/// lower-case letters, digits, '.' and '-'.
void checkLabels(const std::vector<std::string>& labels);
/// "section.key" among options; returns (section, key).
std::pair<std::string, std::string> checkOption(const std::string& name, const std::set<std::string>& options);

/// The options of Register and RegisterWithActivationKeys: "serverUrl" (s)
/// and "force" (b); anything else is refused.
struct RegisterOptions {
    std::string serverUrl;
    bool serverUrlGiven{false};
    bool force{false};
};
RegisterOptions checkRegisterOptions(const Dict& options);

} // namespace orveld
