#include "archive/extractarchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace utils {

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

constexpr size_t BLOCK_SIZE = 10240;

// Times are harmless; permissions are applied only after masking them (see
// safeMode), so that neither umask nor the archive decides a key's mode.
// Owners, ACLs, file flags and extended attributes are left out on purpose:
// as root they would hand the archive's author ownership, set-id bits or an
// immutable flag that even blocks removing the temporary directory.
constexpr int WRITE_FLAGS = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::string text(const char* value)
{
    return value ? value : "";
}

std::string readerError(struct archive* reader)
{
    return text(archive_error_string(reader));
}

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

// Why an entry must not be extracted, or nothing when it may.
std::optional<I18n> unsafeReason(struct archive_entry* entry)
{
    const char* name = archive_entry_pathname(entry);
    if (!name || !*name) {
        return I18n("entry without a name");
    }
    if (name[0] == '/') {
        return I18n("absolute path");
    }
    if (hasParentComponent(name)) {
        return I18n("parent directory component");
    }
    if (archive_entry_hardlink(entry)) {
        return I18n("hard link");
    }
    if (archive_entry_symlink(entry)) {
        return I18n("symbolic link");
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        return std::nullopt;
    case AE_IFLNK:
        return I18n("symbolic link");
    case AE_IFCHR:
    case AE_IFBLK:
        return I18n("device");
    case AE_IFIFO:
        return I18n("FIFO");
    case AE_IFSOCK:
        return I18n("socket");
    default:
        return I18n("unsupported entry type");
    }
}

// Directories stay private to the extracting user (and removable by it);
// files keep at most the archive's read bits for group and others.
mode_t safeMode(struct archive_entry* entry)
{
    if (archive_entry_filetype(entry) == AE_IFDIR) {
        return 0700;
    }
    return 0600 | (archive_entry_perm(entry) & 0044);
}

class Extraction {
public:
    Extraction(const fs::path& archive, const fs::path& root, const ExtractLimits& limits)
        : m_archive(archive), m_root(root), m_limits(limits)
    {
    }

    std::pair<I18n, bool> run(ExtractFailure& failure);

private:
    std::pair<I18n, bool> fail(ExtractFailure kind, I18n message)
    {
        m_failure = kind;
        return {std::move(message), false};
    }

    std::pair<I18n, bool> extractEntry(struct archive_entry* entry);
    std::pair<I18n, bool> copyData(const std::string& name, const std::string& target);
    I18n tooLarge() const
    {
        return I18n("Archive {} unpacks to more than {} bytes", m_archive.string(),
                    std::to_string(m_limits.maxBytes));
    }

    const fs::path& m_archive;
    const fs::path& m_root;
    const ExtractLimits& m_limits;
    Reader m_reader{archive_read_new(), archive_read_free};
    Writer m_writer{archive_write_disk_new(), archive_write_free};
    std::uint64_t m_entries = 0;
    std::uint64_t m_written = 0;
    ExtractFailure m_failure = ExtractFailure::Error;
};

std::pair<I18n, bool> Extraction::run(ExtractFailure& failure)
{
    auto result = [&]() -> std::pair<I18n, bool> {
        if (!m_reader || !m_writer) {
            return fail(ExtractFailure::Error, I18n("Cannot open {}: {}", m_archive.string(),
                                                    std::string("out of memory")));
        }
        struct archive* reader = m_reader.get();
        archive_read_support_format_all(reader);
        archive_read_support_filter_all(reader);
        archive_write_disk_set_options(m_writer.get(), WRITE_FLAGS);
        archive_write_disk_set_standard_lookup(m_writer.get());

        if (archive_read_open_filename(reader, m_archive.c_str(), BLOCK_SIZE) != ARCHIVE_OK) {
            return fail(ExtractFailure::Error,
                        I18n("Cannot open {}: {}", m_archive.string(), readerError(reader)));
        }
        for (;;) {
            struct archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader, &entry);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_OK) {
                return fail(ExtractFailure::Error, I18n("Error reading archive {}: {}",
                                                        m_archive.string(), readerError(reader)));
            }
            auto entryResult = extractEntry(entry);
            if (!entryResult.second) {
                return entryResult;
            }
        }
        // Closing applies what libarchive defers to the end (directory modes
        // and times); a failure there leaves the tree incomplete.
        if (archive_write_close(m_writer.get()) < ARCHIVE_OK) {
            return fail(ExtractFailure::Error,
                        I18n("Error writing file {}: {}", m_root.string(),
                             text(archive_error_string(m_writer.get()))));
        }
        m_failure = ExtractFailure::None;
        return {I18n("Successfully extracted"), true};
    }();
    failure = m_failure;
    return result;
}

