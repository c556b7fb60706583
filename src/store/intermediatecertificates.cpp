/*
 * Manages a single chain file whose path is built from the intermediate certificate directory
 * captured at construction. saveCertificate writes it through pki::writeCert, and clear removes
 * it.
 */
#include "store/intermediatecertificates.h"

#include "config/config.h"
#include "pki/certificate/certificate.h"
#include "utils/singleton.h"

#include <filesystem>

namespace fs = std::filesystem;

IntermediateCertificatesManager::IntermediateCertificatesManager(const Config& config)
    : m_dir(config.intermediateCertDir())
{ }

std::string IntermediateCertificatesManager::makePath() const
{
    return (fs::path(m_dir) / "intermediate-chain.pem").string();
}

bool IntermediateCertificatesManager::saveCertificate(const std::string& pem)
{
    return pki::writeCert(pem, makePath());
}

bool IntermediateCertificatesManager::clear(std::error_code* errorCode)
{
    const std::string path = makePath();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // removed. An error while reading the status counts as absent, and the result is true.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return true;
    }
    if (errorCode) {
        // fs::remove returns false when nothing was removed.
        return fs::remove(path, *errorCode);
    }
    return fs::remove(path);
}

IntermediateCertificatesManager::IntermediateCertificatesManager()
    : IntermediateCertificatesManager(*Singleton<Config>::instance())
{ }
