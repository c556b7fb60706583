#include "archive/readerprocess.h"

#include "archive/entrycheck.h"
#include "archive/libarchive.h"
#include "archive/readerprotocol.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

namespace fs = std::filesystem;

namespace utils::reader {

namespace {

// Sanitizer builds reserve terabytes of address space up front, so an
// address-space limit would stop the reader before it starts; the resident
// memory watch in the caller bounds it there instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ADDRESS_SPACE_LIMIT = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool ADDRESS_SPACE_LIMIT = false;
#else
constexpr bool ADDRESS_SPACE_LIMIT = true;
#endif
#else
constexpr bool ADDRESS_SPACE_LIMIT = true;
#endif

void lowerLimit(int resource, rlim_t soft, rlim_t hard)
{
    struct rlimit current { };
    if (::getrlimit(resource, &current) != 0) {
        return;
    }
    struct rlimit limit { };
    limit.rlim_max = std::min(current.rlim_max, hard);
    limit.rlim_cur = std::min(limit.rlim_max, soft);
    ::setrlimit(resource, &limit);
}

void confine(const ExtractLimits& limits, pid_t parent)
{
    // The reader must not outlive the caller, whatever ends the caller.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(EXIT_INTERNAL);
    }
    ::signal(SIGPIPE, SIG_DFL);
    std::atexit([] { ::_exit(EXIT_LIBRARY); });
    // It writes no file and leaves no core behind.
    lowerLimit(RLIMIT_FSIZE, 0, 0);
    lowerLimit(RLIMIT_CORE, 0, 0);
    const auto seconds = static_cast<rlim_t>((limits.timeout.count() + 999) / 1000);
    lowerLimit(RLIMIT_CPU, std::max<rlim_t>(seconds, 1), std::max<rlim_t>(seconds, 1) + 1);
    if (ADDRESS_SPACE_LIMIT) {
        const std::uint64_t size = memoryOf(::getpid()).first;
        if (size > 0) {
            const auto bound = static_cast<rlim_t>(size + limits.maxMemory);
            lowerLimit(RLIMIT_AS, bound, bound);
        }
    }
}

class ReaderProcess {
public:
    ReaderProcess(int fd, const fs::path& archive, const ExtractLimits& limits, const ArchiveSink& sink)
        : m_out(fd), m_archive(archive), m_limits(limits), m_sink(sink)
    { }

    // True when the archive was read to its end; a failure has been
    // reported to the caller otherwise.
    bool run();

private:
    bool fail(Cause cause, const std::string& name = {}, const std::string& library = {},
              Unsafe reason = Unsafe::NoName)
    {
        std::string payload;
        put(payload, static_cast<std::uint8_t>(cause));
        put(payload, static_cast<std::uint8_t>(reason));
        putString(payload, name);
        putString(payload, library);
        m_out.frame(Frame::Failed, payload);
        m_out.flush();
        return false;
    }

    bool count(std::uint64_t bytes)
    {
        if (bytes > m_limits.maxBytes - m_counted) {
            return false;
        }
        m_counted += bytes;
        return true;
    }

    bool entry(struct archive_entry* entry);
    bool copy(const std::string& name, std::optional<std::uint64_t> declared, std::optional<std::string>& content,
              std::size_t contentLimit);

