#include "archive/archivereader.h"

#include "archive/libarchive.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace utils {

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

constexpr size_t BLOCK_SIZE = 64 * 1024;
// Frames are collected and written to the pipe in batches of this size: a
// bundle of thousands of small certificates then costs few system calls.
constexpr size_t FLUSH_SIZE = 64 * 1024;
constexpr size_t MAX_FRAME = 1024 * 1024;
constexpr size_t PIPE_SIZE = 1024 * 1024;
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(50);

// Exit codes of the reader process besides 0 (read to the end or a reported
// failure).
constexpr int EXIT_NO_MEMORY = 3;
constexpr int EXIT_INTERNAL = 4;
// The archive library ends the process with exit() on some internal errors;
// the handler the reader registers last turns that into this code at once,
// before the handlers of the caller's program (which are not the reader's
// to run) get a turn.
constexpr int EXIT_LIBRARY = 5;

// The reader reports to the caller through a pipe, in frames of a type byte,
// a 32-bit length and that many bytes.
enum class Frame : char {
    Directory = 'D', // perm, path
    Begin = 'B',     // perm, has size, size, path
    Data = 'C',      // bytes
    End = 'E',       // nothing, or a note of the file's content
    Finished = 'F',  // number of regular files
    Failed = 'X',    // cause, reason, entry name, library text
};

enum class Cause : std::uint8_t { Open, ReadHeader, ReadData, TooManyEntries, TooLarge, Unsafe };

enum class Unsafe : std::uint8_t {
    NoName,
    Absolute,
    Parent,
    HardLink,
    SymbolicLink,
    Device,
    Fifo,
    Socket,
    Unsupported,
    Sparse,
};

I18n unsafeText(Unsafe reason)
{
    switch (reason) {
    case Unsafe::NoName:
        return I18n("entry without a name");
    case Unsafe::Absolute:
        return I18n("absolute path");
    case Unsafe::Parent:
        return I18n("parent directory component");
    case Unsafe::HardLink:
        return I18n("hard link");
    case Unsafe::SymbolicLink:
        return I18n("symbolic link");
    case Unsafe::Device:
        return I18n("device");
    case Unsafe::Fifo:
        return I18n("FIFO");
    case Unsafe::Socket:
        return I18n("socket");
    case Unsafe::Sparse:
        return I18n("sparse file");
    default:
        return I18n("unsupported entry type");
    }
}

std::string text(const char* value)
{
    return value ? value : "";
}

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// "./a//b/" -> "a/b"; components are kept as they are otherwise.
std::string normalise(std::string_view name)
{
    std::string path;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!path.empty()) {
                path += '/';
            }
            path.append(part);
        }
        start = end + 1;
    }
    return path;
}

bool hasParentComponent(std::string_view name)
{
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::optional<Unsafe> unsafeReason(struct archive_entry* entry)
{
    const char* name = libarchive::archive_entry_pathname(entry);
    if (!name || !*name) {
        return Unsafe::NoName;
    }
    if (name[0] == '/') {
        return Unsafe::Absolute;
    }
    if (hasParentComponent(name)) {
        return Unsafe::Parent;
    }
    if (libarchive::archive_entry_hardlink(entry)) {
        return Unsafe::HardLink;
    }
    if (libarchive::archive_entry_symlink(entry)) {
        return Unsafe::SymbolicLink;
    }
    switch (libarchive::archive_entry_filetype(entry)) {
    case AE_IFREG:
        // A sparse entry declares a size that its data does not pay for:
        // a few bytes in the archive would become gigabytes on disk.
        if (libarchive::archive_entry_sparse_count(entry) > 0) {
            return Unsafe::Sparse;
        }
        return std::nullopt;
    case AE_IFDIR:
        return std::nullopt;
    case AE_IFLNK:
        return Unsafe::SymbolicLink;
    case AE_IFCHR:
    case AE_IFBLK:
        return Unsafe::Device;
    case AE_IFIFO:
        return Unsafe::Fifo;
    case AE_IFSOCK:
        return Unsafe::Socket;
    default:
        return Unsafe::Unsupported;
    }
}

// /proc/<pid>/statm: (total program size, resident set) in bytes; zeros when
// it cannot be read.
std::pair<std::uint64_t, std::uint64_t> memoryOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {0, 0};
    }
    char buffer[128] = {};
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (n <= 0 || std::sscanf(buffer, "%llu %llu", &size, &resident) != 2) {
        return {0, 0};
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return {size * page, resident * page};
}

