#include "archive/installtransaction.h"

#include "log/logger.h"
#include "utils/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = ".orvel-import-";
constexpr std::string_view JOURNAL_SUFFIX = ".journal";
constexpr std::string_view JOURNAL_HEADER = "orvel-import-journal 1\n";
constexpr std::string_view JOURNAL_END = "end\n";

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

bool present(const fs::path& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The process id in a temporary name: ".orvel-import-<pid>-<n>.new" or
// ".old", ".orvel-import-<pid>.journal". Installed files end in ".pem", so
// none of them is ever taken for one.
std::optional<pid_t> ownerOf(const std::string& name)
{
    if (name.compare(0, PREFIX.size(), PREFIX) != 0 ||
        !(endsWith(name, ".new") || endsWith(name, ".old") || endsWith(name, JOURNAL_SUFFIX))) {
        return std::nullopt;
    }
    size_t at = PREFIX.size();
    pid_t pid = 0;
    const size_t start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - start < 10) {
        pid = pid * 10 + (name[at] - '0');
        ++at;
    }
    if (at == start || at == name.size() || (name[at] != '-' && name[at] != '.')) {
        return std::nullopt;
    }
    return pid;
}

bool isRunning(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Best effort: used on the way back, where an error has been reported
// already.
void syncDirectoryQuietly(const fs::path& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Puts one entry back as it was before the install. Works from what is on
// disk, so that it serves both an install that failed in this process and
// one whose process was killed, and may be repeated after being interrupted
// itself:
//  - the staged file is still there: the target was not touched;
//  - a link to the replaced file is there: it goes back in place;
//  - neither: the target is new and goes.
// Plain system calls: the way back must not fail where the way there did.
void undo(const fs::path& target, const fs::path& staged, const fs::path& backup)
{
    if (present(staged)) {
        ::unlink(staged.c_str());
        if (!backup.empty()) {
            ::unlink(backup.c_str());
        }
        return;
    }
    if (!backup.empty()) {
        if (present(backup)) {
            ::rename(backup.c_str(), target.c_str());
        }
        return;
    }
    ::unlink(target.c_str());
}

struct JournalEntry {
    fs::path target;
    fs::path staged;
    fs::path backup;
};

bool takeField(std::string_view& rest, std::string& field)
{
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
        return false;
    }
    field.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    return true;
}

// Only names this code gives out, beside their target, are acted on: a
// journal is no licence to move arbitrary files.
bool plausible(const JournalEntry& entry, pid_t owner)
{
    const std::string own = std::string(PREFIX) + std::to_string(owner) + "-";
    auto ours = [&](const fs::path& path) {
        return path.parent_path() == entry.target.parent_path() &&
               path.filename().string().compare(0, own.size(), own) == 0;
    };
    return entry.target.is_absolute() && !InstallTransaction::isTemporaryName(entry.target.filename().string()) &&
           ours(entry.staged) && (entry.backup.empty() || ours(entry.backup));
}

// The entries of a journal; nothing when it is incomplete (its process was
// killed while writing it, before any rename).
std::optional<std::vector<JournalEntry>> readJournal(const fs::path& path, pid_t owner)
{
    std::ifstream in(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    std::string_view rest = content;
    if (rest.compare(0, JOURNAL_HEADER.size(), JOURNAL_HEADER) != 0 || rest.size() < JOURNAL_END.size() ||
        rest.substr(rest.size() - JOURNAL_END.size()) != JOURNAL_END) {
        return std::nullopt;
    }
    rest.remove_prefix(JOURNAL_HEADER.size());
    rest.remove_suffix(JOURNAL_END.size());
    std::vector<JournalEntry> entries;
    while (!rest.empty()) {
        std::string target;
        std::string staged;
        std::string backup;
        if (!takeField(rest, target) || !takeField(rest, staged) || !takeField(rest, backup)) {
            return std::nullopt;
        }
        JournalEntry entry{target, staged, backup};
        if (plausible(entry, owner)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::error_code writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written = utils::fileCalls().write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

} // namespace

bool InstallTransaction::isTemporaryName(const std::string& name)
{
    return ownerOf(name).has_value();
}

InstallTransaction::InstallTransaction(fs::path journalDirectory)
    : m_journalDirectory(journalDirectory.string()),
      m_prefix(std::string(PREFIX) + std::to_string(::getpid()) + "-"),
      // Not known: every bit may have been taken away, so every file's
      // bits are set once it is written.
      m_umask(utils::currentUmask().value_or(0777))
{ }

InstallTransaction::~InstallTransaction()
{
    if (!m_finished) {
        discard();
    }
    closeDirectories();
}

void InstallTransaction::recover(const std::vector<fs::path>& directories)
{
    const pid_t self = ::getpid();
    std::set<fs::path> seen;
    std::vector<std::pair<fs::path, pid_t>> journals;
    std::vector<fs::path> leftovers;
    for (const fs::path& directory : directories) {
        if (!seen.insert(directory.lexically_normal()).second) {
            continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto owner = ownerOf(name);
            // A process's own leftovers are stale too: installs do not
            // overlap, and after a reboot a pid comes round again.
            if (!owner || (*owner != self && isRunning(*owner))) {
                continue;
            }
            if (endsWith(name, JOURNAL_SUFFIX)) {
                journals.emplace_back(it->path(), *owner);
            } else {
                leftovers.push_back(it->path());
            }
        }
    }
    // Journals first: the links to replaced files that they name must still
    // be there when the install is undone.
    for (const auto& [journal, owner] : journals) {
        if (const auto entries = readJournal(journal, owner)) {
            std::set<fs::path> touched;
            for (const JournalEntry& entry : *entries) {
                undo(entry.target, entry.staged, entry.backup);
                touched.insert(entry.target.parent_path());
            }
            for (const fs::path& directory : touched) {
                syncDirectoryQuietly(directory);
            }
            Logger::print(Logger::WARNING,
                          I18n("Rolled back an interrupted import of certificates (journal {})", journal.string()));
        }
        ::unlink(journal.c_str());
        syncDirectoryQuietly(journal.parent_path());
    }
    for (const fs::path& leftover : leftovers) {
        if (::unlink(leftover.c_str()) == 0) {
            Logger::print(Logger::INFO, I18n("Removed {}, left behind by an interrupted import", leftover.string()));
        }
    }
}

std::optional<InstallTransaction::Unfinished> InstallTransaction::unfinished(const std::vector<fs::path>& directories)
{
    for (const fs::path& directory : directories) {
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto owner = ownerOf(name);
            if (owner && endsWith(name, JOURNAL_SUFFIX)) {
                return Unfinished{it->path(), *owner, *owner != ::getpid() && isRunning(*owner)};
            }
        }
    }
    return std::nullopt;
}

InstallTransaction::TemporaryName InstallTransaction::temporaryName(unsigned long sequence, const char* suffix) const
{
    TemporaryName name;
    std::snprintf(name.text, sizeof name.text, "%s%lu%s", m_prefix.c_str(), sequence, suffix);
    return name;
}

std::string InstallTransaction::pathOf(const Entry& entry, unsigned long sequence, const char* suffix) const
{
    return m_directories[entry.directory].path + "/" + temporaryName(sequence, suffix).text;
}

std::string InstallTransaction::targetOf(const Entry& entry) const
{
    return m_directories[entry.directory].path + "/" + entry.name;
}

size_t InstallTransaction::directoryIndex(const fs::path& directory) const
{
    const std::string path = directory.string();
    for (size_t i = 0; i < m_directories.size(); ++i) {
        if (m_directories[i].path == path) {
            return i;
        }
    }
    return m_directories.size();
}

std::optional<I18n> InstallTransaction::useDirectory(const fs::path& directory)
{
    size_t where = 0;
    return useDirectory(directory, where);
}

std::optional<I18n> InstallTransaction::useDirectory(const fs::path& directory, size_t& where)
{
    where = directoryIndex(directory);
    if (where < m_directories.size()) {
        return std::nullopt;
    }
    // The missing part of the chain is made from the top down, and
    // remembered so that a failed install can take it away again.
    std::vector<fs::path> missing;
    fs::path at = directory;
    struct stat st { };
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return I18n("Cannot create directory {}: {}", directory.string(), errnoText(errno));
        }
        missing.push_back(at);
        if (at == at.parent_path()) {
            break;
        }
        at = at.parent_path();
    }
    if (missing.empty() && !S_ISDIR(st.st_mode)) {
        return I18n("Cannot create directory {}: {}", directory.string(), errnoText(ENOTDIR));
    }
    // Directories made here are synced with the rest, which makes their own
    // entries durable too.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 || ::stat(it->c_str(), &st) != 0) {
            return I18n("Cannot create directory {}: {}", directory.string(), errnoText(errno));
        }
        Directory made;
        made.path = it->string();
        made.device = st.st_dev;
        made.created = true;
        m_directories.push_back(std::move(made));
        if (auto error = openDirectory(m_directories.back())) {
            return error;
        }
        // 0755 whatever the umask, as the certificate store makes them:
        // unprivileged tools read the certificates.
        if (::fchmod(m_directories.back().fd, 0755) != 0) {
            return I18n("Cannot create directory {}: {}", directory.string(), errnoText(errno));
        }
    }
    if (missing.empty()) {
        Directory existing;
        existing.path = directory.string();
        existing.device = st.st_dev;
        m_directories.push_back(std::move(existing));
        if (auto error = openDirectory(m_directories.back())) {
            return error;
        }
    }
    where = m_directories.size() - 1;
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::openDirectory(Directory& directory)
{
    directory.fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd < 0) {
        return I18n("Cannot write files to {}: {}", directory.path, errnoText(errno));
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::open(const fs::path& directory, const std::string& name, mode_t mode)
{
    size_t where = 0;
    if (auto error = useDirectory(directory, where)) {
        return error;
    }
    Directory& into = m_directories[where];
    size_t index = m_entries.size();
    if (auto it = into.staged.find(name); it != into.staged.end()) {
        index = it->second;
        ::unlinkat(into.fd, temporaryName(m_entries[index].staged, ".new").text, 0);
    } else {
        into.staged.emplace(name, index);
        m_entries.push_back({name, where, 0, 0});
    }
    Entry& entry = m_entries[index];
    entry.staged = ++m_sequence;
    m_fd = utils::fileCalls().openat(into.fd, temporaryName(entry.staged, ".new").text,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (m_fd < 0) {
        const int error = errno;
        entry.staged = 0;
        return I18n("Cannot write {}: {}", targetOf(entry), errnoText(error));
    }
    m_open = index;
    m_openMode = mode & ~m_umask;
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::write(const char* data, std::size_t size)
{
    if (const std::error_code ec = writeAll(m_fd, std::string_view(data, size))) {
        return I18n("Cannot write {}: {}", targetOf(m_entries[m_open]), ec.message());
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::setMode(mode_t mode)
{
    if (mode == m_openMode) {
        return std::nullopt;
    }
    // Set on the descriptor: the umask must neither widen nor narrow it.
    if (::fchmod(m_fd, mode) != 0) {
        return I18n("Cannot write {}: {}", targetOf(m_entries[m_open]), errnoText(errno));
    }
    m_openMode = mode;
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::close(mode_t mode)
{
    std::optional<I18n> failure = setMode(mode);
    const int fd = m_fd;
    m_fd = -1;
    if (utils::fileCalls().close(fd) != 0 && !failure) {
        failure = I18n("Cannot write {}: {}", targetOf(m_entries[m_open]), errnoText(errno));
    }
    return failure;
}

std::optional<I18n> InstallTransaction::removeOthers(const fs::path& directory, const std::string& suffix)
{
    size_t where = 0;
    if (auto error = useDirectory(directory, where)) {
        return error;
    }
    m_directories[where].removeOthers = suffix;
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::commit()
{
    m_finished = true;
    // The listing tells what there is to remove, so it comes before the
    // order of the entries is fixed.
    if (auto error = listDirectories()) {
        discard();
        return error;
    }
    planRemovals();
    // Grouped by directory and sorted by name there, so that a certificate
    // and its key ("11.pem", "11-key.pem") are renamed one right after the
    // other.
    m_order.resize(m_entries.size());
    for (size_t i = 0; i < m_order.size(); ++i) {
        m_order[i] = i;
    }
    std::sort(m_order.begin(), m_order.end(), [this](size_t a, size_t b) {
        const Entry& x = m_entries[a];
        const Entry& y = m_entries[b];
        return x.directory != y.directory ? x.directory < y.directory : x.name < y.name;
    });

    std::optional<I18n> error = keepReplacedFiles();
    if (!error) {
        error = writeJournal();
    }
    if (!error) {
        error = syncFileSystems();
    }
    if (error) {
        rollBack(0);
        return error;
    }
    for (size_t i = 0; i < m_order.size(); ++i) {
        const Entry& entry = m_entries[m_order[i]];
        const int fd = m_directories[entry.directory].fd;
        if (entry.remove) {
            // Nothing to do for a file that went meanwhile.
            if (entry.backup != 0 && ::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                const int code = errno;
                rollBack(i);
                return I18n("Cannot remove {}: {}", targetOf(entry), errnoText(code));
            }
            continue;
        }
        if (utils::fileCalls().renameat(fd, temporaryName(entry.staged, ".new").text, fd, entry.name.c_str()) != 0) {
            const int code = errno;
            rollBack(i);
            return I18n("Cannot replace {}: {}", targetOf(entry), errnoText(code));
        }
    }
    // Every directory once; the journal's last, after the journal is gone.
    const Directory* journalDirectory = nullptr;
    for (const Directory& directory : m_directories) {
        if (directory.path == m_journalDirectory) {
            journalDirectory = &directory;
            continue;
        }
        if (auto failure = syncDirectory(directory)) {
            rollBack(m_order.size());
            return failure;
        }
    }
    ::unlink(m_journal.c_str());
    m_journalWritten = false;
    Directory fallback;
    fallback.path = m_journalDirectory;
    if (auto failure = syncDirectory(journalDirectory ? *journalDirectory : fallback)) {
        rollBack(m_order.size());
        return failure;
    }
    for (const Entry& entry : m_entries) {
        if (entry.backup != 0) {
            ::unlinkat(m_directories[entry.directory].fd, temporaryName(entry.backup, ".old").text, 0);
        }
    }
    return std::nullopt;
}

// Entries for the files that removeOthers takes away: what the listing
// holds under the suffix, is no directory and is not written by the install.
void InstallTransaction::planRemovals()
{
    m_removed = 0;
    for (size_t where = 0; where < m_directories.size(); ++where) {
        Directory& directory = m_directories[where];
        if (!directory.removeOthers) {
            continue;
        }
        const std::string& suffix = *directory.removeOthers;
        for (const auto& [name, type] : directory.listing) {
            if (!endsWith(name, suffix) || name.size() == suffix.size() || directory.staged.count(name) != 0) {
                continue;
            }
            bool isDirectory = type == DT_DIR;
            if (type == DT_UNKNOWN) {
                struct stat st { };
                isDirectory =
                    ::fstatat(directory.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDirectory) {
                continue;
            }
            Entry entry{name, where, ++m_sequence, 0};
            entry.remove = true;
            directory.staged.emplace(name, m_entries.size());
            m_entries.push_back(std::move(entry));
            ++m_removed;
        }
    }
}

// One listing per directory tells which targets exist, instead of a look at
// every target.
std::optional<I18n> InstallTransaction::listDirectories()
{
    for (Directory& directory : m_directories) {
        directory.listing.clear();
        DIR* handle = ::opendir(directory.path.c_str());
        if (!handle) {
            return I18n("Cannot replace files in {}: {}", directory.path, errnoText(errno));
        }
        errno = 0;
        while (const struct dirent* entry = ::readdir(handle)) {
            // The staged files themselves are no targets, and there is one
            // for every file of the install.
            std::string name(entry->d_name);
            if (!isTemporaryName(name)) {
                directory.listing.emplace(std::move(name), entry->d_type);
            }
        }
        const int error = errno;
        ::closedir(handle);
        if (error != 0) {
            return I18n("Cannot replace files in {}: {}", directory.path, errnoText(error));
        }
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::keepReplacedFiles()
{
    for (size_t index : m_order) {
        Entry& entry = m_entries[index];
        const Directory& directory = m_directories[entry.directory];
        const auto found = directory.listing.find(entry.name);
        if (found == directory.listing.end()) {
            continue;
        }
        bool isDirectory = found->second == DT_DIR;
        if (found->second == DT_UNKNOWN) {
            struct stat st { };
            isDirectory =
                ::fstatat(directory.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDirectory) {
            return I18n("Cannot replace {}: {}", targetOf(entry), errnoText(EISDIR));
        }
        // A second name for the file that is about to be replaced: it can be
        // put back with one rename, and it costs no copy.
        const unsigned long backup = ++m_sequence;
        if (::linkat(directory.fd, entry.name.c_str(), directory.fd, temporaryName(backup, ".old").text, 0) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return I18n("Cannot replace {}: {}", targetOf(entry), errnoText(errno));
        }
        entry.backup = backup;
    }
    return std::nullopt;
}

std::vector<std::string> InstallTransaction::untouched(const fs::path& directory) const
{
    std::vector<std::string> names;
    const size_t where = directoryIndex(directory);
    if (where == m_directories.size()) {
        return names;
    }
    const Directory& listed = m_directories[where];
    for (const auto& [name, type] : listed.listing) {
        if (name == "." || name == ".." || listed.staged.count(name) != 0) {
            continue;
        }
        bool regular = type == DT_REG;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st { };
            regular = ::fstatat(listed.fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) {
            names.push_back(name);
        }
    }
    return names;
}

// Written in pieces: the journal of a large install would otherwise be held
// in memory whole, beside the entries it describes.
std::optional<I18n> InstallTransaction::writeJournal()
{
    m_journal =
        m_journalDirectory + "/" + std::string(PREFIX) + std::to_string(::getpid()) + std::string(JOURNAL_SUFFIX);
    const size_t where = directoryIndex(m_journalDirectory);
    const int directoryFd = where < m_directories.size() ? m_directories[where].fd : AT_FDCWD;
    const std::string name = where < m_directories.size() ? fs::path(m_journal).filename().string() : m_journal;
    const int fd = utils::fileCalls().openat(directoryFd, name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return I18n("Cannot write {}: {}", m_journal, errnoText(errno));
    }
    m_journalWritten = true;

    constexpr size_t PIECE = 64 * 1024;
    std::string piece(JOURNAL_HEADER);
    std::error_code ec;
    for (size_t index : m_order) {
        const Entry& entry = m_entries[index];
        if (entry.remove && entry.backup == 0) {
            continue; // gone before the install began: nothing to put back
        }
        piece += targetOf(entry);
        piece += '\0';
        piece += pathOf(entry, entry.staged, ".new");
        piece += '\0';
        if (entry.backup != 0) {
            piece += pathOf(entry, entry.backup, ".old");
        }
        piece += '\0';
        if (piece.size() >= PIECE) {
            if ((ec = writeAll(fd, piece))) {
                break;
            }
            piece.clear();
        }
    }
    if (!ec) {
        piece += JOURNAL_END;
        ec = writeAll(fd, piece);
    }
    if (utils::fileCalls().close(fd) != 0 && !ec) {
        ec = {errno, std::generic_category()};
    }
    if (ec) {
        return I18n("Cannot write {}: {}", m_journal, ec.message());
    }
    return std::nullopt;
}

// One flush per file system for the staged files, the links to the
// replaced ones and the journal together; one fsync per file would cost a
// journal commit each.
std::optional<I18n> InstallTransaction::syncFileSystems()
{
    std::set<dev_t> devices;
    for (const Directory& directory : m_directories) {
        if (!devices.insert(directory.device).second) {
            continue;
        }
        if (utils::fileCalls().syncfs(directory.fd) != 0) {
            return I18n("Cannot write {}: {}", directory.path, errnoText(errno));
        }
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::syncDirectory(const Directory& directory)
{
    int fd = directory.fd;
    if (fd < 0) {
        fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return I18n("Cannot write {}: {}", directory.path, errnoText(errno));
        }
    }
    const int result = utils::fileCalls().fsync(fd);
    const int error = errno;
    if (fd != directory.fd) {
        ::close(fd);
    }
    if (result != 0) {
        return I18n("Cannot write {}: {}", directory.path, errnoText(error));
    }
    return std::nullopt;
}

void InstallTransaction::rollBack(size_t renamed)
{
    for (size_t i = 0; i < m_order.size(); ++i) {
        const Entry& entry = m_entries[m_order[i]];
        const int fd = m_directories[entry.directory].fd;
        if (entry.remove && entry.backup == 0) {
            continue;
        }
        if (i < renamed) {
            undo(targetOf(entry), pathOf(entry, entry.staged, ".new"),
                 entry.backup != 0 ? fs::path(pathOf(entry, entry.backup, ".old")) : fs::path());
        } else {
            ::unlinkat(fd, temporaryName(entry.staged, ".new").text, 0);
            if (entry.backup != 0) {
                ::unlinkat(fd, temporaryName(entry.backup, ".old").text, 0);
            }
        }
    }
    if (renamed > 0) {
        for (const Directory& directory : m_directories) {
            syncDirectoryQuietly(directory.path);
        }
    }
    // The journal goes only once the way back is complete: a process killed
    // before leaves it for the next recover().
    if (m_journalWritten) {
        ::unlink(m_journal.c_str());
        m_journalWritten = false;
    }
    removeCreatedDirectories();
}

void InstallTransaction::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    for (const Entry& entry : m_entries) {
        const int fd = m_directories[entry.directory].fd;
        if (entry.staged != 0) {
            ::unlinkat(fd, temporaryName(entry.staged, ".new").text, 0);
        }
        if (entry.backup != 0) {
            ::unlinkat(fd, temporaryName(entry.backup, ".old").text, 0);
        }
    }
    if (m_journalWritten) {
        ::unlink(m_journal.c_str());
    }
    removeCreatedDirectories();
    m_finished = true;
}

void InstallTransaction::removeCreatedDirectories()
{
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
        if (it->created) {
            ::rmdir(it->path.c_str());
        }
    }
}

void InstallTransaction::closeDirectories()
{
    for (Directory& directory : m_directories) {
        if (directory.fd >= 0) {
            ::close(directory.fd);
            directory.fd = -1;
        }
    }
}
