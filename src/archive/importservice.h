#pragma once

#include "archive/archivereader.h"
#include "log/frontendcalls.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <orvel-subscription/records.h>

#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

class Config;
class InstallTransaction;

/// Installs the certificates of an offline bundle: a ".tar.gz" archive with
/// files directly below directories named "intermediate", "entitlement" and
/// "consumer" (at any depth), ending in ".pem". They go to the configured
/// intermediate, entitlement and consumer directories under their own names.
///
/// All or nothing: the bundle is streamed (never unpacked to a scratch
/// directory) from a bounded reader process (utils::readArchive) straight
/// into temporary files inside the target directories (the reader process
/// reads each entitlement certificate meanwhile), checked, and then put
/// in place by one InstallTransaction, which undoes everything on a failure
/// and, through the next import's recovery, after a kill. A failed import
/// leaves the directories exactly as they were.
///
/// Checks before anything is installed: the archive is of a bundle format
/// and within its bounds, with no hostile entry (absolute or ".." names,
/// links, devices, sparse files); it holds intermediate and entitlement
/// certificates; a consumer certificate or key ("cert.pem", "key.pem") in it
/// forms a matching pair with its counterpart from the bundle, or else the
/// installed one, so the host never ends up with a key that is not its
/// certificate's. A bundle whose consumer certificate names another consumer
/// than the installed one (or none is installed) replaces the whole
/// consumer: the entitlement directory's other ".pem" files go with the same
/// commit; the previous consumer, which stays at the server, is named in a
/// warning. Private keys (entitlement "*-key.pem", consumer "key.pem",
/// any file holding a PEM private key) land with mode 0600; other files with
/// 0600 plus the group and other read bits the archive gives them.
///
/// Result: one record per imported entitlement certificate that is valid now
/// (its first product id, judged by the product-status provider), or one
/// record with code 5 and the reason when the import failed.
class ImportService {
public:
    static constexpr int32_t FAILURE_CODE = OrvelSubscription::ProductCode::Failed;

    /// The certificates go to the directories config names; config must
    /// outlive the service. limits bound what one import may unpack and how
    /// long and with how much memory the reader may run. progress hears of
    /// every file as it is written into its directory (total 0: the archive
    /// is streamed, so the number of files is known only at its end).
    ImportService(const Config& config, const utils::ExtractLimits& limits,
                  OrvelSubscription::ProgressReporter progress);
    /// Into the process's configured directories. For code outside the services.
    explicit ImportService(const utils::ExtractLimits& limits = {}, OrvelSubscription::ProgressReporter progress = {});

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
    /// shown: whatever the verbose setting (Logger::printShown).
    void log(Logger::MessageType type, bool shown, const I18n& message);
    void sysEvent(Logger::MessageType type, const I18n& message);

private:
    class BundleSink;
    struct Directories {
        std::filesystem::path intermediate;
        std::filesystem::path entitlement;
        std::filesystem::path consumer;
    };
    /// Whether the bundle's identity makes the host another consumer, and
    /// which consumer it was (empty when none or unreadable).
    struct ConsumerChange {
        bool replaced = false;
        std::string previous;
    };

    // The steps of import(). Those that can fail log the cause and return
    // the record's message.
    std::optional<I18n> readBundle(const std::string& archivePath, BundleSink& bundle);
    std::optional<I18n> checkBundle(const std::string& archivePath, BundleSink& bundle,
                                    const std::filesystem::path& consumerDir);
    static ConsumerChange consumerChange(BundleSink& bundle, const std::filesystem::path& consumerDir);
    /// The cause when the install failed; nothing is installed then.
    static std::optional<I18n> installBundle(InstallTransaction& install, BundleSink& bundle,
                                             const ConsumerChange& change, const Directories& directories);
    void reportReplaced(const InstallTransaction& install, const ConsumerChange& change,
                        const std::filesystem::path& entitlementDir);
    /// One record per valid imported certificate, judged against everything
    /// installed now.
    static std::list<OrvelSubscription::ProductStatus> importedStatuses(BundleSink& bundle,
                                                                        const InstallTransaction& install,
                                                                        const std::filesystem::path& entitlementDir);

    std::list<OrvelSubscription::ProductStatus> failure(const I18n& message);

    const Config& m_config;
    utils::ExtractLimits m_limits;
    OrvelSubscription::ProgressReporter m_progress;
};
