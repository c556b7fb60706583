/*
 * Turns the entitlement certificates on disk into a repository selection and, when configured,
 * into apt and dnf definition files. select reads the administrator's choices, reads every
 * certificate in the entitlement directory through m_reader, gathers the host's facts and hands
 * all of it to chooseRepositories. update builds on select: it gathers apt signing keys and writes
 * the files below the install root derived from the state directory. setEnabled checks the labels
 * against a fresh selection, saves the changed choices and then runs update, so the files follow
 * at once.
 */
#include "content/repositoryservice.h"

#include "config/config.h"
#include "content/content.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "utils/statelock.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace content {

namespace fs = std::filesystem;

namespace {

// The tail of the state directory; stripping it from utils::stateDir() yields the install root.
constexpr const char* STATE_SUFFIX = "/var/lib/orvel-subscription";

// Only names longer than the suffix count: "123-key.pem" is a key file, a bare "-key.pem" is not.
bool isKeyFile(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.size() > 8 && name.compare(name.size() - 8, 8, "-key.pem") == 0;
}

// Whether a manager's files are written: "true", "false", or "auto" (when
// its configuration directory exists under the root).
bool managed(const std::string& setting, const fs::path& directory)
{
    if (setting == "auto") {
        std::error_code ec;
        return fs::is_directory(directory, ec);
    }
    // Any value other than "auto", "true", "True" or "1" (for example "yes") turns the manager
    // off.
    return setting == "true" || setting == "True" || setting == "1";
}

} // namespace

// A state dir of "/mnt/img/var/lib/orvel-subscription" gives root "/mnt/img"; a state dir equal to
// the suffix itself, or one not ending in it, gives "/".
fs::path repositoryRoot()
{
    const std::string state = utils::stateDir();
    const std::size_t suffix = std::string(STATE_SUFFIX).size();
    if (state.size() > suffix && state.compare(state.size() - suffix, suffix, STATE_SUFFIX) == 0) {
        return state.substr(0, state.size() - suffix);
    }
    return "/";
}

fs::path choicesFile()
{
    return fs::path(utils::stateDir()) / "repositories";
}

// Certificates are read with readGrantedContent.
RepositoryService::RepositoryService(const Config& config, std::set<std::string> providedTags)
    : m_config(config), m_providedTags(std::move(providedTags)), m_reader(readGrantedContent)
{ }

bool RepositoryService::aptManaged() const
{
    return managed(m_config.contentApt(), repositoryRoot() / "etc/apt");
}

bool RepositoryService::dnfManaged() const
{
    // Under "auto", dnf also counts as present when only etc/dnf exists, without etc/yum.repos.d.
    return managed(m_config.contentDnf(), repositoryRoot() / "etc/yum.repos.d") ||
           (m_config.contentDnf() == "auto" && fs::is_directory(repositoryRoot() / "etc/dnf"));
}

utils::Result<Selection> RepositoryService::select() const
{
    // Read first, so a malformed choices file fails before any certificate is read.
    const utils::Result<Choices> choices = readChoices(choicesFile());
    if (!choices) {
        return choices.error();
    }

    std::vector<GrantedContent> granted;
    std::vector<Skipped> unusable;
    std::vector<fs::path> certificates;
    std::error_code ec;
    // An unreadable or missing directory ends the loop with no certificates rather than an error.
    for (fs::directory_iterator it(m_config.entitlementCertDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() == ".pem" && !isKeyFile(path) && path.filename().string().front() != '.') {
            certificates.push_back(path);
        }
    }
    // Directory order is arbitrary; the choice of apt's certificate breaks
    // ties by this order, which must not change from one run to the next.
    std::sort(certificates.begin(), certificates.end());
    for (const fs::path& cert : certificates) {
        // The key is paired by stem: "123.pem" is read with "123-key.pem".
        const fs::path key = cert.parent_path() / (cert.stem().string() + "-key.pem");
        utils::Result<GrantedContent> read = m_reader(cert, key, m_config);
        if (!read) {
            Logger::print(Logger::DEBUG, read.error().cause);
            // An unreadable certificate becomes a Skipped entry with an empty label; the technical
            // cause goes only to the debug log.
            unusable.push_back({{}, cert.string(), read.error().message});
            continue;
        }
        // Certificates that grant no content sets are dropped without a report.
        if (!read->sets.empty()) {
            granted.push_back(std::move(*read));
        }
    }

    HostFacts host;
    host.providedTags = m_providedTags;
    host.arch = machineArchitecture();
    host.release = m_config.contentRelease();
    // A configured release overrides the image's os-release VERSION_ID.
    if (host.release.empty()) {
        host.release = osReleaseVersion(repositoryRoot());
    }
    Selection selection = chooseRepositories(granted, host, m_config.contentBaseUrl(), *choices, std::time(nullptr));
    // Unreadable certificates are listed ahead of the skips chooseRepositories reports.
    selection.skipped.insert(selection.skipped.begin(), unusable.begin(), unusable.end());
    return selection;
}

