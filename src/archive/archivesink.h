#pragma once

// What reading an archive may cost, and what receives its entries: the
// caller's side of the archive reader, which the reader process sees too.

#include "log/i18n.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace utils {

/// What reading one archive may cost. Archives come from outside (carried to
/// the host by hand), so a small file must not be able to fill the disk, eat
/// the memory or hold the caller forever. The defaults lie far above any real
/// certificate bundle, which holds a few dozen files of a few kilobytes each.
struct ExtractLimits {
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{1} << 30; // 1 GiB
    static constexpr std::uint64_t DEFAULT_MAX_ENTRIES = 100000;
    static constexpr std::uint64_t DEFAULT_MAX_MEMORY = std::uint64_t{256} << 20; // 256 MiB
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{120 * 1000};

    /// Bytes of file data, counted from each entry's declared size before any
    /// of it is handed on, and again from the data itself (an entry without
    /// a declared size, a header that understates).
    std::uint64_t maxBytes = DEFAULT_MAX_BYTES;
    /// Archive entries of any kind, directories included.
    std::uint64_t maxEntries = DEFAULT_MAX_ENTRIES;
    /// Memory the reader process may take beyond what it starts with.
    std::uint64_t maxMemory = DEFAULT_MAX_MEMORY;
    /// Wall-clock time for the whole read; also the reader's processor time.
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
};

/// One archive entry as it is handed to a sink.
struct ArchiveMember {
    /// Relative, '/'-separated, without empty or "." components ("./a//b"
    /// arrives as "a/b"); never absolute, never with a ".." component.
    std::string path;
    bool directory = false;
    /// Permission bits the archive gives the entry.
    unsigned perm = 0;
    /// The size the header declares, when it declares one.
    std::optional<std::uint64_t> size;
};

/// Receives the entries of an archive. wants(), noteLimit() and note() run
/// in the reader process (see readArchive), so they must decide from what
/// they are given and change nothing; the other calls run in the caller's
/// process, in archive order: begin() for every directory and for every
/// wanted regular file, then for such a file data() for its bytes, noted()
/// when the reader took a note of it, and end(). A call that returns a
/// message stops the read with that message.
///
/// A note is what the caller wants to know of a file's content, worked out
/// beside the caller's own work on the file instead of after it, and by the
/// confined reader rather than the caller: for a file whose noteLimit() is
/// not 0 and that is no larger, note() gets the whole content once it is
/// read, and what it returns reaches noted().
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;

    virtual bool wants(const std::string& path) const = 0;
    virtual std::size_t noteLimit(const std::string& /*path*/) const { return 0; }
    virtual std::string note(const std::string& /*path*/, const std::string& /*content*/) const { return {}; }
    virtual std::optional<I18n> begin(const ArchiveMember& member) = 0;
    virtual std::optional<I18n> data(const char* bytes, std::size_t size) = 0;
    virtual void noted(std::string /*note*/) { }
    virtual std::optional<I18n> end() = 0;
};

} // namespace utils