    FrameWriter m_out;
    const fs::path& m_archive;
    const ExtractLimits& m_limits;
    const ArchiveSink& m_sink;
    std::unique_ptr<struct archive, libarchive::ReadFree> m_reader;
    std::uint64_t m_entries = 0;
    std::uint64_t m_files = 0;
    std::uint64_t m_counted = 0;
};

bool ReaderProcess::run()
{
    m_reader.reset(libarchive::archive_read_new());
    struct archive* reader = m_reader.get();
    if (!reader) {
        return fail(Cause::Open, {}, "out of memory");
    }
    libarchive::archive_read_support_format_tar(reader);
    libarchive::archive_read_support_format_zip(reader);
    libarchive::archive_read_support_filter_gzip(reader);
    libarchive::archive_read_support_filter_bzip2(reader);
    libarchive::archive_read_support_filter_xz(reader);
    if (libarchive::archive_read_open_filename(reader, m_archive.c_str(), BLOCK_SIZE) != ARCHIVE_OK) {
        return fail(Cause::Open, {}, text(libarchive::archive_error_string(reader)));
    }
    for (;;) {
        struct archive_entry* header = nullptr;
        const int status = libarchive::archive_read_next_header(reader, &header);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // Warnings too: a bundle that the library reads only half-way is not
        // one to install from.
        if (status < ARCHIVE_OK) {
            return fail(Cause::ReadHeader, {}, text(libarchive::archive_error_string(reader)));
        }
        if (++m_entries > m_limits.maxEntries) {
            return fail(Cause::TooManyEntries);
        }
        if (!entry(header)) {
            return false;
        }
    }
    std::string payload;
    put(payload, m_files);
    m_out.frame(Frame::Finished, payload);
    m_out.flush();
    return true;
}

bool ReaderProcess::entry(struct archive_entry* header)
{
    const std::string name = text(libarchive::archive_entry_pathname(header));
    if (const auto reason = unsafeReason(header)) {
        return fail(Cause::Unsafe, name, {}, *reason);
    }
    const std::string path = normalise(name);
    const auto perm = static_cast<std::uint32_t>(libarchive::archive_entry_perm(header));
    if (libarchive::archive_entry_filetype(header) == AE_IFDIR) {
        if (!path.empty()) {
            std::string payload;
            put(payload, perm);
            payload += path;
            m_out.frame(Frame::Directory, payload);
        }
        return true;
    }
    if (path.empty()) {
        return fail(Cause::Unsafe, name, {}, Unsafe::NoName);
    }
    ++m_files;
    // The declared size is counted before a byte of the entry is handed on,
    // wanted or not: a header announcing more than the bound is refused at
    // once, not after the disk has filled.
    std::optional<std::uint64_t> declared;
    if (libarchive::archive_entry_size_is_set(header)) {
        declared = static_cast<std::uint64_t>(std::max<la_int64_t>(libarchive::archive_entry_size(header), 0));
        if (!count(*declared)) {
            return fail(Cause::TooLarge);
        }
    }
    if (!m_sink.wants(path)) {
        return true;
    }
    std::string payload;
    put(payload, perm);
    put(payload, static_cast<std::uint8_t>(declared.has_value()));
    put(payload, declared.value_or(0));
    payload += path;
    m_out.frame(Frame::Begin, payload);
    // The content is kept for a note only while it stays within the limit.
    const std::size_t noteLimit = m_sink.noteLimit(path);
    std::optional<std::string> content;
    if (noteLimit > 0 && (!declared || *declared <= noteLimit)) {
        content.emplace();
    }
    if (!copy(name, declared, content, noteLimit)) {
        return false;
    }
    m_out.frame(Frame::End, content ? m_sink.note(path, *content) : std::string());
    return true;
}

bool ReaderProcess::copy(const std::string& name, std::optional<std::uint64_t> declared,
                         std::optional<std::string>& content, std::size_t contentLimit)
{
    struct archive* reader = m_reader.get();
    std::uint64_t position = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = libarchive::archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return true;
        }
        if (status < ARCHIVE_OK) {
            return fail(Cause::ReadData, name, text(libarchive::archive_error_string(reader)));
        }
        // Data placed at an offset past what came before is a hole: the
        // same trick as a sparse entry.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != position) {
            return fail(Cause::Unsafe, name, {}, Unsafe::Sparse);
        }
        position += size;
        if (declared ? position > *declared : !count(size)) {
            return fail(Cause::TooLarge);
        }
        const char* bytes = static_cast<const char*>(block);
        if (content) {
            if (content->size() + size > contentLimit) {
                content.reset();
            } else {
                content->append(bytes, size);
            }
        }
        while (size > 0) {
            const size_t part = std::min(size, BLOCK_SIZE);
            m_out.frame(Frame::Data, std::string_view(bytes, part));
            bytes += part;
            size -= part;
        }
    }
}

} // namespace

void runReader(int fd, const fs::path& archive, const ExtractLimits& limits, const ArchiveSink& sink, pid_t parent)
{
    confine(limits, parent);
    int code = 0;
    try {
        ReaderProcess(fd, archive, limits, sink).run();
    } catch (const std::bad_alloc&) {
        code = EXIT_NO_MEMORY;
    } catch (...) {
        code = EXIT_INTERNAL;
    }
    // Never return into the caller's code, and never run its exit handlers
    // or flush its buffers a second time.
    ::_exit(code);
}

} // namespace utils::reader
