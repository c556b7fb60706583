/*
 * Implements the OrvelLicense facade and the free functions that call it. Each facade method runs
 * its work through atBoundary with a described action and a handler that turns a failure message
 * into that operation's status record. Methods that change the system first take a StateChange
 * lock named after the command and return its error when it is not held. The work goes to a
 * service built on ServiceContext::processWide over the facade's one shared OrvelClient.
 * Afterwards the content repositories are synchronised or dropped to match the new certificates.
 * The free functions forward to the Singleton instance, and InterfaceCandidates::config dispatches
 * the configuration commands to the facade.
 */
#include <orvel-subscription/orvelsubscription.h>

#include "archive/exportservice.h"
#include "archive/importservice.h"
#include "archive/installtransaction.h"
#include "process/boundary.h"
#include "config/config.h"
#include "config/configvalidator.h"
#include "client/orvelclient.h"
#include "config/configservice.h"
#include "registration/contentaccess.h"
#include "content/hostrepositories.h"
#include "log/frontendcalls.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "entitlement/attachservice.h"
#include "entitlement/autoattachservice.h"
#include "store/entitlementmanager.h"
#include "entitlement/listservice.h"
#include "registration/refreshservice.h"
#include "entitlement/removeservice.h"
#include "registration/clearservice.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "registration/identityservice.h"
#include "registration/hostrefreshservice.h"
#include "registration/lifecycleservice.h"
#include "registration/registerservice.h"
#include "registration/statusservice.h"
#include "registration/unregisterservice.h"
#include "api/statechange.h"
#include "process/servicecontext.h"
#include "utils/singleton.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/statelock.h"
#include "utils/utils.h"

