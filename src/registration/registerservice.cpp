#include "registration/registerservice.h"

#include "process/boundary.h"
#include "client/orvelclient.h"
#include "config/config.h"
#include "config/configvalidator.h"
#include "entitlement/entitlementrecord.h"
#include "store/installedproductmanager.h"
#include "registration/refreshservice.h"
#include "log/frontendcalls.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "registration/intermediateservice.h"
#include "store/intermediatecertificates.h"
#include "registration/serverurl.h"
#include "registration/statusservice.h"
#include "registration/unregisterservice.h"
#include "serverapi/serverapi.h"
#include "store/entitlementmanager.h"
#include "store/facts.h"
#include "utils/fileops.h"
#include "utils/utils.h"
#include "store/entitlementfiles.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

namespace OrvelSubscription {

struct IssuedIdentity {
    std::string uuid;
    std::string owner;
    std::string cert;
    std::string key;
};

namespace {

/// Logs and reports the outcome as a registration event; returns its text
/// for the result.
std::string registerEvent(Logger::MessageType type, const I18n& message, const std::string& uuid)
{
    std::string text = Logger::report(type, message);
    Logger::systemEvent(type, {{"action", "register"}, {"consumer_uuid", uuid}, {"text", text}});
    return text;
}

std::string machineArchitecture()
{
    struct utsname names { };
    return uname(&names) == 0 ? names.machine : "";
}

web::json::value consumerBody(const std::string& hwid, const InstalledProductManager& products)
{
    web::json::value body = web::json::value::object();
    body["type"] = web::json::value::string("system");
    body["name"] = web::json::value::string(utils::getHostname());
    body["hwid"] = web::json::value::string(hwid);
    body["grade"] = web::json::value::string(HostIdentity::grade(products));
    body["arch"] = web::json::value::string(machineArchitecture());
    body["algoVersion"] = web::json::value::string(HostIdentity::versionTag());
    body["installedProducts"] = products.toJson();
    // The server accounts for the host by them; a host whose facts cannot be
    // read registers all the same, and its first refresh sends them.
    if (auto collected = facts::collect()) {
        body["facts"] = facts::toJson(*collected);
    } else {
        Logger::print(Logger::WARNING, collected.error().message);
    }
    return body;
}

/// The console's way of choosing, for a front end that installed no chooser.
std::string askOnConsole(const std::string& user, const std::vector<Organization>& owners)
{
    std::cout << I18n("User {} is member of following organizations:", user).str();
    for (size_t i = 0; i < owners.size(); ++i) {
        std::cout << (i == 0 ? " " : ", ") << owners[i].key;
    }
    std::cout << std::endl;
    std::cout << I18n("Organization: ").str() << std::flush;
    std::string owner;
    std::getline(std::cin, owner);
    return owner;
}

/// Why the activation-key arguments cannot be sent, if they cannot.
std::optional<I18n> checkActivationKeys(const RegisterServiceArguments& args)
{
    if (args.organization.empty()) {
        return I18n("An organization is needed to register with activation keys.");
    }
    for (const std::string& key : args.activationKeys) {
        if (key.empty()) {
            return I18n("Empty activation key.");
        }
        // The keys travel as one comma-separated list.
        if (key.find(',') != std::string::npos) {
            return I18n("Activation key \"{}\" contains a comma, which separates keys.", key);
        }
    }
    return std::nullopt;
}

/// Said after every failure that leaves a replaced registration in place.
std::string keptNote(bool replacing)
{
    return replacing ? " " + I18n("This host's registration is unchanged.").str() : std::string();
}

/// The result of an organization that could not be had: a cancel is the
/// user's decision, not a failure to report as one.
std::string ownerFailure(bool cancelled, const std::string& error, bool replacing)
{
    return registerEvent(cancelled ? Logger::INFO : Logger::ERROR,
                         cancelled ? I18n("Registration cancelled: no organization was chosen, so nothing was "
                                          "registered.")
                                   : I18n("Cannot get owner: {}", error),
                         "") +
           keptNote(replacing);
}

const web::json::value* member(const web::json::value& object, const char* name)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto& fields = object.as_object();
    const auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
}

std::string stringMember(const web::json::value& object, const char* name)
{
    const web::json::value* value = member(object, name);
    return value && value->is_string() ? value->as_string() : std::string();
}

/// The consumer object of the server (or the kept record, which has the four
/// members at the top).
IssuedIdentity identityOf(const web::json::value& answer)
{
    IssuedIdentity identity;
    identity.uuid = stringMember(answer, "uuid");
    if (const web::json::value* owner = member(answer, "owner")) {
        identity.owner = stringMember(*owner, "key");
    } else {
        identity.owner = stringMember(answer, "ownerKey");
    }
    const web::json::value* idCert = member(answer, "idCert");
    const web::json::value& holder = idCert ? *idCert : answer;
    identity.cert = stringMember(holder, "cert");
    identity.key = stringMember(holder, "key");
    return identity;
}

/// Why identity cannot serve as this host's identity; nothing when it can.
std::optional<I18n> identityProblem(const IssuedIdentity& identity)
{
    return identityPairProblem(identity.uuid, identity.cert, identity.key);
}

/// The size the kept answer's file is made at before the request: an
/// identity with a 4096-bit RSA key takes about 6 KiB.
constexpr size_t PENDING_SIZE = 32 * 1024;

std::string pendingText(const IssuedIdentity& identity)
{
    web::json::value record = web::json::value::object();
    record["uuid"] = web::json::value::string(identity.uuid);
    record["ownerKey"] = web::json::value::string(identity.owner);
    record["cert"] = web::json::value::string(identity.cert);
    record["key"] = web::json::value::string(identity.key);
    return record.serialize();
}

/// Makes the file of the kept answer at its full size (white space after an
/// empty object, which still reads as JSON).
std::error_code reservePending(const std::string& path)
{
    const std::filesystem::path file(path);
    if (const std::error_code ec = utils::makeDirectories(file.parent_path())) {
        return ec;
    }
    std::string placeholder(PENDING_SIZE, ' ');
    placeholder[0] = '{';
    placeholder[1] = '}';
    return utils::writeFileAtomic(file, placeholder, 0600);
}

/// Writes the answer over the reserved file, in place, so that it needs no
/// new space.
std::error_code fillPending(const std::string& path, const IssuedIdentity& identity)
{
    std::string text = pendingText(identity);
    if (text.size() < PENDING_SIZE) {
        text.resize(PENDING_SIZE, ' ');
    }
    const utils::FileCalls& calls = utils::fileCalls();
    const int fd = calls.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    std::error_code ec;
    std::string_view rest(text);
    while (!rest.empty() && !ec) {
        const ssize_t written = calls.write(fd, rest.data(), rest.size());
        if (written < 0 && errno != EINTR) {
            ec = {errno, std::generic_category()};
        } else if (written > 0) {
            rest.remove_prefix(static_cast<size_t>(written));
        }
    }
    if (!ec && calls.fsync(fd) != 0) {
        ec = {errno, std::generic_category()};
    }
    calls.close(fd);
    return ec;
}

/// The answer an earlier run kept, when it holds a usable identity.
std::optional<IssuedIdentity> readPending(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const IssuedIdentity identity = identityOf(web::json::value::parse(text.str()));
        if (!identityProblem(identity)) {
            return identity;
        }
    } catch (const std::exception&) { }
    return std::nullopt;
}

