// config: read, change, validate and save the configuration file.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

#include <vector>

namespace cli {

namespace {

using InterfaceCandidates::ConfigStatus;
namespace ConfigCode = InterfaceCandidates::ConfigCode;
using Command_ = ConfigStatus::Command;

// Splits at the first dot, e.g. "server.port" gives {"server", "port"} and "a.b.c" gives {"a",
// "b.c"}. A text with no dot, or with a dot at the start or end, is a UsageError.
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

// Rows follow the order of status.options.
void printOptions(Session& session, const ConfigStatus& status)
{
    Table table({I18n("Option"), I18n("Value")});
    for (const auto& [option, value] : status.options) {
        table.addRow({optionName(option), value});
    }
    table.print(session.out());
}

// A single command with five modes, chosen by option. Every mode asks InterfaceCandidates::config
// for a ConfigStatus and prints it as text or as JSON.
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
            {"set", "SECTION.KEY=VALUE",
             I18n("change an option (in memory; add --save to keep it); may be given several times, and all "
                  "are saved together"),
             true},
            {"validate", "", I18n("check every option of the configuration file")},
            {"save", "", I18n("write the configuration file (the old one is kept as a dated backup)")},
        };
    }
    std::string description() const override
    {
        return I18n("Known options: server.baseurl, server.port, server.prefix, server.insecure, server.proxy, "
                    "logging.file, logging.syslog, logging.format. A change made with --set lasts only for this "
                    "command unless --save writes it; saving needs root privileges and does not keep "
                    "comments.");
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        // --save alone is allowed. Otherwise exactly one of the four modes must be given, and
        // --save may join only --set.
        if (parsed.has("save") && !parsed.has("list") && !parsed.has("get") && !parsed.has("set") &&
            !parsed.has("validate")) {
            return;
        }
        requireOneOf(parsed, {"list", "get", "set", "validate"});
        forbidWith(parsed, "save", {"list", "get", "validate"});
        // The texts are parsed here only for their UsageError, so malformed input is rejected
        // before run. The results are discarded.
        if (auto option = parsed.value("get")) {
            splitOption(*option);
        }
        for (const std::string& assignment : parsed.values("set")) {
            parseAssignment(assignment);
        }
    }

    bool reportsConfigLoadError(const ParsedOptions& parsed) const override
    {
        // Validating reports it as its result, saving refuses with it.
        return parsed.has("validate") || parsed.has("save");
    }

    // run tests the modes in this order. The final save is reached only when check() let --save
    // through alone.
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
        if (parsed.has("set")) {
            std::vector<Assignment> assignments;
            for (const std::string& assignment : parsed.values("set")) {
                assignments.push_back(parseAssignment(assignment));
            }
            return set(session, assignments, parsed.has("save"));
        }
        return save(session);
    }

private:
    struct Assignment {
        std::pair<std::string, std::string> option;
        std::string value;
    };

    // Splits at the first '=', so the value may contain '=', e.g. "server.proxy=a=b" gives value
    // "a=b". An empty value is kept as "".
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
        // In JSON mode the record is printed whether or not the call succeeds. The table is
        // printed only on success.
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
        // The value argument is empty for Get.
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
        // In JSON mode the record alone carries the outcome. No error text is printed.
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
        // Text mode lists each invalid option on the error stream, with its value passed through
        // visibleText.
        for (const auto& [option, value] : status.options) {
            session.err() << "  " << optionName(option) << " = " << visibleText(value) << '\n';
        }
        return EXIT_FAILED;
    }

    // Every change is made before anything is saved: one refused value
    // saves nothing, and the rest are written together, with one backup.
    static int set(Session& session, const std::vector<Assignment>& assignments, bool andSave)
    {
        // Stops at the first refused assignment. The JSON output then holds the accepted records
        // followed by the refused one.
        std::vector<ConfigStatus> records;
        for (const Assignment& assignment : assignments) {
            records.push_back(InterfaceCandidates::config(Command_::Set, assignment.option, assignment.value));
            if (records.back().code != ConfigCode::Success) {
                if (session.json()) {
                    session.printJson(recordsJson(records));
                }
                session.error(records.back().message);
                if (andSave) {
                    session.error(I18n("Nothing was saved."));
                }
                return EXIT_FAILED;
            }
        }
        if (!andSave) {
            if (session.json()) {
                session.printJson(recordsJson(records));
            }
            // Shows records[i].value, the value as the config call reports it, rather than the raw
            // text after '='.
            for (std::size_t i = 0; i < assignments.size(); ++i) {
                session.result(I18n("{} = {} (not saved; add --save to keep it)", optionName(assignments[i].option),
                                    records[i].value));
            }
            return EXIT_OK;
        }
        // Reached only when every assignment succeeded. Its record is appended last, e.g. two
        // --set options with --save give a JSON array of three records.
        const ConfigStatus saved = InterfaceCandidates::config(Command_::Save, {}, {});
        records.push_back(saved);
        if (session.json()) {
            // The changes, then the save.
            session.printJson(recordsJson(records));
        }
        // When the save fails, no assignment is reported as saved.
        if (saved.code != ConfigCode::Success) {
            session.error(saved.message);
            return EXIT_FAILED;
        }
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            session.result(I18n("{} = {} (saved)", optionName(assignments[i].option), records[i].value));
        }
        return EXIT_OK;
    }

    // One record as it always was; several as an array.
    static web::json::value recordsJson(const std::vector<ConfigStatus>& records)
    {
        // The JSON shape depends on the count: a single record is printed as a bare object, not as
        // an array of one.
        if (records.size() == 1) {
            return toJson(records.front());
        }
        web::json::value array = web::json::value::array(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            array[i] = toJson(records[i]);
        }
        return array;
    }

    static int save(Session& session)
    {
        // --save alone writes the configuration in memory, with no changes made by this command.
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
    // config is the only command of this group.
    list.push_back(std::make_unique<ConfigCommand>());
}

} // namespace cli
