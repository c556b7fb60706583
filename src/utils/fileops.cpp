#include "utils/fileops.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace utils {

namespace {

const char* const TEMP_MARKER = ".orvel-tmp.";

int systemOpen(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int systemOpenat(int directory, const char* name, int flags, mode_t mode)
{
    return ::openat(directory, name, flags, mode);
}

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// A name beside target that no other writer picks: same directory, so the
// final rename stays within one file system. The marker lets a later run
// recognise what a killed one left behind.
fs::path siblingTempPath(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + TEMP_MARKER + genTempPath().filename().string());
}

std::error_code writeAll(int fd, std::string_view data)
{
    const FileCalls& calls = fileCalls();
    while (!data.empty()) {
        const ssize_t written = calls.write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastError();
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

void syncDirectory(const fs::path& directory)
{
    // Makes the rename itself durable; a failure here loses nothing that
    // the caller could still act on.
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

FileCalls defaultFileCalls()
{
    return {systemOpen, ::write, ::fsync, ::close, ::rename, ::syncfs, systemOpenat, ::renameat};
}

std::optional<mode_t> currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return std::nullopt;
}

FileCalls& fileCalls()
{
    static FileCalls calls = defaultFileCalls();
    return calls;
}

std::error_code stageFile(const fs::path& path, std::string_view data, mode_t mode, fs::path& staged)
{
    const FileCalls& calls = fileCalls();
    staged = siblingTempPath(path);
    const int fd = calls.open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        const std::error_code ec = lastError();
        staged.clear();
        return ec;
    }
    std::error_code ec;
    // The umask must not widen or narrow what the caller asked for.
    if (::fchmod(fd, mode) != 0) {
        ec = lastError();
    }
    if (!ec) {
        ec = writeAll(fd, data);
    }
    if (!ec && calls.fsync(fd) != 0) {
        ec = lastError();
    }
    if (calls.close(fd) != 0 && !ec) {
        ec = lastError();
    }
    if (ec) {
        ::unlink(staged.c_str());
        staged.clear();
    }
    return ec;
}

std::error_code commitStaged(const fs::path& staged, const fs::path& path)
{
    if (fileCalls().rename(staged.c_str(), path.c_str()) != 0) {
        const std::error_code ec = lastError();
        ::unlink(staged.c_str());
        return ec;
    }
    syncDirectory(path.parent_path());
    return {};
}

std::error_code writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode)
{
    fs::path staged;
    if (const std::error_code ec = stageFile(path, data, mode, staged)) {
        return ec;
    }
    return commitStaged(staged, path);
}

std::error_code preserveFile(const fs::path& from, const fs::path& to)
{
    errno = 0;
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return errno ? lastError() : std::make_error_code(std::errc::io_error);
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::make_error_code(std::errc::io_error);
    }
    std::error_code ec;
    const auto perms = fs::status(from, ec).permissions();
    const mode_t mode = ec ? 0600 : static_cast<mode_t>(perms & fs::perms::mask);
    return writeFileAtomic(to, content, mode);
}

std::error_code makeDirectories(const fs::path& directory, mode_t mode)
{
    std::error_code ec;
    if (directory.empty() || fs::is_directory(directory, ec)) {
        return {};
    }
    const fs::path parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (const std::error_code parentError = makeDirectories(parent, mode)) {
            return parentError;
        }
    }
    if (::mkdir(directory.c_str(), mode) != 0) {
        const std::error_code error = lastError();
        if (error == std::errc::file_exists) {
            // Made meanwhile by someone else, or something that is not a
            // directory stands in the way.
            return fs::is_directory(directory, ec) ? std::error_code()
                                                   : std::make_error_code(std::errc::not_a_directory);
        }
        return error;
    }
    // mkdir applies the umask; only the directories made here are widened
    // or narrowed to the mode asked for.
    ::chmod(directory.c_str(), mode);
    return {};
}

bool isTemporaryName(const std::string& name)
{
    return name.size() > 1 && name[0] == '.' && name.find(TEMP_MARKER) != std::string::npos;
}

void removeStaleTemporaries(const std::vector<fs::path>& directories)
{
    for (const fs::path& directory : directories) {
        std::error_code ec;
        fs::directory_iterator entries(directory, ec);
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            if (!isTemporaryName(entries->path().filename().string())) {
                continue;
            }
            std::error_code removeError;
            fs::remove_all(entries->path(), removeError);
            if (!removeError) {
                Logger::print(Logger::INFO,
                              I18n("Removed {}, left behind by an interrupted run", entries->path().string()));
            }
        }
    }
}

// The type the directory listing gave is taken where it gave one that is no
// link, so that a listing of thousands of files looks at none of them; a
// link, or an entry of unknown type, is asked of the file system.
bool isDirectory(const fs::directory_entry& entry)
{
    std::error_code ec;
    return entry.is_directory(ec) && !ec;
}

bool isRegularFile(const fs::directory_entry& entry)
{
    std::error_code ec;
    return entry.is_regular_file(ec) && !ec;
}

std::pair<std::string, bool> copyFiles(const std::vector<fs::path>& files, const fs::path& destination)
{
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) {
            return {I18n("Cannot create directory {}: {}", destination.string(), ec.message()).str(), false};
        }
    }
    for (const auto& file : files) {
        const fs::path target = destination / file.filename();
        // Copies replace their target atomically with the source's permission
        // bits, so an interrupted copy never leaves a half-written certificate
        // or key and a private key is never readable by others on the way.
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return {std::error_code(errno ? errno : EIO, std::generic_category()).message(), false};
        }
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return {std::error_code(EIO, std::generic_category()).message(), false};
        }
        const auto perms = fs::status(file, ec).permissions();
        if (ec) {
            return {ec.message(), false};
        }
        ec = writeFileAtomic(target, data, static_cast<mode_t>(perms) & 0777);
        if (ec) {
            return {ec.message(), false};
        }
        Logger::print(Logger::INFO, I18n("Copied file {}", target.string()));
    }
    return {I18n("Files copied successful").str(), true};
}

} // namespace utils
