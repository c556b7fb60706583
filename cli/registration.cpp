// status, register, unregister, clean: the host's registration.

#include "command.h"
#include "output.h"
#include "password.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using namespace OrvelSubscription;

// The server the configuration points at, as registration would reach it.
std::string configuredServer()
{
    using InterfaceCandidates::ConfigStatus;
    auto get = [](const char* key) {
        return InterfaceCandidates::config(ConfigStatus::Command::Get, {"server", key}, {}).value;
    };
    return get("baseurl") + ":" + get("port") + get("prefix");
}

class StatusCommand : public Command {
public:
    std::string name() const override { return "status"; }
    std::string summary() const override { return I18n("Show whether this host is registered"); }
    std::string synopsis() const override { return {}; }
    std::vector<OptionDef> options() const override { return {}; }
    std::string description() const override
    {
        return I18n("Reads the local identity only; the server is not asked. Exits with 0 when the "
                    "host is registered and 1 when it is not.");
    }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    int run(Session& session, const ParsedOptions&) override
    {
        const ClientStatus status = clientStatus();
        if (session.json()) {
            session.printJson(toJson(status));
        } else {
            session.out() << status.message << '\n';
            if (auto uuid = status.details.find("uuid"); uuid != status.details.end()) {
                session.out() << I18n("Consumer UUID: {}", uuid->second) << '\n';
            }
            session.out() << I18n("Server: {}", configuredServer()) << '\n';
        }
        return status.code == 0 ? EXIT_OK : EXIT_FAILED;
    }
};

class RegisterCommand : public Command {
public:
    std::string name() const override { return "register"; }
    std::string summary() const override { return I18n("Register this host with the subscription server"); }
    std::string synopsis() const override
    {
        return "--username USER [--password PASSWORD] [--org KEY] [--serverurl URL] [--force]";
    }
    std::vector<OptionDef> options() const override
    {
        return {
            {"username", "USER", I18n("account name at the server")},
            {"password", "PASSWORD", I18n("password (visible to other users in the process list; "
                                          "asked for when left out)")},
            {"org", "KEY", I18n("organisation to register into (asked for when the account has several)")},
            {"serverurl", "URL", I18n("server to use instead of the configured one, e.g. https://host:8443/prefix")},
            {"force", "", I18n("register again even when the host is already registered")},
        };
    }
    std::string description() const override
    {
        return I18n("Without --password the password is read from the terminal without echo, or as one "
                    "line of standard input when that is not a terminal. Without --org, an account "
                    "in several organisations is asked to choose one; the answer is read from the next "
                    "line of standard input.");
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        if (!parsed.value("username")) {
            throw UsageError(I18n("Option {} is needed", "--username"));
        }
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        const std::string user = *parsed.value("username");
        std::string password = parsed.value("password").value_or("");
        if (!parsed.has("password")) {
            password = readSecret(I18n("Password for {}: ", user)).value_or("");
        }
        const ClientStatus status = registerClient(user, password, parsed.value("serverurl").value_or(""),
                                                   parsed.value("org").value_or(""), parsed.has("force"));
        if (session.json()) {
            session.printJson(toJson(status));
        }
        if (status.code != 0) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        const auto uuid = status.details.find("uuid");
        return session.finish(true, I18n("The system has been registered with ID: {}",
                                         uuid == status.details.end() ? std::string() : uuid->second));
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
        const ClientStatus status = unregisterClient(parsed.value("serverurl").value_or(""));
        if (session.json()) {
            session.printJson(toJson(status));
        }
        // Code 1 is "not registered": the outcome asked for.
        return session.finish(status.code == 1, status.message);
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
        const InterfaceCandidates::ServiceStatus status = InterfaceCandidates::clear();
        if (session.json()) {
            session.printJson(toJson(status));
        }
        return session.finish(status.code == 0, status.message);
    }
};

} // namespace

void addRegistrationCommands(CommandList& list)
{
    list.push_back(std::make_unique<StatusCommand>());
    list.push_back(std::make_unique<RegisterCommand>());
    list.push_back(std::make_unique<UnregisterCommand>());
    list.push_back(std::make_unique<CleanCommand>());
}

} // namespace cli
