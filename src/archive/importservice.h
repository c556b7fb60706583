#pragma once

#include "archive/extractarchive.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <orvel-subscription/records.h>

#include <filesystem>
#include <list>
#include <string>
#include <system_error>
#include <vector>

/// Installs the certificates of an offline bundle: a ".tar.gz" archive with
/// files below directories named "intermediate", "entitlement" and
/// "consumer". The archive is unpacked into a private temporary directory
/// (removed on every return), the files are picked out by the directory they
/// sit in and copied into the configured system directories.
///
/// Hostile archives (entries outside the temporary directory, links,
/// devices, decompression bombs) are refused as a whole before anything is
/// copied; see utils::extractArchive. Private keys (entitlement
/// "*-key.pem", consumer "key.pem", any file holding a PEM private key) land
/// with mode 0600 whatever mode the archive gave them.
///
/// Result: one record per imported entitlement certificate that is valid now
/// (its first product id, judged by the product-status provider), or one
/// record with code 5 and the reason when the import failed.
class ImportService {
public:
    static constexpr int32_t FAILURE_CODE = 5;

    /// limits bound what one import may unpack (defaults: 1 GiB, 100000
    /// entries).
    explicit ImportService(const utils::ExtractLimits& limits = {});
    virtual ~ImportService() = default;

    std::list<OrvelSubscription::ProductStatus> import(const std::string& archivePath);

    /// Clears the three vectors, then sorts every file that lies directly in
    /// a directory named intermediate, entitlement or consumer and ends in
    /// ".pem" into the matching vector, keeping the input order.
    void filterFilesToImport(const std::vector<std::filesystem::path>& files,
                             std::vector<std::filesystem::path>* intermediate,
                             std::vector<std::filesystem::path>* entitlement,
                             std::vector<std::filesystem::path>* consumer);

    /// The first product id of every entitlement certificate (keys skipped)
    /// that loads and is valid now, in file order, duplicates kept.
    std::vector<std::string> extractIds(const std::vector<std::filesystem::path>& files);

    /// Prints the message and reports it as an import event.
    void log(Logger::MessageType type, const I18n& message);
    void sysEvent(Logger::MessageType type, const I18n& message);

protected:
    /// Removes the temporary directory tree. A seam for tests: the import's
    /// result does not depend on it, only a logged error does.
    virtual std::error_code removeTemporaryDirectory(const std::filesystem::path& directory);

private:
    std::list<OrvelSubscription::ProductStatus> failure(const I18n& message);
    std::list<OrvelSubscription::ProductStatus> importExtracted(const std::string& archivePath,
                                                                const std::filesystem::path& temporary);

    utils::ExtractLimits m_limits;
};
