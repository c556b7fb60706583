#pragma once

// The test front end's own utils, written without the library's headers.

namespace utils {

/// How often the front end's isRoot ran.
extern int frontEndIsRootCalls;

/// The front end's own privilege helper; it always says yes.
bool isRoot();

} // namespace utils
