/*
 * Keeps entitlement certificates and their keys as PEM files in one directory, each named by its
 * serial: "<serial>.pem" for the certificate and "<serial>-key.pem" for its key. Saving and
 * removing build a path from a serial only after isPlainName accepts it, so a serial cannot point
 * at a file elsewhere. Saving reads the directory from the config at each call, while listing,
 * removing and clearing use the directory captured at construction. Listing goes through
 * getEntitlementFiles, and the serials, the loaded certificates and clear all work from its
 * result.
 */
#include "entitlement/entitlementmanager.h"

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "utils/containment.h"
#include "utils/fileops.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const CERT_SUFFIX = ".pem";
// A key file also ends in ".pem", so the extension filter in getEntitlementFiles keeps keys too;
// callers that want only certificates drop names containing this suffix.
const char* const KEY_SUFFIX = "-key.pem";

/// A serial becomes part of a file name: anything that would name another
/// place ("..", "a/b") or cannot be a name at all is refused.
bool isPlainName(const std::string& serial)
{
    // The two-character string holds '/' and an embedded NUL; a plain "/\0" literal would stop at
    // the NUL and look only for '/'. Example: "123" passes, while "..", "a/b" and "" are refused.
    return !serial.empty() && serial != "." && serial != ".." &&
           serial.find_first_of(std::string("/\0", 2)) == std::string::npos;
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
    // For serial "123" this writes "<dir>/123.pem".
    return pki::writeCert(pem, (fs::path(m_config->entitlementCertDir()) / (serial + CERT_SUFFIX)).string());
}

bool EntitlementManager::saveKey(const std::string& pem, const std::string& serial)
{
    if (!checkSerial(serial)) {
        return false;
    }
    return pki::writeKey(pem, (fs::path(m_config->entitlementCertDir()) / (serial + KEY_SUFFIX)).string());
}

bool EntitlementManager::remove(const std::string& serial, std::string* error)
{
    if (!isPlainName(serial)) {
        if (error) {
            *error = I18n("Invalid entitlement serial: \"{}\"", serial).str();
        }
        return false;
    }
    const std::string certPath = m_dir + "/" + serial + CERT_SUFFIX;
    const std::string keyPath = m_dir + "/" + serial + KEY_SUFFIX;

    std::error_code ec;
    // fs::remove returns false without setting ec when the file is absent, which is why the error
    // text below falls back to no_such_file_or_directory.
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
    // A path that exists but is not a directory is an error the caller must handle, unlike a
    // missing directory, which only yields an empty set.
    if (!fs::is_directory(m_dir, ec)) {
        throw std::runtime_error(
            I18n("Cannot read the entitlement certificate directory {}: Not a directory. Move the file away, then "
                 "run 'orvel-subscription refresh'.",
                 m_dir)
                .str());
    }
    const utils::DirectoryContainment contained(m_dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
        if (!utils::isRegularFile(entry) || entry.path().extension() != CERT_SUFFIX) {
            continue;
        }
        // escapes gives the place an entry leads to when it resolves outside the directory, and
        // nothing when it stays inside.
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
        // "123-key.pem" is skipped; "123.pem" is cut at ".pem" and gives "123".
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
    bool cleared = true;
    // Certificates and keys are removed alike. One failure does not stop the loop, and any failure
    // makes the result false.
    for (const std::string& name : getEntitlementFiles()) {
        const std::string path = (fs::path(m_dir) / name).string();
        std::error_code ec;
        if (fs::remove(path, ec)) {
            Logger::print(Logger::INFO, I18n("File: {} has been removed", path));
        } else {
            Logger::print(Logger::ERROR, I18n("Could not remove file:"), path,
                          (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message());
            cleared = false;
        }
    }
    return cleared;
}
