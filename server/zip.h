#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvelserver {

/// A zip archive holding the given (name, content) files, for the
/// certificate request without a JSON Accept header.
std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& files);

} // namespace orvelserver
