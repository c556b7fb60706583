#pragma once

// libarchive is loaded when a bundle is first read or written, not with this
// library: with the compression, XML and Unicode libraries it brings, it is
// a tenth of what every command would otherwise map and relocate at start,
// and most commands never touch an archive. The functions below have
// libarchive's names and signatures and call through a table filled on
// first use; call them qualified (libarchive::archive_read_new()), so that
// no call binds to the library's own symbol and loads it at start.

#include <archive.h>
#include <archive_entry.h>

#define ORVEL_LIBARCHIVE_FUNCTIONS(X)                                                                                  \
    X(archive_entry_filetype)                                                                                          \
    X(archive_entry_free)                                                                                              \
    X(archive_entry_hardlink)                                                                                          \
    X(archive_entry_new)                                                                                               \
    X(archive_entry_pathname)                                                                                          \
    X(archive_entry_perm)                                                                                              \
    X(archive_entry_set_filetype)                                                                                      \
    X(archive_entry_set_pathname)                                                                                      \
    X(archive_entry_set_size)                                                                                          \
    X(archive_entry_size)                                                                                              \
    X(archive_entry_size_is_set)                                                                                       \
    X(archive_entry_sparse_count)                                                                                      \
    X(archive_entry_symlink)                                                                                           \
    X(archive_error_string)                                                                                            \
    X(archive_read_data_block)                                                                                         \
    X(archive_read_free)                                                                                               \
    X(archive_read_new)                                                                                                \
    X(archive_read_next_header)                                                                                        \
    X(archive_read_open_filename)                                                                                      \
    X(archive_read_support_filter_bzip2)                                                                               \
    X(archive_read_support_filter_gzip)                                                                                \
    X(archive_read_support_filter_xz)                                                                                  \
    X(archive_read_support_format_tar)                                                                                 \
    X(archive_read_support_format_zip)                                                                                 \
    X(archive_write_add_filter_gzip)                                                                                   \
    X(archive_write_close)                                                                                             \
    X(archive_write_data)                                                                                              \
    X(archive_write_finish_entry)                                                                                      \
    X(archive_write_free)                                                                                              \
    X(archive_write_header)                                                                                            \
    X(archive_write_new)                                                                                               \
    X(archive_write_open)                                                                                              \
    X(archive_write_set_format_pax_restricted)                                                                         \
    X(archive_write_set_format_ustar)

// Functions that take a printf format: these get a wrapper of their own
// below, so that the compiler checks every call's format against its
// arguments, which a forwarding template would hide.
#define ORVEL_LIBARCHIVE_FORMAT_FUNCTIONS(X) X(archive_set_error)

namespace libarchive {

/// libarchive's functions as the loaded library has them.
struct Functions {
#define ORVEL_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    ORVEL_LIBARCHIVE_FUNCTIONS(ORVEL_LIBARCHIVE_MEMBER)
    ORVEL_LIBARCHIVE_FORMAT_FUNCTIONS(ORVEL_LIBARCHIVE_MEMBER)
#undef ORVEL_LIBARCHIVE_MEMBER
};

/// Loads libarchive on the first call and looks every function up. Throws
/// std::runtime_error, naming the library and the package to reinstall,
/// when it cannot be loaded or lacks a function. Safe from any thread; a
/// process that forks to read an archive calls it before the fork, since
/// loading a library in the child of a threaded process can hang.
const Functions& functions();

#define ORVEL_LIBARCHIVE_CALL(name)                                                                                    \
    template <typename... Args> inline auto name(Args... args)                                                         \
    {                                                                                                                  \
        return functions().name(args...);                                                                              \
    }
ORVEL_LIBARCHIVE_FUNCTIONS(ORVEL_LIBARCHIVE_CALL)
#undef ORVEL_LIBARCHIVE_CALL

/// Sets the archive's error number and message, formatted as printf does;
/// the message is formatted here and handed to libarchive as plain text.
void archive_set_error(struct archive* archive, int error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// Deleters for std::unique_ptr.
struct ReadFree {
    void operator()(struct archive* reader) const { libarchive::archive_read_free(reader); }
};
struct WriteFree {
    void operator()(struct archive* writer) const { libarchive::archive_write_free(writer); }
};
struct EntryFree {
    void operator()(struct archive_entry* entry) const { libarchive::archive_entry_free(entry); }
};

} // namespace libarchive
