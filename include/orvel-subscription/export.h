#pragma once

// Symbols of the public interface are exported; everything else in the
// shared library is hidden (it is built with -fvisibility=hidden).
#if defined(ORVEL_SUBSCRIPTION_BUILDING)
#define ORVEL_EXPORT __attribute__((visibility("default")))
#else
#define ORVEL_EXPORT __attribute__((visibility("default")))
#endif