void removePending(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

/// Deletes the replaced consumer at its own server, authenticated by its
/// identity, which is still in place. A consumer already gone counts as
/// deleted.
serverapi::Status deleteReplaced(const RegisterService::Replaced& old, OrvelClient& client, Config& config)
{
    const std::string baseUrl = config.baseUrl();
    const int port = config.port();
    const std::string prefix = config.prefix();
    config.setBaseUrl(old.baseUrl);
    config.setPort(old.port);
    config.setPrefix(old.prefix);
    client.setAutorizeType(AuthType::Certificate);
    const serverapi::Result<serverapi::Deletion> deleted = serverapi::unregisterConsumer(client, old.uuid);
    config.setBaseUrl(baseUrl);
    config.setPort(port);
    config.setPrefix(prefix);
    if (!deleted) {
        return deleted.error();
    }
    return {};
}

/// A file of the identity that could not be written, and why.
struct WriteFailure {
    std::error_code ec;
    std::filesystem::path file;
};

/// The identity's key and certificate, each staged beside its place.
struct StagedIdentity {
    std::filesystem::path key;
    std::filesystem::path cert;
};

/// Stages both files before either replaces anything: a full disk must not
/// leave a new key beside an old certificate. Nothing stays staged when it
/// fails.
utils::Result<StagedIdentity, WriteFailure> stageIdentity(const std::filesystem::path& keyFile,
                                                          const std::filesystem::path& certFile,
                                                          const IssuedIdentity& identity)
{
    StagedIdentity staged;
    WriteFailure failure{utils::makeDirectories(keyFile.parent_path()), keyFile.parent_path()};
    if (!failure.ec) {
        failure = {utils::stageFile(keyFile, identity.key, 0600, staged.key), keyFile};
    }
    if (!failure.ec) {
        failure = {utils::stageFile(certFile, identity.cert, 0644, staged.cert), certFile};
    }
    if (!failure.ec) {
        return staged;
    }
    if (!staged.key.empty()) {
        ::unlink(staged.key.c_str());
    }
    return failure;
}

/// Puts both staged files in place. When either cannot be, both files go:
/// a new key beside an old certificate is no identity at all.
utils::Result<void, WriteFailure> commitIdentity(const StagedIdentity& staged, const std::filesystem::path& keyFile,
                                                 const std::filesystem::path& certFile)
{
    WriteFailure failure{utils::commitStaged(staged.key, keyFile), keyFile};
    if (!failure.ec) {
        failure = {utils::commitStaged(staged.cert, certFile), certFile};
    } else {
        ::unlink(staged.cert.c_str());
    }
    if (!failure.ec) {
        return {};
    }
    std::error_code ignored;
    std::filesystem::remove(keyFile, ignored);
    std::filesystem::remove(certFile, ignored);
    return failure;
}

} // namespace

