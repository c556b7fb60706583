#include "store/entitlementmanager.h"

#include "store/entitlementfiles.h"

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/singleton.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using store::CERT_SUFFIX;
using store::KEY_SUFFIX;

/// A serial becomes part of a file name: anything that would name another
/// place ("..", "a/b") or cannot be a name at all is refused.
bool isPlainName(const std::string& serial)
{
    return !serial.empty() && serial != "." && serial != ".." &&
           serial.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

/// True only when the certificate at path certainly belongs to another key
/// than the host's consumer key: both read and they do not pair. Without a
/// readable consumer key nothing is certain.
bool foreignToConsumer(const std::string& path, const std::string& consumerKeyPath)
{
    Bio keyFile(BIO_new_file(consumerKeyPath.c_str(), "r"), &BIO_free);
    Bio certFile(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!keyFile || !certFile) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    const bool foreign = key && cert && X509_check_private_key(cert.get(), key.get()) != 1;
    ERR_clear_error();
    return foreign;
}

bool checkSerial(const std::string& serial)
{
    if (isPlainName(serial)) {
        return true;
    }
    Logger::print(Logger::ERROR, I18n("Invalid entitlement serial:"), "\"" + serial + "\"");
    return false;
}

} // namespace

EntitlementManager::EntitlementManager(const Config& config) : m_config(&config), m_dir(config.entitlementCertDir())
{ }

bool EntitlementManager::saveCertificate(const std::string& pem, const std::string& serial)
{
    if (!checkSerial(serial)) {
        return false;
    }
    return pki::writeCert(pem,
                          (fs::path(m_config->entitlementCertDir()) / store::certificateFileName(serial)).string());
}

bool EntitlementManager::saveKey(const std::string& pem, const std::string& serial)
{
    if (!checkSerial(serial)) {
        return false;
    }
    return pki::writeKey(pem, (fs::path(m_config->entitlementCertDir()) / store::keyFileName(serial)).string());
}

