#include "registration/registerservice.h"

#include "boundary.h"
#include "client/orvelclient.h"
#include "config/config.h"
#include "config/configvalidator.h"
#include "entitlement/entitlementrecord.h"
#include "entitlement/installedproductmanager.h"
#include "entitlement/refreshservice.h"
#include "log/frontendcalls.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "registration/consumer.h"
#include "registration/hostidentity.h"
#include "registration/intermediatecertificates.h"
#include "registration/serverurl.h"
#include "registration/statusservice.h"
#include "registration/unregisterservice.h"
#include "utils/utils.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

namespace OrvelSubscription {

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
    return body;
}

/// Every owner object of the answer, in order, with its display name (the
/// key when it has none); an object without a key raises the JSON library's
/// exception.
std::vector<Organization> ownerList(const web::json::value& body)
{
    std::vector<Organization> owners;
    if (!body.is_array()) {
        return owners;
    }
    for (const web::json::value& owner : body.as_array()) {
        if (!owner.is_object()) {
            continue;
        }
        Organization organization{owner.at("key").as_string(), {}};
        if (owner.has_string_field("displayName")) {
            organization.displayName = owner.at("displayName").as_string();
        }
        if (organization.displayName.empty()) {
            organization.displayName = organization.key;
        }
        owners.push_back(std::move(organization));
    }
    return owners;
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
    // It takes effect after the old consumer is unregistered.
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
            m_message = Logger::report(Logger::WARNING, I18n("This system is already registered. Add force to "
                                                             "options to override."));
            return;
        }
        // The old consumer lives at the configured server, not necessarily
        // at the one this registration goes to.
        const ClientStatus status = UnregisterService(*m_context).unregisterClient("");
        if (status.code != ClientCode::NotRegistered) {
            m_message = status.message;
            return;
        }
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
    if (!IntermediateCertificatesService(m_client, config).downloadIntermediatesCertificates(&error)) {
        // The cause is all an administrator has to go on: it is part of the
        // result, not only of the log.
        m_message = I18n("Could not download intermediate certificates: {}", error).str();
        return;
    }
    service->setState(std::make_unique<IntermediateState>());
}

void IntermediateState::consumerCertificate(RegisterService* service)
{
    const RegisterServiceArguments& args = service->arguments();
    std::string owner = args.organization;
    // With activation keys the organisation is always given.
    if (owner.empty()) {
        std::string error;
        bool cancelled = false;
        if (!getOwner(m_client, args.user, m_context->frontEnd.chooseOrganization, owner, error, &cancelled)) {
            // A cancel is the user's decision, not a failure to report as one.
            m_message = registerEvent(cancelled ? Logger::INFO : Logger::ERROR,
                                      cancelled ? I18n("Registration cancelled: no organization was chosen, so "
                                                       "nothing was registered.")
                                                : I18n("Cannot get owner: {}", error),
                                      "");
            return;
        }
    }

    const web::http::http_response response =
        m_client->registerConsumer(owner, consumerBody(args.hwid, m_context->installedProducts()), args.activationKeys);
    const auto code = response.status_code();
    if (code == OrvelClient::TRANSPORT_FAILURE && m_client->answerLost()) {
        // Never sent again: a second consumer for this host would be the
        // result if the first request was carried out.
        m_message = registerEvent(Logger::ERROR,
                                  I18n("The answer to the registration request was lost ({}): the server may have "
                                       "registered this host. Run 'orvel-subscription register --force' to register "
                                       "it again.",
                                       m_client->lastError()),
                                  "");
        return;
    }
    if (code != web::http::status_codes::OK && code != web::http::status_codes::Created) {
        m_client->getResponseError(response, m_message);
        registerEvent(Logger::ERROR, I18n("Response error: {}", m_message), "");
        return;
    }
    web::json::value answer;
    try {
        answer = response.extract_json(true).get();
    } catch (const std::exception& e) {
        m_message = registerEvent(Logger::ERROR,
                                  I18n("The answer to the registration request could not be read ({}): the server may "
                                       "have registered this host. Check that server.baseurl, server.port and "
                                       "server.prefix name the subscription server, then run 'orvel-subscription "
                                       "register --force'.",
                                       e.what()),
                                  "");
        return;
    }
    Consumer& consumer = m_context->consumer;
    consumer.fromJson(answer);
    // A failed write shows in the next step: the identity does not load.
    consumer.saveKey();
    consumer.saveCert();
    consumer.reload();
    service->setState(std::make_unique<ConsumerState>());
}

std::vector<std::string> IntermediateState::ownerKeys(const web::json::value& body)
{
    std::vector<std::string> keys;
    for (Organization& owner : ownerList(body)) {
        keys.push_back(std::move(owner.key));
    }
    return keys;
}

bool IntermediateState::getOwner(std::shared_ptr<OrvelClient> client, const std::string& user,
                                 const OrganizationChooser& chooser, std::string& owner, std::string& error,
                                 bool* cancelled)
{
    owner.clear();
    const web::http::http_response response = client->getOwnersList(user);
    if (response.status_code() != web::http::status_codes::OK) {
        client->getResponseError(response, error);
        return false;
    }
    const std::vector<Organization> owners = ownerList(response.extract_json(true).get());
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
    owner.clear();
    error = I18n("Not valid organization name.").str();
    return false;
}

void ConsumerState::finalize(RegisterService* service)
{
    const std::string uuid = m_context->consumer.getUuid();
    if (isRegistred()) {
        m_message = registerEvent(Logger::INFO, I18n("The system has been registered with ID: {}", uuid), uuid);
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
    result.details["uuid"] = m_context.consumer.getUuid();
    if (!m_fetched) {
        return result;
    }
    const std::time_t now = std::time(nullptr);
    const std::filesystem::path dir = m_context.config.entitlementCertDir();
    // Reported serials are hexadecimal; the files are named by the decimal one.
    for (const std::string& serial : m_fetched->added) {
        const std::string file = pki::hexSerialToDecimal(serial) + ".pem";
        result.entitlements.push_back(
            entitlement::describeEntitlement(pki::EntitlementCert((dir / file).string()), now));
    }
    if (m_fetched->code != RefreshCode::Done) {
        result.details["downloading"] = m_fetched->message;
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
    return m_state->getStatus();
}

} // namespace OrvelSubscription