// The base state does nothing in any step; each concrete state overrides
// the one step it acts in.
void IRegisterState::checking(RegisterService*)
{ }
void IRegisterState::unregister(RegisterService*)
{ }
void IRegisterState::intermediate(RegisterService*)
{ }
void IRegisterState::consumerCertificate(RegisterService*)
{ }
void IRegisterState::finalize(RegisterService*)
{ }

ClientStatus IRegisterState::getStatus() const
{
    return {ClientCode::Failed, m_message, {}};
}

bool IRegisterState::isRegistred() const
{
    // The facade has checked that the identity lies inside the install root.
    return StatusService(*m_context).clientStatus().code == ClientCode::Registered;
}

void InitialState::checking(RegisterService* service)
{
    const RegisterServiceArguments& args = service->arguments();
    if (!args.activationKeys.empty()) {
        if (const std::optional<I18n> refusal = checkActivationKeys(args)) {
            m_message = refusal->str();
            return;
        }
    } else if (args.user.empty()) {
        m_message = I18n("Empty username.").str();
        return;
    } else if (args.password.empty()) {
        m_message = I18n("Empty password.").str();
        return;
    }
    I18n message;
    if (!utils::isRoot(message)) {
        m_message = Logger::report(Logger::ERROR, message);
        return;
    }
    // A URL the library cannot use whole is refused here: taking only the
    // parts that pass would register the host somewhere it was not sent.
    I18n urlError;
    if (!args.serverUrl.empty() && !parseServerUrl(args.serverUrl, urlError)) {
        Logger::print(Logger::ERROR, I18n("Error parsing 'server-url' argument."), urlError);
        m_message = urlError.str();
        return;
    }
    // The server would accept an empty identifier and could then not tell
    // this host from any other that failed the same way. The free entry
    // point passes an empty one when the machine id cannot be read (the
    // provider has logged the files it tried).
    if (args.hwid.empty()) {
        message = I18n("No host identifier: the machine id of this host cannot be read.");
        m_message = Logger::report(Logger::ERROR, message);
        return;
    }
    service->setState(std::make_unique<CheckingState>());
}

