#pragma once

/// \file
/// Process-wide switches for the program that links the library (a
/// command-line front end, a system service). Neither is meant to change
/// while an operation runs: set them before the first operation, from the
/// thread that drives the library.

#include <orvel-subscription/export.h>

#include <functional>
#include <string>

/// The privilege test that state-changing operations run first.
namespace utils {

/// Replaces the privilege test that every state-changing operation runs
/// first. The default passes exactly when the real user id is 0. An
/// exception the predicate throws ends the operation with its failure
/// record.
ORVEL_EXPORT void setIsRoot(const std::function<bool()>& predicate);

/// Answers the privilege test in force.
ORVEL_EXPORT bool isRoot();

} // namespace utils

namespace OrvelSubscription {

/// Echo every logged message (translated) to standard output while no
/// message handler is installed (callbacks.h). Off by default.
ORVEL_EXPORT void setVerbose(bool verbose);
/// Whether logged messages are echoed to standard output.
ORVEL_EXPORT bool isVerbose();

/// The system CA bundle, read when a server's chain does not end in the
/// configured CA. A front end that empties SSL_CERT_FILE before any thread
/// starts (so that the HTTP library does not read the whole bundle into
/// every connection it makes) hands over here the file that variable named.
/// Empty, the default: SSL_CERT_FILE, else OpenSSL's default bundle.
ORVEL_EXPORT void setSystemBundle(const std::string& file);

} // namespace OrvelSubscription