utils::Result<Selection> RepositoryService::update(std::vector<std::string>& problems) const
{
    utils::Result<Selection> selection = select();
    if (!selection) {
        return selection;
    }
    for (const Skipped& skipped : selection->skipped) {
        // Only whole-certificate skips become problems; skipped single sets stay in the selection
        // for listing.
        if (skipped.label.empty()) {
            problems.push_back(skipped.reason);
        }
    }
    // With repository management off, the selection is returned and no file is touched.
    if (!m_config.manageRepos()) {
        return selection;
    }

    WriteOptions options;
    options.root = repositoryRoot();
    options.apt = aptManaged();
    options.dnf = dnfManaged();
    options.caCert = imagePath(options.root, m_config.getCaCert());
    options.proxy = m_config.proxy();
    if (::geteuid() == 0) {
        options.aptUser = aptUser(options.root);
    }
    if (options.apt) {
        // Sets of one vendor usually share a key: each URL is fetched once.
        std::map<std::string, utils::Result<std::string>> fetched;
        for (const Repository& repo : selection->repositories) {
            // Keys are needed only for reachable deb sets that name a key, and only when a fetcher
            // is set.
            if (repo.manager != "apt" || !repo.reachable || repo.keyUrl.empty() || !m_fetchKey) {
                continue;
            }
            // When reuse is on, a key already in the set's keyring is taken without fetching.
            if (m_reuseKeys) {
                if (std::optional<std::string> stored = storedKey(options.root, repo.set.label)) {
                    options.keys[repo.set.label] = std::move(*stored);
                    continue;
                }
            }
            // Failures are cached too, so a failing URL is tried once per run and every set
            // sharing it reports its own problem.
            auto found = fetched.find(repo.keyUrl);
            if (found == fetched.end()) {
                found =
                    fetched.emplace(repo.keyUrl, m_fetchKey(repo.keyUrl, repo.certPath, repo.keyPath, m_config)).first;
            }
            utils::Result<std::string> key = found->second;
            if (!key) {
                problems.push_back(I18n("The signing key of repository {} was not "
                                        "fetched: {}. apt refuses the "
                                        "repository until it is; run "
                                        "\"orvel-subscription refresh\" when {} can be "
                                        "reached",
                                        repo.set.label, key.error().message, repo.host)
                                       .str());
                continue;
            }
            options.keys[repo.set.label] = std::move(*key);
        }
    }
    // A failed write is reported as a problem; the selection is still returned.
    if (utils::Status written = writeDefinitions(selection->repositories, options); !written) {
        problems.push_back(written.error().message);
    }
    return selection;
}

utils::Status RepositoryService::removeAll() const
{
    return removeDefinitions(repositoryRoot());
}

utils::Result<Selection> RepositoryService::setEnabled(const std::vector<std::string>& labels, bool enabled,
                                                       std::vector<std::string>& problems) const
{
    utils::Result<Selection> selection = select();
    if (!selection) {
        return selection;
    }
    for (const std::string& label : labels) {
        // Every label is checked before anything changes, so one unknown label aborts with no
        // choice saved.
        const bool offered = std::any_of(selection->repositories.begin(), selection->repositories.end(),
                                         [&](const Repository& repo) { return repo.set.label == label; });
        if (!offered) {
            return utils::Error{I18n("No repository {} is offered to this system; "
                                     "\"orvel-subscription repos "
                                     "--list\" shows the labels it has",
                                     label)
                                    .str(),
                                {}};
        }
    }
    utils::Result<Choices> choices = readChoices(choicesFile());
    if (!choices) {
        return choices.error();
    }
    for (const std::string& label : labels) {
        (*choices)[label] = enabled ? Choice::Enable : Choice::Disable;
    }
    if (utils::Status saved = writeChoices(choicesFile(), *choices); !saved) {
        return saved.error();
    }
    // update selects again, so the saved choices are applied to the written files.
    return update(problems);
}

} // namespace content
