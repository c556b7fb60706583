#pragma once

// Process-wide switches for the program that links the library (a command-line
// front end, a system service). Neither is meant to change while an operation
// runs.

#include <orvel-subscription/export.h>

#include <functional>

namespace utils {

/// Replaces the privilege test that every state-changing operation runs
/// first. The default passes exactly when the real user id is 0.
ORVEL_EXPORT void setIsRoot(const std::function<bool()>& predicate);

/// Answers the privilege test in force.
ORVEL_EXPORT bool isRoot();

} // namespace utils

namespace OrvelSubscription {

/// Echo every logged message (translated) to standard output. Off by
/// default; the same switch as Logger::setVerbose inside the library.
ORVEL_EXPORT void setVerbose(bool verbose);
ORVEL_EXPORT bool isVerbose();

} // namespace OrvelSubscription