// ---------------------------------------------------------------------------
// The reader process.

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

class FrameWriter {
public:
    explicit FrameWriter(int fd) : m_fd(fd) { m_buffer.reserve(2 * FLUSH_SIZE); }

    void frame(Frame type, std::string_view payload)
    {
        header(type, payload.size());
        m_buffer.append(payload);
        if (m_buffer.size() >= FLUSH_SIZE) {
            flush();
        }
    }

    void flush()
    {
        std::string_view rest = m_buffer;
        while (!rest.empty()) {
            const ssize_t written = ::write(m_fd, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The caller is gone or has stopped listening: nobody wants
                // the rest.
                ::_exit(EXIT_INTERNAL);
            }
            rest.remove_prefix(static_cast<size_t>(written));
        }
        m_buffer.clear();
    }

private:
    void header(Frame type, size_t length)
    {
        m_buffer.push_back(static_cast<char>(type));
        const auto size = static_cast<std::uint32_t>(length);
        m_buffer.append(reinterpret_cast<const char*>(&size), sizeof(size));
    }

    int m_fd;
    std::string m_buffer;
};

template <typename T> void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void putString(std::string& out, std::string_view value)
{
    put(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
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

[[noreturn]] void runReader(int fd, const fs::path& archive, const ExtractLimits& limits, const ArchiveSink& sink,
                            pid_t parent)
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

// ---------------------------------------------------------------------------
// The caller's side: reads the frames, hands them to the sink, watches the
// clock and the reader's memory.

class FrameReader {
public:
    explicit FrameReader(std::string_view payload) : m_rest(payload) { }

    template <typename T> bool get(T& value)
    {
        if (m_rest.size() < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, m_rest.data(), sizeof(T));
        m_rest.remove_prefix(sizeof(T));
        return true;
    }

    bool getString(std::string& value)
    {
        std::uint32_t size = 0;
        if (!get(size) || m_rest.size() < size) {
            return false;
        }
        value.assign(m_rest.substr(0, size));
        m_rest.remove_prefix(size);
        return true;
    }

    std::string_view rest() const { return m_rest; }

private:
    std::string_view m_rest;
};

std::string secondsText(std::chrono::milliseconds duration)
{
    return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

std::string mebibytesText(std::uint64_t bytes)
{
    return fmt::format("{:g}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

class Supervisor {
public:
    Supervisor(pid_t child, int fd, const fs::path& archive, ArchiveSink& sink, const ExtractLimits& limits,
               std::uint64_t baseline)
        : m_child(child), m_fd(fd), m_archive(archive), m_sink(sink), m_limits(limits), m_baseline(baseline)
    { }

    ~Supervisor()
    {
        // Whatever way the read ends (an exception from the sink included),
        // the reader does not outlive it.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            reap(true);
        }
        ::close(m_fd);
    }

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    ReadResult run();

private:
    enum class Step { More, Stop };

    Step dispatch(Frame type, std::string_view payload);
    Step dispatchPending();
    ReadResult stopped(const I18n& cause);
    ReadResult failed(ExtractFailure kind, const I18n& message);
    ReadResult decodeFailure(std::string_view payload);
    ReadResult afterExit(const Clock::time_point& deadline);

    // Waits for the reader; with block false only collects it when it has
    // already ended. True when it was collected (m_status holds how it ended).
    bool reap(bool block)
    {
        for (;;) {
            const pid_t done = ::waitpid(m_child, &m_status, block ? 0 : WNOHANG);
            if (done == m_child) {
                m_child = -1;
                return true;
            }
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done < 0) {
                // Collected elsewhere (SIGCHLD ignored by the program): how
                // it ended is not known.
                m_child = -1;
                m_status = -1;
                return true;
            }
            return false;
        }
    }

    void killReader()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            reap(true);
        }
    }

    pid_t m_child;
    int m_fd;
    const fs::path& m_archive;
    ArchiveSink& m_sink;
    const ExtractLimits& m_limits;
    std::uint64_t m_baseline;
    int m_status = 0;

    std::string m_pending;
    size_t m_offset = 0;
    bool m_finished = false;
    std::optional<ReadResult> m_reported;
    std::optional<ReadResult> m_stop;
    std::uint64_t m_received = 0;
    std::uint64_t m_files = 0;
};

ReadResult Supervisor::run()
{
    const auto start = Clock::now();
    const auto deadline = start + m_limits.timeout;
    auto nextWatch = start + WATCH_INTERVAL;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            killReader();
            return stopped(I18n("it took longer than {} seconds", secondsText(m_limits.timeout)));
        }
        if (now >= nextWatch) {
            const std::uint64_t resident = memoryOf(m_child).second;
            if (resident > m_baseline + m_limits.maxMemory) {
                killReader();
                return stopped(I18n("it needed more than {} MiB of memory", mebibytesText(m_limits.maxMemory)));
            }
            nextWatch = now + WATCH_INTERVAL;
        }
        const auto wait = std::min(deadline, nextWatch) - now;
        const int waitMs = static_cast<int>(
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        struct pollfd ready {
            m_fd, POLLIN, 0
        };
        const int polled = ::poll(&ready, 1, waitMs);
        if (polled < 0 && errno != EINTR) {
            const int error = errno;
            killReader();
            return failed(ExtractFailure::Error, I18n("Cannot open {}: {}", m_archive.string(), errnoText(error)));
        }
        if (polled <= 0) {
            continue;
        }
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            const int error = errno;
            killReader();
            return failed(ExtractFailure::Error, I18n("Cannot open {}: {}", m_archive.string(), errnoText(error)));
        }
        if (n == 0) {
            return afterExit(deadline);
        }
        m_pending.append(buffer.data(), static_cast<size_t>(n));
        if (dispatchPending() == Step::Stop) {
            killReader();
            return *m_stop;
        }
    }
}