void CheckingState::unregister(RegisterService* service)
{
    const RegisterServiceArguments& args = service->arguments();
    if (isRegistred()) {
        if (!args.force) {
            m_message = Logger::report(Logger::WARNING, I18n("This system is already registered. Use --force to "
                                                             "replace the registration."));
            return;
        }
        // Nothing is undone yet: the old consumer is deleted once the new one
        // exists. It lives at the configured server, not necessarily at the
        // one this registration goes to.
        const Config& config = m_context->config;
        service->setReplaced({m_context->consumer.getUuid(), config.baseUrl(), config.port(), config.prefix()});
    }
    service->setState(std::make_unique<UnregisterState>());
}

void UnregisterState::intermediate(RegisterService* service)
{
    const RegisterServiceArguments& args = service->arguments();
    // Checked in the first step, so it is taken whole.
    I18n urlError;
    Config& config = m_context->config;
    static_cast<void>(applyServerUrl(args.serverUrl, config, urlError));
    Logger::print(Logger::INFO, I18n("Registering to:"),
                  config.baseUrl() + ":" + std::to_string(config.port()) + config.prefix());
    if (args.activationKeys.empty()) {
        m_client->setCredentials(args.user, args.password);
    } else {
        m_client->setAnonymous();
    }
    std::string error;
    // A wrong password or organisation must show before the old
    // registration is touched, and before the intermediate chain is.
    if (service->replaced() && args.activationKeys.empty() && args.organization.empty()) {
        bool cancelled = false;
        if (!IntermediateState::getOwner(m_client, args.user, m_context->frontEnd.chooseOrganization,
                                         service->chosenOwner(), error, &cancelled)) {
            m_message = ownerFailure(cancelled, error, true);
            return;
        }
    } else if (service->replaced() && args.activationKeys.empty()) {
        const serverapi::Result<std::vector<Organization>> owners = serverapi::getOwners(*m_client, args.user);
        if (!owners && owners.error().kind == serverapi::Failure::Kind::Unreadable) {
            m_message = registerEvent(Logger::ERROR,
                                      I18n("The server's list of the organizations of user {} could not be read: {}",
                                           args.user, owners.error().cause),
                                      "") +
                        keptNote(true);
            return;
        }
        if (!owners) {
            m_message =
                registerEvent(Logger::ERROR, I18n("Cannot get owner: {}", owners.error().message), "") + keptNote(true);
            return;
        }
        const std::vector<std::string> keys = IntermediateState::ownerKeys(*owners);
        if (!args.organization.empty() && std::find(keys.begin(), keys.end(), args.organization) == keys.end()) {
            std::string list;
            for (const std::string& key : keys) {
                list += (list.empty() ? "" : ", ") + key;
            }
            m_message =
                registerEvent(Logger::ERROR,
                              keys.empty() ? I18n("User {} is not a member of organization {}, nor of any other.",
                                                  args.user, args.organization)
                                           : I18n("User {} is not a member of organization {}; the user's "
                                                  "organizations: {}.",
                                                  args.user, args.organization, list),
                              "") +
                keptNote(true);
            return;
        }
    }
    IntermediateCertificatesService chain(m_client, config);
    utils::Status fetched;
    if (service->replaced()) {
        utils::Result<std::string> pem = chain.fetch();
        if (pem) {
            service->chain() = std::move(*pem);
        } else {
            fetched = pem.error();
        }
    } else {
        fetched = chain.downloadIntermediatesCertificates();
    }
    if (!fetched) {
        // The cause is all an administrator has to go on: it is part of the
        // result, not only of the log.
        m_message = I18n("Could not download intermediate certificates: {}", fetched.error().message).str() +
                    keptNote(service->replaced().has_value());
        return;
    }
    service->setState(std::make_unique<IntermediateState>());
}

