/*
 * Keeps the host's identity at the subscription server, in memory and on disk. The constructor
 * loads cert.pem and key.pem from the configured consumer directory; fromJson refills the members
 * from a server answer, which saveCert and saveKey then write out, and reload clears everything
 * before loading the files again. identityPairProblem checks a certificate and key as a pair
 * before replaceIdentity stages both files, commits them key first and reloads the consumer.
 * expiredIdentityMessage turns an identity certificate whose validity has ended into a message
 * telling the user to register again.
 */
#include "store/consumer.h"

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/consumercert.h"
#include "utils/fileops.h"
#include "utils/singleton.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

/// Deletes path if it exists; false (logged) when it stays.
bool removeIfPresent(const std::string& path)
{
    std::error_code ec;
    // The error-code overload of fs::remove reports a missing file as no error, so only a file
    // that stays in place makes this return false.
    fs::remove(path, ec);
    if (ec) {
        Logger::print(Logger::ERROR, I18n("Could not remove file:"), path, ec.message());
        return false;
    }
    return true;
}

// Looks name up in a JSON object and gives a null pointer when it is absent, so callers test
// presence and type in one condition.
const web::json::value* field(const web::json::object& object, const char* name)
{
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

} // namespace

Consumer::Consumer(const Config& config) : m_config(&config)
{
    // The members hold what the files contained at construction; later changes on disk are seen
    // only after reload().
    load(getConsumerDir());
}

std::string Consumer::getConsumerDir() const
{
    return m_config->consumerCertDir();
}

std::string Consumer::getCertFile() const
{
    // Plain concatenation: a directory configured with a trailing slash gives "dir//cert.pem",
    // which still names the same file.
    return getConsumerDir() + "/" + "cert.pem";
}

std::string Consumer::getKeyFile() const
{
    return getConsumerDir() + "/" + "key.pem";
}

bool Consumer::saveCert() const
{
    // Without a UUID nothing is written, even when certificate text was received.
    if (!isValid()) {
        return false;
    }
    return pki::writeCert(m_certPem, getCertFile());
}

bool Consumer::saveKey() const
{
    if (!isValid()) {
        return false;
    }
    return pki::writeKey(m_key, getKeyFile());
}

void Consumer::fromJson(const web::json::value& consumer)
{
    // Every member is cleared first, so a field missing from the answer cannot keep a value of the
    // previous identity; m_cert is dropped too, so getCert() returns nothing until the files are
    // loaded again.
    m_uuid.clear();
    m_owner.clear();
    m_key.clear();
    m_certPem.clear();
    m_cert.reset();
    m_keyError = 0;
    m_certError = 0;
    // A non-object answer leaves an empty identity, which isValid() reports as absent.
    if (!consumer.is_object()) {
        return;
    }
    const auto& object = consumer.as_object();
    if (const auto* uuid = field(object, "uuid"); uuid && uuid->is_string()) {
        m_uuid = uuid->as_string();
    }
    // The owner is the key of the nested owner object: {"owner":{"key":"org1"}} gives "org1".
    if (const auto* owner = field(object, "owner"); owner && owner->is_object()) {
        if (const auto* key = field(owner->as_object(), "key"); key && key->is_string()) {
            m_owner = key->as_string();
        }
    }
    // The key and the certificate text are read from idCert independently, so either may be
    // present without the other.
    if (const auto* idCert = field(object, "idCert"); idCert && idCert->is_object()) {
        if (const auto* key = field(idCert->as_object(), "key"); key && key->is_string()) {
            m_key = key->as_string();
        }
        if (const auto* cert = field(idCert->as_object(), "cert"); cert && cert->is_string()) {
            m_certPem = cert->as_string();
        }
    }
}

void Consumer::load(const std::string& directory)
{
    // A missing directory leaves the members untouched; load itself clears nothing, which is why
    // reload clears first.
    if (!fs::exists(directory)) {
        return;
    }
    // Exactly the files the TLS connection presents: a neighbour such as an
    // editor's "cert.pem~" must never supply the identity.
    const fs::path certPath = fs::path(directory) / "cert.pem";
    const fs::path keyPath = fs::path(directory) / "key.pem";
    std::error_code ec;
    // The error code absorbs a failed status check, which is then treated like a missing file.
    if (fs::is_regular_file(certPath, ec)) {
        // An unreadable certificate records its errno and ends the load, so the key file is not
        // read either.
        if (::access(certPath.c_str(), R_OK) != 0) {
            m_certError = errno;
            Logger::print(Logger::WARNING, I18n("Cannot read the identity certificate {}: {}", certPath.string(),
                                                std::strerror(m_certError)));
            return;
        }
        // UUID and owner come from the certificate itself here; m_certPem stays empty on this
        // path.
        m_cert = std::make_shared<pki::ConsumerCert>(certPath.string());
        m_uuid = m_cert->getUuid();
        m_owner = m_cert->getOwner();
    }
    if (fs::is_regular_file(keyPath, ec)) {
        // errno is reset so that a failed open that sets no errno can be told apart and reported
        // as EACCES.
        errno = 0;
        std::ifstream in(keyPath);
        if (!in) {
            m_keyError = errno != 0 ? errno : EACCES;
            // Not an error for an ordinary user: the key is root's alone.
            Logger::print(Logger::DEBUG,
                          I18n("Cannot read the identity key {}: {}", keyPath.string(), std::strerror(m_keyError)));
            return;
        }
        // The whole file is kept as text in m_key; whether it is a valid key is checked only by
        // keyMatchesCert.
        std::ostringstream content;
        content << in.rdbuf();
        m_key = content.str();
    }
}