Supervisor::Step Supervisor::dispatchPending()
{
    constexpr size_t HEADER = 1 + sizeof(std::uint32_t);
    while (m_pending.size() - m_offset >= HEADER) {
        const char* at = m_pending.data() + m_offset;
        std::uint32_t length = 0;
        std::memcpy(&length, at + 1, sizeof(length));
        if (length > MAX_FRAME) {
            m_stop = stopped(I18n("the reader sent damaged output"));
            return Step::Stop;
        }
        if (m_pending.size() - m_offset < HEADER + length) {
            break;
        }
        const Step step = dispatch(static_cast<Frame>(at[0]), std::string_view(at + HEADER, length));
        m_offset += HEADER + length;
        if (step == Step::Stop) {
            return step;
        }
    }
    if (m_offset > 0 && m_offset * 2 >= m_pending.size()) {
        m_pending.erase(0, m_offset);
        m_offset = 0;
    }
    return Step::More;
}

Supervisor::Step Supervisor::dispatch(Frame type, std::string_view payload)
{
    FrameReader in(payload);
    std::optional<I18n> refused;
    switch (type) {
    case Frame::Directory: {
        ArchiveMember member;
        member.directory = true;
        std::uint32_t perm = 0;
        if (!in.get(perm)) {
            break;
        }
        member.perm = perm;
        member.path = std::string(in.rest());
        refused = m_sink.begin(member);
        break;
    }
    case Frame::Begin: {
        ArchiveMember member;
        std::uint32_t perm = 0;
        std::uint8_t hasSize = 0;
        std::uint64_t size = 0;
        if (!in.get(perm) || !in.get(hasSize) || !in.get(size)) {
            break;
        }
        member.perm = perm;
        if (hasSize) {
            member.size = size;
        }
        member.path = std::string(in.rest());
        refused = m_sink.begin(member);
        break;
    }
    case Frame::Data:
        // Counted here as well: the bound holds even if the reader's own
        // count were fooled.
        m_received += payload.size();
        if (m_received > m_limits.maxBytes) {
            m_stop = failed(ExtractFailure::TooLarge, I18n("Archive {} unpacks to more than {} bytes",
                                                           m_archive.string(), std::to_string(m_limits.maxBytes)));
            return Step::Stop;
        }
        refused = m_sink.data(payload.data(), payload.size());
        break;
    case Frame::End:
        if (!payload.empty()) {
            m_sink.noted(std::string(payload));
        }
        refused = m_sink.end();
        break;
    case Frame::Finished:
        if (!in.get(m_files)) {
            break;
        }
        m_finished = true;
        return Step::More;
    case Frame::Failed:
        m_stop = decodeFailure(payload);
        return Step::Stop;
    default:
        m_stop = stopped(I18n("the reader sent damaged output"));
        return Step::Stop;
    }
    if (refused) {
        m_stop = failed(ExtractFailure::Error, *refused);
        m_stop->sinkFailed = true;
        return Step::Stop;
    }
    return Step::More;
}

