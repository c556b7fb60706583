/*
 * Reads an archive in a forked child that runs libarchive and streams framed records back over a
 * pipe, while the parent decodes each frame and hands members and data to the caller's
 * ArchiveSink. readArchive loads the library, makes the pipe, records the parent's resident memory
 * as a baseline and forks; the child runs runReader and the parent gives the read end to a
 * Supervisor. Supervisor::run polls the pipe against a wall-clock deadline, samples the child's
 * memory, and appends bytes that dispatchPending splits into frames. However the read ends, the
 * child is killed and reaped, and afterExit judges the exit once the pipe closes.
 */
#include "archive/archivereader.h"

#include "archive/libarchive.h"
#include "archive/readerprocess.h"
#include "archive/readerprotocol.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

using namespace reader;

// How often run samples the reader's memory. It is also the longest single poll wait, so the
// clocks are rechecked at least this often.
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(50);

// ---------------------------------------------------------------------------
// The caller's side: reads the frames, hands them to the sink, watches the
// clock and the reader's memory.

std::string secondsText(std::chrono::milliseconds duration)
{
    // For example, 1500 ms gives "1.5", because {:g} drops trailing zeros.
    return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

std::string mebibytesText(std::uint64_t bytes)
{
    // For example, 268435456 bytes gives "256".
    return fmt::format("{:g}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Owns the reader's pid and the read end of the pipe for one read. It holds references to the
// caller's archive, sink and limits, so it must not outlive them; readArchive only uses it as a
// temporary.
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
            // Reaping after SIGKILL keeps the killed reader from lingering as a zombie.
            reap(true);
        }
        ::close(m_fd);
    }

    // Not copyable: a copy would kill and close the same child and descriptor a second time.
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
            // An interrupted wait is retried rather than taken as an error.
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
            // Reached only with WNOHANG while the reader still runs, when waitpid returns 0.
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

    // Positive while the reader is alive and uncollected, and -1 once reaped, so later kills are
    // skipped.
    pid_t m_child;
    int m_fd;
    const fs::path& m_archive;
    ArchiveSink& m_sink;
    const ExtractLimits& m_limits;
    std::uint64_t m_baseline;
    // A value of -1 means the reader was collected elsewhere and how it ended is unknown.
    int m_status = 0;

    std::string m_pending;
    // Bytes before m_offset in m_pending have already been dispatched; a partial frame waits after
    // it.
    size_t m_offset = 0;
    bool m_finished = false;
    std::optional<ReadResult> m_reported;
    // Set to the result that run returns when dispatching answers Stop.
    std::optional<ReadResult> m_stop;
    // The total of all Data payloads, checked against maxBytes independently of the reader.
    std::uint64_t m_received = 0;
    // The file count from the Finished frame, which is also copied into failure results.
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
        // Checked before every poll, so a reader that keeps sending still hits the deadline.
        if (now >= deadline) {
            killReader();
            return stopped(I18n("it took longer than {} seconds", secondsText(m_limits.timeout)));
        }
        if (now >= nextWatch) {
            // The limit is measured on top of the parent's resident memory at fork time. For
            // example, a 40 MiB baseline and a 256 MiB maxMemory stop the reader above 296 MiB.
            const std::uint64_t resident = memoryOf(m_child).second;
            if (resident > m_baseline + m_limits.maxMemory) {
                killReader();
                return stopped(I18n("it needed more than {} MiB of memory", mebibytesText(m_limits.maxMemory)));
            }
            nextWatch = now + WATCH_INTERVAL;
        }
        // The wait lasts until the nearer of the deadline and the next memory check, and at least
        // 1 ms, so a sub-millisecond remainder does not turn into a zero-timeout busy loop.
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
        // On a timeout or EINTR, the loop goes back to the clock and memory checks.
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
        // End of file: the parent closed its own write end after the fork, so this means the
        // reader's end is closed.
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
    // Each frame is a type byte, then a 32-bit length in host byte order, then the payload.
    constexpr size_t HEADER = 1 + sizeof(std::uint32_t);
    while (m_pending.size() - m_offset >= HEADER) {
        const char* at = m_pending.data() + m_offset;
        std::uint32_t length = 0;
        std::memcpy(&length, at + 1, sizeof(length));
        // Checked before waiting for the payload, so a corrupt length cannot make m_pending grow
        // without bound.
        if (length > MAX_FRAME) {
            m_stop = stopped(I18n("the reader sent damaged output"));
            return Step::Stop;
        }
        // For example, a frame of length 1000 needs 1005 bytes after m_offset; with 600 buffered,
        // the loop waits for the next read.
        if (m_pending.size() - m_offset < HEADER + length) {
            break;
        }
        const Step step = dispatch(static_cast<Frame>(at[0]), std::string_view(at + HEADER, length));
        m_offset += HEADER + length;
        if (step == Step::Stop) {
            return step;
        }
    }
    // Consumed bytes are erased only once they are at least half the buffer. For example, 300
    // consumed of 500 are erased, while 200 of 500 are kept, which avoids shifting the buffer
    // after every frame.
    if (m_offset > 0 && m_offset * 2 >= m_pending.size()) {
        m_pending.erase(0, m_offset);
        m_offset = 0;
    }
    return Step::More;
}

