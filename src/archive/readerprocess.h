#pragma once

// The reader process: runs the archive library on one archive, confined by
// resource limits, and reports each entry to the caller through the pipe.

#include "archive/archivesink.h"

#include <sys/types.h>

#include <filesystem>

namespace utils::reader {

/// Reads archive in the calling (forked) process and writes the frames to
/// fd; never returns. parent is the caller's process id: the reader ends
/// with it.
[[noreturn]] void runReader(int fd, const std::filesystem::path& archive, const ExtractLimits& limits,
                            const ArchiveSink& sink, pid_t parent);

} // namespace utils::reader