namespace OrvelSubscription {

namespace {

/// In organisation-wide content access a system has all of its
/// organisation's content through its content-access certificate, and the
/// server refuses attaching: say so instead of asking. The installed
/// content-access certificate tells without a request (such a system gets
/// it when it registers or refreshes). Without one the attach goes ahead
/// and the server's answer decides: asking the organisation's mode first
/// would cost every attach in the common mode a request.
std::optional<AttachStatus> attachNotNeeded(const ServiceContext& context)
{
    // If the consumer is not valid, has no owner, or has no installed content-access certificate,
    // the function returns nullopt and the attach goes to the server.
    if (!context.consumer.isValid() || context.consumer.getOwner().empty() ||
        !content::hasContentAccessCertificate(context.config)) {
        return std::nullopt;
    }
    AttachStatus status;
    status.code = AttachCode::NotNeeded;
    status.message = Logger::report(
        Logger::INFO, I18n("Organization {} uses organization-wide content access: attaching is not needed, this "
                           "system already has all of the organization's content. Run 'orvel-subscription repos "
                           "--list' to see its repositories.",
                           context.consumer.getOwner()));
    // The detail lets a front end show the mode without another request.
    status.details[Detail::ContentAccessMode] = content::ORGANIZATION_MODE;
    return status;
}

/// The failure record of an operation: code and message, nothing else.
template <typename Record, typename Code> auto failure(Code code)
{
    // The code is captured by value, so the returned handler outlives this call; atBoundary gets
    // it as its failure result, and repositories() also calls it directly with outsideRoot's
    // message.
    return [code](const std::string& message) {
        Record record;
        record.code = code;
        record.message = message;
        return record;
    };
}

/// A list of one failure record, as an import reports its failure.
std::list<ProductStatus> failedList(int32_t code, const std::string& message)
{
    ProductStatus status;
    status.code = code;
    status.message = message;
    return {status};
}

/// A listing that failed: its one record under ERROR_RESPONSE_STATUS.
PoolMap failedListing(const std::string& message)
{
    // eachMatchingPool's failure handler reads the record back from under this key, so the two
    // failure shapes stay in step.
    return {{ERROR_RESPONSE_STATUS, failedList(ProductCode::Failed, message)}};
}

} // namespace

// Every ServiceContext this facade builds shares this one client.
OrvelLicense::OrvelLicense() : m_client(std::make_shared<OrvelClient>())
{ }

InterfaceCandidates::ServiceStatus OrvelLicense::clear()
{
    return atBoundary(
        I18n("Cleaning the local subscription data"),
        [&] {
            // Held for the whole clean, so no other state-changing command runs between clearing
            // and dropping the repositories.
            StateChange lock("clean");
            if (!lock.held()) {
                InterfaceCandidates::ServiceStatus status;
                status.code = InterfaceCandidates::ServiceCode::Failure;
                status.message = lock.error();
                return status;
            }
            const ServiceContext context = ServiceContext::processWide(m_client);
            auto status = ClearService(context.config, context.consumer).clear();
            // Repositories are dropped whatever status the clear returned.
            content::dropRepositories(processConfig());
            return status;
        },
        failure<InterfaceCandidates::ServiceStatus>(InterfaceCandidates::ServiceCode::Failure));
}

std::optional<std::string> OrvelLicense::configGet(const std::string& section, const std::string& key)
{
    // A failure reads as an empty optional, the same answer as an option with no value.
    return atBoundary(
        I18n("Reading option {}.{}", section, key), [&] { return ConfigService(processConfig()).get(section, key); },
        [](const std::string&) { return std::optional<std::string>(); });
}

bool OrvelLicense::configSet(const std::string& section, const std::string& key, const std::string& value)
{
    return atBoundary(
        I18n("Setting option {}.{}", section, key),
        [&] { return ConfigService(processConfig()).set(section, key, value); },
        [](const std::string&) { return false; });
}

std::map<std::pair<std::string, std::string>, std::string> OrvelLicense::configList()
{
    using Options = std::map<std::pair<std::string, std::string>, std::string>;
    return atBoundary(
        I18n("Listing the configuration"), [&] { return ConfigService(processConfig()).list(); },
        [](const std::string&) { return Options(); });
}

bool OrvelLicense::configSave(std::string* error)
{
    return atBoundary(
        I18n("Saving the configuration"),
        [&] {
            // Saving takes the lock; reading, setting, listing and validating options do not.
            StateChange lock("config save");
            if (!lock.held()) {
                // error may be null; this path and the failure handler both write it only when it
                // is given.
                if (error) {
                    *error = lock.error();
                }
                return false;
            }
            return ConfigService(processConfig()).save(error);
        },
        [&](const std::string& message) {
            if (error) {
                *error = message;
            }
            return false;
        });
}

bool OrvelLicense::configValidate(std::map<std::pair<std::string, std::string>, std::string>* invalid)
{
    return atBoundary(
        I18n("Checking the configuration"), [&] { return ConfigService(processConfig()).isValid(invalid); },
        [](const std::string&) { return false; });
}

std::list<ProductStatus> OrvelLicense::import(const std::string& archivePath)
{
    return atBoundary(
        I18n("Importing {}", archivePath),
        [&] {
            StateChange lock("import");
            if (!lock.held()) {
                // A busy lock reports ImportService's own failure code; a fault caught by
                // atBoundary reports ProductCode::Failed instead.
                return failedList(ImportService::FAILURE_CODE, lock.error());
            }
            const ServiceContext context = ServiceContext::processWide(m_client);
            // The front end's progress callback follows the import through the reporter.
            auto imported =
                ImportService(context.config, {}, ProgressReporter(context.frontEnd.progress, Operation::Import))
                    .import(archivePath);
            // Runs after the import returns, whatever records it holds.
            content::syncRepositories(processConfig());
            return imported;
        },
        [](const std::string& message) { return failedList(ProductCode::Failed, message); });
}

bool OrvelLicense::exportData(const std::string& archivePath, const std::set<std::string>& selection)
{
    return atBoundary(
        I18n("Exporting to {}", archivePath),
        [&] {
            // Running outside the root makes the export return false; outsideRoot's message is not
            // passed on.
            if (outsideRoot()) {
                return false;
            }
            const ServiceContext context = ServiceContext::processWide(m_client);
            return ExportService(context.config, context.installedProducts()).exportData(archivePath, selection);
        },
        [](const std::string&) { return false; });
}

ClientStatus OrvelLicense::unregister(const std::string& serverUrl)
{
    return atBoundary(
        I18n("Unregistering this system"),
        [&]() -> ClientStatus {
            StateChange lock("unregister");
            if (!lock.held()) {
                return {ClientCode::Failed, lock.error(), {}};
            }
            UnregisterService service(ServiceContext::processWide(m_client));
            ClientStatus status = service.unregisterClient(serverUrl);
            // Only a resulting NotRegistered status drops the repositories; any other code leaves
            // them as they are.
            if (status.code == ClientCode::NotRegistered) {
                content::dropRepositories(processConfig());
            }
            return status;
        },
        failure<ClientStatus>(ClientCode::Failed));
}

ClientStatus OrvelLicense::clientStatus()
{
    return atBoundary(
        I18n("Reading the registration status"),
        [&]() -> ClientStatus {
            if (auto outside = outsideRoot()) {
                return {ClientCode::Failed, *outside, {}};
            }
            // Files of a half-done import are no identity to report, and
            // status takes no lock that would let it roll the import back.
            const Config& config = processConfig();
            // This check runs before the status service reads any certificate, since files of a
            // half-done import would otherwise pass for an identity.
            if (const auto import = InstallTransaction::unfinished(
                    {config.intermediateCertDir(), config.entitlementCertDir(), config.consumerCertDir()})) {
                // running tells a live import, named by its process, from one left behind, named
                // by its journal.
                const I18n message =
                    import->running
                        ? I18n("An import of certificates (process {}) is changing this system's identity and "
                               "entitlements; run the command again when it has finished.",
                               import->owner)
                        : I18n("An import of certificates did not finish (journal {}): this system's identity and "
                               "entitlements are incomplete until it is rolled back. Run the import again, or any "
                               "command that changes this system (for example 'orvel-subscription refresh'), which "
                               "rolls it back first.",
                               import->journal.string());
                // The journal path in the details lets a front end point at it.
                return {ClientCode::Failed,
                        Logger::report(Logger::WARNING, message),
                        {{Detail::Import, import->journal.string()}}};
            }
            StatusService service(ServiceContext::processWide(m_client));
            ClientStatus status = service.clientStatus();
            // Known from the certificates alone: status never asks the server.
            if (status.code == ClientCode::Registered) {
                // "entitlement" is the mode reported when no content-access certificate is
                // installed.
                status.details[Detail::ContentAccessMode] =
                    content::hasContentAccessCertificate(config) ? content::ORGANIZATION_MODE : "entitlement";
            }
            return status;
        },
        failure<ClientStatus>(ClientCode::Failed));
}

PoolMap OrvelLicense::pools(bool available)
{
    return atBoundary(
        available ? I18n("Listing the available pools") : I18n("Listing the installed products"),
        [&] {
            // Outside the root the listing is the one-record failed listing with that message.
            if (auto outside = outsideRoot()) {
                return failedListing(*outside);
            }
            ListService service(ServiceContext::processWide(m_client));
            return service.pools(available);
        },
        failedListing);
}

AttachStatus OrvelLicense::attach(const std::string& poolId)
{
    return atBoundary(
        I18n("Attaching pool {}", poolId),
        [&] {
            // A busy lock gives a status with its code left at the default and the lock's error as
            // message.
            StateChange lock("attach");
            if (!lock.held()) {
                AttachStatus status;
                status.message = lock.error();
                return status;
            }
            const ServiceContext context = ServiceContext::processWide(m_client);
            // Checked under the lock, so the decision sees certificates no other command is
            // changing.
            if (auto notNeeded = attachNotNeeded(context)) {
                return *notNeeded;
            }
            AttachService service(context);
            AttachStatus status = service.attach(poolId);
            // Repositories change only on a successful attach, and not when this lock is nested in
            // an outer StateChange, as in the attaches autoAttach makes through this method;
            // autoAttach syncs once after all of them.
            if (status.code == AttachCode::Attached && !lock.nested()) {
                content::syncRepositories(processConfig());
            }
            return status;
        },
        failure<AttachStatus>(AttachCode::Failed));
}

AutoAttachStatus OrvelLicense::autoAttach()
{
    // Each step is one of the facade's own operations, so a fault in one
    // attach ends as that product's record and the others still run.
    return atBoundary(
        I18n("Attaching pools for the installed products"),
        [&] {
            StateChange lock("attach --auto");
            if (!lock.held()) {
                AutoAttachStatus status;
                status.code = AutoAttachCode::Failed;
                status.message = lock.error();
                return status;
            }
            // Organisation mode counts as everything subscribed, and the message and
            // content-access detail carry over.
            if (auto notNeeded = attachNotNeeded(ServiceContext::processWide(m_client))) {
                AutoAttachStatus status;
                status.code = AutoAttachCode::AllSubscribed;
                status.message = notNeeded->message;
                status.details = notNeeded->details;
                return status;
            }
            // The service drives the facade's own clientStatus, pools and attach, so each attach
            // runs through its own boundary and nested lock.
            AutoAttachService service({
                                          [this] { return clientStatus(); },
                                          [this](bool available) { return pools(available); },
                                          [this](const std::string& poolId) { return attach(poolId); },
                                      },
                                      ProgressReporter(callbacks().progress, Operation::AutoAttach));
            AutoAttachStatus status = service.autoAttach();
            // Synced once at the end, whatever the individual attaches returned.
            content::syncRepositories(processConfig());
            return status;
        },
        failure<AutoAttachStatus>(AutoAttachCode::Failed));
}

ProductStatus OrvelLicense::remove(const std::string& serial)
{
    // Captures serial so every failure record, a busy lock's included, names the entitlement asked
    // for.
    const auto failed = [&](const std::string& message) {
        ProductStatus status;
        status.code = RemoveCode::Failed;
        status.serial = serial;
        status.message = message;
        return status;
    };
    return atBoundary(
        I18n("Removing the entitlement with serial {}", serial),
        [&] {
            StateChange lock("remove");
            if (!lock.held()) {
                return failed(lock.error());
            }
            RemoveService service(ServiceContext::processWide(m_client));
            ProductStatus status = service.remove(serial);
            // Synced after any outcome of the removal.
            content::syncRepositories(processConfig());
            return status;
        },
        failed);
}

RefreshStatus OrvelLicense::refresh()
{
    // The form without an argument counts as a refresh by hand, which fetches the signing keys
    // again.
    return refresh(false);
}

RefreshStatus OrvelLicense::refresh(bool unattended)
{
    return atBoundary(
        I18n("Refreshing the entitlement certificates"),
        [&] {
            StateChange lock("refresh");
            if (!lock.held()) {
                RefreshStatus status;
                status.message = lock.error();
                return status;
            }
            RefreshStatus status = HostRefreshService(ServiceContext::processWide(m_client)).refresh(unattended);
            // A timer run that found the consumer deleted cleaned the host:
            // its repositories go too, as with clean.
            if (status.details.count(Detail::Cleaned) != 0) {
                content::dropRepositories(processConfig());
            } else {
                // A timer run that brought no new or removed certificate
                // keeps the signing keys it has and asks the content hosts
                // nothing; a refresh by hand fetches them again.
                const bool unchanged = unattended && status.added.empty() && status.removed.empty();
                content::syncRepositories(processConfig(),
                                          unchanged ? content::SigningKeys::ReuseKept : content::SigningKeys::Fetch);
            }
            return status;
        },
        failure<RefreshStatus>(RefreshCode::Failed));
}

ClientStatus OrvelLicense::registerClient(std::string_view user, std::string_view password,
                                          std::string_view organization, const std::string& serverUrl,
                                          const std::string& hwid, bool force)
{
    return atBoundary(
        I18n("Registering this system"),
        [&]() -> ClientStatus {
            StateChange lock("register");
            if (!lock.held()) {
                return {ClientCode::Failed, lock.error(), {}};
            }
            RegisterService service(ServiceContext::processWide(m_client));
            // The string_view arguments are copied into strings for the service.
            ClientStatus status = service.registerClient(std::string(user), std::string(password),
                                                         std::string(organization), serverUrl, hwid, force);
            // Only a successful registration syncs; a refused one leaves the repositories
            // untouched.
            if (status.code == ClientCode::Registered) {
                content::syncRepositories(processConfig());
            }
            return status;
        },
        failure<ClientStatus>(ClientCode::Failed));
}

ActivationStatus OrvelLicense::registerWithActivationKeys(const std::string& organization,
                                                          const std::vector<std::string>& keys,
                                                          const std::string& serverUrl, const std::string& hwid,
                                                          bool force)
{
    return atBoundary(
        I18n("Registering this system with activation keys"),
        [&] {
            StateChange lock("register");
            if (!lock.held()) {
                ActivationStatus status;
                status.message = lock.error();
                return status;
            }
            ActivationStatus status = RegisterService(ServiceContext::processWide(m_client))
                                          .registerWithActivationKeys(organization, keys, serverUrl, hwid, force);
            // As with registerClient, only a Registered outcome syncs.
            if (status.code == ActivationCode::Registered) {
                content::syncRepositories(processConfig());
            }
            return status;
        },
        failure<ActivationStatus>(ActivationCode::Failed));
}

IdentityStatus OrvelLicense::identity(bool askServer)
{
    return atBoundary(
        I18n("Reading this system's identity"),
        [&] {
            const ServiceContext context = ServiceContext::processWide(m_client);
            IdentityStatus status = IdentityService(context).identity(askServer);
            // Any outcome but Registered goes back as it is, with no mode detail.
            if (status.code != IdentityCode::Registered) {
                return status;
            }
            if (!askServer) {
                // Without asking the server, the mode comes from the installed certificates, as
                // clientStatus reports it.
                status.details[Detail::ContentAccessMode] =
                    content::hasContentAccessCertificate(context.config) ? content::ORGANIZATION_MODE : "entitlement";
                return status;
            }
            // A failed question to the server does not fail the identity: the status stays
            // Registered and the error goes under its own detail key in place of the mode.
            const utils::Result<std::string> mode = content::askContentAccessMode(*m_client, context.consumer);
            if (mode) {
                status.details[Detail::ContentAccessMode] = *mode;
            } else {
                status.details[Detail::ContentAccessModeError] = mode.error().message;
            }
            return status;
        },
        failure<IdentityStatus>(IdentityCode::Failed));
}

RemoveAllStatus OrvelLicense::removeAll()
{
    return atBoundary(
        I18n("Removing every entitlement"),
        [&] {
            StateChange lock("remove --all");
            if (!lock.held()) {
                RemoveAllStatus status;
                status.message = lock.error();
                return status;
            }
            RemoveAllStatus status = RemoveService(ServiceContext::processWide(m_client)).removeAll();
            // Synced after any outcome, since some entitlements may have gone even when others
            // were not removed.
            content::syncRepositories(processConfig());
            return status;
        },
        failure<RemoveAllStatus>(RemoveAllCode::Failed));
}

PoolMap OrvelLicense::matchingPools(const std::string& pattern)
{
    // matchingPools builds the whole map at once; eachMatchingPool hands each product to visit as
    // it comes and returns only a failure record, if any.
    return atBoundary(
        I18n("Listing the available pools"),
        [&] { return ListService(ServiceContext::processWide(m_client)).availableProducts(pattern); }, failedListing);
}

std::optional<ProductStatus>
OrvelLicense::eachMatchingPool(const std::string& pattern,
                               const std::function<void(const std::string&, ProductStatus&&)>& visit)
{
    return atBoundary(
        I18n("Listing the available pools"),
        [&]() -> std::optional<ProductStatus> {
            return ListService(ServiceContext::processWide(m_client)).eachAvailableProduct(pattern, visit);
        },
        [](const std::string& message) -> std::optional<ProductStatus> {
            // The single record of the failed listing is taken out of its map, so a failure
            // reaches the caller as one status.
            return failedListing(message).at(ListService::ERROR_RESPONSE_STATUS).front();
        });
}

IdentityStatus OrvelLicense::regenerateIdentity()
{
    return atBoundary(
        I18n("Regenerating this system's identity"),
        [&] {
            // Regenerating the identity and sending facts change the system and take the lock;
            // reading facts and health do not.
            StateChange lock("identity --regenerate");
            if (!lock.held()) {
                IdentityStatus status;
                status.message = lock.error();
                return status;
            }
            return LifecycleService(ServiceContext::processWide(m_client)).regenerate();
        },
        failure<IdentityStatus>(IdentityCode::Failed));
}

FactsStatus OrvelLicense::facts()
{
    return atBoundary(
        I18n("Reading this system's facts"),
        [&] { return LifecycleService(ServiceContext::processWide(m_client)).readFacts(); },
        failure<FactsStatus>(FactsCode::Failed));
}

FactsStatus OrvelLicense::updateFacts()
{
    return atBoundary(
        I18n("Sending this system's facts"),
        [&] {
            StateChange lock("facts --update");
            if (!lock.held()) {
                FactsStatus status;
                status.message = lock.error();
                return status;
            }
            return LifecycleService(ServiceContext::processWide(m_client)).updateFacts();
        },
        failure<FactsStatus>(FactsCode::Failed));
}

HealthStatus OrvelLicense::health()
{
    return atBoundary(
        I18n("Reading this system's health"),
        [&] { return LifecycleService(ServiceContext::processWide(m_client)).health(); },
        failure<HealthStatus>(HealthCode::Failed));
}

// Free entry points: each forwards to the facade singleton.

ClientStatus clientStatus()
{
    // Each free function forwards to the facade singleton, so a call goes through the facade
    // method's own boundary and lock.
    return Singleton<OrvelLicense>::instance()->clientStatus();
}

ClientStatus registerClient(const std::string& user, const std::string& password, const std::string& serverUrl,
                            const std::string& organization, bool force)
{
    return atBoundary(
        I18n("Registering this system"),
        [&] {
            // Without a machine id the identifier stays empty and the
            // registration refuses it after the argument checks.
            const std::string hwid = HostIdentity::hostIdentifier().value_or("");
            // The free form takes the server before the organization; the facade takes the
            // organization, the server, then the host identifier.
            auto* facade = Singleton<OrvelLicense>::instance();
            ClientStatus status = facade->registerClient(user, password, organization, serverUrl, hwid, force);
            // Only a Failed registration is returned as it is; any other outcome is answered with
            // the host's status read afresh.
            if (status.code == ClientCode::Failed) {
                return status;
            }
            // The registration's own details (an old consumer left at the
            // server) stay beside the host's status.
            ClientStatus registered = facade->clientStatus();
            // std::map::insert keeps keys already present, so on a duplicate detail key the host
            // status's value wins.
            registered.details.insert(status.details.begin(), status.details.end());
            return registered;
        },
        failure<ClientStatus>(ClientCode::Failed));
}

ActivationStatus registerWithActivationKeys(const std::string& organization, const std::vector<std::string>& keys,
                                            const std::string& serverUrl, bool force)
{
    return atBoundary(
        I18n("Registering this system with activation keys"),
        [&] {
            // As registerClient: an unreadable machine id leaves the
            // identifier empty, which the registration refuses after the
            // argument checks.
            const std::string hwid = HostIdentity::hostIdentifier().value_or("");
            return Singleton<OrvelLicense>::instance()->registerWithActivationKeys(organization, keys, serverUrl, hwid,
                                                                                   force);
        },
        failure<ActivationStatus>(ActivationCode::Failed));
}

IdentityStatus identity(bool askServer)
{
    return Singleton<OrvelLicense>::instance()->identity(askServer);
}

RemoveAllStatus removeAll()
{
    return Singleton<OrvelLicense>::instance()->removeAll();
}

PoolMap matchingPools(const std::string& pattern)
{
    return Singleton<OrvelLicense>::instance()->matchingPools(pattern);
}

std::optional<ProductStatus> eachMatchingPool(const std::string& pattern, const PoolVisitor& visit)
{
    return Singleton<OrvelLicense>::instance()->eachMatchingPool(pattern, visit);
}

RepositoriesStatus repositories()
{
    return atBoundary(
        I18n("Listing the repositories"),
        [&] {
            // outsideRoot's message becomes the failure record through the same builder as
            // atBoundary's handler.
            if (auto outside = outsideRoot()) {
                return failure<RepositoriesStatus>(RepositoriesCode::Failed)(*outside);
            }
            return content::listRepositories(processConfig());
        },
        failure<RepositoriesStatus>(RepositoriesCode::Failed));
}

RepositoriesStatus setRepositoriesEnabled(const std::vector<std::string>& labels, bool enabled)
{
    return atBoundary(
        enabled ? I18n("Enabling repositories") : I18n("Disabling repositories"),
        [&] {
            I18n privileges;
            // The privilege check comes before the lock, so an unprivileged call fails without
            // touching it; isRoot fills privileges with the message returned.
            if (!utils::isRoot(privileges)) {
                return failure<RepositoriesStatus>(RepositoriesCode::Failed)(privileges.str());
            }
            // The lock is named after the command form, "repos --enable" or "repos --disable".
            StateChange lock(enabled ? "repos --enable" : "repos --disable");
            if (!lock.held()) {
                return failure<RepositoriesStatus>(RepositoriesCode::Failed)(lock.error());
            }
            return content::setRepositoriesEnabled(processConfig(), labels, enabled);
        },
        failure<RepositoriesStatus>(RepositoriesCode::Failed));
}

ClientStatus unregisterClient(const std::string& serverUrl)
{
    return Singleton<OrvelLicense>::instance()->unregister(serverUrl);
}

AttachStatus attach(const std::string& poolId)
{
    return Singleton<OrvelLicense>::instance()->attach(poolId);
}

AutoAttachStatus autoAttach()
{
    return Singleton<OrvelLicense>::instance()->autoAttach();
}

ProductStatus remove(const std::string& serial)
{
    return Singleton<OrvelLicense>::instance()->remove(serial);
}

PoolMap pools(bool available)
{
    return Singleton<OrvelLicense>::instance()->pools(available);
}

RefreshStatus refresh()
{
    return Singleton<OrvelLicense>::instance()->refresh();
}

RefreshStatus refresh(bool unattended)
{
    return Singleton<OrvelLicense>::instance()->refresh(unattended);
}

IdentityStatus regenerateIdentity()
{
    return Singleton<OrvelLicense>::instance()->regenerateIdentity();
}

FactsStatus facts()
{
    return Singleton<OrvelLicense>::instance()->facts();
}

FactsStatus updateFacts()
{
    return Singleton<OrvelLicense>::instance()->updateFacts();
}

HealthStatus health()
{
    return Singleton<OrvelLicense>::instance()->health();
}

std::list<ProductStatus> import(const std::string& archivePath)
{
    return Singleton<OrvelLicense>::instance()->import(archivePath);
}

bool exportData(const std::string& archivePath, const std::set<std::string>& selection)
{
    return Singleton<OrvelLicense>::instance()->exportData(archivePath, selection);
}

// The name offered next to remove(), for front ends where that name
// collides with the C library's function.
ProductStatus removeEntitlement(const std::string& serial)
{
    // The qualified name picks this namespace's remove, the forwarder to the facade.
    return OrvelSubscription::remove(serial);
}

} // namespace OrvelSubscription

