#include "archive/exportservice.h"
#include "archive/libarchive.h"
#include "config/config.h"
#include "store/installedproductmanager.h"
#include "store/hostidentity.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/statelock.h"
#include "utils/utils.h"
#include "utils/singleton.h"

#include <orvel-subscription/root.h>

#include <cpprest/json.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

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
    bool throughLink = false;                     // `path` is a judged link to a device or a pipe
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

// Where the archive goes: path itself, or the file that the links at path
// lead to. A link is followed only when root or this process's user owns
// it: one planted by another user (in /tmp, say) would otherwise have the
// export replace whatever file that user names, and resolving it here would
// also sidestep the kernel's rule against following such links. Each link
// is read through a descriptor of the link itself, so the link judged is
// the one followed. The directories on the way are left to the kernel,
// whose rules for links in shared directories then apply.
struct Destination {
    fs::path path;
    // Not a regular file: a device or a pipe, written to directly; when
    // path is a link (such as /dev/stdout), it was judged and is opened
    // through.
    bool direct = false;
    bool link = false;
};

std::variant<Destination, I18n> resolveOutput(const fs::path& path)
{
    constexpr int MAX_LINKS = 40; // the kernel's own limit
    fs::path current = path;
    for (int links = 0;; ++links) {
        const int fd = ::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Nothing there yet, or unreachable: the open of the output
            // says why.
            return Destination{current};
        }
        struct stat st { };
        if (::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) {
            ::close(fd);
            // Anything but a regular file is opened as it is (a directory
            // then fails there, naming why).
            return Destination{current, st.st_mode != 0 && !S_ISREG(st.st_mode)};
        }
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            ::close(fd);
            return I18n("{} is a symbolic link owned by uid {}, not by root or uid {}; it is not followed. Remove the "
                        "link or choose another path.",
                        current.string(), st.st_uid, ::geteuid());
        }
        // A link to a device or a pipe, where the kernel's own links (in
        // /proc/self/fd) name no path: opened through this judged link.
        struct stat followed { };
        if (::stat(current.c_str(), &followed) == 0 && !S_ISREG(followed.st_mode) && !S_ISDIR(followed.st_mode)) {
            ::close(fd);
            return Destination{current, true, true};
        }
        if (links == MAX_LINKS) {
            ::close(fd);
            return I18n("{}: {}", path.string(), std::error_code(ELOOP, std::generic_category()).message());
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(fd, "", target.data(), target.size());
        const int error = errno;
        ::close(fd);
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            return I18n("Cannot read the link {}: {}", current.string(),
                        std::error_code(length < 0 ? error : ENAMETOOLONG, std::generic_category()).message());
        }
        target.resize(static_cast<size_t>(length));
        current = fs::path(target).is_absolute() ? fs::path(target) : current.parent_path() / target;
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

// Where the archive goes and how; refused holds why it may not go there.
Output prepareOutput(const std::string& path, std::optional<I18n>& refused)
{
    Output output;
    output.target = path;
    output.path = path;
    auto resolved = resolveOutput(path);
    if (auto* refusal = std::get_if<I18n>(&resolved)) {
        refused = *refusal;
        return output;
    }
    const Destination& destination = std::get<Destination>(resolved);
    output.target = destination.path.string();
    if (destination.direct) {
        output.path = output.target;
        output.throughLink = destination.link;
        return output;
    }
    struct stat st { };
    // A link found here was put in place after the look above: it is
    // replaced, not followed.
    if (::lstat(output.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        output.mode = st.st_mode & 07777;
        output.owner = std::make_pair(st.st_uid, st.st_gid);
    } else {
        output.mode = 0644 & ~utils::currentUmask().value_or(022);
    }
    const fs::path target(output.target);
    removeStaleTemporaries(target);
    output.replace = true;
    // The pid tells later exports whether its owner still runs; the random
    // part keeps anyone from placing something at the name beforehand.
    output.path = (target.parent_path() / (temporaryPrefix(target) + std::to_string(::getpid()) + "." +
                                           utils::genTempPath().filename().string() + ".tmp"))
                      .string();
    return output;
}

int openOutput(struct archive* writer, void* data)
{
    auto* output = static_cast<Output*>(data);
    // The temporary file is private until it is complete and is made new:
    // whatever stands at its name (a link, another user's file) is never
    // opened. What is written to directly is opened as it was looked at,
    // without following a link put in its place since.
    const int flags = output->replace       ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                      : output->throughLink ? O_WRONLY | O_NOCTTY | O_CLOEXEC
                                            : O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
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
            // Where owners cannot be set (some network file systems), the
            // archive stays root's with the old file's mode: nobody gains
            // access, so the export goes on.
            const int owned = ::fchown(output->fd, output->owner->first, output->owner->second);
            static_cast<void>(owned);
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
            // ".<name>.orvel-export-<pid>[.<random>].tmp", made by that process.
            const std::string mark = std::string(TEMPORARY_MARK) + std::to_string(*pid) + ".";
            const std::string suffix = ".tmp";
            const std::string name = temporary.filename().string();
            struct stat st { };
            if (name.size() > mark.size() + suffix.size() && name[0] == '.' && name.find(mark) != std::string::npos &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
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
    std::optional<I18n> refused;
    Output output = prepareOutput(path, refused);
    if (refused) {
        // Said whatever the verbose setting: the user must learn why the
        // path was not written, and what to do.
        event(Logger::WARNING, true, I18n("Cannot open archive {}: {}", path, *refused));
        return false;
    }
    Writer writer(libarchive::archive_write_new());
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

// The certificate's bytes; nothing (with a warning where there is a reason
// to give) when it cannot be read or, under an install root, leads outside
// it: a host image may hold links into the managing host's own files.
std::optional<std::string> readProductCertificate(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat st { };
    if (const auto outside = utils::escapesRoot(fd, path)) {
        Logger::print(Logger::WARNING,
                      I18n("Skipping {}: it leads outside the install root (to {})", path, outside->string()));
    } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes;
        char buffer[16384];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            }
        }
        if (got == 0) {
            content = std::move(bytes);
        }
    }
    ::close(fd);
    return content;
}

} // namespace

bool ExportService::compressProducts(struct archive* writer, const std::set<std::string>& ids)
{
    for (const std::string& id : ids) {
        const auto product = m_products.getById(id);
        if (!product) {
            Logger::print(Logger::WARNING, "Product id", id, "could not be found");
            continue;
        }
        // The certificate the product was read from: the operating system's
        // lies in the system product directory, not beside the others.
        const std::string path = product->getPath().empty()
                                     ? m_config.productCertDir() + "/" + product->getId() + ".pem"
                                     : product->getPath();
        const std::optional<std::string> content = readProductCertificate(path);
        if (!content) {
            continue;
        }
        if (!addEntry(writer, entryName(path), content->data(), content->size())) {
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
    event(type, false, message);
}

void ExportService::event(Logger::MessageType type, bool shown, const I18n& message)
{
    if (shown) {
        Logger::printShown(type, message);
    } else {
        Logger::print(type, message);
    }
    Logger::systemEvent(type, {{"action", "export"}, {"text", message.str()}});
}

ExportService::ExportService(const InstalledProductManager* products)
    : ExportService(*Singleton<Config>::instance(),
                    products ? *products : *Singleton<InstalledProductManager>::instance())
{ }
