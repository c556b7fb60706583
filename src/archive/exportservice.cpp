#include "archive/exportservice.h"
#include "archive/libarchive.h"
#include "config/config.h"
#include "entitlement/installedproductmanager.h"
#include "registration/hostidentity.h"
#include "utils/fileops.h"
#include "utils/statelock.h"
#include "utils/utils.h"

#include <orvel-subscription/root.h>

#include <cpprest/json.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace {

using Writer = std::unique_ptr<struct archive, libarchive::WriteFree>;
using Entry = std::unique_ptr<struct archive_entry, libarchive::EntryFree>;

// The output goes through the library's file-call seam, so that tests can
// make a write fail the way a full disk does.
//
// A regular file (or a new one) is written under a temporary name beside
// its final path and renamed into place once complete and synced: a failed
// or killed export leaves the previous archive as it was. Anything else (a
// device, a pipe) is written to directly, since it cannot be replaced.
struct Output {
    std::string target;                           // the path the archive ends up at
    std::string path;                             // the path written: the temporary file or the target
    bool replace = false;                         // written to `path` and renamed over `target`
    mode_t mode = 0644;                           // permission bits of the finished file
    std::optional<std::pair<uid_t, gid_t>> owner; // kept from the replaced file
    int fd = -1;
    // libarchive ignores what the close callback returns, so a failed
    // flush or close is kept here for the caller.
    int closeError = 0;
};

constexpr std::string_view TEMPORARY_MARK = ".orvel-export-";

// ".<name>.orvel-export-<pid>.tmp" beside the target; the name part is cut
// so that the whole stays within the file system's name length.
std::string temporaryPrefix(const fs::path& target)
{
    return "." + target.filename().string().substr(0, 128) + std::string(TEMPORARY_MARK);
}

