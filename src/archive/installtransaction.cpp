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
    : m_journalDirectory(journalDirectory.string()), m_prefix(std::string(PREFIX) + std::to_string(::getpid()) + "-")
{ }

InstallTransaction::~InstallTransaction()
{
    if (!m_finished) {
        discard();
    }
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

std::string InstallTransaction::temporaryPath(const std::string& directory, const char* suffix)
{
    return directory + "/" + m_prefix + std::to_string(++m_sequence) + suffix;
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
    if (directoryIndex(directory) < m_directories.size()) {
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
        m_directories.push_back({it->string(), st.st_dev, true, {}});
    }
    if (missing.empty()) {
        m_directories.push_back({directory.string(), st.st_dev, false, {}});
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::open(const fs::path& directory, const std::string& name)
{
    if (auto error = useDirectory(directory)) {
        return error;
    }
    const size_t where = directoryIndex(directory);
    const std::string& path = m_directories[where].path;
    std::string target = path + "/" + name;
    size_t index = m_entries.size();
    if (auto it = m_byTarget.find(target); it != m_byTarget.end()) {
        index = it->second;
        ::unlink(m_entries[index].staged.c_str());
    } else {
        m_byTarget.emplace(target, index);
        m_entries.push_back({std::move(target), {}, {}, where, path.size() + 1});
    }
    Entry& entry = m_entries[index];
    entry.staged = temporaryPath(path, ".new");
    m_fd = utils::fileCalls().open(entry.staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int error = errno;
        entry.staged.clear();
        return I18n("Cannot write {}: {}", entry.target, errnoText(error));
    }
    m_open = index;
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::write(const char* data, std::size_t size)
{
    if (const std::error_code ec = writeAll(m_fd, std::string_view(data, size))) {
        return I18n("Cannot write {}: {}", m_entries[m_open].target, ec.message());
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::close(mode_t mode)
{
    const int fd = m_fd;
    m_fd = -1;
    // Set on the descriptor: the umask must neither widen nor narrow it.
    // Files are opened 0600, so private ones need no second call.
    int error = mode == 0600 || ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (utils::fileCalls().close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        return I18n("Cannot write {}: {}", m_entries[m_open].target, errnoText(error));
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::commit()
{
    m_finished = true;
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
        return x.directory != y.directory ? x.directory < y.directory : x.name() < y.name();
    });

    std::optional<I18n> error = listDirectories();
    if (!error) {
        error = keepReplacedFiles();
    }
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
        if (utils::fileCalls().rename(entry.staged.c_str(), entry.target.c_str()) != 0) {
            const int code = errno;
            rollBack(i);
            return I18n("Cannot replace {}: {}", entry.target, errnoText(code));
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
    const Directory fallback{m_journalDirectory, 0, false, {}};
    if (auto failure = syncDirectory(journalDirectory ? *journalDirectory : fallback)) {
        rollBack(m_order.size());
        return failure;
    }
    for (const Entry& entry : m_entries) {
        if (!entry.backup.empty()) {
            ::unlink(entry.backup.c_str());
        }
    }
    return std::nullopt;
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
            directory.listing.emplace(entry->d_name, entry->d_type);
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
        const auto& listing = m_directories[entry.directory].listing;
        const auto found = listing.find(std::string(entry.name()));
        if (found == listing.end()) {
            continue;
        }
        bool directory = found->second == DT_DIR;
        if (found->second == DT_UNKNOWN) {
            struct stat st { };
            directory = ::lstat(entry.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (directory) {
            return I18n("Cannot replace {}: {}", entry.target, errnoText(EISDIR));
        }
        // A second name for the file that is about to be replaced: it can be
        // put back with one rename, and it costs no copy.
        std::string backup = temporaryPath(m_directories[entry.directory].path, ".old");
        if (::linkat(AT_FDCWD, entry.target.c_str(), AT_FDCWD, backup.c_str(), 0) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return I18n("Cannot replace {}: {}", entry.target, errnoText(errno));
        }
        entry.backup = std::move(backup);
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
        if (name == "." || name == ".." || isTemporaryName(name) || m_byTarget.count(listed.path + "/" + name) != 0) {
            continue;
        }
        bool regular = type == DT_REG;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st { };
            regular = ::stat((listed.path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) {
            names.push_back(name);
        }
    }
    return names;
}

std::optional<I18n> InstallTransaction::writeJournal()
{
    std::string journal(JOURNAL_HEADER);
    for (size_t index : m_order) {
        const Entry& entry = m_entries[index];
        for (const std::string* field : {&entry.target, &entry.staged, &entry.backup}) {
            journal += *field;
            journal += '\0';
        }
    }
    journal += JOURNAL_END;

    m_journal =
        m_journalDirectory + "/" + std::string(PREFIX) + std::to_string(::getpid()) + std::string(JOURNAL_SUFFIX);
    const int fd =
        utils::fileCalls().open(m_journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return I18n("Cannot write {}: {}", m_journal, errnoText(errno));
    }
    m_journalWritten = true;
    std::error_code ec = writeAll(fd, journal);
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
        const int fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return I18n("Cannot write {}: {}", directory.path, errnoText(errno));
        }
        const int result = utils::fileCalls().syncfs(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0) {
            return I18n("Cannot write {}: {}", directory.path, errnoText(error));
        }
    }
    return std::nullopt;
}

std::optional<I18n> InstallTransaction::syncDirectory(const Directory& directory)
{
    const int fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return I18n("Cannot write {}: {}", directory.path, errnoText(errno));
    }
    const int result = utils::fileCalls().fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        return I18n("Cannot write {}: {}", directory.path, errnoText(error));
    }
    return std::nullopt;
}

void InstallTransaction::rollBack(size_t renamed)
{
    for (size_t i = 0; i < m_order.size(); ++i) {
        const Entry& entry = m_entries[m_order[i]];
        if (i < renamed) {
            undo(entry.target, entry.staged, entry.backup);
        } else {
            ::unlink(entry.staged.c_str());
            if (!entry.backup.empty()) {
                ::unlink(entry.backup.c_str());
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
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
        if (it->created) {
            ::rmdir(it->path.c_str());
        }
    }
}

void InstallTransaction::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    for (const Entry& entry : m_entries) {
        if (!entry.staged.empty()) {
            ::unlink(entry.staged.c_str());
        }
        if (!entry.backup.empty()) {
            ::unlink(entry.backup.c_str());
        }
    }
    if (m_journalWritten) {
        ::unlink(m_journal.c_str());
    }
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
        if (it->created) {
            ::rmdir(it->path.c_str());
        }
    }
    m_finished = true;
}
