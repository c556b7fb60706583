#include "archive/importservice.h"

#include "archive/entitlementsummary.h"
#include "archive/installtransaction.h"
#include "config/config.h"
#include "entitlement/productstatus.h"
#include "pki/certificate/certificate.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "utils/singleton.h"
#include "store/entitlementfiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;

namespace {

constexpr std::string_view PEM_SUFFIX = ".pem";
using store::KEY_SUFFIX;
constexpr const char* CONSUMER_CERT = "cert.pem";
constexpr const char* CONSUMER_KEY = "key.pem";
constexpr std::string_view KEY_MARKER = "PRIVATE KEY-----";
// Certificates are read from memory as they pass; a real one is a few
// kilobytes, so a file beyond this is installed but not read.
constexpr size_t MAX_READ = 8 * 1024 * 1024;
constexpr mode_t KEY_MODE = 0600;

enum class Kind { None, Intermediate, Entitlement, Consumer };

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string_view fileName(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file counts when it lies directly in a directory named entitlement,
// intermediate or consumer (at any depth) and its name is something
// followed by ".pem".
Kind classify(std::string_view path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return Kind::None;
    }
    const std::string_view name = path.substr(slash + 1);
    if (name.size() <= PEM_SUFFIX.size() || !endsWith(name, PEM_SUFFIX)) {
        return Kind::None;
    }
    const std::string_view directory = fileName(path.substr(0, slash));
    if (directory == "entitlement") {
        return Kind::Entitlement;
    }
    if (directory == "intermediate") {
        return Kind::Intermediate;
    }
    if (directory == "consumer") {
        return Kind::Consumer;
    }
    return Kind::None;
}

// Keys by name; others are found by their content (see findsKeyMarker).
bool isKeyName(std::string_view name)
{
    return name == CONSUMER_KEY || endsWith(name, KEY_SUFFIX);
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& text)
{
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

pki::Certificate certificateFrom(const std::string& pem)
{
    auto bio = memoryBio(pem);
    X509* x509 = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return pki::Certificate::fromX509(x509);
}

// A key file must never make the library ask for a pass phrase on the
// terminal: an encrypted key simply does not read.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

std::unique_ptr<EVP_PKEY, KeyFree> keyFrom(const std::string& pem)
{
    auto bio = memoryBio(pem);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    ERR_clear_error();
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

// What the result needs of an imported entitlement certificate, read from
// the bytes as they passed instead of from the file again.
struct ImportedCertificate {
    bool valid = false;
    std::string productId;
    ProductStatusProvider::Coverage coverage;
};

ImportedCertificate importedFrom(const EntitlementSummary& summary)
{
    ImportedCertificate imported;
    imported.valid = summary.valid;
    imported.productId = summary.productId;
    // The product list of an entitlement certificate is its one product id
    // (EntitlementCert::getProductList).
    imported.coverage = {
        summary.serial, {summary.notBefore, summary.notAfter}, {summary.productId}, summary.productName};
    return imported;
}

// An entitlement certificate as the reader process read it, sent along
// with the file: "0" when it is no readable certificate, else "1" and the
// summary's fields, each string with its length.
void putNumber(std::string& out, std::uint64_t value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, const std::string& value)
{
    putNumber(out, value.size());
    out += value;
}

bool takeNumber(std::string_view& in, std::uint64_t& value)
{
    if (in.size() < sizeof value) {
        return false;
    }
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

bool takeText(std::string_view& in, std::string& value)
{
    std::uint64_t size = 0;
    if (!takeNumber(in, size) || size > in.size()) {
        return false;
    }
    value.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

std::string noteOf(const std::string& pem)
{
    const std::optional<EntitlementSummary> summary = summarizeEntitlement(pem);
    if (!summary) {
        return "0";
    }
    std::string note = "1";
    putText(note, summary->serial);
    putNumber(note, static_cast<std::uint64_t>(summary->notBefore));
    putNumber(note, static_cast<std::uint64_t>(summary->notAfter));
    putNumber(note, summary->valid ? 1 : 0);
    putText(note, summary->productId);
    putText(note, summary->productName);
    return note;
}

// Nothing for a certificate that did not read, or a note that does not
// decode.
std::optional<ImportedCertificate> certificateOf(std::string_view note)
{
    if (note.empty() || note.front() != '1') {
        return std::nullopt;
    }
    note.remove_prefix(1);
    EntitlementSummary summary;
    std::uint64_t notBefore = 0;
    std::uint64_t notAfter = 0;
    std::uint64_t valid = 0;
    if (!takeText(note, summary.serial) || !takeNumber(note, notBefore) || !takeNumber(note, notAfter) ||
        !takeNumber(note, valid) || !takeText(note, summary.productId) || !takeText(note, summary.productName) ||
        !note.empty()) {
        return std::nullopt;
    }
    summary.notBefore = static_cast<std::time_t>(notBefore);
    summary.notAfter = static_cast<std::time_t>(notAfter);
    summary.valid = valid == 1;
    return importedFrom(summary);
}

} // namespace

// Takes the files of a bundle as the reader streams them: each wanted one
// goes straight into a staged file of the install, and what the checks and
// the result need is read from the bytes on the way.
class ImportService::BundleSink : public utils::ArchiveSink {
public:
    BundleSink(InstallTransaction& install, fs::path intermediateDir, fs::path entitlementDir, fs::path consumerDir,
               const OrvelSubscription::ProgressReporter& progress)
        : m_install(install),
          m_intermediateDir(std::move(intermediateDir)),
          m_entitlementDir(std::move(entitlementDir)),
          m_consumerDir(std::move(consumerDir)),
          m_progress(progress)
    { }

    bool wants(const std::string& path) const override { return classify(path) != Kind::None; }

    // Entitlement certificates are read by the reader process as they pass,
    // while this one writes them.
    std::size_t noteLimit(const std::string& path) const override
    {
        return classify(path) == Kind::Entitlement && !isKeyName(fileName(path)) ? MAX_READ : 0;
    }
    std::string note(const std::string&, const std::string& content) const override { return noteOf(content); }
    void noted(std::string note) override { m_note = std::move(note); }

    std::optional<I18n> begin(const utils::ArchiveMember& member) override
    {
        if (member.directory) {
            return std::nullopt;
        }
        // Read and staged only: nothing is installed before the checks of
        // the whole bundle have passed.
        ++m_steps;
        if (m_progress.listened()) {
            m_progress.report(m_steps, 0, I18n("Reading {}", member.path).str());
        }
        m_kind = classify(member.path);
        m_name = std::string(fileName(member.path));
        m_perm = member.perm;
        m_holdsKey = isKeyName(m_name);
        m_content.clear();
        m_tail.clear();
        m_note.reset();
        // The identity is checked once the whole bundle is read.
        m_keep = m_kind == Kind::Consumer && (m_name == CONSUMER_CERT || m_name == CONSUMER_KEY);
        return remember(m_install.open(directoryOf(m_kind), m_name, mode()));
    }

    std::optional<I18n> data(const char* bytes, std::size_t size) override
    {
        // A key found by its content: the file is closed to others before
        // the block that holds the key's marker (and the key after it) is
        // written.
        if (!m_holdsKey && findsKeyMarker(std::string_view(bytes, size))) {
            m_holdsKey = true;
            if (auto error = remember(m_install.setMode(mode()))) {
                return error;
            }
        }
        if (m_keep) {
            if (m_content.size() + size > MAX_READ) {
                m_keep = false;
                m_content.clear();
                m_content.shrink_to_fit();
            } else {
                m_content.append(bytes, size);
            }
        }
        return remember(m_install.write(bytes, size));
    }

    std::optional<I18n> end() override
    {
        if (auto error = remember(m_install.close(mode()))) {
            return error;
        }
        m_staged.insert(directoryOf(m_kind) / m_name);
        switch (m_kind) {
        case Kind::Intermediate:
            ++m_intermediates;
            break;
        case Kind::Entitlement:
            ++m_entitlements;
            // Keys are installed like the certificates but stand for no
            // product.
            if (!endsWith(m_name, KEY_SUFFIX)) {
                recordEntitlement();
            }
            break;
        case Kind::Consumer:
            if (m_name == CONSUMER_CERT) {
                m_consumerCert = m_keep ? m_content : std::string();
            } else if (m_name == CONSUMER_KEY) {
                m_consumerKey = m_keep ? m_content : std::string();
            }
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    /// The next step of the import after the files read.
    void report(const std::string& text)
    {
        ++m_steps;
        m_progress.report(m_steps, 0, text);
    }
    /// The files that the commit will put in place (a later file of the same
    /// name took the place of an earlier one).
    size_t stagedFiles() const { return m_staged.size(); }
    /// Why staging failed, when it did (the reader's failures are its own).
    const std::optional<I18n>& error() const { return m_error; }
    bool hasIntermediates() const { return m_intermediates > 0; }
    bool hasEntitlements() const { return m_entitlements > 0; }
    const std::optional<std::string>& consumerCert() const { return m_consumerCert; }
    const std::optional<std::string>& consumerKey() const { return m_consumerKey; }
    /// Entitlement certificates in archive order; a later file of the same
    /// name took the place of an earlier one.
    std::vector<std::optional<ImportedCertificate>>& certificates() { return m_certificates; }

private:
    const fs::path& directoryOf(Kind kind) const
    {
        return kind == Kind::Intermediate  ? m_intermediateDir
               : kind == Kind::Entitlement ? m_entitlementDir
                                           : m_consumerDir;
    }

    // Private keys 0600; other files 0600 plus the read bits for group and
    // others that the archive gives them.
    mode_t mode() const { return m_holdsKey ? KEY_MODE : (KEY_MODE | (m_perm & 0044)); }

    std::optional<I18n> remember(std::optional<I18n> error)
    {
        if (error) {
            m_error = error;
        }
        return error;
    }

    // A private key may sit under any name; its PEM marker is found in the
    // bytes as they pass, across block boundaries too.
    bool findsKeyMarker(std::string_view block)
    {
        const size_t keep = KEY_MARKER.size() - 1;
        const std::string seam = m_tail + std::string(block.substr(0, std::min(block.size(), keep)));
        const bool found = seam.find(KEY_MARKER) != std::string::npos || block.find(KEY_MARKER) != std::string::npos;
        m_tail += std::string(block.substr(block.size() - std::min(block.size(), keep)));
        if (m_tail.size() > keep) {
            m_tail.erase(0, m_tail.size() - keep);
        }
        return found;
    }

    void recordEntitlement()
    {
        std::optional<ImportedCertificate> certificate;
        if (m_note) {
            certificate = certificateOf(*m_note);
        }
        auto [it, added] = m_certificateIndex.emplace(m_name, m_certificates.size());
        if (added) {
            m_certificates.push_back(std::move(certificate));
        } else {
            m_certificates[it->second] = std::move(certificate);
        }
    }

    InstallTransaction& m_install;
    fs::path m_intermediateDir;
    fs::path m_entitlementDir;
    fs::path m_consumerDir;
    const OrvelSubscription::ProgressReporter& m_progress;
    size_t m_steps = 0;
    std::set<fs::path> m_staged;

    Kind m_kind = Kind::None;
    std::string m_name;
    unsigned m_perm = 0;
    bool m_holdsKey = false;
    bool m_keep = false;
    std::string m_content;
    std::string m_tail;
    std::optional<std::string> m_note;

    std::optional<I18n> m_error;
    size_t m_intermediates = 0;
    size_t m_entitlements = 0;
    std::optional<std::string> m_consumerCert;
    std::optional<std::string> m_consumerKey;
    std::vector<std::optional<ImportedCertificate>> m_certificates;
    std::map<std::string, size_t> m_certificateIndex;
};

namespace {

std::optional<std::string> readInstalled(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The identity after the import must be a certificate and the key that
// belongs to it: the bundle's halves, completed by the installed ones.
std::optional<I18n> checkIdentity(const std::string& archive, const fs::path& consumerDir,
                                  const std::optional<std::string>& bundleCert,
                                  const std::optional<std::string>& bundleKey)
{
    if (!bundleCert && !bundleKey) {
        return std::nullopt;
    }
    const fs::path installedCert = consumerDir / CONSUMER_CERT;
    const fs::path installedKey = consumerDir / CONSUMER_KEY;
    const std::optional<std::string> certPem = bundleCert ? bundleCert : readInstalled(installedCert);
    const std::optional<std::string> keyPem = bundleKey ? bundleKey : readInstalled(installedKey);
    const std::string certName = bundleCert ? "consumer/cert.pem" : installedCert.string();
    const std::string keyName = bundleKey ? "consumer/key.pem" : installedKey.string();
    if (!certPem || !keyPem) {
        return I18n("Archive {} holds {} without {}, and none is installed", archive,
                    bundleCert ? "consumer/cert.pem" : "consumer/key.pem",
                    bundleCert ? "consumer/key.pem" : "consumer/cert.pem");
    }
    const pki::Certificate certificate = certificateFrom(*certPem);
    if (!certificate.isLoaded()) {
        return I18n("Archive {}: {} is not a PEM certificate", archive, certName);
    }
    const auto key = keyFrom(*keyPem);
    if (!key) {
        return I18n("Archive {}: {} is not a readable PEM private key", archive, keyName);
    }
    const bool matches = X509_check_private_key(certificate.getX509().get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) {
        return I18n("Archive {}: the consumer key {} does not belong to the certificate {}", archive, keyName,
                    certName);
    }
    return std::nullopt;
}

// The consumer a PEM certificate names (its subject's CN, the consumer's
// UUID); empty when it does not read as a certificate.
std::string consumerOf(const std::string& pem)
{
    const pki::Certificate certificate = certificateFrom(pem);
    if (!certificate.isLoaded()) {
        return {};
    }
    X509_NAME* subject = X509_get_subject_name(certificate.getX509().get());
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    const ASN1_STRING* value = index >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)) : nullptr;
    if (!value) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
}

I18n extractionRecordMessage(const utils::ReadResult& read)
{
    switch (read.failure) {
    case utils::ExtractFailure::UnsafeEntry:
        return I18n("Archive contains an unsafe entry");
    case utils::ExtractFailure::TooLarge:
        return I18n("Archive is too large to unpack");
    case utils::ExtractFailure::Stopped:
        // Says which archive and why; there is no shorter form that an
        // administrator could act on.
        return read.message;
    default:
        if (read.message.str().find("Unrecognized archive format") != std::string::npos) {
            return I18n("Cannot extract archive: it is not a bundle in a form this command reads (.tar.gz, .tgz, "
                        ".tar.bz2, .tar.xz or .zip)");
        }
        return I18n("Cannot extract archive");
    }
}

} // namespace

ImportService::ImportService(const Config& config, const utils::ExtractLimits& limits,
                             OrvelSubscription::ProgressReporter progress)
    : m_config(config), m_limits(limits), m_progress(std::move(progress))
{ }

std::list<ProductStatus> ImportService::import(const std::string& archivePath)
{
    // The name does not matter: the reader recognises every form it reads
    // (tar or zip, compressed with gzip, bzip2 or xz) by its content.
    std::error_code ec;
    if (fs::symlink_status(archivePath, ec).type() == fs::file_type::not_found) {
        log(Logger::ERROR, I18n("Cannot extract {}: {} does not exist", archivePath, archivePath));
        return failure(I18n("The archive {} does not exist", archivePath));
    }
    const Directories directories{m_config.intermediateCertDir(), m_config.entitlementCertDir(),
                                  m_config.consumerCertDir()};

    // What a killed import left behind is dealt with before a new one
    // starts: an interrupted install is undone, stale temporary files go.
    InstallTransaction::recover({directories.intermediate, directories.entitlement, directories.consumer});

    InstallTransaction install(directories.entitlement);
    BundleSink bundle(install, directories.intermediate, directories.entitlement, directories.consumer, m_progress);
    std::optional<I18n> failed = readBundle(archivePath, bundle);
    if (!failed) {
        failed = checkBundle(archivePath, bundle, directories.consumer);
    }
    if (failed) {
        return failure(*failed);
    }
    const ConsumerChange change = consumerChange(bundle, directories.consumer);
    if (const std::optional<I18n> installError = installBundle(install, bundle, change, directories)) {
        const I18n message("The import failed: {}", *installError);
        log(Logger::ERROR, message);
        return failure(message);
    }
    reportReplaced(install, change, directories.entitlement);
    std::list<ProductStatus> result = importedStatuses(bundle, install, directories.entitlement);
    log(Logger::INFO, I18n("Successful import"));
    return result;
}

std::optional<I18n> ImportService::readBundle(const std::string& archivePath, BundleSink& bundle)
{
    const utils::ReadResult read = utils::readArchive(archivePath, bundle, m_limits);
    if (!read.ok) {
        if (read.sinkFailed && bundle.error()) {
            // The cause names the file and the reason (a full disk above all):
            // "an error" alone leaves the administrator guessing.
            const I18n message("The import failed: {}", *bundle.error());
            log(Logger::ERROR, message);
            return message;
        }
        log(Logger::ERROR, I18n("Cannot extract {}: {}", archivePath, read.message));
        return extractionRecordMessage(read);
    }
    if (read.regularFiles == 0) {
        log(Logger::ERROR, I18n("Archive {} is empty", archivePath));
        return I18n("Archive is empty");
    }
    return std::nullopt;
}

std::optional<I18n> ImportService::checkBundle(const std::string& archivePath, BundleSink& bundle,
                                               const fs::path& consumerDir)
{
    bundle.report(I18n("Checking the files read from {}", archivePath).str());
    if (!bundle.hasIntermediates()) {
        log(Logger::ERROR, I18n("Archive {} does not contain intermediate certificates", archivePath));
    }
    if (!bundle.hasEntitlements()) {
        log(Logger::ERROR, I18n("Archive {} does not contain entitlement certificates", archivePath));
    }
    if (!bundle.hasIntermediates() || !bundle.hasEntitlements()) {
        return I18n("Archive does not contain necessary files");
    }
    if (auto mismatch = checkIdentity(archivePath, consumerDir, bundle.consumerCert(), bundle.consumerKey())) {
        log(Logger::ERROR, *mismatch);
        return mismatch;
    }
    return std::nullopt;
}

ImportService::ConsumerChange ImportService::consumerChange(BundleSink& bundle, const fs::path& consumerDir)
{
    // A bundle with an identity of its own makes the host that consumer, and
    // its entitlements are the consumer's. Those of the consumer before were
    // issued to it, with its keys: kept, they would be listed as valid beside
    // the new ones although they belong to nobody here. They go with the same
    // commit, so a failed import keeps them.
    ConsumerChange change;
    if (bundle.consumerCert()) {
        if (const auto installed = readInstalled(consumerDir / CONSUMER_CERT)) {
            change.previous = consumerOf(*installed);
        }
        change.replaced = change.previous.empty() || change.previous != consumerOf(*bundle.consumerCert());
    }
    return change;
}

std::optional<I18n> ImportService::installBundle(InstallTransaction& install, BundleSink& bundle,
                                                 const ConsumerChange& change, const Directories& directories)
{
    // The consumer directory is made even for a bundle without an identity,
    // so that the host's layout is complete after an import.
    std::optional<I18n> installError = install.useDirectory(directories.consumer);
    if (!installError && change.replaced) {
        installError = install.removeOthers(directories.entitlement, std::string(PEM_SUFFIX));
    }
    if (!installError) {
        bundle.report(I18n("Installing {} certificate and key file(s)", bundle.stagedFiles()).str());
        installError = install.commit();
    }
    return installError;
}

void ImportService::reportReplaced(const InstallTransaction& install, const ConsumerChange& change,
                                   const fs::path& entitlementDir)
{
    if (install.removedCount() > 0) {
        log(Logger::INFO, I18n("Removed {} file(s) from {}: the entitlements of the consumer that the imported "
                               "identity replaces",
                               install.removedCount(), entitlementDir.string()));
    }
    if (change.replaced && !change.previous.empty()) {
        // The import cannot reach the server; the user must hear that the
        // old consumer still holds its subscriptions there.
        log(Logger::WARNING, true,
            I18n("This host was consumer {} and is now the bundle's consumer. Consumer {} remains at the server "
                 "and keeps the subscriptions it consumes: delete it there (in the server's web interface, or with "
                 "DELETE /consumers/{} as its owner) to give them back. To avoid this, run 'orvel-subscription "
                 "unregister' before importing a bundle while the server can be reached.",
                 change.previous, change.previous, change.previous));
    }
}

std::list<ProductStatus> ImportService::importedStatuses(BundleSink& bundle, const InstallTransaction& install,
                                                         const fs::path& entitlementDir)
{
    std::vector<std::string> ids;
    // Coverage by product id: each record is judged from the certificates
    // of its own product, so that N records do not cost N x N.
    std::map<std::string, std::vector<ProductStatusProvider::Coverage>> coverage;
    // Moved, not copied: for a large bundle these are most of the memory.
    for (auto& certificate : bundle.certificates()) {
        if (!certificate) {
            continue;
        }
        if (certificate->valid) {
            ids.push_back(certificate->productId);
        }
        coverage[certificate->productId].push_back(std::move(certificate->coverage));
    }
    bundle.certificates().clear();
    bundle.certificates().shrink_to_fit();
    std::list<ProductStatus> result;
    if (ids.empty()) {
        return result;
    }
    // Judged against everything installed now: the imported certificates
    // as read on the way in, the others from their files.
    for (const std::string& name : install.untouched(entitlementDir)) {
        // The entitlement store's rule: a ".pem" file that is no key.
        if (fs::path(name).extension() == PEM_SUFFIX && name.find(KEY_SUFFIX) == std::string::npos) {
            const pki::EntitlementCert installed((entitlementDir / name).string());
            if (installed.isLoaded()) {
                const auto covered = ProductStatusProvider::coverageOf(installed);
                for (const std::string& product : covered.productIds) {
                    coverage[product].push_back(covered);
                }
            }
        }
    }
    std::map<std::string, ProductStatus> statuses;
    for (const auto& id : ids) {
        auto known = statuses.find(id);
        if (known == statuses.end()) {
            known = statuses.emplace(id, ProductStatusProvider(coverage[id]).status(id)).first;
        }
        result.push_back(known->second);
    }
    return result;
}

void ImportService::filterFilesToImport(const std::vector<fs::path>& files, std::vector<fs::path>* intermediate,
                                        std::vector<fs::path>* entitlement, std::vector<fs::path>* consumer)
{
    intermediate->clear();
    entitlement->clear();
    consumer->clear();
    for (const auto& file : files) {
        switch (classify(file.string())) {
        case Kind::Entitlement:
            entitlement->push_back(file);
            break;
        case Kind::Intermediate:
            intermediate->push_back(file);
            break;
        case Kind::Consumer:
            consumer->push_back(file);
            break;
        default:
            break;
        }
    }
}

std::vector<std::string> ImportService::extractIds(const std::vector<fs::path>& files)
{
    std::vector<std::string> ids;
    for (const auto& file : files) {
        const std::string path = file.string();
        if (classify(path) != Kind::Entitlement || endsWith(path, KEY_SUFFIX)) {
            continue;
        }
        const pki::EntitlementCert certificate(path);
        if (!certificate.isValid()) {
            continue;
        }
        const std::set<std::string> products = certificate.getProductList();
        if (!products.empty()) {
            ids.push_back(*products.begin());
        }
    }
    return ids;
}

void ImportService::log(Logger::MessageType type, const I18n& message)
{
    log(type, false, message);
}

void ImportService::log(Logger::MessageType type, bool shown, const I18n& message)
{
    if (shown) {
        Logger::printShown(type, message);
    } else {
        Logger::print(type, message);
    }
    sysEvent(type, message);
}

void ImportService::sysEvent(Logger::MessageType type, const I18n& message)
{
    Logger::systemEvent(type, {{"action", "import"}, {"text", message.str()}});
}

std::list<ProductStatus> ImportService::failure(const I18n& message)
{
    ProductStatus status;
    status.code = FAILURE_CODE;
    status.message = message.str();
    return {status};
}

ImportService::ImportService(const utils::ExtractLimits& limits, OrvelSubscription::ProgressReporter progress)
    : ImportService(*Singleton<Config>::instance(), limits, std::move(progress))
{ }
