#include "utils/fileops.h"

#include "utils/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace utils {

namespace {

int systemOpen(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// A name beside target that no other writer picks: same directory, so the
// final rename stays within one file system.
fs::path siblingTempPath(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + "." + genTempPath().filename().string());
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
    return {systemOpen, ::write, ::fsync, ::close, ::rename, ::syncfs};
}

FileCalls& fileCalls()
{
    static FileCalls calls = defaultFileCalls();
    return calls;
}

std::error_code writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode)
{
    const FileCalls& calls = fileCalls();
    const fs::path temp = siblingTempPath(path);
    const int fd = calls.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return lastError();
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
    if (!ec && calls.rename(temp.c_str(), path.c_str()) != 0) {
        ec = lastError();
    }
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }
    syncDirectory(path.parent_path());
    return {};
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

namespace {

fs::file_status targetStatus(const fs::directory_entry& entry)
{
    std::error_code ec;
    if (entry.is_symlink(ec) || entry.status(ec).type() == fs::file_type::unknown) {
        return fs::status(entry.path(), ec);
    }
    return entry.status(ec);
}

} // namespace

bool isDirectory(const fs::directory_entry& entry)
{
    return fs::is_directory(targetStatus(entry));
}

bool isRegularFile(const fs::directory_entry& entry)
{
    return fs::is_regular_file(targetStatus(entry));
}

} // namespace utils
