/*
 * Turns the host's systemd machine id into a stable identifier sent to the server. The list of
 * machine id files is shared, process-wide state guarded by a mutex, and readers work on a copy of
 * it. hostIdentifier takes the first file that yields an id and returns its SHA-256 digest as hex;
 * only when every file fails does it log and report an error. The grade comes from the installed
 * system product's edition.
 */
#include "store/hostidentity.h"

#include "store/installedproductmanager.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

const std::vector<std::string> DEFAULT_MACHINE_ID_FILES = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

std::mutex s_filesMutex;
std::vector<std::string> s_machineIdFiles = DEFAULT_MACHINE_ID_FILES;

std::string trim(const std::string& text)
{
    const char* const space = " \t\n\r\f\v";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) {
        return {};
    }
    // The length runs to the last non-space character: for " ab\n", begin is 1 and the last kept
    // index is 2, so two characters give "ab".
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

/// The machine id in the file, or nothing when the file is unreadable or
/// holds no id yet (systemd writes "uninitialized" until first boot ends).
std::optional<std::string> readMachineId(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string id = trim(content.str());
    if (id.empty() || id == "uninitialized") {
        return std::nullopt;
    }
    return id;
}

std::optional<std::string> sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The zero-padded format keeps each byte two digits wide (0x0a gives "0a"), so a 32-byte
        // SHA-256 digest always becomes 64 characters.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

} // namespace

std::optional<std::string> HostIdentity::hostIdentifier(std::string* error)
{
    // Works on a snapshot, so a concurrent setMachineIdFiles cannot change the list while both
    // loops below walk it.
    const std::vector<std::string> files = machineIdFiles();
    for (const std::string& path : files) {
        if (const auto id = readMachineId(path)) {
            // A file whose id cannot be hashed is passed over like an unreadable one, and the next
            // file is tried.
            if (auto digest = sha256Hex(*id)) {
                return digest;
            }
        }
    }
    std::string tried;
    for (const std::string& path : files) {
        // Lists every file tried, separated by ", ", for the message.
        tried += (tried.empty() ? "" : ", ") + path;
    }
    // The logged message is also what the caller receives through *error.
    const std::string message =
        Logger::report(Logger::ERROR, I18n("Cannot read the machine id of this host (tried {}).", tried));
    if (error) {
        *error = message;
    }
    return std::nullopt;
}

std::string HostIdentity::versionTag()
{
    return VERSION_TAG;
}

std::string HostIdentity::grade(const InstalledProductManager& products)
{
    const auto product = products.getSystemProdut();
    // Empty when getSystemProdut finds no single system product.
    return product ? product->getEdition() : std::string();
}

std::vector<std::string> HostIdentity::machineIdFiles()
{
    std::lock_guard<std::mutex> lock(s_filesMutex);
    return s_machineIdFiles;
}

void HostIdentity::setMachineIdFiles(const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> lock(s_filesMutex);
    s_machineIdFiles = files.empty() ? DEFAULT_MACHINE_ID_FILES : files;
}
