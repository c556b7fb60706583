#include "archive/importservice.h"

#include "config/config.h"
#include "entitlement/entitlementmanager.h"
#include "entitlement/productstatus.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "singleton.h"
#include "utils/utils.h"

#include <fstream>
#include <regex>

namespace fs = std::filesystem;

using OrvelSubscription::ProductStatus;

namespace {

constexpr auto KEY_MODE = fs::perms::owner_read | fs::perms::owner_write;

// A private key may hide under any name, so the start of every file is
// looked at as well; PEM keys put their marker in the first line.
bool holdsPrivateKey(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head.find("PRIVATE KEY-----") != std::string::npos;
}

bool isKeyFile(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::string suffix = "-key.pem";
    const bool keyName = name == "key.pem" ||
                         (name.size() >= suffix.size() &&
                          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
    return keyName || holdsPrivateKey(file);
}

// Keys are made private before they are copied (the copy takes over the
// source's mode, so the key is never readable by others at its
// destination, not even for a moment) and checked again afterwards.
std::error_code protectKeys(const std::vector<fs::path>& files)
{
    std::error_code ec;
    for (const auto& file : files) {
        if (isKeyFile(file)) {
            fs::permissions(file, KEY_MODE, fs::perm_options::replace, ec);
            if (ec) {
                return ec;
            }
        }
    }
    return ec;
}

std::error_code protectCopiedKeys(const std::vector<fs::path>& files, const fs::path& destination)
{
    std::error_code ec;
    for (const auto& file : files) {
        if (!isKeyFile(file)) {
            continue;
        }
        const fs::path copy = destination / file.filename();
        if (fs::status(copy, ec).permissions() != KEY_MODE) {
            fs::permissions(copy, KEY_MODE, fs::perm_options::replace, ec);
        }
        if (ec) {
            return ec;
        }
    }
    return ec;
}

I18n extractionRecordMessage(utils::ExtractFailure failure)
{
    switch (failure) {
    case utils::ExtractFailure::UnsafeEntry:
        return I18n("Archive contains an unsafe entry");
    case utils::ExtractFailure::TooLarge:
        return I18n("Archive is too large to unpack");
    default:
        return I18n("Cannot extract archive");
    }
}

} // namespace

ImportService::ImportService(const utils::ExtractLimits& limits) : m_limits(limits) {}

std::list<ProductStatus> ImportService::import(const std::string& archivePath)
{
    static const std::regex archiveName(".*\\.tar\\.gz$");
    if (!std::regex_match(archivePath, archiveName)) {
        log(Logger::ERROR, I18n("Wrong file {} extension", archivePath));
        return failure(I18n("Wrong file extension"));
    }

    const fs::path temporary = utils::genTempPath();
    std::error_code ec;
    fs::create_directories(temporary, ec);
    if (ec) {
        log(Logger::ERROR, I18n("Cannot create temporary directory {}: {}", temporary.string(),
                                ec.message()));
        return failure(I18n("Cannot create temporary directory"));
    }
    utils::AtReturn cleanup([this, &temporary] {
        const std::error_code removeError = removeTemporaryDirectory(temporary);
        if (removeError) {
            log(Logger::ERROR, I18n("Cannot remove temporary directory {}: {}", temporary.string(),
                                    removeError.message()));
        }
    });
    // The bundle holds private keys: nobody else may look into the
    // directory while they sit there.
    fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        log(Logger::ERROR, I18n("Cannot create temporary directory {}: {}", temporary.string(),
                                ec.message()));
        return failure(I18n("Cannot create temporary directory"));
    }
    return importExtracted(archivePath, temporary);
}

