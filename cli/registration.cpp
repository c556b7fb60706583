// status, register, unregister, clean: the host's registration.

#include "command.h"
#include "output.h"
#include "password.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>

#include <filesystem>
#include <optional>

#include <algorithm>

namespace cli {

namespace {

using namespace OrvelSubscription;

// The configuration file in force (below --root when given).
std::string configFile()
{
    return (std::filesystem::path(OrvelSubscription::root()) / "etc/orvel-subscription/common.yaml")
        .lexically_normal()
        .string();
}

// The server the configuration points at, as registration would reach it.
std::string configuredServer()
{
    using InterfaceCandidates::ConfigStatus;
    // Reads one key of the "server" section through the configuration's Get command; only the
    // value is used, so the status code and message of the read are not looked at here.
    auto get = [](const char* key) {
        return InterfaceCandidates::config(ConfigStatus::Command::Get, {"server", key}, {}).value;
    };
    return get("baseurl") + ":" + get("port") + get("prefix");
}

// Reports the local registration in text or JSON without contacting the server. The exit code
// alone tells a script whether the host is registered.
class StatusCommand : public Command {
public:
    std::string name() const override { return "status"; }
    std::string summary() const override { return I18n("Show whether this host is registered"); }
    std::string synopsis() const override { return {}; }
    std::vector<OptionDef> options() const override { return {}; }
    std::string description() const override
    {
        return I18n("Reads the local identity and the health record of the last refresh only; the server is not "
                    "asked. Exits with 0 when the host is registered and 1 when it is not.");
    }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    int run(Session& session, const ParsedOptions&) override
    {
        // All three sources are read before either output form is chosen, so the text form and the
        // JSON form describe the same snapshot.
        const ClientStatus status = clientStatus();
        const std::string server = configuredServer();
        const HealthStatus hostHealth = health();
        // The JSON record is the client record with "server" and the health members added into the
        // same object, not nested under separate keys.
        if (session.json()) {
            web::json::value record = toJson(status);
            record["server"] = web::json::value::string(server);
            addHealth(record, hostHealth);
            session.printJson(record);
        } else {
            // In text form each detail line is printed only when its key is present in the
            // record's details, so an unregistered host shows only the message and the server.
            session.result(status.message);
            if (auto uuid = status.details.find(OrvelSubscription::Detail::Uuid); uuid != status.details.end()) {
                session.result(I18n("Consumer UUID: {}", uuid->second));
            }
            if (auto owner = status.details.find(OrvelSubscription::Detail::Owner); owner != status.details.end()) {
                session.result(I18n("Organization: {}", owner->second));
            }
            if (auto mode = status.details.find(OrvelSubscription::Detail::ContentAccessMode);
                mode != status.details.end()) {
                session.result(I18n("Content access: {}", contentAccessText(mode->second)));
            }
            session.result(I18n("Server: {}", server));
            // A zero time means unknown or never, so the line is left out instead of printing an
            // empty date.
            if (hostHealth.identityNotAfter) {
                session.result(I18n("Identity certificate valid until: {}", formatDate(hostHealth.identityNotAfter)));
            }
            if (hostHealth.lastSuccessfulRefresh) {
                session.result(I18n("Last successful refresh: {}", formatDate(hostHealth.lastSuccessfulRefresh)));
            }
            // A failure is shown only when it is not older than the last success. For example, a
            // failure at 300 after a success at 200 is shown, and a failure at 100 before it is
            // hidden. Equal times are shown, and with no success at all (0) any recorded failure
            // is shown.
            if (hostHealth.lastFailure && hostHealth.lastFailure >= hostHealth.lastSuccessfulRefresh) {
                session.result(I18n("Last refresh failed at {}: {}", formatDate(hostHealth.lastFailure),
                                    hostHealth.lastFailureCause));
            }
        }
        return status.code == ClientCode::Registered ? EXIT_OK : EXIT_FAILED;
    }
};

// The keys of every --activationkey, each of which may list several
// separated by commas.
std::vector<std::string> activationKeys(const ParsedOptions& parsed)
{
    // Duplicate keys are kept in the order given, across repeated options as well as within one
    // value.
    std::vector<std::string> keys;
    for (const std::string& value : parsed.values("activationkey")) {
        std::size_t start = 0;
        // The test is <= rather than <, so the piece after the last comma is still read. Together
        // with the min() below, this turns "not found" into the end of the value.
        while (start <= value.size()) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            const std::string key = value.substr(start, comma - start);
            // For example, "a,b" gives "a" and then "b", after which start becomes 4 and the loop
            // ends. "a,", ",a", "a,,b" and an empty value all reach an empty piece and throw.
            if (key.empty()) {
                throw UsageError(I18n("Empty activation key in \"{}\"", value));
            }
            keys.push_back(key);
            start = comma + 1;
        }
    }
    return keys;
}

// The record printers of output.h stay visible beside this one.
using cli::toJson;

// Activation results as JSON: the code as a number, the message as text, and details and
// entitlements through the printers of output.h.
web::json::value toJson(const ActivationStatus& status)
{
    web::json::value object = web::json::value::object();
    object["code"] = web::json::value::number(status.code);
    object["message"] = web::json::value::string(status.message);
    object["details"] = toJson(status.details);
    object["entitlements"] = toJson(status.entitlements);
    return object;
}

// The keys authorise the registration; the server attaches their pools and
// the library fetches the certificates, which are listed here.
int registerWithKeys(Session& session, const ParsedOptions& parsed)
{
    // The dereference of org relies on check() having required --org whenever --activationkey is
    // given. An absent --serverurl is passed as an empty text.
    const ActivationStatus status = registerWithActivationKeys(
        *parsed.value("org"), activationKeys(parsed), parsed.value("serverurl").value_or(""), parsed.has("force"));
    // The JSON record is printed before the outcome is judged, so a script gets it on failure as
    // well as on success. The message still goes through error or result below.
    if (session.json()) {
        session.printJson(toJson(status));
    }
    if (status.code != ActivationCode::Registered) {
        session.error(status.message);
        return EXIT_FAILED;
    }
    session.result(status.message);
    if (!session.json()) {
        // The table is for people only. In JSON form the entitlements are already in the printed
        // record.
        if (status.entitlements.empty()) {
            session.result(I18n("The activation keys attached no subscriptions."));
        } else {
            session.result(I18n("Attached by the activation keys:"));
            Table table({I18n("Serial"), I18n("Entitlement ID"), I18n("Product ID"), I18n("Product name"),
                         I18n("Starts"), I18n("Ends")});
            for (const auto& entitlement : status.entitlements) {
                const auto product = entitlement.details.find(OrvelSubscription::Detail::ProductId);
                // A missing product ID gives an empty cell. formatDate prints nothing for a zero
                // time, so an open start or end shows as blank.
                table.addRow({entitlement.serial, entitlement.id,
                              product == entitlement.details.end() ? std::string() : product->second, entitlement.name,
                              formatDate(entitlement.lifeTime.first), formatDate(entitlement.lifeTime.second)});
            }
            table.print(session.out());
        }
    }
    // Registered, but not yet entitled to everything the keys attached.
    if (const auto note = status.details.find(OrvelSubscription::Detail::Downloading); note != status.details.end()) {
        // The host is registered at this point, yet the command still fails, so that a script does
        // not assume every attached entitlement is present.
        session.error(note->second);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Registration either with a user and password or with an organisation's activation keys. check()
// settles which of the two forms is used before run() chooses its path from the same option.
class RegisterCommand : public Command {
public:
    std::string name() const override { return "register"; }
    std::string summary() const override { return I18n("Register this host with the subscription server"); }
    std::string synopsis() const override
    {
        return "--username USER [--password PASSWORD] [--org KEY] [--serverurl URL] [--force] | "
               "--org KEY --activationkey KEY[,KEY...] [--serverurl URL] [--force]";
    }
    std::vector<OptionDef> options() const override
    {
        return {
            {"username", "USER", I18n("account name at the server")},
            {"password", "PASSWORD",
             I18n("password (visible to other users in the process list; "
                  "asked for when left out)")},
            {"org", "KEY", I18n("organization to register into (asked for when the account has several)")},
            {"serverurl", "URL",
             I18n("register with this server and save it in the configuration, e.g. "
                  "https://host:8443/prefix")},
            {"force", "",
             I18n("replace an existing registration: the old consumer is deleted only once the new one "
                  "is registered and stored")},
            {"activationkey", "KEY[,KEY...]",
             I18n("register with the organization's activation keys instead of a user (needs --org)"), true},
        };
    }
    std::string description() const override
    {
        return I18n("Without --password the password is read from the terminal without echo, or as one "
                    "line of standard input when that is not a terminal. Without --org, an account "
                    "in several organizations is asked to choose one; the answer is read from the next "
                    "line of standard input. With --serverurl, a successful registration saves the "
                    "server's host, port and prefix in the configuration (the old file is kept as a dated "
                    "backup), so that later commands reach the same server; parts the URL leaves out keep "
                    "their configured values. Only https:// URLs are accepted. With --activationkey no user "
                    "name or password is given: the keys of the organization named by --org authorize the "
                    "registration, the server attaches the pools they name and their entitlement "
                    "certificates are installed.");
    }
    // Usage errors are raised here, before anything is read or sent. In the key form --org is
    // required and the username and password options are refused.
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        if (parsed.has("activationkey")) {
            forbidWith(parsed, "activationkey", {"username", "password"});
            if (!parsed.value("org")) {
                throw UsageError(I18n("Option {} is needed with {}: the organization the keys belong to", "--org",
                                      "--activationkey"));
            }
            // Called only to validate: it throws on an empty key now, so run() does not fail
            // halfway through. The result is discarded and computed again in registerWithKeys.
            activationKeys(parsed);
        } else if (!parsed.value("username")) {
            throw UsageError(I18n("Option {} is needed, or {} and {} to register with activation keys", "--username",
                                  "--org", "--activationkey"));
        }
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("activationkey")) {
            return registerWithKeys(session, parsed);
        }
        // check() has already required --username on this branch, so the value is present.
        const std::string user = *parsed.value("username");
        std::string password = parsed.value("password").value_or("");
        // The prompt is used only when the option is absent. An end of input then gives an empty
        // password instead of stopping the command.
        if (!parsed.has("password")) {
            password = readSecret(I18n("Password for {}: ", user)).value_or("");
        }
        const std::optional<std::string> serverUrl = parsed.value("serverurl");
        // Read before registering, because a registration with --serverurl can change the
        // configured server. This value is what the result is compared with below.
        const std::string configured = configuredServer();
        session.setRegisteringUser(user);
        const ClientStatus status = registerClient(user, password, serverUrl.value_or(""),
                                                   parsed.value("org").value_or(""), parsed.has("force"));
        web::json::value record = toJson(status);
        // On failure the record is printed without "server", because nothing was registered.
        if (status.code != ClientCode::Registered) {
            if (session.json()) {
                session.printJson(record);
            }
            session.error(status.message);
            return EXIT_FAILED;
        }
        const auto uuid = status.details.find(OrvelSubscription::Detail::Uuid);
        // A record without a UUID still prints the line, with an empty ID.
        session.result(I18n("The system has been registered with ID: {}",
                            uuid == status.details.end() ? std::string() : uuid->second));
        // A forced registration whose old consumer the server kept.
        if (const auto warning = status.details.find(OrvelSubscription::Detail::Warning);
            warning != status.details.end()) {
            session.warning(warning->second);
        }
        // The server the host is registered with: the one every later command
        // must reach.
        const std::string server = configuredServer();
        record["server"] = web::json::value::string(server);
        int exitCode = EXIT_OK;
        if (serverUrl && server != configured) {
            const InterfaceCandidates::ConfigStatus saved = saveServer(session, server);
            // The save outcome travels in the JSON record as "configSave". Any code other than
            // Success makes the whole command fail, even though the host is registered.
            record["configSave"] = toJson(saved);
            exitCode = saved.code == InterfaceCandidates::ConfigCode::Success ? EXIT_OK : EXIT_FAILED;
        }
        if (session.json()) {
            session.printJson(record);
        }
        return exitCode;
    }

private:
    // Without this, status, list and unregister would go on asking the
    // server the configuration names, which does not know this host. The
    // configuration's own save keeps the old file as a backup and waits for
    // the state lock like every other change.
    static InterfaceCandidates::ConfigStatus saveServer(Session& session, const std::string& server)
    {
        using InterfaceCandidates::ConfigStatus;
        // Save takes no key or value. It writes the configuration as it is now held, which already
        // contains the server set during registration.
        const ConfigStatus saved = InterfaceCandidates::config(ConfigStatus::Command::Save, {}, {});
        if (saved.code == InterfaceCandidates::ConfigCode::Success) {
            session.result(I18n("Server {} saved in the configuration {}", server, configFile()));
        } else {
            // The message names the server actually registered with and the exact keys to set, so
            // a user can repair the configuration by hand.
            session.error(I18n("This host is registered with {}, but the configuration {} could not be saved: {}. "
                               "Until it is, other commands use the server it names; set server.baseurl, "
                               "server.port and server.prefix with 'orvel-subscription config --set "
                               "SECTION.KEY=VALUE --save'.",
                               server, configFile(), saved.message));
        }
        return saved;
    }
};

class UnregisterCommand : public Command {
public:
    std::string name() const override { return "unregister"; }
    std::string summary() const override
    {
        return I18n("Remove this host from the server and delete its identity and entitlements");
    }
    std::string synopsis() const override { return "[--serverurl URL]"; }
    std::vector<OptionDef> options() const override
    {
        return {{"serverurl", "URL", I18n("server to use instead of the configured one")}};
    }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        // An absent --serverurl is passed as an empty text, which leaves the server choice to
        // unregisterClient.
        const ClientStatus status = unregisterClient(parsed.value("serverurl").value_or(""));
        if (session.json()) {
            session.printJson(toJson(status));
        }
        // Code 1 is "not registered": the outcome asked for.
        return session.finish(status.code == ClientCode::NotRegistered, status.message);
    }
};

class CleanCommand : public Command {
public:
    std::string name() const override { return "clean"; }
    std::string summary() const override
    {
        return I18n("Delete the local identity, entitlements and intermediate certificates without "
                    "telling the server");
    }
    std::string synopsis() const override { return {}; }
    std::vector<OptionDef> options() const override { return {}; }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    int run(Session& session, const ParsedOptions&) override
    {
        // The local identity, entitlements and intermediate certificates are cleared without
        // contacting the server. The JSON record is printed before finish() reports the message.
        const InterfaceCandidates::ServiceStatus status = InterfaceCandidates::clear();
        if (session.json()) {
            session.printJson(toJson(status));
        }
        return session.finish(status.code == ClientCode::Registered, status.message);
    }
};

} // namespace

// Each command is created once and owned by the list through its unique_ptr, in the order status,
// register, unregister, clean.
void addRegistrationCommands(CommandList& list)
{
    list.push_back(std::make_unique<StatusCommand>());
    list.push_back(std::make_unique<RegisterCommand>());
    list.push_back(std::make_unique<UnregisterCommand>());
    list.push_back(std::make_unique<CleanCommand>());
}

} // namespace cli
