#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace utils {

/// The system calls through which the library writes the files it owns
/// (configuration, certificates, keys). Tests replace single entries to make
/// a write fail with ENOSPC or EACCES without filling a disk; each entry
/// reports failure the POSIX way (-1 and errno).
struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    /// Flushes the whole file system that holds fd: one call makes a batch
    /// of freshly written files durable (the archive import).
    int (*syncfs)(int fd);
    /// The same as open and rename, relative to open directories: an import
    /// of thousands of files should not walk the whole path for each.
    int (*openat)(int directory, const char* name, int flags, mode_t mode);
    int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
};

/// The calls in force. Tests assign entries and restore the saved value.
FileCalls& fileCalls();

/// The real system calls.
FileCalls defaultFileCalls();

/// Replaces path with data so that readers see either the old or the new
/// file, never a part: the data goes to a temporary file beside path (mode
/// exactly `mode`), is synced and renamed into place. On failure path is
/// untouched and the temporary file removed.
[[nodiscard]] std::error_code writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                              mode_t mode = 0644);

/// The first half of writeFileAtomic: data goes to a synced temporary file
/// beside path (its name in staged), path is not touched. For files that must
/// change together (a key and its certificate): stage all, then commit all,
/// so that a full disk fails before any of them is replaced. On failure
/// nothing is left behind and staged is empty.
[[nodiscard]] std::error_code stageFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                        std::filesystem::path& staged);

/// The second half: renames staged onto path (removing staged if that fails).
[[nodiscard]] std::error_code commitStaged(const std::filesystem::path& staged, const std::filesystem::path& path);

/// Makes `to` a complete copy of `from` (same permission bits), replacing an
/// existing `to` atomically. A copy rather than a hard link, so that a later
/// in-place edit of `from` does not change the copy too.
[[nodiscard]] std::error_code preserveFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// Creates directory and its missing parents with exactly `mode` (0755 by
/// default), whatever the umask: the certificate directories are read by
/// unprivileged tools and must never become writable by others.
[[nodiscard]] std::error_code makeDirectories(const std::filesystem::path& directory, mode_t mode = 0755);

/// The process's umask, read without changing it (umask() would change it
/// for every thread for a moment); nothing where the kernel does not tell
/// (no /proc).
std::optional<mode_t> currentUmask();

/// Temporary files and directories the library makes inside the directories
/// it manages start with "." and carry the marker ".orvel-tmp.".
bool isTemporaryName(const std::string& name);

/// Removes every temporary entry (isTemporaryName) from the directories. Only
/// safe while the state lock is held: then no other run is writing them, and
/// whatever is there was left by a killed one.
void removeStaleTemporaries(const std::vector<std::filesystem::path>& directories);

/// Whether a directory entry names a directory / a regular file. A link is
/// judged by its target (a dangling one is neither), and an entry that does
/// not know its type asks the file system; an error counts as "no".
bool isDirectory(const std::filesystem::directory_entry& entry);
bool isRegularFile(const std::filesystem::directory_entry& entry);

/// Copies the files into destination (created when missing), overwriting
/// files of the same name. Stops at the first failure. Returns
/// (message, success).
[[nodiscard]] std::pair<std::string, bool> copyFiles(const std::vector<std::filesystem::path>& files,
                                                     const std::filesystem::path& destination);

} // namespace utils
