#pragma once

// Reads the quoted includes of a source tree and checks them against its
// declared layers (src/LAYERS): the folders of the tree, lowest first, one
// level a line; folders on one line are peers. A file may include its own
// folder, a lower level and a peer, and nothing else; no folders may
// include one another in a loop (peers can); no two modules (a header and
// its source, e.g. config/config.h and config/config.cpp) may include one
// another, directly or through others.

#include <filesystem>
#include <string>
#include <vector>

namespace layers {

/// One level of the declared order: its folders.
using Level = std::vector<std::string>;

/// The levels of a LAYERS file, lowest first: one a line, folders split by
/// white space; "#" starts a comment. Throws std::runtime_error, naming the
/// file and line, for a folder declared twice or a file that cannot be read.
std::vector<Level> readLevels(const std::filesystem::path& file);

/// Every fault of the tree below root, each in one line that names the file
/// and line of the include at fault ("config/config.cpp:3: ..."); empty
/// when the includes keep to levels. An include is resolved against root,
/// then against the including file's folder; one that names no file of the
/// tree (a system or generated header) is not judged.
std::vector<std::string> check(const std::filesystem::path& root, const std::vector<Level>& levels);

} // namespace layers