ReadResult Supervisor::decodeFailure(std::string_view payload)
{
    FrameReader in(payload);
    std::uint8_t cause = 0;
    std::uint8_t reason = 0;
    std::string name;
    std::string library;
    if (!in.get(cause) || !in.get(reason) || !in.getString(name) || !in.getString(library)) {
        return stopped(I18n("the reader sent damaged output"));
    }
    const std::string archive = m_archive.string();
    switch (static_cast<Cause>(cause)) {
    case Cause::Open:
        return failed(ExtractFailure::Error, I18n("Cannot open {}: {}", archive, library));
    case Cause::ReadHeader:
        return failed(ExtractFailure::Error, I18n("Error reading archive {}: {}", archive, library));
    case Cause::ReadData:
        return failed(ExtractFailure::Error, I18n("Error reading file data {}: {}", name, library));
    case Cause::TooManyEntries:
        return failed(ExtractFailure::TooLarge,
                      I18n("Archive {} has more than {} entries", archive, std::to_string(m_limits.maxEntries)));
    case Cause::TooLarge:
        return failed(ExtractFailure::TooLarge,
                      I18n("Archive {} unpacks to more than {} bytes", archive, std::to_string(m_limits.maxBytes)));
    case Cause::Unsafe:
        return failed(ExtractFailure::UnsafeEntry, I18n("Unsafe entry {} in archive {}: {}", name, archive,
                                                        unsafeText(static_cast<Unsafe>(reason))));
    }
    return stopped(I18n("the reader sent damaged output"));
}

// The reader closed its end of the pipe: it has ended or is about to.
ReadResult Supervisor::afterExit(const Clock::time_point& deadline)
{
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            killReader();
            return stopped(I18n("it took longer than {} seconds", secondsText(m_limits.timeout)));
        }
        ::usleep(1000);
    }
    if (m_status != -1 && WIFSIGNALED(m_status)) {
        const int signal = WTERMSIG(m_status);
        if (signal == SIGXCPU) {
            return stopped(I18n("it used more than {} seconds of processor time", secondsText(m_limits.timeout)));
        }
        return stopped(
            I18n("the reader was ended by signal {} ({})", std::to_string(signal), text(::strsignal(signal))));
    }
    const int code = m_status == -1 ? 0 : WEXITSTATUS(m_status);
    if (code == EXIT_NO_MEMORY) {
        return stopped(I18n("it needed more than {} MiB of memory", mebibytesText(m_limits.maxMemory)));
    }
    if (code != 0) {
        return stopped(I18n("the reader ended with exit status {}", std::to_string(code)));
    }
    if (!m_finished) {
        return stopped(I18n("the reader ended before the end of the archive"));
    }
    ReadResult result;
    result.ok = true;
    result.failure = ExtractFailure::None;
    result.message = I18n("Successfully extracted");
    result.regularFiles = m_files;
    return result;
}

ReadResult Supervisor::stopped(const I18n& cause)
{
    return failed(ExtractFailure::Stopped, I18n("Reading archive {} was stopped: {}", m_archive.string(), cause));
}

ReadResult Supervisor::failed(ExtractFailure kind, const I18n& message)
{
    ReadResult result;
    result.failure = kind;
    result.message = message;
    result.regularFiles = m_files;
    return result;
}

} // namespace

ReadResult readArchive(const fs::path& archive, ArchiveSink& sink, const ExtractLimits& limits)
{
    ReadResult result;
    std::error_code ec;
    if (!fs::exists(archive, ec)) {
        result.message = I18n("{} does not exist", archive.string());
        return result;
    }
    // The reader runs libarchive in a child; the library is loaded here,
    // before the fork, where loading is safe.
    try {
        libarchive::functions();
    } catch (const std::exception& e) {
        result.message = I18n("Cannot open {}: {}", archive.string(), e.what());
        return result;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.message = I18n("Cannot open {}: {}", archive.string(), errnoText(errno));
        return result;
    }
    // A larger pipe lets the reader run ahead of the caller's file writes:
    // fewer hand-offs between the two processes (best effort; the default
    // 64 KiB works too).
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
    const pid_t parent = ::getpid();
    const std::uint64_t baseline = memoryOf(parent).second;
    // Output the program buffered must not be written twice should the
    // reader end through exit().
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        result.message = I18n("Cannot open {}: {}", archive.string(), errnoText(error));
        return result;
    }
    if (child == 0) {
        ::close(fds[0]);
        runReader(fds[1], archive, limits, sink, parent);
    }
    ::close(fds[1]);
    return Supervisor(child, fds[0], archive, sink, limits, baseline).run();
}

} // namespace utils
