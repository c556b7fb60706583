#pragma once

// User-visible texts of the command (frontendtext.h, shared with the D-Bus
// service).

#include "frontendtext.h"

namespace cli {

using frontend::I18n;
using frontend::translate;

} // namespace cli
