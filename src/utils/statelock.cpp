/*
 * Serialises state-changing operations with an exclusive flock on a file in the state directory
 * across processes, and with a mutex-guarded depth counter within the process. The first StateLock
 * constructed takes the file lock, waiting up to lockWait() after a message naming the holder, and
 * writes its pid and operation into the file. Any StateLock made while the depth is above zero
 * joins without touching the file. The outer one's destructor empties the record and closes the
 * descriptor, which releases the flock.
 */
#include "utils/statelock.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/fileops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace utils {

namespace {

const char* const DEFAULT_STATE_DIR = "/var/lib/orvel-subscription";
const char* const LOCK_NAME = "lock";
const char* const WAIT_VARIABLE = "ORVEL_SUBSCRIPTION_LOCK_WAIT";

// Shared by every StateLock of the process; depth counts the outer lock plus joined ones, and 0
// means this process does not hold the file lock.
struct Held {
    std::mutex mutex;
    int depth = 0;
};

Held& heldState()
{
    static Held s_held;
    return s_held;
}

std::string& stateDirValue()
{
    static std::string s_dir = DEFAULT_STATE_DIR;
    return s_dir;
}

/// "pid operation" as the holder wrote it; empty when unreadable.
std::string holder(int fd)
{
    char buffer[256] = {};
    // Reads at offset 0 without moving the file position, at most 255 bytes; "4321 attach\n" comes
    // back as "4321 attach".
    const ssize_t size = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (size <= 0) {
        return {};
    }
    std::string text(buffer, static_cast<size_t>(size));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

void describeHolder(int fd)
{
    const std::string text = holder(fd);
    // With no space, pid takes the whole text and what stays empty, so the generic message is
    // chosen; an empty file gives the same.
    const auto space = text.find(' ');
    const std::string pid = text.substr(0, space);
    const std::string what = space == std::string::npos ? std::string() : text.substr(space + 1);
    const I18n message =
        what.empty()
            ? I18n("Waiting for another orvel-subscription operation on this system to finish...")
            : I18n("Waiting for another orvel-subscription operation ({}, process {}) to finish...", what, pid);
    // Shown whatever the verbose setting: the user would otherwise see a
    // command that hangs.
    if (Logger::hasMessageSink()) {
        Logger::printShown(Logger::INFO, message);
        return;
    }
    Logger::print(Logger::INFO, message);
    std::cerr << message.str() << std::endl;
}

} // namespace

std::string stateDir()
{
    return stateDirValue();
}

void setStateDir(const std::string& dir)
{
    stateDirValue() = dir.empty() ? DEFAULT_STATE_DIR : dir;
}

std::chrono::milliseconds lockWait()
{
    // Worked: "1.5" gives 1500 ms; "0" gives 0 ms, so the constructor shows the waiting message
    // and gives up at once; "5s", "-1" or "90000" fail the checks and give 60 seconds.
    if (const char* value = std::getenv(WAIT_VARIABLE); value && *value) {
        char* end = nullptr;
        const double seconds = std::strtod(value, &end);
        if (end && *end == '\0' && seconds >= 0 && seconds < 86400) {
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    return std::chrono::seconds(60);
}

StateLock::StateLock(const std::string& operation)
{
    Held& state = heldState();
    // The mutex stays locked through the whole constructor, wait included, so another thread's
    // StateLock blocks here until this one holds the lock or has given up.
    std::lock_guard<std::mutex> guard(state.mutex);
    // A joined lock keeps m_fd at -1, which is how the destructor tells it from the outer one.
    if (state.depth > 0) {
        ++state.depth;
        m_held = true;
        m_joined = true;
        return;
    }

    const fs::path dir = stateDir();
    const fs::path path = dir / LOCK_NAME;
    std::error_code ec = makeDirectories(dir);
    if (!ec) {
        // O_NOFOLLOW makes the open fail when the lock path is a symbolic link; O_CLOEXEC keeps
        // the descriptor, and with it the flock, out of programs this process executes.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0) {
            ec = {errno, std::generic_category()};
        }
    }
    if (m_fd < 0) {
        // A user who may not write the state directory may not change the
        // state either: the operation's own privilege test reports that in
        // its usual words, so it runs without the lock.
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
            ec == std::errc::read_only_file_system) {
            // Depth stays 0 here, so a StateLock made inside this one tries the file again instead
            // of joining.
            m_held = true;
            return;
        }
        m_error = I18n("Cannot open the lock file {}: {}", path.string(), ec.message()).str();
        Logger::print(Logger::ERROR, m_error);
        return;
    }

    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            m_error = I18n("Cannot lock {}: {}", path.string(), std::strerror(errno)).str();
            Logger::print(Logger::ERROR, m_error);
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        const auto wait = lockWait();
        describeHolder(m_fd);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        bool locked = false;
        // Polls every 50 ms because a blocking flock has no timeout; the holder is described once,
        // before the first sleep.
        while (!locked && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            locked = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        }
        if (!locked) {
            const std::string text = holder(m_fd);
            m_error = I18n("Another orvel-subscription operation ({}) is still running on this system; gave up "
                           "waiting after {} seconds. Try again when it has finished (lock file {}).",
                           text.empty() ? "?" : text, std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                           path.string())
                          .str();
            Logger::print(Logger::ERROR, m_error);
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }

    const std::string mine = std::to_string(::getpid()) + " " + operation + "\n";
    // Truncating first stops a longer earlier record from leaving its tail after a shorter one; a
    // failed write only leaves waiters an unknown holder.
    if (::ftruncate(m_fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, mine.data(), mine.size(), 0);
    }
    state.depth = 1;
    m_outer = true;
    m_held = true;
}

StateLock::~StateLock()
{
    if (!m_held) {
        return;
    }
    Held& state = heldState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // A joined lock only lowers the depth; the outer one resets it to 0 and closes the descriptor,
    // releasing the flock.
    if (!m_outer) {
        if (state.depth > 0 && m_fd < 0) {
            --state.depth;
        }
        return;
    }
    state.depth = 0;
    if (m_fd >= 0) {
        // Emptying the record first means a later reader of the file finds no stale holder.
        [[maybe_unused]] const int truncated = ::ftruncate(m_fd, 0);
        ::close(m_fd);
    }
}

} // namespace utils
