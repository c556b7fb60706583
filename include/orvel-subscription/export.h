#pragma once

/// \file
/// The export macro of the public interface.

// Symbols of the public interface are exported; everything else in the
// shared library is hidden (it is built with -fvisibility=hidden).
#if defined(ORVEL_SUBSCRIPTION_BUILDING)
/// Marks a declaration as part of the shared library's interface.
#define ORVEL_EXPORT __attribute__((visibility("default")))
#else
/// Marks a declaration as part of the shared library's interface.
#define ORVEL_EXPORT __attribute__((visibility("default")))
#endif
