/*
 * Builds a zip archive in memory with libarchive. appendToString is the write callback that
 * gathers every block libarchive emits into one std::string, and zipArchive adds each (name,
 * content) pair as a regular file, then closes the archive and returns the gathered bytes. Any
 * libarchive failure throws std::runtime_error.
 */
#include "zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace orvelserver {

namespace {

// Returning the full length tells libarchive the whole block was taken; target is the string given
// to archive_write_open.
la_ssize_t appendToString(struct archive*, void* target, const void* buffer, size_t length)
{
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

} // namespace

std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string out;
    // The unique_ptr frees the handle on every path, the throws below included.
    std::unique_ptr<struct archive, decltype(&archive_write_free)> zip(archive_write_new(), archive_write_free);
    if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_open(zip.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error("cannot create a zip archive");
    }
    for (const auto& [name, content] : files) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0600);
        archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
        if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(zip.get(), content.data(), content.size()) < 0) {
            throw std::runtime_error(std::string("cannot write to a zip archive: ") + archive_error_string(zip.get()));
        }
    }
    // Closing writes the archive's trailing records; until then out is not a complete zip.
    if (archive_write_close(zip.get()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot finish a zip archive");
    }
    return out;
}

} // namespace orvelserver
