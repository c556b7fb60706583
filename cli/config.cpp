// config: read, change, validate and save the configuration file.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using InterfaceCandidates::ConfigStatus;
namespace ConfigCode = InterfaceCandidates::ConfigCode;
using Command_ = ConfigStatus::Command;

std::pair<std::string, std::string> splitOption(const std::string& text)
{
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
        throw UsageError(I18n("Expected SECTION.KEY, got: {}", text));
    }
    return {text.substr(0, dot), text.substr(dot + 1)};
}

std::string optionName(const std::pair<std::string, std::string>& option)
{
    return option.first + "." + option.second;
}

void printOptions(Session& session, const ConfigStatus& status)
{
    Table table({I18n("Option"), I18n("Value")});
    for (const auto& [option, value] : status.options) {
        table.addRow({optionName(option), value});
    }
    table.print(session.out());
}

class ConfigCommand : public Command {
public:
    std::string name() const override { return "config"; }
    std::string summary() const override { return I18n("Show, change, validate or save the configuration"); }
    std::string synopsis() const override
    {
        return "--list | --get SECTION.KEY | --set SECTION.KEY=VALUE [--save] | --validate | --save";
    }
    std::vector<OptionDef> options() const override
    {
        return {
            {"list", "", I18n("show every option with its value in effect")},
            {"get", "SECTION.KEY", I18n("show one option's value")},
            {"set", "SECTION.KEY=VALUE", I18n("change an option (in memory; add --save to keep it)")},
            {"validate", "", I18n("check every option of the configuration file")},
            {"save", "", I18n("write the configuration file (the old one is kept as a dated backup)")},
        };
    }
    std::string description() const override
    {
        return I18n("Known options: server.baseurl, server.port, server.prefix, server.insecure, logging.file, "
                    "logging.syslog, logging.format. A change made with --set lasts only for this "
                    "command unless --save writes it; saving needs root privileges and does not keep "
                    "comments.");
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        if (parsed.has("save") && !parsed.has("list") && !parsed.has("get") && !parsed.has("set") &&
            !parsed.has("validate")) {
            return;
        }
        requireOneOf(parsed, {"list", "get", "set", "validate"});
        forbidWith(parsed, "save", {"list", "get", "validate"});
        if (auto option = parsed.value("get")) {
            splitOption(*option);
        }
        if (auto assignment = parsed.value("set")) {
            parseAssignment(*assignment);
        }
    }

    bool reportsConfigLoadError(const ParsedOptions& parsed) const override
    {
        // Validating reports it as its result, saving refuses with it.
        return parsed.has("validate") || parsed.has("save");
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("list")) {
            return list(session);
        }
        if (auto option = parsed.value("get")) {
            return get(session, splitOption(*option));
        }
        if (parsed.has("validate")) {
            return validate(session);
        }
        if (auto assignment = parsed.value("set")) {
            return set(session, parseAssignment(*assignment), parsed.has("save"));
        }
        return save(session);
    }

private:
    struct Assignment {
        std::pair<std::string, std::string> option;
        std::string value;
    };

    static Assignment parseAssignment(const std::string& text)
    {
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            throw UsageError(I18n("Expected SECTION.KEY=VALUE, got: {}", text));
        }
        return {splitOption(text.substr(0, eq)), text.substr(eq + 1)};
    }

    static int list(Session& session)
    {
        const ConfigStatus status = InterfaceCandidates::config(Command_::List, {}, {});
        if (session.json()) {
            session.printJson(toJson(status));
        } else if (status.code == ConfigCode::Success) {
            printOptions(session, status);
        }
        if (status.code != ConfigCode::Success) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }

    static int get(Session& session, const std::pair<std::string, std::string>& option)
    {
        const ConfigStatus status = InterfaceCandidates::config(Command_::Get, option, {});
        if (session.json()) {
            session.printJson(toJson(status));
        }
        if (status.code != ConfigCode::Success) {
            session.error(I18n("{}: {}", status.message, optionName(option)));
            return EXIT_FAILED;
        }
        // The bare value, for scripts.
        session.result(status.value);
        return EXIT_OK;
    }

    static int validate(Session& session)
    {
        const ConfigStatus status = InterfaceCandidates::config(Command_::Validate, {}, {});
        if (session.json()) {
            // The invalid values as the file holds them: not of their option's type.
            session.printJson(toJson(status, false));
            return status.code == ConfigCode::Success ? EXIT_OK : EXIT_FAILED;
        }
        if (status.code == ConfigCode::Success) {
            session.result(status.message);
            return EXIT_OK;
        }
        session.error(status.message);
        for (const auto& [option, value] : status.options) {
            session.err() << "  " << optionName(option) << " = " << visibleText(value) << '\n';
        }
        return EXIT_FAILED;
    }

    static int set(Session& session, const Assignment& assignment, bool andSave)
    {
        const ConfigStatus status = InterfaceCandidates::config(Command_::Set, assignment.option, assignment.value);
        if (status.code != ConfigCode::Success || !andSave) {
            if (session.json()) {
                session.printJson(toJson(status));
            }
            if (status.code != ConfigCode::Success) {
                session.error(I18n("{}: {} = {} (run with --verbose for the reason)", status.message,
                                   optionName(assignment.option), assignment.value));
                return EXIT_FAILED;
            }
            session.result(
                I18n("{} = {} (not saved; add --save to keep it)", optionName(assignment.option), status.value));
            return EXIT_OK;
        }
        const ConfigStatus saved = InterfaceCandidates::config(Command_::Save, {}, {});
        if (session.json()) {
            // Both records: the change and the save.
            web::json::value records = web::json::value::array(2);
            records[0] = toJson(status);
            records[1] = toJson(saved);
            session.printJson(records);
        }
        if (saved.code != ConfigCode::Success) {
            session.error(saved.message);
            return EXIT_FAILED;
        }
        session.result(I18n("{} = {} (saved)", optionName(assignment.option), status.value));
        return EXIT_OK;
    }

    static int save(Session& session)
    {
        const ConfigStatus status = InterfaceCandidates::config(Command_::Save, {}, {});
        if (session.json()) {
            session.printJson(toJson(status));
        }
        return session.finish(status.code == ConfigCode::Success,
                              status.code == ConfigCode::Success ? I18n("Configuration saved") : status.message);
    }
};

} // namespace

void addConfigCommands(CommandList& list)
{
    list.push_back(std::make_unique<ConfigCommand>());
}

} // namespace cli