void IntermediateState::consumerCertificate(RegisterService* service)
{
    const RegisterServiceArguments& args = service->arguments();
    const bool replacing = service->replaced().has_value();
    std::string owner = args.organization.empty() ? service->chosenOwner() : args.organization;
    // With activation keys the organisation is always given.
    if (owner.empty()) {
        std::string error;
        bool cancelled = false;
        if (!getOwner(m_client, args.user, m_context->frontEnd.chooseOrganization, owner, error, &cancelled)) {
            m_message = ownerFailure(cancelled, error, replacing);
            return;
        }
    }

    Config& config = m_context->config;
    const std::string pending = pendingFile(config);
    IssuedIdentity identity;
    if (std::optional<IssuedIdentity> kept = readPending(pending); kept && kept->owner == owner) {
        // An earlier run registered this host but could not store the
        // identity: that consumer is this host's, a second one is not made.
        identity = std::move(*kept);
        Logger::print(Logger::INFO, I18n("Using consumer {}, registered by an earlier run that could not store its "
                                         "identity (kept in {}).",
                                         identity.uuid, pending));
    } else {
        if (kept) {
            Logger::print(Logger::WARNING, I18n("Consumer {} of organization {}, registered by an earlier run that "
                                                "could not store its identity, is not used for organization {}: it "
                                                "remains at the server.",
                                                kept->uuid, kept->owner, owner));
        }
        if (const std::error_code ec = reservePending(pending)) {
            m_message =
                registerEvent(
                    Logger::ERROR,
                    I18n("Cannot write the identity: {} ({}). Nothing was registered.", ec.message(), pending), "") +
                keptNote(replacing);
            return;
        }
        if (!requestIdentity(service, owner, identity)) {
            removePending(pending);
            return;
        }
        if (const std::error_code ec = fillPending(pending, identity)) {
            Logger::print(Logger::WARNING,
                          I18n("The registration answer could not be kept in {}: {}", pending, ec.message()));
        }
    }
    storeIdentity(service, identity, pending);
}

std::optional<std::string> IntermediateState::membershipNote(const std::string& user, const std::string& organization)
{
    const serverapi::Result<std::vector<Organization>> owners = serverapi::getOwners(*m_client, user);
    if (!owners) {
        return std::nullopt;
    }
    const std::vector<std::string> keys = ownerKeys(*owners);
    if (std::find(keys.begin(), keys.end(), organization) != keys.end()) {
        return std::nullopt;
    }
    std::string list;
    for (const std::string& key : keys) {
        list += (list.empty() ? "" : ", ") + key;
    }
    return keys.empty()
               ? I18n("User {} is not a member of organization {}, nor of any other.", user, organization).str()
               : I18n("User {} is not a member of organization {}; the user's organizations: {}.", user, organization,
                      list)
                     .str();
}

