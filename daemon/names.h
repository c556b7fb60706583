#pragma once

// The names the service is known by on the bus, and the polkit actions that
// guard its state-changing methods (daemon/io.orvel.subscription.policy
// declares them).

namespace orveld {

inline constexpr const char* BUS_NAME = "io.orvel.Subscription1";
inline constexpr const char* OBJECT_PATH = "/io/orvel/Subscription1";
inline constexpr const char* INTERFACE = "io.orvel.Subscription1";

/// D-Bus errors. A record's failure is a normal return; these are for
/// calls the service does not run at all.
namespace error {
inline constexpr const char* INVALID_ARGUMENT = "io.orvel.Subscription1.Error.InvalidArgument";
inline constexpr const char* ACCESS_DENIED = "io.orvel.Subscription1.Error.AccessDenied";
inline constexpr const char* BUSY = "io.orvel.Subscription1.Error.Busy";
inline constexpr const char* FAILED = "io.orvel.Subscription1.Error.Failed";
} // namespace error

namespace action {
inline constexpr const char* REGISTER = "io.orvel.subscription.register";
inline constexpr const char* ATTACH = "io.orvel.subscription.attach";
inline constexpr const char* REMOVE = "io.orvel.subscription.remove";
inline constexpr const char* REFRESH = "io.orvel.subscription.refresh";
inline constexpr const char* IMPORT = "io.orvel.subscription.import";
inline constexpr const char* EXPORT = "io.orvel.subscription.export";
inline constexpr const char* CONFIGURE = "io.orvel.subscription.configure";
inline constexpr const char* CLEAN = "io.orvel.subscription.clean";
inline constexpr const char* REPOS = "io.orvel.subscription.repos";
} // namespace action

} // namespace orveld
