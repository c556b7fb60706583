#pragma once

#include "log/i18n.h"

#include <cstdint>
#include <filesystem>
#include <utility>

namespace utils {

/// What one extraction may unpack. Archives come from outside (carried to the
/// host by hand), so a small compressed file must not be able to fill the
/// disk. The defaults lie far above any real certificate bundle, which holds
/// a few dozen files of a few kilobytes each.
struct ExtractLimits {
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{1} << 30; // 1 GiB
    static constexpr std::uint64_t DEFAULT_MAX_ENTRIES = 100000;

    /// Bytes of file data written, counted block by block as they are
    /// written (a header that understates an entry's size gains nothing).
    /// Also the largest offset any entry may reach, so a sparse entry cannot
    /// produce a file whose later copy would fill the disk.
    std::uint64_t maxBytes = DEFAULT_MAX_BYTES;
    /// Archive entries of any kind, directories included.
    std::uint64_t maxEntries = DEFAULT_MAX_ENTRIES;
};

/// Why an extraction failed, for callers that report the cases differently.
enum class ExtractFailure {
    None,        ///< extracted
    Error,       ///< missing file, unreadable archive, write error
    UnsafeEntry, ///< an entry could land outside the destination or is no plain file
    TooLarge,    ///< the archive would unpack beyond the limits
};

/// Unpacks an archive (any format and compression libarchive reads) below
/// destination, which is created when missing.
///
/// The archive is untrusted input, so the whole archive is refused (and the
/// caller is expected to discard the destination) when an entry
///  - has an absolute name, an empty name or a ".." component;
///  - is a symbolic link, a hard link, a device, a FIFO, a socket or of an
///    unknown type (only regular files and directories are accepted);
///  - would take the archive beyond `limits`.
/// libarchive's own guards against ".." and symbolic links on the way are
/// switched on as well. (Its guard against absolute names cannot be: every
/// entry is written under the absolute destination path, so the name it sees
/// is always absolute; the check above refuses such names before the join.) Owners, set-id and sticky bits,
/// ACLs, extended attributes and file flags of the archive are never
/// applied: directories are created 0700, files with the archive's read
/// bits and owner read/write only (0600 plus group/other read when the
/// archive gives it).
///
/// Returns (message, true) on success, (the reason, false) otherwise;
/// `failure`, when given, receives the kind of failure.
std::pair<I18n, bool> extractArchive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination,
                                     const ExtractLimits& limits = {},
                                     ExtractFailure* failure = nullptr);

} // namespace utils
