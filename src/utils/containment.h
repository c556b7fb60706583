#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace utils {

/// The install root every file of the library lies below ("/" for the
/// host's own files). Set by setRoot; stored in canonical form.
void setInstallRoot(const std::filesystem::path& root);
const std::filesystem::path& installRoot();

/// Under an install root other than "/", where path really leads once the
/// links along it are followed, when that is outside the root; no value
/// when it stays inside (or the root is "/", where links an administrator
/// made are honoured). A path that does not exist yet is judged by the part
/// of it that does.
///
/// A host image prepared by someone else can hold links such as
/// etc/pki/entitlement -> /etc/pki/entitlement; following them would read
/// or change the managing host's own files.
std::optional<std::filesystem::path> escapesRoot(const std::filesystem::path& path);

/// escapesRoot for a file already open: fd, opened as path. The open file
/// is judged, not its path again, so a link swapped in between the check and
/// the read cannot slip past. Falls back to the path where the kernel does
/// not tell what a descriptor names (no /proc).
std::optional<std::filesystem::path> escapesRoot(int fd, const std::filesystem::path& path);

/// escapesRoot for the entries of one directory, asked in turn: the
/// directory is resolved once, and an entry that is no link lies where the
/// directory does, so only links are followed one by one.
class DirectoryContainment {
public:
    explicit DirectoryContainment(const std::filesystem::path& directory);
    std::optional<std::filesystem::path> escapes(const std::filesystem::directory_entry& entry) const;

private:
    bool m_directoryInside = false;
};

/// Checks every path; the message of the first one that leads outside the
/// root, naming it and where it leads.
[[nodiscard]] std::optional<std::string> checkContained(const std::vector<std::filesystem::path>& paths);

} // namespace utils
