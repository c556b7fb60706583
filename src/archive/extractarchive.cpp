/*
 * Unpacks an archive into a directory by giving readArchive a DirectorySink, whose begin, data and
 * end are called in turn for each entry. begin creates the missing parent directories (0700) and
 * opens the target with a 0600 mode. data writes the entry's bytes, and end sets the final mode
 * and closes the file. The sink holds one open file at a time, and its destructor closes a file
 * left open when reading stops midway.
 */
#include "archive/extractarchive.h"

#include "utils/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace utils {

namespace {

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Writes every entry below a root that the extraction owns. Entry paths are
// relative and free of ".." (readArchive refuses others), and the tree holds
// nothing but what this sink made, so no link can redirect a write.
class DirectorySink : public ArchiveSink {
public:
    explicit DirectorySink(fs::path root) : m_root(std::move(root)) { }
    ~DirectorySink() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // Takes every entry; readArchive has already refused the unsafe ones.
    bool wants(const std::string&) const override { return true; }

    std::optional<I18n> begin(const ArchiveMember& member) override
    {
        const fs::path target = m_root / member.path;
        if (member.directory) {
            return makeDirectories(target);
        }
        if (auto error = makeDirectories(target.parent_path())) {
            return error;
        }
        m_target = target;
        // O_NOFOLLOW refuses a symbolic link at the target, and O_TRUNC lets a later entry of the
        // same name replace the earlier file.
        m_fd = fileCalls().open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            return writeError(errno);
        }
        // Keeps only the archive's group and other read bits: perm 0755 gives 0600 | 0044 = 0644,
        // and perm 0700 gives 0600.
        m_mode = 0600 | (member.perm & 0044);
        return std::nullopt;
    }

    std::optional<I18n> data(const char* bytes, std::size_t size) override
    {
        while (size > 0) {
            // A short write advances the buffer and loops, and EINTR retries the same write.
            const ssize_t written = fileCalls().write(m_fd, bytes, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return writeError(errno);
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return std::nullopt;
    }

    std::optional<I18n> end() override
    {
        const int fd = m_fd;
        // m_fd is cleared before any step can fail, so the destructor never closes this descriptor
        // a second time.
        m_fd = -1;
        if (::fchmod(fd, m_mode) != 0) {
            const int error = errno;
            fileCalls().close(fd);
            return writeError(error);
        }
        if (fileCalls().close(fd) != 0) {
            return writeError(errno);
        }
        return std::nullopt;
    }

private:
    I18n writeError(int error) const { return I18n("Error writing file {}: {}", m_target.string(), errnoText(error)); }

    // Directories are private to the extracting user (and removable by it).
    std::optional<I18n> makeDirectories(const fs::path& directory)
    {
        // Recursion stops at the root, which extractArchive has already created, or at an empty
        // relative parent.
        if (directory == m_root || directory.empty()) {
            return std::nullopt;
        }
        struct stat st { };
        // lstat does not follow links, so a link or a file in the way is reported as ENOTDIR.
        if (::lstat(directory.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                return std::nullopt;
            }
            return I18n("Error writing file {}: {}", directory.string(), errnoText(ENOTDIR));
        }
        if (auto error = makeDirectories(directory.parent_path())) {
            return error;
        }
        // EEXIST is accepted when the directory appeared between the lstat and the mkdir.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return I18n("Error writing file {}: {}", directory.string(), errnoText(errno));
        }
        return std::nullopt;
    }

    fs::path m_root;
    fs::path m_target;
    int m_fd = -1;
    mode_t m_mode = 0600;
};

} // namespace

std::pair<I18n, bool> extractArchive(const fs::path& archive, const fs::path& destination, const ExtractLimits& limits,
                                     ExtractFailure* failure)
{
    // The local fallback lets kind be assigned without checking whether the caller passed a
    // failure pointer.
    ExtractFailure ignored = ExtractFailure::Error;
    ExtractFailure& kind = failure ? *failure : ignored;
    kind = ExtractFailure::Error;

    std::error_code ec;
    // When the check itself fails, ec is ignored and the archive is reported as missing.
    if (!fs::exists(archive, ec)) {
        return {I18n("{} does not exist", archive.string()), false};
    }
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) {
            return {I18n("Failed to create directory {}: {}", destination.string(), ec.message()), false};
        }
    }
    DirectorySink sink(destination);
    const ReadResult result = readArchive(archive, sink, limits);
    kind = result.failure;
    return {result.message, result.ok};
}

} // namespace utils
