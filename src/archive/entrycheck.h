#pragma once

// Which archive entries the reader hands on: the checks of an entry's name
// and type, made before any of its data is read.

#include "archive/readerprotocol.h"

#include <optional>
#include <string>
#include <string_view>

struct archive_entry;

namespace utils::reader {

/// "./a//b/" -> "a/b"; components are kept as they are otherwise.
std::string normalise(std::string_view name);
/// name has a ".." component.
bool hasParentComponent(std::string_view name);
/// Why the entry must not be unpacked; nothing for a plain file or a
/// directory with a name that stays below the destination.
std::optional<Unsafe> unsafeReason(struct archive_entry* entry);

} // namespace utils::reader
