#pragma once

// User-visible texts of the service. They share the library's message
// domain "orvel-subscription" (bound while the library loads), so one
// catalog translates the library, the command and the service; the service
// formats them as the command does, and the name I18n lets the same
// extraction keyword find them.

#include "frontendtext.h"

namespace orveld {

using frontend::I18n;

} // namespace orveld