bool IntermediateState::requestIdentity(RegisterService* service, const std::string& owner, IssuedIdentity& identity)
{
    const RegisterServiceArguments& args = service->arguments();
    const bool replacing = service->replaced().has_value();
    const serverapi::Result<web::json::value> answer = serverapi::registerConsumer(
        *m_client, owner, consumerBody(args.hwid, m_context->installedProducts()), args.activationKeys);
    if (!answer) {
        const serverapi::Failure& failure = answer.error();
        if (failure.kind == serverapi::Failure::Kind::Unreadable) {
            m_message = registerEvent(Logger::ERROR,
                                      I18n("The answer to the registration request could not be read ({}): the server "
                                           "may have registered this host. Check that server.baseurl, server.port and "
                                           "server.prefix name the subscription server, then run "
                                           "'orvel-subscription register --force'.",
                                           failure.cause),
                                      "") +
                        keptNote(replacing);
        } else if (failure.answerLost) {
            // Never sent again: a second consumer for this host would be the
            // result if the first request was carried out.
            m_message = registerEvent(Logger::ERROR,
                                      I18n("The answer to the registration request was lost ({}): the server may have "
                                           "registered this host. Run 'orvel-subscription register --force' to "
                                           "register it again.",
                                           failure.message),
                                      "") +
                        keptNote(replacing);
        } else {
            m_message = failure.message;
            registerEvent(Logger::ERROR, I18n("Response error: {}", m_message), "");
            if (failure.refused(web::http::status_codes::Forbidden) && args.activationKeys.empty()) {
                // "Insufficient permissions" means a user outside the
                // organization: name the ones the user belongs to.
                if (const auto member = membershipNote(args.user, owner)) {
                    m_message = *member;
                }
            }
            m_message += keptNote(replacing);
        }
        return false;
    }
    identity = identityOf(*answer);
    if (const std::optional<I18n> problem = identityProblem(identity)) {
        // Nothing is written: an empty or foreign key must not replace
        // anything, and the old registration (if any) stays.
        m_message = registerEvent(Logger::ERROR,
                                  identity.uuid.empty()
                                      ? I18n("The server's answer to the registration is unusable: {}. Nothing was "
                                             "written.",
                                             *problem)
                                      : I18n("The server's answer to the registration is unusable: {}. Nothing was "
                                             "written; the server may keep consumer {}, which this host does not "
                                             "use.",
                                             *problem, identity.uuid),
                                  identity.uuid) +
                    keptNote(replacing);
        return false;
    }
    return true;
}

void IntermediateState::storeIdentity(RegisterService* service, const IssuedIdentity& identity,
                                      const std::string& pending)
{
    Consumer& consumer = m_context->consumer;
    const bool replacing = service->replaced().has_value();
    const std::filesystem::path keyFile = consumer.getKeyFile();
    const std::filesystem::path certFile = consumer.getCertFile();

    const utils::Result<StagedIdentity, WriteFailure> staged = stageIdentity(keyFile, certFile, identity);
    if (!staged) {
        m_message =
            registerEvent(Logger::ERROR,
                          I18n("Cannot write the identity: {} ({}). The server registered this host as "
                               "consumer {}; its answer is kept in {}. Free space, then run "
                               "'orvel-subscription register' again: it uses that consumer.",
                               staged.error().ec.message(), staged.error().file.string(), identity.uuid, pending),
                          identity.uuid) +
            keptNote(replacing);
        return;
    }
    if (replacing) {
        retireReplaced(service);
    }
    if (const utils::Result<void, WriteFailure> committed = commitIdentity(*staged, keyFile, certFile); !committed) {
        consumer.reload();
        const std::string reason = committed.error().ec.message();
        const std::string failed = committed.error().file.string();
        const I18n cause("cannot write the identity: {} ({}). The server's answer (consumer {}) is kept in {}: run "
                         "'orvel-subscription register' again, and it uses that consumer.",
                         reason, failed, identity.uuid, pending);
        m_message = registerEvent(
            Logger::ERROR,
            replacing ? I18n("The previous registration was removed; the new one failed because {}", cause)
                      : I18n("Cannot write the identity: {} ({}). The server's answer (consumer "
                             "{}) is kept in {}: run 'orvel-subscription register' again, and it "
                             "uses that consumer.",
                             reason, failed, identity.uuid, pending),
            identity.uuid);
        return;
    }
    removePending(pending);
    consumer.reload();
    if (service->chain()) {
        const bool saved = IntermediateCertificatesManager(m_context->config).saveCertificate(*service->chain());
        Logger::print(saved ? Logger::INFO : Logger::ERROR,
                      saved ? I18n("Intermediate certificates successfully downloaded")
                            : I18n("Could not save the intermediate certificates"));
    }
    service->setState(std::make_unique<ConsumerState>());
}

