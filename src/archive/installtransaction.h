#pragma once

#include "log/i18n.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

/// Installs a set of files into a few directories so that, whatever stops
/// it, the directories end up holding either all of the new files or exactly
/// what they held before.
///
/// Every file is first written under a temporary name in its target
/// directory (".orvel-import-<pid>-<n>.new"), so the final rename stays
/// within one file system. It is created with its final permission bits or
/// narrower ones, never wider: a private key is 0600 from the start. commit()
/// then
///  1. keeps a hard link to every file that is about to be replaced
///     (".orvel-import-<pid>-<n>.old"),
///  2. writes a journal of the planned renames into the journal directory
///     (".orvel-import-<pid>.journal"),
///  3. makes all of it durable with one syncfs() per file system,
///  4. renames every staged file over its target,
///  5. fsyncs every directory once, the journal's last, right after removing
///     the journal: that removal is the commit point. Journaling file systems
///     write a directory's metadata changes in order, so the removal never
///     reaches the disk without the renames before it,
///  6. removes the links to the replaced files.
/// A failure on the way undoes what was done: replaced files come back, new
/// ones go, directories made for the install are removed again. A process
/// killed on the way leaves its journal; the next recover() over the same
/// directories finds it (its process is gone) and undoes the install the same
/// way, then removes every temporary file that a dead process left.
///
/// One install at a time: the caller serialises installs into the same
/// directories (a process's own earlier leftovers count as stale).
class InstallTransaction {
public:
    /// journalDirectory: one of the directories the install writes to.
    explicit InstallTransaction(std::filesystem::path journalDirectory);
    /// Removes everything of an install that was not committed.
    ~InstallTransaction();

    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;

    /// Undoes interrupted installs found in directories and removes the
    /// temporary files of processes that no longer run. Logs what it did.
    static void recover(const std::vector<std::filesystem::path>& directories);

    /// A journal that an install left in one of directories: the install is
    /// under way (its process runs) or was interrupted and waits for
    /// recover(). Only reads.
    struct Unfinished {
        std::filesystem::path journal;
        pid_t owner = 0;
        bool running = false;
    };
    static std::optional<Unfinished> unfinished(const std::vector<std::filesystem::path>& directories);

    /// Makes sure that directory exists; one created here is removed again
    /// if the install does not complete.
    [[nodiscard]] std::optional<I18n> useDirectory(const std::filesystem::path& directory);

    /// Starts the file that will replace directory/name, created with the
    /// permission bits mode as far as the umask lets it. A file staged
    /// earlier under the same name is dropped: the last one wins.
    [[nodiscard]] std::optional<I18n> open(const std::filesystem::path& directory, const std::string& name,
                                           mode_t mode = 0600);
    [[nodiscard]] std::optional<I18n> write(const char* data, std::size_t size);
    /// Changes the open file's permission bits now, before more is written:
    /// a file found to hold a private key is closed to others before the key.
    [[nodiscard]] std::optional<I18n> setMode(mode_t mode);
    /// Completes the open file with its final permission bits (exactly mode,
    /// whatever the umask).
    [[nodiscard]] std::optional<I18n> close(mode_t mode);

    /// With the commit, every file in directory whose name ends in suffix
    /// and that the install does not write is removed too, as part of the
    /// same all or nothing: a failed or killed install brings them back.
    [[nodiscard]] std::optional<I18n> removeOthers(const std::filesystem::path& directory, const std::string& suffix);
    /// After a commit: how many files removeOthers took away.
    size_t removedCount() const { return m_removed; }

    /// Puts every staged file in place, or (reporting why) none.
    [[nodiscard]] std::optional<I18n> commit();

    /// True when name is one of the temporary names an install uses.
    static bool isTemporaryName(const std::string& name);

    /// After a commit: the regular files (links followed) that directory
    /// held and the install did not replace, by name, as listed at the
    /// commit. The one listing serves both, so no file is looked at twice.
    std::vector<std::string> untouched(const std::filesystem::path& directory) const;

private:
    // Kept small: an install of tens of thousands of files holds one of each.
    // Temporary names are made from their sequence numbers when needed.
    struct Entry {
        std::string name;
        size_t directory = 0;     // index into m_directories
        unsigned long staged = 0; // sequence number of the staged file; 0: none
        unsigned long backup = 0; // of the link to the replaced file; 0: nothing replaced
        // Removed, not replaced: its staged name is never made, so that
        // undoing it (here or in recover()) puts the kept link back.
        bool remove = false;
    };
    struct Directory {
        std::string path;
        dev_t device = 0;
        bool created = false;
        // Open for the install's lifetime: files are made, linked, renamed
        // and synced relative to it.
        int fd = -1;
        // Staged names -> index into m_entries.
        std::unordered_map<std::string, size_t> staged;
        // Name -> file type (a dirent d_type), as listed at the commit;
        // temporary files left out.
        std::unordered_map<std::string, unsigned char> listing;
        // removeOthers: the suffix of the names that go unless written.
        std::optional<std::string> removeOthers;
    };
    struct TemporaryName {
        char text[64];
    };

    TemporaryName temporaryName(unsigned long sequence, const char* suffix) const;
    std::string pathOf(const Entry& entry, unsigned long sequence, const char* suffix) const;
    std::string targetOf(const Entry& entry) const;
    size_t directoryIndex(const std::filesystem::path& directory) const;
    // useDirectory, telling where in m_directories the directory is.
    std::optional<I18n> useDirectory(const std::filesystem::path& directory, size_t& where);
    std::optional<I18n> openDirectory(Directory& directory);
    std::optional<I18n> listDirectories();
    void planRemovals();
    std::optional<I18n> keepReplacedFiles();
    std::optional<I18n> writeJournal();
    std::optional<I18n> syncFileSystems();
    std::optional<I18n> syncDirectory(const Directory& directory);
    // Undoes the first `renamed` entries of m_order (all entries when
    // everything was renamed) and removes every temporary file.
    void rollBack(size_t renamed);
    void discard();
    void removeCreatedDirectories();
    void closeDirectories();

    std::string m_journalDirectory;
    std::string m_journal;
    std::string m_prefix; // ".orvel-import-<pid>-"
    bool m_journalWritten = false;
    std::vector<Directory> m_directories;
    std::vector<Entry> m_entries;
    std::vector<size_t> m_order;
    // The bits the umask takes from a file as it is created (all of them
    // when the umask could not be read).
    mode_t m_umask = 0;
    int m_fd = -1;
    size_t m_open = 0;
    mode_t m_openMode = 0; // what the open file has now
    unsigned long m_sequence = 0;
    size_t m_removed = 0;
    bool m_finished = false;
};