bool Consumer::keyMatchesCert() const
{
    // A key that could not be read leaves m_key empty, so an unreadable key counts as not
    // matching.
    if (!m_cert || m_key.empty()) {
        return false;
    }
    const std::shared_ptr<X509> x509 = m_cert->getX509();
    if (!x509) {
        return false;
    }
    // The key text is parsed from memory; text that is not a PEM private key gives no EVP_PKEY and
    // so no match.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(m_key.data(), static_cast<int>(m_key.size())),
                                                  &BIO_free);
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    const bool matches = key && X509_check_private_key(x509.get(), key.get()) == 1;
    // The OpenSSL error queue is cleared either way, so a failed parse cannot show up in a later,
    // unrelated OpenSSL call.
    ERR_clear_error();
    return matches;
}

void Consumer::reload()
{
    // Clearing first matters because load only sets what it finds: without it a deleted key file
    // would leave the old key in memory.
    m_uuid.clear();
    m_owner.clear();
    m_key.clear();
    m_certPem.clear();
    m_cert.reset();
    m_keyError = 0;
    m_certError = 0;
    load(getConsumerDir());
}

bool Consumer::removeKeyCertFiles()
{
    // The certificate first: it is what makes the host registered, and one
    // without its key (a run killed in between) would still claim an
    // identity that cannot be used. Both are attempted: a key left behind
    // must not keep the certificate.
    const bool certRemoved = removeIfPresent(getCertFile());
    const bool keyRemoved = removeIfPresent(getKeyFile());
    return keyRemoved && certRemoved;
}

std::optional<I18n> identityPairProblem(const std::string& uuid, const std::string& certPem, const std::string& keyPem)
{
    // The emptiness checks come first and in a fixed order, so the message names the first missing
    // part.
    if (uuid.empty()) {
        return I18n("it names no consumer UUID");
    }
    if (certPem.empty()) {
        return I18n("it carries no identity certificate");
    }
    if (keyPem.empty()) {
        return I18n("it carries no private key");
    }
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    Bio certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), &BIO_free);
    Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
    if (!certBio || !keyBio) {
        return I18n("it could not be examined (out of memory)");
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // Errors from both parses are cleared together; which one failed is told by its null pointer,
    // not by the queue.
    ERR_clear_error();
    if (!cert) {
        return I18n("its identity certificate is not a PEM certificate");
    }
    if (!key) {
        return I18n("its private key is not a PEM private key");
    }
    const bool pair = X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!pair) {
        return I18n("its identity certificate and private key do not belong together");
    }
    // The subject's common name must equal uuid exactly; X509_NAME_get_text_by_NID returns -1 when
    // the subject has none, which is refused like a different name.
    char name[256] = {};
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof(name));
    if (length < 0 || uuid != std::string(name, static_cast<size_t>(length))) {
        return I18n("its identity certificate is not issued to consumer {}", uuid);
    }
    return std::nullopt;
}

utils::Status replaceIdentity(Consumer& consumer, const std::string& cert, const std::string& key)
{
    const fs::path keyFile = consumer.getKeyFile();
    const fs::path certFile = consumer.getCertFile();
    // Both files are written before either replaces anything: a full disk
    // must not leave a new key beside an old certificate.
    fs::path stagedKey;
    fs::path stagedCert;
    // failed follows the step under way, so the error names the directory, the file being staged
    // or the file being committed.
    fs::path failed = keyFile.parent_path();
    // The directory is made first; each later step runs only while ec is still clear.
    std::error_code ec = utils::makeDirectories(keyFile.parent_path());
    if (!ec) {
        failed = keyFile;
        ec = utils::stageFile(keyFile, key, 0600, stagedKey);
    }
    if (!ec) {
        failed = certFile;
        ec = utils::stageFile(certFile, cert, 0644, stagedCert);
        // When the certificate cannot be staged, the already staged key is deleted so no temporary
        // is left beside the files.
        if (ec) {
            ::unlink(stagedKey.c_str());
        }
    }
    if (!ec) {
        failed = keyFile;
        ec = utils::commitStaged(stagedKey, keyFile);
        // When the key cannot be committed, the staged certificate is deleted and the certificate
        // file is left as it was.
        if (ec) {
            ::unlink(stagedCert.c_str());
        } else {
            failed = certFile;
            ec = utils::commitStaged(stagedCert, certFile);
        }
    }
    // The reload runs after success and failure alike, so the members describe whatever is on disk
    // afterwards.
    consumer.reload();
    if (ec) {
        // The message names the system error and the failing path; the raw system message travels
        // as the cause.
        return utils::Error{I18n("Cannot write the identity: {} ({})", ec.message(), failed.string()).str(),
                            ec.message()};
    }
    return {};
}

// The process's identity (Singleton<Consumer>) is made over the process's
// configuration.
Consumer::Consumer() : Consumer(*Singleton<Config>::instance())
{ }

std::optional<std::string> expiredIdentityMessage(const Consumer& consumer)
{
    const auto cert = consumer.getCert();
    if (!cert) {
        return std::nullopt;
    }
    const std::time_t notAfter = cert->getLifeTime().second;
    // A notAfter of 0 is taken as unknown rather than expired; a certificate still valid at this
    // moment also gives nothing.
    if (notAfter == 0 || notAfter > std::time(nullptr)) {
        return std::nullopt;
    }
    std::tm parts{};
    // The end of validity is shown in UTC, year-month-day hours:minutes:seconds, 23 characters
    // with a four-digit year, which fits the 32-byte buffer.
    gmtime_r(&notAfter, &parts);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return I18n("The identity certificate {} of consumer {} expired on {}; the server no longer accepts this host. "
                "Register it again with 'orvel-subscription register --force' (with a user, or with "
                "--org and --activationkey).",
                consumer.getCertFile(), consumer.getUuid(), std::string(date))
        .str();
}
