#include "archive/exportservice.h"

#include "config/config.h"
#include "entitlement/installedproductmanager.h"
#include "registration/hostidentity.h"
#include "singleton.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <orvel-subscription/root.h>

#include <archive.h>
#include <archive_entry.h>
#include <cpprest/json.h>
#include <fcntl.h>
#include <sys/utsname.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace {

using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// The output goes through the library's file-call seam, so that tests can
// make a write fail the way a full disk does.
struct Output {
    std::string path;
    int fd = -1;
    // libarchive ignores what the close callback returns, so a failed
    // flush or close is kept here for the caller.
    int closeError = 0;
};

int openOutput(struct archive* writer, void* data)
{
    auto* output = static_cast<Output*>(data);
    output->fd = utils::fileCalls().open(output->path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output->fd < 0) {
        archive_set_error(writer, errno, "Failed to open '%s'", output->path.c_str());
        return ARCHIVE_FATAL;
    }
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
        archive_set_error(writer, errno, "Write error");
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
    // Some file systems report a full disk only when the data is flushed.
    // Pipes and character devices cannot be synced, which is no error.
    if (utils::fileCalls().fsync(output->fd) != 0 && errno != EINVAL && errno != EROFS &&
        errno != ENOTSUP) {
        output->closeError = errno;
    }
    if (utils::fileCalls().close(output->fd) != 0 && output->closeError == 0) {
        output->closeError = errno;
    }
    output->fd = -1;
    if (output->closeError != 0) {
        archive_set_error(writer, output->closeError, "Write error");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

std::string errorText(struct archive* writer)
{
    const char* text = archive_error_string(writer);
    return text ? text : "unknown error";
}

std::string machine()
{
    struct utsname names {};
    return uname(&names) == 0 ? names.machine : "";
}

// A failed export leaves no half archive behind that could be mistaken for
// a good one. Only a regular file is removed: the output may have been a
// device, a pipe or a link that is not ours to delete.
void removePartialOutput(const std::string& path)
{
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
        fs::remove(path, ec);
    }
}

} // namespace

ExportService::ExportService(const InstalledProductManager* products) : m_products(products) {}

bool ExportService::exportData(const std::string& path, const std::set<std::string>& ids)
{
    Writer writer(archive_write_new(), archive_write_free);
    Output output{path};
    // A warning from the gzip filter only means that an external program
    // does the compression.
    if (!writer || archive_write_add_filter_gzip(writer.get()) < ARCHIVE_WARN ||
        archive_write_set_format_ustar(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK) {
        event(Logger::WARNING, I18n("Cannot open archive {}: {}", path,
                                    writer ? errorText(writer.get()) : std::string("out of memory")));
        return false;
    }
    if (archive_write_open(writer.get(), &output, openOutput, writeOutput, closeOutput) !=
        ARCHIVE_OK) {
        event(Logger::WARNING, I18n("Cannot open archive {}: {}", path, errorText(writer.get())));
        return false;
    }
    // Closing flushes the compressor, so it is where a full disk shows.
    if (!writeArchive(writer.get(), ids) || archive_write_close(writer.get()) != ARCHIVE_OK ||
        output.closeError != 0) {
        const std::string reason = output.closeError != 0
                                       ? std::error_code(output.closeError, std::generic_category()).message()
                                       : errorText(writer.get());
        event(Logger::ERROR, I18n("Cannot write archive {}: {}", path, reason));
        writer.reset();
        removePartialOutput(path);
        return false;
    }
    event(Logger::INFO, I18n("System information has been exported"));
    return true;
}

bool ExportService::writeArchive(struct archive* writer, const std::set<std::string>& ids)
{
    const InstalledProductManager& products =
        m_products ? *m_products : *Singleton<InstalledProductManager>::instance();

    web::json::value data = web::json::value::object();
    data["type"] = web::json::value::string("system");
    data["name"] = web::json::value::string(utils::getHostname());
    data["hwid"] = web::json::value::string(HostIdentity::hostIdentifier().value_or(""));
    data["grade"] = web::json::value::string(HostIdentity::grade());
    data["arch"] = web::json::value::string(machine());
    data["algoVersion"] = web::json::value::string(HostIdentity::versionTag());

    std::set<std::string> exported = ids;
    if (ids.empty()) {
        data["installedProducts"] = products.toJson();
        for (unsigned i = 0; i < products.getCount(); ++i) {
            exported.insert(products.getProduct(i)->getId());
        }
    } else {
        data["installedProducts"] = products.toJson(ids);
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
    if (root.empty() || root == "/" || path.compare(0, root.size(), root) != 0 ||
        path.size() <= root.size() || path[root.size()] != '/') {
        return path;
    }
    return path.substr(root.size());
}

} // namespace

bool ExportService::compressProducts(struct archive* writer, const std::set<std::string>& ids)
{
    const InstalledProductManager& products =
        m_products ? *m_products : *Singleton<InstalledProductManager>::instance();
    const std::string directory = Singleton<Config>::instance()->productCertDir();
    for (const std::string& id : ids) {
        const auto product = products.getById(id);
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

bool ExportService::addEntry(struct archive* writer, const std::string& name, const char* content,
                             unsigned long length)
{
    Entry entry(archive_entry_new(), archive_entry_free);
    if (!entry) {
        return false;
    }
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(length));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return false;
    }
    if (length > 0 &&
        archive_write_data(writer, content, length) != static_cast<la_ssize_t>(length)) {
        return false;
    }
    return archive_write_finish_entry(writer) == ARCHIVE_OK;
}

void ExportService::event(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "export"}, {"text", message.str()}});
}
