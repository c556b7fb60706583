#pragma once

// Archives built and read at test time with libarchive, so that every case
// (hostile entries included) is visible in the test that uses it.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace archivetest {

/// One archive member. `link` is the target of a symbolic or hard link.
/// With `sizeKnown` false the size is left out of the header (streamed zip
/// members), so only the data says how large the member is.
struct Member {
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;
    unsigned mode = 0644;
    std::string link;
    bool hardlink = false;
    bool sizeKnown = true;
};

inline Member file(std::string name, std::string content, unsigned mode = 0644)
{
    Member m;
    m.name = std::move(name);
    m.content = std::move(content);
    m.mode = mode;
    return m;
}

inline Member directory(std::string name)
{
    Member m;
    m.name = std::move(name);
    m.type = AE_IFDIR;
    m.mode = 0755;
    return m;
}

/// ZipGz: a zip archive inside gzip, which the reader can only stream, so
/// members written without a size announce none. ZipSocket: a zip whose
/// socket members (which no libarchive writer stores) are written as
/// regular files and then marked as sockets in the central directory.
enum class Format { TarGz, Zip, ZipGz, CpioGz, ZipSocket };

/// The permission bits that mark a member to be patched into a socket.
constexpr unsigned SOCKET_MARK = 0641;

/// Replaces every little-endian 32-bit value `from` in the file by `to`.
inline void patchWords(const std::filesystem::path& path, std::uint32_t from, std::uint32_t to)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string needle(reinterpret_cast<const char*>(&from), sizeof(from));
    const std::string replacement(reinterpret_cast<const char*>(&to), sizeof(to));
    size_t at = 0;
    bool found = false;
    while ((at = bytes.find(needle, at)) != std::string::npos) {
        bytes.replace(at, needle.size(), replacement);
        found = true;
    }
    if (!found) {
        throw std::runtime_error("patchWords: value not found in " + path.string());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void check(int status, struct archive* a)
{
    if (status < ARCHIVE_OK) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(std::string("libarchive: ") + (text ? text : "?"));
    }
}

inline void writeArchive(const std::filesystem::path& path, const std::vector<Member>& members,
                         Format format = Format::TarGz)
{
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    switch (format) {
    case Format::TarGz:
        check(archive_write_add_filter_gzip(a.get()), a.get());
        check(archive_write_set_format_pax_restricted(a.get()), a.get());
        break;
    case Format::Zip:
    case Format::ZipSocket:
        check(archive_write_set_format_zip(a.get()), a.get());
        break;
    case Format::ZipGz:
        check(archive_write_add_filter_gzip(a.get()), a.get());
        check(archive_write_set_format_zip(a.get()), a.get());
        break;
    case Format::CpioGz:
        check(archive_write_add_filter_gzip(a.get()), a.get());
        check(archive_write_set_format_cpio_newc(a.get()), a.get());
        break;
    }
    check(archive_write_open_filename(a.get(), path.c_str()), a.get());
    bool patchSockets = false;
    for (Member m : members) {
        if (format == Format::ZipSocket && m.type == AE_IFSOCK) {
            m.type = AE_IFREG;
            m.mode = SOCKET_MARK;
            patchSockets = true;
        }
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_filetype(e.get(), m.type);
        archive_entry_set_perm(e.get(), m.mode & 07777);
        archive_entry_set_uid(e.get(), 0);
        archive_entry_set_gid(e.get(), 0);
        if (m.hardlink) {
            archive_entry_set_hardlink(e.get(), m.link.c_str());
        } else if (m.type == AE_IFLNK) {
            archive_entry_set_symlink(e.get(), m.link.c_str());
        }
        if (m.type == AE_IFCHR || m.type == AE_IFBLK) {
            archive_entry_set_rdev(e.get(), 0x0103); // 1,3: /dev/null
        }
        if (m.type == AE_IFREG && !m.hardlink && m.sizeKnown) {
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
        } else if (m.sizeKnown) {
            archive_entry_set_size(e.get(), 0); // cpio wants a size on every entry
        }
        check(archive_write_header(a.get(), e.get()), a.get());
        if (m.type == AE_IFREG && !m.content.empty()) {
            if (archive_write_data(a.get(), m.content.data(), m.content.size()) !=
                static_cast<la_ssize_t>(m.content.size())) {
                check(ARCHIVE_FATAL, a.get());
            }
        }
    }
    check(archive_write_close(a.get()), a.get());
    a.reset();
    if (patchSockets) {
        // The zip writer keeps the Unix mode in the upper half of each
        // member's external attributes.
        patchWords(path, (0100000u | SOCKET_MARK) << 16, (0140000u | SOCKET_MARK) << 16);
    }
}

/// An entry as read back from an archive.
struct ReadEntry {
    std::string name;
    la_int64_t size = 0;
    unsigned type = 0;
    unsigned perm = 0;
    la_int64_t uid = 0;
    la_int64_t gid = 0;
    time_t mtime = 0;
    std::string content;
};

inline std::vector<ReadEntry> readArchive(const std::filesystem::path& path)
{
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    check(archive_read_open_filename(a.get(), path.c_str(), 10240), a.get());
    std::vector<ReadEntry> entries;
    struct archive_entry* e = nullptr;
    int status;
    while ((status = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        ReadEntry entry;
        entry.name = archive_entry_pathname(e);
        entry.size = archive_entry_size(e);
        entry.type = archive_entry_filetype(e);
        entry.perm = archive_entry_perm(e);
        entry.uid = archive_entry_uid(e);
        entry.gid = archive_entry_gid(e);
        entry.mtime = archive_entry_mtime(e);
        char buffer[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
            entry.content.append(buffer, static_cast<size_t>(n));
        }
        check(static_cast<int>(n), a.get());
        entries.push_back(std::move(entry));
    }
    if (status != ARCHIVE_EOF) {
        check(ARCHIVE_FATAL, a.get());
    }
    return entries;
}

} // namespace archivetest