Supervisor::Step Supervisor::dispatch(Frame type, std::string_view payload)
{
    FrameReader in(payload);
    // Holds the sink's refusal message, which ends the read as an Error with sinkFailed set.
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
    // The payload holds permissions, a flag telling whether the size is known, the size, and then
    // the path in the rest of the payload.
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
    // Only records the file count; success is decided in afterExit, once the reader has exited
    // cleanly.
    case Frame::Finished:
        if (!in.get(m_files)) {
            break;
        }
        m_finished = true;
        return Step::More;
    case Frame::Failed:
        m_stop = decodeFailure(payload);
        return Step::Stop;
    // An unknown type byte counts as damaged output and stops the read.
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

// The payload holds a cause byte, an unsafe-reason byte, then the entry name and the library's
// message. A cause outside the enum falls through to damaged output.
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
    // Polls every millisecond for the exit, still bounded by the read's deadline.
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            killReader();
            return stopped(I18n("it took longer than {} seconds", secondsText(m_limits.timeout)));
        }
        ::usleep(1000);
    }
    // A status of -1 is read as exit code 0, so it succeeds only if a Finished frame arrived.
    if (m_status != -1 && WIFSIGNALED(m_status)) {
        const int signal = WTERMSIG(m_status);
        if (signal == SIGXCPU) {
            return stopped(I18n("it used more than {} seconds of processor time", secondsText(m_limits.timeout)));
        }
        return stopped(
            I18n("the reader was ended by signal {} ({})", std::to_string(signal), text(::strsignal(signal))));
    }
    const int code = m_status == -1 ? 0 : WEXITSTATUS(m_status);
    // Reported with the same message as the memory watch in run.
    if (code == EXIT_NO_MEMORY) {
        return stopped(I18n("it needed more than {} MiB of memory", mebibytesText(m_limits.maxMemory)));
    }
    if (code != 0) {
        return stopped(I18n("the reader ended with exit status {}", std::to_string(code)));
    }
    // A clean exit without a Finished frame still fails, so a cut-off stream is not taken as a
    // whole archive.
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

// regularFiles is zero unless a Finished frame was dispatched.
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
    // An error from exists also counts as missing, and nothing is forked.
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
    // O_CLOEXEC keeps both pipe ends out of any program either process later executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.message = I18n("Cannot open {}: {}", archive.string(), errnoText(errno));
        return result;
    }
    // A larger pipe lets the reader run ahead of the caller's file writes:
    // fewer hand-offs between the two processes (best effort; the default
    // 64 KiB works too).
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
    const pid_t parent = ::getpid();
    // The parent's resident memory before the fork is the baseline that maxMemory is added to.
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
    // The child keeps only the write end and passes it, with the parent's pid, to runReader.
    if (child == 0) {
        ::close(fds[0]);
        runReader(fds[1], archive, limits, sink, parent);
    }
    ::close(fds[1]);
    // The Supervisor temporary's destructor kills and reaps the child and closes the read end on
    // every way out of run, exceptions from the sink included.
    return Supervisor(child, fds[0], archive, sink, limits, baseline).run();
}

} // namespace utils
