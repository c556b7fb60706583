#pragma once

#include "archive/archivereader.h"
#include "log/i18n.h"

#include <filesystem>
#include <utility>

namespace utils {

/// Unpacks an archive below destination, which is created when missing.
///
/// The archive is read by readArchive (the bundle formats only, in a bounded
/// child process; see there), so the same entries are refused as a whole:
/// absolute or empty names, ".." components, links, devices, FIFOs, sockets,
/// sparse files, and anything beyond `limits`. The caller is expected to
/// discard the destination after a failure. Owners, set-id and sticky bits,
/// ACLs, extended attributes and times of the archive are never applied:
/// directories are created 0700, files with the archive's read bits and
/// owner read/write only (0600 plus group/other read when the archive gives
/// it).
///
/// Returns (message, true) on success, (the reason, false) otherwise;
/// `failure`, when given, receives the kind of failure.
std::pair<I18n, bool> extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                     const ExtractLimits& limits = {}, ExtractFailure* failure = nullptr);

} // namespace utils
