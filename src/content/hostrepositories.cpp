#include "content/hostrepositories.h"

#include "client/contentkeys.h"
#include "config/config.h"
#include "content/repositoryservice.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/installedproductmanager.h"

#include <algorithm>
#include <map>
#include <set>

namespace content {

using OrvelSubscription::RepositoriesStatus;
using OrvelSubscription::RepositoryRecord;
namespace RepositoriesCode = OrvelSubscription::RepositoriesCode;

namespace {

/// The tags the installed product certificates provide, read now: a
/// long-running service sees products installed since it started.
std::set<std::string> providedTags(const Config& config)
{
    std::set<std::string> tags;
    const InstalledProductManager products(config);
    for (std::size_t i = 0; i < products.getCount(); ++i) {
        const auto& provided = products.getProduct(static_cast<unsigned>(i))->getProvidedTags();
        tags.insert(provided.begin(), provided.end());
    }
    return tags;
}

void warnAll(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems) {
        Logger::printShown(Logger::WARNING, problem);
    }
}

// What is the same for every record of a listing, made once.
struct Shown {
    std::string root;
    bool apt = false; ///< whether apt's / dnf's files are written here
    bool dnf = false;
    bool manage = true; ///< content.manage_repos
    std::string localChoice = I18n("local choice").str();
    std::string serverDefault = I18n("server default").str();

    /// A certificate's path as the image sees it; thousands of records
    /// name a handful of certificates.
    const std::string& image(const std::string& path) const
    {
        auto found = images.find(path);
        if (found == images.end()) {
            found = images.emplace(path, imagePath(root, path)).first;
        }
        return found->second;
    }
    mutable std::map<std::string, std::string> images{};
};

// repo is taken apart: thousands of records, each string moved once.
RepositoryRecord offeredRecord(Repository& repo, const Config& config, const Shown& shown)
{
    RepositoryRecord record;
    record.label = std::move(repo.set.label);
    record.name = std::move(repo.set.name);
    record.type = std::move(repo.set.type);
    record.manager = std::move(repo.manager);
    record.url = std::move(repo.url);
    record.enabled = repo.enabled;
    record.enabledBy = repo.enabledBy == EnabledBy::LocalChoice ? shown.localChoice : shown.serverDefault;
    record.certificate = shown.image(repo.certPath);
    record.serial = std::move(repo.serial);
    record.contentAccess = repo.contentAccess;
    record.reachable = repo.reachable;
    record.reason = std::move(repo.notReachable);
    if (repo.reachable && !(record.manager == "apt" ? shown.apt : shown.dnf)) {
        record.reachable = false;
        record.reason = I18n("{} definitions are not written here (content.{} = {})", record.manager, record.manager,
                             record.manager == "apt" ? config.contentApt() : config.contentDnf())
                            .str();
    }
    if (repo.reachable && !shown.manage) {
        record.reachable = false;
        record.reason = I18n("content.manage_repos is false: no repository definitions are written").str();
    }
    return record;
}

RepositoriesStatus toStatus(utils::Result<Selection> selection, std::vector<std::string> problems,
                            const RepositoryService& service, const Config& config, bool wrote)
{
    RepositoriesStatus status;
    if (!selection) {
        status.code = RepositoriesCode::Failed;
        status.message = selection.error().message;
        return status;
    }
    const Shown shown{repositoryRoot().string(), service.aptManaged(), service.dnfManaged(), config.manageRepos()};
    const std::string& root = shown.root;
    status.repositories.reserve(selection->repositories.size() + selection->skipped.size());
    for (Repository& repo : selection->repositories) {
        status.repositories.push_back(offeredRecord(repo, config, shown));
    }
    // Whole certificates are problems, sets left out are records.
    for (const Skipped& skipped : selection->skipped) {
        if (skipped.label.empty()) {
            problems.push_back(skipped.reason);
        }
    }
    for (Skipped& skipped : selection->skipped) {
        if (skipped.label.empty()) {
            continue;
        }
        RepositoryRecord record;
        record.label = std::move(skipped.label);
        record.offered = false;
        record.certificate = shown.image(skipped.certPath);
        record.reason = std::move(skipped.reason);
        status.repositories.push_back(std::move(record));
    }
    if (wrote && config.manageRepos()) {
        if (service.aptManaged()) {
            status.files["apt"] = imagePath(root, aptSourcesFile(root).string());
        }
        if (service.dnfManaged()) {
            status.files["dnf"] = imagePath(root, dnfRepoFile(root).string());
        }
    }
    // The same problem (one certificate) may be reported twice.
    std::sort(problems.begin(), problems.end());
    problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
    status.problems = std::move(problems);
    status.code = status.problems.empty() ? RepositoriesCode::Success : RepositoriesCode::Problems;
    status.message = status.problems.empty()
                         ? I18n("{} repositories offered to this system",
                                std::count_if(status.repositories.begin(), status.repositories.end(),
                                              [](const RepositoryRecord& r) { return r.offered; }))
                               .str()
                         : I18n("Some content could not be used; see the problems listed").str();
    return status;
}

} // namespace

void syncRepositories(const Config& config, SigningKeys keys)
{
    std::vector<std::string> problems;
    RepositoryService service(config, providedTags(config));
    service.setKeyFetcher(transport::fetchContentKey);
    service.reuseStoredKeys(keys == SigningKeys::ReuseKept);
    if (auto updated = service.update(problems); !updated) {
        problems.push_back(updated.error().message);
    }
    warnAll(problems);
}

void dropRepositories(const Config& config)
{
    if (const utils::Status removed = RepositoryService(config, {}).removeAll(); !removed) {
        warnAll({removed.error().message});
    }
}

RepositoriesStatus listRepositories(const Config& config)
{
    const RepositoryService service(config, providedTags(config));
    return toStatus(service.select(), {}, service, config, false);
}

RepositoriesStatus setRepositoriesEnabled(const Config& config, const std::vector<std::string>& labels, bool enabled)
{
    std::vector<std::string> problems;
    RepositoryService service(config, providedTags(config));
    service.setKeyFetcher(transport::fetchContentKey);
    // Sequenced: as arguments of one call, the copy of problems could be
    // made before setEnabled fills it.
    utils::Result<Selection> selection = service.setEnabled(labels, enabled, problems);
    return toStatus(std::move(selection), std::move(problems), service, config, true);
}

} // namespace content