void IntermediateState::retireReplaced(RegisterService* service)
{
    Config& config = m_context->config;
    const RegisterService::Replaced& replaced = *service->replaced();
    if (const serverapi::Status deleted = deleteReplaced(replaced, *m_client, config); !deleted) {
        service->notes() = I18n("The previous consumer {} could not be deleted at the server ({}): it remains "
                                "there; delete it in the organization's list of systems.",
                                replaced.uuid, deleted.error().message)
                               .str();
        Logger::print(Logger::WARNING, service->notes());
    }
    // Its certificates are signed for the old key and the old consumer.
    if (!EntitlementManager(config).clear()) {
        Logger::print(Logger::WARNING, I18n("Some entitlement certificates of the previous consumer {} could not "
                                            "be removed from {}.",
                                            replaced.uuid, config.entitlementCertDir()));
    }
}

std::string IntermediateState::pendingFile(const Config& config)
{
    return (std::filesystem::path(config.consumerCertDir()) / "pending-registration.json").string();
}

std::vector<std::string> IntermediateState::ownerKeys(const std::vector<Organization>& owners)
{
    std::vector<std::string> keys;
    for (const Organization& owner : owners) {
        keys.push_back(owner.key);
    }
    return keys;
}

bool IntermediateState::getOwner(std::shared_ptr<OrvelClient> client, const std::string& user,
                                 const OrganizationChooser& chooser, std::string& owner, std::string& error,
                                 bool* cancelled)
{
    owner.clear();
    const serverapi::Result<std::vector<Organization>> listed = serverapi::getOwners(*client, user);
    if (!listed) {
        error = listed.error().message;
        return false;
    }
    const std::vector<Organization>& owners = *listed;
    if (owners.size() == 1) {
        owner = owners.front().key;
    } else if (owners.size() > 1 && !chooser) {
        owner = askOnConsole(user, owners);
    } else if (owners.size() > 1) {
        std::optional<std::string> chosen = chooseOrganization(chooser, owners);
        if (!chosen) {
            if (cancelled) {
                *cancelled = true;
            }
            error = I18n("No organization was chosen.").str();
            return false;
        }
        owner = std::move(*chosen);
    }
    const auto named = [&owner](const Organization& o) { return o.key == owner; };
    if (!owner.empty() && std::find_if(owners.begin(), owners.end(), named) != owners.end()) {
        return true;
    }
    if (owners.empty()) {
        error = I18n("User {} is not a member of any organization: the server's administrator has to add the "
                     "account to one.",
                     user)
                    .str();
    } else {
        std::string list;
        for (const Organization& o : owners) {
            list += (list.empty() ? "" : ", ") + o.key;
        }
        error = owner.empty() ? I18n("No organization was chosen; user {} is a member of: {}.", user, list).str()
                              : I18n("\"{}\" is not one of the organizations of user {}: {}.", owner, user, list).str();
    }
    owner.clear();
    return false;
}