bool EntitlementManager::remove(const std::string& serial, std::string* error)
{
    if (!isPlainName(serial)) {
        if (error) {
            *error = I18n("Invalid entitlement serial: \"{}\"", serial).str();
        }
        return false;
    }
    const std::string certPath = m_dir + "/" + store::certificateFileName(serial);
    const std::string keyPath = m_dir + "/" + store::keyFileName(serial);

    std::error_code ec;
    bool removed = fs::remove(certPath, ec);
    // The key goes only with its certificate: a key alone does no harm,
    // a certificate without its key would be unusable.
    if (removed) {
        removed = fs::remove(keyPath, ec);
    }
    if (removed) {
        return true;
    }
    if (error) {
        // A file that is not there counts as not removed.
        *error = (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message();
    }
    return false;
}

std::set<std::string> EntitlementManager::getEntitlementFiles()
{
    std::set<std::string> files;
    if (!fs::exists(fs::status(m_dir))) {
        Logger::print(Logger::WARNING, I18n("Could not find entitlement certificates directory:"), m_dir);
        return files;
    }
    std::error_code ec;
    if (!fs::is_directory(m_dir, ec)) {
        throw std::runtime_error(
            I18n("Cannot read the entitlement certificate directory {}: Not a directory. Move the file away, then "
                 "run 'orvel-subscription refresh'.",
                 m_dir)
                .str());
    }
    const utils::DirectoryContainment contained(m_dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
        if (!utils::isRegularFile(entry) || entry.path().extension() != fs::path(CERT_SUFFIX)) {
            continue;
        }
        if (const auto outside = contained.escapes(entry)) {
            Logger::print(Logger::WARNING, I18n("Skipping {}: it leads outside the install root (to {})",
                                                entry.path().string(), outside->string()));
            continue;
        }
        files.insert(entry.path().filename().string());
    }
    return files;
}

std::set<std::string> EntitlementManager::getInstalledSerials()
{
    std::set<std::string> serials;
    for (const std::string& name : getEntitlementFiles()) {
        if (name.find(KEY_SUFFIX) == std::string::npos) {
            serials.insert(name.substr(0, name.find(CERT_SUFFIX)));
        }
    }
    return serials;
}

std::list<pki::EntitlementCert> EntitlementManager::getInstalledCerts()
{
    std::list<pki::EntitlementCert> certificates;
    for (const std::string& name : getEntitlementFiles()) {
        if (name.find(KEY_SUFFIX) == std::string::npos) {
            certificates.emplace_back((fs::path(m_dir) / name).string());
        }
    }
    return certificates;
}

bool EntitlementManager::clear()
{
    const std::set<std::string> files = getEntitlementFiles();
    bool cleared = true;
    const auto removeFile = [&](const std::string& name) {
        const std::string path = (fs::path(m_dir) / name).string();
        std::error_code ec;
        if (fs::remove(path, ec)) {
            Logger::print(Logger::INFO, I18n("File: {} has been removed", path));
            return true;
        }
        Logger::print(Logger::ERROR, I18n("Could not remove file:"), path,
                      (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message());
        cleared = false;
        return false;
    };
    // In byte order "11-key.pem" comes before "11.pem": the certificates
    // are taken first, each with its key right after it, and keys left
    // without a certificate last.
    std::set<std::string> keysDone;
    for (const std::string& name : files) {
        if (store::isKeyFileName(name)) {
            continue;
        }
        const std::string key = store::keyFileName(name.substr(0, name.size() - CERT_SUFFIX.size()));
        // A key stays with a certificate that could not be deleted.
        if (removeFile(name) && files.count(key) != 0) {
            removeFile(key);
        }
        keysDone.insert(key);
    }
    for (const std::string& name : files) {
        if (store::isKeyFileName(name) && keysDone.count(name) == 0) {
            removeFile(name);
        }
    }
    return cleared;
}

std::vector<std::string> EntitlementManager::removeUnpaired()
{
    std::vector<std::string> removed;
    std::error_code ec;
    if (!fs::is_directory(m_dir, ec)) {
        return removed;
    }
    std::set<std::string> files;
    try {
        files = getEntitlementFiles();
    } catch (const fs::filesystem_error& error) {
        // The operation itself reports a directory it cannot read.
        Logger::print(Logger::WARNING, I18n("Cannot list {}: {}", m_dir, error.code().message()));
        return removed;
    }
    const std::string consumerKey = (fs::path(m_config->consumerCertDir()) / "key.pem").string();
    for (const std::string& name : files) {
        const std::string stem = store::serialOfFileName(name);
        const std::string other =
            store::isKeyFileName(name) ? store::certificateFileName(stem) : store::keyFileName(stem);
        // Only where the other half is certainly absent: a link that
        // leads nowhere, or an entry that cannot be examined, is kept. A
        // certificate may do without a key file of its own when it is made
        // for the consumer's key (an import can install it so); it goes only
        // when it is certainly not.
        if (files.count(other) != 0 ||
            (!store::isKeyFileName(name) && !foreignToConsumer((fs::path(m_dir) / name).string(), consumerKey)) ||
            fs::symlink_status(fs::path(m_dir) / other, ec).type() != fs::file_type::not_found) {
            continue;
        }
        const std::string path = (fs::path(m_dir) / name).string();
        if (fs::remove(path, ec)) {
            Logger::print(
                Logger::WARNING,
                store::isKeyFileName(name)
                    ? I18n("Removed the key {}: its certificate is gone (a run was interrupted while it "
                           "deleted the entitlement)",
                           path)
                    : I18n("Removed the certificate {}: its key file is gone and it was not made for this system's "
                           "consumer key, so nothing can use it. Run "
                           "'orvel-subscription refresh' to fetch this system's entitlements again.",
                           path));
            removed.push_back(path);
        }
    }
    return removed;
}

EntitlementManager::EntitlementManager() : EntitlementManager(*Singleton<Config>::instance())
{ }
