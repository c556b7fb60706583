#pragma once

#include "archive/archivesink.h"
#include "log/i18n.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace utils {

/// Why reading an archive failed, for callers that report the cases
/// differently.
enum class ExtractFailure {
    None,        ///< read to its end
    Error,       ///< missing file, not a bundle format, damaged data, the sink refused
    UnsafeEntry, ///< an entry could land outside its directory, is no plain file, or is sparse
    TooLarge,    ///< the archive would unpack beyond the byte or entry bounds
    Stopped,     ///< the reader ran out of time or memory, or died
};

struct ReadResult {
    I18n message;
    bool ok = false;
    ExtractFailure failure = ExtractFailure::Error;
    /// The sink stopped the read (message is the sink's).
    bool sinkFailed = false;
    /// Regular files in the archive, wanted or not.
    std::uint64_t regularFiles = 0;
};

/// Reads an offline bundle and streams its entries to sink.
///
/// Only the formats and filters a bundle can come in are enabled: tar (ustar,
/// pax, GNU) and zip; gzip, bzip2 and xz. Other readers of the archive
/// library have looped forever, grown without bound or ended the process on
/// crafted input, so they are not offered such input at all.
///
/// The archive library runs in a child process that writes no file, whose
/// memory, processor time and file size are capped by setrlimit, and which
/// the caller kills when the deadline passes or its resident memory grows
/// beyond the bound (the address-space limit cannot be used in sanitizer
/// builds, which reserve terabytes of it). Whatever happens in there, the
/// caller gets a result: a hang, a crash or an exit() inside the library
/// becomes a refusal naming the archive.
///
/// The whole archive is refused when an entry has an absolute name, an
/// empty name or a ".." component, is a link, a device, a FIFO, a socket or
/// a sparse file, or would take the archive beyond `limits`. Entries are
/// handed on as they are read: a caller that must not act on a refused
/// archive keeps what it got provisional until the result is known.
ReadResult readArchive(const std::filesystem::path& archive, ArchiveSink& sink, const ExtractLimits& limits = {});

} // namespace utils