std::list<ProductStatus> ImportService::importExtracted(const std::string& archivePath,
                                                        const fs::path& temporary)
{
    utils::ExtractFailure extractFailure = utils::ExtractFailure::None;
    const auto extracted = utils::extractArchive(archivePath, temporary, m_limits, &extractFailure);
    if (!extracted.second) {
        log(Logger::ERROR, I18n("Cannot extract {}: {}", archivePath, extracted.first));
        return failure(extractionRecordMessage(extractFailure));
    }

    const std::vector<fs::path> files = utils::getFiles(temporary);
    if (files.empty()) {
        log(Logger::ERROR, I18n("Archive {} is empty", archivePath));
        return failure(I18n("Archive is empty"));
    }

    std::vector<fs::path> intermediate, entitlement, consumer;
    filterFilesToImport(files, &intermediate, &entitlement, &consumer);
    if (intermediate.empty()) {
        log(Logger::ERROR, I18n("Archive {} does not contain intermediate certificates", archivePath));
    }
    if (entitlement.empty()) {
        log(Logger::ERROR, I18n("Archive {} does not contain entitlement certificates", archivePath));
    }
    if (intermediate.empty() || entitlement.empty()) {
        return failure(I18n("Archive does not contain necessary files"));
    }

    if (std::error_code ec = protectKeys(files)) {
        log(Logger::ERROR, I18n("Error on import files to system directories: {}", ec.message()));
        return failure(I18n("Error on import files to system directories"));
    }
    Config* config = Singleton<Config>::instance();
    const fs::path intermediateDir = config->intermediateCertDir();
    const fs::path entitlementDir = config->entitlementCertDir();
    const fs::path consumerDir = config->consumerCertDir();
    // All three copies are made before any result is looked at, so one
    // directory that cannot be written does not hold back the others.
    const auto copies = {
        utils::copyFiles(intermediate, intermediateDir),
        utils::copyFiles(entitlement, entitlementDir),
        utils::copyFiles(consumer, consumerDir),
    };
    for (const auto& copy : copies) {
        if (!copy.second) {
            log(Logger::ERROR, I18n("Error on import files to system directories: {}", copy.first));
            return failure(I18n("Error on import files to system directories"));
        }
    }
    for (const auto& [group, destination] :
         {std::pair{&entitlement, entitlementDir}, std::pair{&consumer, consumerDir},
          std::pair{&intermediate, intermediateDir}}) {
        if (std::error_code ec = protectCopiedKeys(*group, destination)) {
            log(Logger::ERROR, I18n("Error on import files to system directories: {}", ec.message()));
            return failure(I18n("Error on import files to system directories"));
        }
    }

    const std::vector<std::string> ids = extractIds(files);
    std::list<ProductStatus> result;
    if (!ids.empty()) {
        const OrvelSubscription::ProductStatusProvider statuses(
            EntitlementManager().getInstalledCerts());
        for (const auto& id : ids) {
            result.push_back(statuses.status(id));
        }
    }
    log(Logger::INFO, I18n("Successful import"));
    return result;
}

void ImportService::filterFilesToImport(const std::vector<fs::path>& files,
                                        std::vector<fs::path>* intermediate,
                                        std::vector<fs::path>* entitlement,
                                        std::vector<fs::path>* consumer)
{
    static const std::regex entitlementFile(".*/entitlement/[^/]+\\.pem$");
    static const std::regex intermediateFile(".*/intermediate/[^/]+\\.pem$");
    static const std::regex consumerFile(".*/consumer/[^/]+\\.pem$");

    intermediate->clear();
    entitlement->clear();
    consumer->clear();
    for (const auto& file : files) {
        const std::string path = file.string();
        if (std::regex_match(path, entitlementFile)) {
            entitlement->push_back(file);
        } else if (std::regex_match(path, intermediateFile)) {
            intermediate->push_back(file);
        } else if (std::regex_match(path, consumerFile)) {
            consumer->push_back(file);
        }
    }
}

std::vector<std::string> ImportService::extractIds(const std::vector<fs::path>& files)
{
    const std::regex entitlementFile(".*/entitlement/[^/]+\\.pem$");
    const std::regex keyFile(".*-key\\.pem$");

    std::vector<std::string> ids;
    for (const auto& file : files) {
        const std::string path = file.string();
        if (!std::regex_match(path, entitlementFile) || std::regex_match(path, keyFile)) {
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
    Logger::print(type, message);
    sysEvent(type, message);
}

void ImportService::sysEvent(Logger::MessageType type, const I18n& message)
{
    Logger::systemEvent(type, {{"action", "import"}, {"text", message.str()}});
}

std::error_code ImportService::removeTemporaryDirectory(const fs::path& directory)
{
    std::error_code ec;
    fs::remove_all(directory, ec);
    return ec;
}

std::list<ProductStatus> ImportService::failure(const I18n& message)
{
    ProductStatus status;
    status.code = FAILURE_CODE;
    status.message = message.str();
    return {status};
}
