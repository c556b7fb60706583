#include "pki/certificate/certificate.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/fileops.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pki {

namespace {

// Certificates are public and read by unprivileged tools; keys are the
// host's secret and readable by root only.
constexpr mode_t CERT_MODE = 0644;
constexpr mode_t KEY_MODE = 0600;

bool writePem(const std::string& text, const std::string& path, mode_t mode)
{
    const fs::path target(path);
    const fs::path directory = target.parent_path();
    if (!directory.empty()) {
        const std::error_code ec = utils::makeDirectories(directory);
        if (ec) {
            Logger::print(Logger::ERROR, I18n("Failed to create directory:"), directory.string(), "(", ec.message(),
                          ")");
            return false;
        }
    }
    // A truncate-and-write in place would leave a half-written file when the
    // disk fills up; the atomic replacement keeps the previous file instead.
    const std::error_code ec = utils::writeFileAtomic(target, text, mode);
    if (ec) {
        Logger::print(Logger::WARNING, I18n("Failed to write certificate to file:"), path, "(", ec.message(), ")");
        return false;
    }
    Logger::print(Logger::INFO, I18n("Certificate successfully written to:"), path);
    return true;
}

} // namespace

bool writeCert(const std::string& text, const std::string& path)
{
    return writePem(text, path, CERT_MODE);
}

bool writeKey(const std::string& text, const std::string& path)
{
    return writePem(text, path, KEY_MODE);
}

} // namespace pki
