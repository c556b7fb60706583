#pragma once

// The program around the service: options, the bus connection, signals.
// The installed program and the test build of the service differ only in
// the authoriser they hand in.

#include "authorizer.h"

#include <functional>
#include <memory>

namespace orveld {

/// Makes the authoriser; systemBus says whether the service is on the
/// system bus (no --bus-address).
using AuthorizerFactory = std::function<std::unique_ptr<Authorizer>(bool systemBus)>;

/// Parses the command line (--bus-address ADDRESS, --root DIR,
/// --idle-timeout SECONDS, --verbose, --help, --version), serves until idle
/// or signalled, and returns the exit code: 0 done, 1 failure, 2 usage.
int runDaemon(int argc, char** argv, const AuthorizerFactory& makeAuthorizer);

} // namespace orveld