std::pair<I18n, bool> Extraction::extractEntry(struct archive_entry* entry)
{
    if (++m_entries > m_limits.maxEntries) {
        return fail(ExtractFailure::TooLarge,
                    I18n("Archive {} has more than {} entries", m_archive.string(),
                         std::to_string(m_limits.maxEntries)));
    }
    if (auto reason = unsafeReason(entry)) {
        return fail(ExtractFailure::UnsafeEntry,
                    I18n("Unsafe entry {} in archive {}: {}",
                         text(archive_entry_pathname(entry)), m_archive.string(), *reason));
    }
    // A header that announces more than is left is refused before anything
    // of it is written; one that announces less is caught while copying.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > m_limits.maxBytes - m_written) {
        return fail(ExtractFailure::TooLarge, tooLarge());
    }

    const std::string name = archive_entry_pathname(entry);
    const std::string target = (m_root / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, safeMode(entry));

    struct archive* writer = m_writer.get();
    if (archive_write_header(writer, entry) < ARCHIVE_OK) {
        return fail(ExtractFailure::Error, I18n("Error writing file {}: {}", target,
                                                text(archive_error_string(writer))));
    }
    // Every regular file is copied to its end, whatever its header says:
    // streamed zip members announce no size at all.
    if (archive_entry_filetype(entry) == AE_IFREG) {
        auto copied = copyData(name, target);
        if (!copied.second) {
            return copied;
        }
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_OK) {
        return fail(ExtractFailure::Error, I18n("Error finishing entry {}: {}", name,
                                                text(archive_error_string(writer))));
    }
    return {I18n("Successfully extracted"), true};
}

std::pair<I18n, bool> Extraction::copyData(const std::string& name, const std::string& target)
{
    struct archive* reader = m_reader.get();
    struct archive* writer = m_writer.get();
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {I18n("Successfully extracted"), true};
        }
        if (status < ARCHIVE_OK) {
            return fail(ExtractFailure::Error,
                        I18n("Error reading file data {}: {}", name, readerError(reader)));
        }
        // Count what is actually written, and bound the offset as well: a
        // sparse entry with a far offset would otherwise make a huge file.
        m_written += size;
        if (offset < 0 || m_written > m_limits.maxBytes ||
            static_cast<std::uint64_t>(offset) > m_limits.maxBytes - size) {
            return fail(ExtractFailure::TooLarge, tooLarge());
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) {
            return fail(ExtractFailure::Error, I18n("Error writing file data {}: {}", target,
                                                    text(archive_error_string(writer))));
        }
    }
}

} // namespace

std::pair<I18n, bool> extractArchive(const fs::path& archive, const fs::path& destination,
                                     const ExtractLimits& limits, ExtractFailure* failure)
{
    ExtractFailure ignored = ExtractFailure::Error;
    ExtractFailure& kind = failure ? *failure : ignored;
    kind = ExtractFailure::Error;

    std::error_code ec;
    if (!fs::exists(archive, ec)) {
        return {I18n("{} does not exist", archive.string()), false};
    }
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) {
            return {I18n("Failed to create directory {}: {}", destination.string(), ec.message()),
                    false};
        }
    }
    // libarchive's symbolic link guard checks every component of the target
    // path, so the destination itself must be free of links.
    const fs::path root = fs::canonical(destination, ec);
    if (ec) {
        return {I18n("Failed to create directory {}: {}", destination.string(), ec.message()),
                false};
    }
    return Extraction(archive, root, limits).run(kind);
}

} // namespace utils