namespace InterfaceCandidates {

namespace {

ConfigStatus runConfig(ConfigStatus::Command command, const std::pair<std::string, std::string>& option,
                       const std::string& value)
{
    ConfigStatus status;
    // Every command starts as a success and becomes a failure only where its step fails.
    status.code = ConfigCode::Success;
    status.message = I18n("Success").str();
    auto* facade = Singleton<OrvelSubscription::OrvelLicense>::instance();
    const auto& [section, key] = option;
    // Set and Get need both parts of the option; Save, List and Validate ignore it.
    const bool named = !section.empty() && !key.empty();

    switch (command) {
    case ConfigStatus::Command::Set:
        if (!named) {
            status.code = ConfigCode::Failure;
            status.message = I18n("Option section and/or key are empty").str();
        } else if (!facade->configSet(section, key, value)) {
            status.code = ConfigCode::Failure;
            // The validator tells an existing option that refused the value, answered with the
            // form it expects, from an option that does not exist.
            const ConfigValidator validator(section, key);
            status.message = validator.isValid()
                                 ? I18n("Cannot set option {}.{} = {}: expected {}", section, key,
                                        ConfigValidator::shown(section, key, value), validator.expected())
                                       .str()
                                 : I18n("Cannot set option {}.{}: there is no such option", section, key).str();
        } else {
            // The value is reported as ConfigValidator::shown renders it, both as value and under
            // the option in options.
            status.value = ConfigValidator::shown(section, key, value);
            status.options[option] = status.value;
        }
        break;
    case ConfigStatus::Command::Get:
        if (!named) {
            status.code = ConfigCode::Failure;
            status.message = I18n("Option section and/or key are empty").str();
        } else if (auto current = facade->configGet(section, key)) {
            status.value = *current;
            status.options[option] = *current;
        } else {
            status.code = ConfigCode::Failure;
            status.message = I18n("Cannot get option").str();
        }
        break;
    case ConfigStatus::Command::Save:
        // configSave writes its error into the message on failure; on success the message is set
        // to "Success" again.
        if (!facade->configSave(&status.message)) {
            status.code = ConfigCode::Failure;
        } else {
            status.message = I18n("Success").str();
        }
        break;
    case ConfigStatus::Command::List:
        status.options = facade->configList();
        // An empty listing, which configList also gives on a failure, counts as a failure.
        if (status.options.empty()) {
            status.code = ConfigCode::Failure;
            status.message = I18n("Cannot get config").str();
        } else {
            // value carries the first option in map order, the smallest (section, key) pair.
            status.value = status.options.begin()->second;
        }
        break;
    case ConfigStatus::Command::Validate:
        // On failure options keeps whatever configValidate wrote into it.
        if (facade->configValidate(&status.options)) {
            status.message = I18n("Config file is valid").str();
        } else if (const std::string reason = OrvelSubscription::configLoadError(); !reason.empty()) {
            // Nothing to list: the file itself is the fault.
            status.code = ConfigCode::Failure;
            status.message = I18n("Invalid yaml config file: {}", reason).str();
        } else {
            status.code = ConfigCode::Failure;
            status.message = I18n("Config has invalid options:").str();
        }
        break;
    default:
        // A command this version does not know: nothing to do.
        break;
    }
    return status;
}

} // namespace

ConfigStatus config(ConfigStatus::Command command, const std::pair<std::string, std::string>& option,
                    const std::string& value)
{
    // A fault inside runConfig ends as a Failure status carrying the boundary's message.
    return OrvelSubscription::atBoundary(
        I18n("Running a configuration command"), [&] { return runConfig(command, option, value); },
        [](const std::string& message) {
            ConfigStatus status;
            status.code = ConfigCode::Failure;
            status.message = message;
            return status;
        });
}

ServiceStatus clear()
{
    // The facade's clear supplies the lock and the repository drop.
    return Singleton<OrvelSubscription::OrvelLicense>::instance()->clear();
}

} // namespace InterfaceCandidates