void ConsumerState::finalize(RegisterService* service)
{
    const std::string uuid = m_context->consumer.getUuid();
    if (isRegistred()) {
        m_message = registerEvent(Logger::INFO, I18n("The system has been registered with ID: {}", uuid), uuid);
        if (!service->notes().empty()) {
            m_message += " " + service->notes();
        }
        // The server attached the keys' pools while it created the consumer.
        // The host is registered whatever happens to their certificates.
        if (!service->arguments().activationKeys.empty()) {
            service->setEntitlements(atBoundary(
                I18n("Fetching the entitlement certificates of the activation keys"),
                [&] { return RefreshService(*m_context, Operation::ActivationKeys).fetchMissing(); },
                [](const std::string& message) {
                    RefreshStatus failed;
                    failed.message =
                        message + " " + I18n("Run 'orvel-subscription refresh' once the cause is fixed.").str();
                    return failed;
                }));
        }
        service->setState(std::make_unique<FinalState>());
        return;
    }
    // The answer carried no identity, or it could not be stored.
    m_message = registerEvent(Logger::ERROR,
                              I18n("The server's answer gave this host no usable identity in {}: the server may have "
                                   "registered it. Check that the directory can be written, then run "
                                   "'orvel-subscription register --force'.",
                                   m_context->config.consumerCertDir()),
                              uuid);
}

ClientStatus FinalState::getStatus() const
{
    return {ClientCode::Registered, m_message, {}};
}

RegisterService::RegisterService(ServiceContext context) : m_context(std::move(context)), m_client(m_context.client)
{
    setState(std::make_unique<InitialState>());
}

void RegisterService::setState(std::unique_ptr<IRegisterState> state)
{
    state->m_client = m_client;
    state->m_context = &m_context;
    // The outgoing state may be the caller: it is destroyed here, after which
    // the caller returns without touching its members.
    std::unique_ptr<IRegisterState> previous = std::exchange(m_state, std::move(state));
    if (previous) {
        m_state->m_message = previous->m_message;
    }
}

ClientStatus RegisterService::registerClient(const std::string& user, const std::string& password,
                                             const std::string& organization, const std::string& serverUrl,
                                             const std::string& hwid, bool force)
{
    m_args = {user, password, organization, serverUrl, hwid, force, {}};
    return run();
}

ActivationStatus RegisterService::registerWithActivationKeys(const std::string& organization,
                                                             const std::vector<std::string>& keys,
                                                             const std::string& serverUrl, const std::string& hwid,
                                                             bool force)
{
    ActivationStatus result;
    if (keys.empty()) {
        result.message = I18n("No activation key given.").str();
        return result;
    }
    m_args = {"", "", organization, serverUrl, hwid, force, keys};
    const ClientStatus status = run();
    result.code = status.code == ClientCode::Registered ? ActivationCode::Registered : ActivationCode::Failed;
    result.message = status.message;
    if (status.code != ClientCode::Registered) {
        return result;
    }
    result.details = status.details;
    result.details[OrvelSubscription::Detail::Uuid] = m_context.consumer.getUuid();
    if (!m_fetched) {
        return result;
    }
    const std::time_t now = std::time(nullptr);
    const std::filesystem::path dir = m_context.config.entitlementCertDir();
    // Reported serials are hexadecimal; the files are named by the decimal one.
    for (const std::string& serial : m_fetched->added) {
        const std::string file = store::certificateFileName(pki::hexSerialToDecimal(serial));
        result.entitlements.push_back(
            entitlement::describeEntitlement(pki::EntitlementCert((dir / file).string()), now));
    }
    if (m_fetched->code != RefreshCode::Done) {
        result.details[OrvelSubscription::Detail::Downloading] = m_fetched->message;
    }
    return result;
}

ClientStatus RegisterService::run()
{
    // While the password is in memory no core dump may carry it away; the
    // setting is put back afterwards and the copy held here wiped.
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    utils::AtReturn restore([this, dumpable] {
        OPENSSL_cleanse(m_args.password.data(), m_args.password.size());
        m_args.password.clear();
        if (dumpable > 0) {
            ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
        }
    });
    m_fetched.reset();
    m_state->checking(this);
    m_state->unregister(this);
    m_state->intermediate(this);
    m_state->consumerCertificate(this);
    m_state->finalize(this);
    ClientStatus status = m_state->getStatus();
    if (status.code == ClientCode::Registered && !m_notes.empty()) {
        status.details[OrvelSubscription::Detail::Warning] = m_notes;
    }
    return status;
}

} // namespace OrvelSubscription
