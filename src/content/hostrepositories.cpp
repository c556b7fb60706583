/*
 * Connects the public repository operations to RepositoryService. Each operation builds a service
 * from config and the tags that installed products provide at that moment. Sync and drop only log
 * warnings; list and set-enabled turn the service's Selection into a RepositoriesStatus through
 * toStatus. When the service does not manage a package manager, or content.manage_repos is off,
 * offeredRecord marks the repository unreachable even if its selection reached it.
 */
#include "content/hostrepositories.h"

#include "client/contentkeys.h"
#include "config/config.h"
#include "content/repositoryservice.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/installedproductmanager.h"

#include <algorithm>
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
    // A set, so a tag that several products provide is counted once.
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

// Copies one selected repository into a record. Reachability and its reason may be overridden
// below, because the selection does not know which managers this host writes for.
RepositoryRecord offeredRecord(const Repository& repo, const RepositoryService& service, const Config& config,
                               const std::string& root)
{
    RepositoryRecord record;
    record.label = repo.set.label;
    record.name = repo.set.name;
    record.type = repo.set.type;
    record.manager = repo.manager;
    record.url = repo.url;
    record.enabled = repo.enabled;
    record.enabledBy =
        repo.enabledBy == EnabledBy::LocalChoice ? I18n("local choice").str() : I18n("server default").str();
    record.certificate = imagePath(root, repo.certPath);
    record.serial = repo.serial;
    record.contentAccess = repo.contentAccess;
    record.reachable = repo.reachable;
    record.reason = repo.notReachable;
    // Both checks test repo.reachable, not record.reachable. When apt is not managed and
    // manage_repos is also false, the manage_repos reason overwrites the first one.
    if (repo.reachable && !(repo.manager == "apt" ? service.aptManaged() : service.dnfManaged())) {
        record.reachable = false;
        record.reason = I18n("{} definitions are not written here (content.{} = {})", repo.manager, repo.manager,
                             repo.manager == "apt" ? config.contentApt() : config.contentDnf())
                            .str();
    }
    if (repo.reachable && !config.manageRepos()) {
        record.reachable = false;
        record.reason = I18n("content.manage_repos is false: no repository definitions are written").str();
    }
    return record;
}

// A failed selection yields Failed with only its message and no records. Otherwise offered
// repositories come first, then skipped sets that have a label. Files are named only when wrote is
// true.
RepositoriesStatus toStatus(const utils::Result<Selection>& selection, std::vector<std::string> problems,
                            const RepositoryService& service, const Config& config, bool wrote)
{
    RepositoriesStatus status;
    if (!selection) {
        status.code = RepositoriesCode::Failed;
        status.message = selection.error().message;
        return status;
    }
    const std::string root = repositoryRoot().string();
    status.repositories.reserve(selection->repositories.size() + selection->skipped.size());
    for (const Repository& repo : selection->repositories) {
        status.repositories.push_back(offeredRecord(repo, service, config, root));
    }
    // A skipped entry without a label is about a whole certificate, such as an expired one. It has
    // no row of its own and becomes a problem in the next loop.
    for (const Skipped& skipped : selection->skipped) {
        if (skipped.label.empty()) {
            continue;
        }
        RepositoryRecord record;
        record.label = skipped.label;
        record.offered = false;
        record.certificate = imagePath(root, skipped.certPath);
        record.reason = skipped.reason;
        status.repositories.push_back(std::move(record));
    }
    for (const Skipped& skipped : selection->skipped) {
        if (skipped.label.empty()) {
            problems.push_back(skipped.reason);
        }
    }
    // Files are listed only after a write, and only for managers this host writes for.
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
    // std::unique removes only adjacent duplicates, so the sort is needed first. As a result,
    // problems are reported in sorted order, not the order they were found.
    problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
    status.problems = std::move(problems);
    // Any problem gives Problems even when repositories were offered. The count message appears
    // only on a clean run.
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

// Never fails: an error from update is added to the problems it gathered, and all of them are
// logged as warnings.
void syncRepositories(const Config& config)
{
    std::vector<std::string> problems;
    RepositoryService service(config, providedTags(config));
    // Only the operations that write definitions get a key fetcher; listing just selects.
    service.setKeyFetcher(transport::fetchContentKey);
    if (auto updated = service.update(problems); !updated) {
        problems.push_back(updated.error().message);
    }
    warnAll(problems);
}

void dropRepositories(const Config& config)
{
    // Built with no provided tags, since removal chooses nothing.
    if (const utils::Status removed = RepositoryService(config, {}).removeAll(); !removed) {
        warnAll({removed.error().message});
    }
}

RepositoriesStatus listRepositories(const Config& config)
{
    const RepositoryService service(config, providedTags(config));
    // wrote is false, so no files are named and the only problems are certificate-level skips.
    return toStatus(service.select(), {}, service, config, false);
}

RepositoriesStatus setRepositoriesEnabled(const Config& config, const std::vector<std::string>& labels, bool enabled)
{
    std::vector<std::string> problems;
    // The same tags as listing, so enabling a label judges its sets exactly as the listing showed
    // them.
    RepositoryService service(config, providedTags(config));
    service.setKeyFetcher(transport::fetchContentKey);
    return toStatus(service.setEnabled(labels, enabled, problems), problems, service, config, true);
}

} // namespace content