// Temporary files of exports to the same path whose process is gone.
void removeStaleTemporaries(const fs::path& target)
{
    const std::string prefix = temporaryPrefix(target);
    const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const auto pid = utils::strTo<pid_t>(name.substr(prefix.size()));
        if (pid && *pid > 0 && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

// The note of this process's export in progress:
// "<state dir>/exports/<pid>", holding the temporary file's path, device and
// inode. Written only where the state directory can be written.
fs::path notesDirectory()
{
    return fs::path(utils::stateDir()) / "exports";
}

fs::path noteOf(pid_t pid)
{
    return notesDirectory() / std::to_string(pid);
}

void noteTemporary(const Output& output)
{
    struct stat st { };
    if (!output.replace || ::fstat(output.fd, &st) != 0) {
        return;
    }
    // The state directory as the state lock makes it; the notes are root's.
    if (utils::makeDirectories(utils::stateDir()) || utils::makeDirectories(notesDirectory(), 0700)) {
        return;
    }
    const std::string note = output.path + "\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
    // Best effort: an export that cannot leave a note is not refused. Plain
    // calls, outside the file-call seam: the note is no output of the
    // export, and one cut short is only dropped by the next reader.
    const int fd = ::open(noteOf(::getpid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, note.data(), note.size());
        ::close(fd);
    }
}

void forgetTemporary(const Output& output)
{
    if (output.replace) {
        ::unlink(noteOf(::getpid()).c_str());
    }
}

Output prepareOutput(const std::string& path)
{
    Output output;
    output.target = path;
    output.path = path;
    std::error_code ec;
    // A link is followed: the file it points to is the one replaced.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path resolved = fs::canonical(path, ec);
        if (ec) {
            return output;
        }
        output.target = resolved.string();
    }
    struct stat st { };
    if (::stat(output.target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            output.target = path;
            return output;
        }
        output.mode = st.st_mode & 07777;
        output.owner = std::make_pair(st.st_uid, st.st_gid);
    } else {
        output.mode = 0644 & ~utils::currentUmask().value_or(022);
    }
    const fs::path target(output.target);
    removeStaleTemporaries(target);
    output.replace = true;
    output.path = (target.parent_path() / (temporaryPrefix(target) + std::to_string(::getpid()) + ".tmp")).string();
    return output;
}

int openOutput(struct archive* writer, void* data)
{
    auto* output = static_cast<Output*>(data);
    // The temporary file is private until it is complete; a stale one of
    // this process (an earlier export that could not clean up) is replaced.
    const int flags = output->replace ? O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC
                                      : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    output->fd = utils::fileCalls().open(output->path.c_str(), flags, output->replace ? 0600 : 0644);
    if (output->fd < 0) {
        const int error = errno;
        libarchive::archive_set_error(writer, error, "Failed to open '%s': %s", output->target.c_str(),
                                      std::strerror(error));
        return ARCHIVE_FATAL;
    }
    noteTemporary(*output);
    return ARCHIVE_OK;
}

la_ssize_t writeOutput(struct archive* writer, void* data, const void* buffer, size_t size)
{
    auto* output = static_cast<Output*>(data);
    ssize_t written;
    do {
        written = utils::fileCalls().write(output->fd, buffer, size);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        // The cause, not just "Write error": a full disk is what the user
        // can do something about.
        const int error = errno;
        libarchive::archive_set_error(writer, error, "%s", std::strerror(error));
        return -1;
    }
    return written;
}

int closeOutput(struct archive* writer, void* data)
{
    auto* output = static_cast<Output*>(data);
    if (output->fd < 0) {
        return ARCHIVE_OK;
    }
    if (output->replace) {
        // The finished file takes the mode (and, for root, the owner) of the
        // one it replaces; a new one the usual mode of a created file.
        if (output->owner && ::geteuid() == 0) {
            (void)::fchown(output->fd, output->owner->first, output->owner->second);
        }
        if (::fchmod(output->fd, output->mode) != 0) {
            output->closeError = errno;
        }
    }
    // Some file systems report a full disk only when the data is flushed.
    // Pipes and character devices cannot be synced, which is no error.
    if (utils::fileCalls().fsync(output->fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP &&
        output->closeError == 0) {
        output->closeError = errno;
    }
    if (utils::fileCalls().close(output->fd) != 0 && output->closeError == 0) {
        output->closeError = errno;
    }
    output->fd = -1;
    if (output->closeError != 0) {
        libarchive::archive_set_error(writer, output->closeError, "Write error");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

// Puts the finished temporary file in place; 0 or the error number.
int finishOutput(const Output& output)
{
    if (!output.replace) {
        return 0;
    }
    if (utils::fileCalls().rename(output.path.c_str(), output.target.c_str()) != 0) {
        return errno;
    }
    const fs::path directory = fs::path(output.target).parent_path();
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return 0;
}

std::string errorText(struct archive* writer)
{
    const char* text = libarchive::archive_error_string(writer);
    return text ? text : "unknown error";
}

std::string machine()
{
    struct utsname names { };
    return uname(&names) == 0 ? names.machine : "";
}

} // namespace

void ExportService::removeAbandonedTemporaries()
{
    std::error_code ec;
    for (fs::directory_iterator it(notesDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = utils::strTo<pid_t>(it->path().filename().string());
        if (!pid || *pid <= 0) {
            continue;
        }
        if (*pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        std::ifstream in(it->path());
        std::string path;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (std::getline(in, path) && (in >> device >> inode)) {
            const fs::path temporary(path);
            const std::string expected = std::string(TEMPORARY_MARK) + std::to_string(*pid) + ".tmp";
            const std::string name = temporary.filename().string();
            struct stat st { };
            if (name.size() > expected.size() && name[0] == '.' &&
                name.compare(name.size() - expected.size(), expected.size(), expected) == 0 &&
                ::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<unsigned long long>(st.st_dev) == device &&
                static_cast<unsigned long long>(st.st_ino) == inode && ::unlink(temporary.c_str()) == 0) {
                Logger::print(Logger::INFO, I18n("Removed {}, left behind by an interrupted export", path));
            }
        }
        ::unlink(it->path().c_str());
    }
}

ExportService::ExportService(const Config& config, const InstalledProductManager& products)
    : m_config(config), m_products(products)
{ }

bool ExportService::exportData(const std::string& path, const std::set<std::string>& ids)
{
    removeAbandonedTemporaries();
    Writer writer(libarchive::archive_write_new());
    Output output = prepareOutput(path);
    // A warning from the gzip filter only means that an external program
    // does the compression.
    if (!writer || libarchive::archive_write_add_filter_gzip(writer.get()) < ARCHIVE_WARN ||
        libarchive::archive_write_set_format_ustar(writer.get()) != ARCHIVE_OK ||
        libarchive::archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK) {
        event(Logger::WARNING, I18n("Cannot open archive {}: {}", path,
                                    writer ? errorText(writer.get()) : std::string("out of memory")));
        return false;
    }
    if (libarchive::archive_write_open(writer.get(), &output, openOutput, writeOutput, closeOutput) != ARCHIVE_OK) {
        event(Logger::WARNING, I18n("Cannot open archive {}: {}", path, errorText(writer.get())));
        return false;
    }
    // Closing flushes the compressor, so it is where a full disk shows.
    std::string reason;
    if (!writeArchive(writer.get(), ids) || libarchive::archive_write_close(writer.get()) != ARCHIVE_OK ||
        output.closeError != 0) {
        reason = output.closeError != 0 ? std::error_code(output.closeError, std::generic_category()).message()
                                        : errorText(writer.get());
    } else if (const int error = finishOutput(output)) {
        reason = std::error_code(error, std::generic_category()).message();
    }
    if (!reason.empty()) {
        event(Logger::ERROR, I18n("Cannot write archive {}: {}", path, reason));
        writer.reset();
        if (output.replace) {
            ::unlink(output.path.c_str());
        }
        forgetTemporary(output);
        return false;
    }
    forgetTemporary(output);
    event(Logger::INFO, I18n("System information has been exported"));
    return true;
}

bool ExportService::writeArchive(struct archive* writer, const std::set<std::string>& ids)
{
    web::json::value data = web::json::value::object();
    data["type"] = web::json::value::string("system");
    data["name"] = web::json::value::string(utils::getHostname());
    data["hwid"] = web::json::value::string(HostIdentity::hostIdentifier().value_or(""));
    data["grade"] = web::json::value::string(HostIdentity::grade(m_products));
    data["arch"] = web::json::value::string(machine());
    data["algoVersion"] = web::json::value::string(HostIdentity::versionTag());

    std::set<std::string> exported = ids;
    if (ids.empty()) {
        data["installedProducts"] = m_products.toJson();
        for (unsigned i = 0; i < m_products.getCount(); ++i) {
            exported.insert(m_products.getProduct(i)->getId());
        }
    } else {
        data["installedProducts"] = m_products.toJson(ids);
    }
    if (!compressProducts(writer, exported)) {
        return false;
    }
    // cpprest keeps the members of an object sorted by key and serialises
    // without white space: the document comes out compact and key-sorted.
    const std::string document = data.serialize();
    return addEntry(writer, "data.json", document.data(), document.size());
}

namespace {

// Under an install root the archive names the certificate where it lives in
// that host image, not where the image happens to be mounted.
std::string entryName(const std::string& path)
{
    const std::string root = OrvelSubscription::root();
    if (root.empty() || root == "/" || path.compare(0, root.size(), root) != 0 || path.size() <= root.size() ||
        path[root.size()] != '/') {
        return path;
    }
    return path.substr(root.size());
}

} // namespace

bool ExportService::compressProducts(struct archive* writer, const std::set<std::string>& ids)
{
    const std::string directory = m_config.productCertDir();
    for (const std::string& id : ids) {
        const auto product = m_products.getById(id);
        if (!product) {
            Logger::print(Logger::WARNING, "Product id", id, "could not be found");
            continue;
        }
        const std::string path = directory + "/" + product->getId() + ".pem";
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            continue;
        }
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (!addEntry(writer, entryName(path), content.data(), content.size())) {
            return false;
        }
    }
    return true;
}

bool ExportService::addEntry(struct archive* writer, const std::string& name, const char* content, unsigned long length)
{
    Entry entry(libarchive::archive_entry_new());
    if (!entry) {
        return false;
    }
    libarchive::archive_entry_set_pathname(entry.get(), name.c_str());
    libarchive::archive_entry_set_size(entry.get(), static_cast<la_int64_t>(length));
    libarchive::archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (libarchive::archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return false;
    }
    if (length > 0 && libarchive::archive_write_data(writer, content, length) != static_cast<la_ssize_t>(length)) {
        return false;
    }
    return libarchive::archive_write_finish_entry(writer) == ARCHIVE_OK;
}

void ExportService::event(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "export"}, {"text", message.str()}});
}
