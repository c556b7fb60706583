/*
 * Judges an archive entry from its name, link fields and type alone, and tidies the names of
 * accepted entries.
 */
#include "archive/entrycheck.h"

#include "archive/libarchive.h"

#include <algorithm>

namespace utils::reader {

// Splits on '/' and keeps parts that are neither empty nor ".". The loop runs while start <= size,
// so the part after the last '/' is visited too. For example "./a//b/" yields ".", "a", "", "b",
// "" and gives "a/b". ".." parts survive.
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

// Uses the same split as normalise, so "..", "a/.." and "a/../b" match while "..a" does not.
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

// Name checks come first, then the link fields, then the type. An entry carrying a hard-link
// target is refused as HardLink whatever its type.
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

} // namespace utils::reader
