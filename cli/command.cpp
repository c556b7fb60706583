/*
 * Gathers every command group into one list, whose order is the order of the help text. It also
 * provides the option checks that commands' check() methods share. Each check throws a UsageError
 * naming the options involved, e.g. "Exactly one of --list, --get is needed".
 */
#include "command.h"

#include "text.h"

#include <numeric>

namespace cli {

namespace {

// Formats names as options, e.g. {"list", "get"} gives "--list, --get". An empty list gives an
// empty string.
std::string joinOptions(const std::vector<std::string>& names)
{
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? "" : ", ";
        joined += "--" + name;
    }
    return joined;
}

} // namespace

CommandList commands()
{
    CommandList list;
    addRegistrationCommands(list);
    addIdentityCommands(list);
    addFactsCommands(list);
    addListCommands(list);
    addEntitlementCommands(list);
    addArchiveCommands(list);
    addRepositoryCommands(list);
    addConfigCommands(list);
    return list;
}

void requireOneOf(const ParsedOptions& parsed, const std::vector<std::string>& names)
{
    // Zero matches and two or more matches both throw.
    const auto count = std::count_if(names.begin(), names.end(), [&](const auto& n) { return parsed.has(n); });
    if (count != 1) {
        throw UsageError(I18n("Exactly one of {} is needed", joinOptions(names)));
    }
}

void forbidWith(const ParsedOptions& parsed, const std::string& option, const std::vector<std::string>& names)
{
    // The check applies only when option itself is given.
    if (!parsed.has(option)) {
        return;
    }
    for (const auto& name : names) {
        if (parsed.has(name)) {
            throw UsageError(I18n("Option {} cannot be used with {}", "--" + name, "--" + option));
        }
    }
}

void requireNoWords(const ParsedOptions& parsed)
{
    if (!parsed.positionals().empty()) {
        throw UsageError(I18n("Unexpected argument: {}", parsed.positionals().front()));
    }
}

} // namespace cli
