#include "options.h"

#include "text.h"

#include <algorithm>

namespace cli {

namespace {

const OptionSpec* findLong(const std::vector<OptionSpec>& specs, const std::string& name)
{
    auto it = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    return it == specs.end() ? nullptr : &*it;
}

const OptionSpec* findShort(const std::vector<OptionSpec>& specs, char name)
{
    auto it = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.shortName == name; });
    return it == specs.end() ? nullptr : &*it;
}

// Stores one occurrence, taking the value from "=value" or the next word.
void take(const OptionSpec& spec, const std::string& shown, const std::optional<std::string>& inlineValue,
          const std::vector<std::string>& args, std::size_t& pos, ParsedOptions& parsed)
{
    if (!spec.takesValue()) {
        if (inlineValue) {
            throw UsageError(I18n("Option {} takes no value", shown));
        }
        parsed.add(spec.name, {});
        return;
    }
    std::string value;
    if (inlineValue) {
        value = *inlineValue;
    } else {
        if (pos + 1 >= args.size()) {
            throw UsageError(I18n("Option {} needs a value: {}", shown, spec.metavar));
        }
        value = args[++pos];
    }
    if (parsed.has(spec.name) && !spec.repeatable) {
        throw UsageError(I18n("Option {} is given more than once", shown));
    }
    parsed.add(spec.name, value);
}

} // namespace

std::optional<std::string> ParsedOptions::value(const std::string& name) const
{
    auto it = m_values.find(name);
    if (it == m_values.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second.back();
}

const std::vector<std::string>& ParsedOptions::values(const std::string& name) const
{
    static const std::vector<std::string> none;
    auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

void ParsedOptions::add(const std::string& name, const std::string& value)
{
    auto [it, inserted] = m_values.try_emplace(name);
    if (inserted) {
        m_order.push_back(name);
    }
    it->second.push_back(value);
}

ParsedOptions parseOptions(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args,
                           std::size_t& pos, bool stopAtWord)
{
    ParsedOptions parsed;
    for (; pos < args.size(); ++pos) {
        const std::string& arg = args[pos];
        if (arg == "--") {
            for (++pos; pos < args.size(); ++pos) {
                parsed.addPositional(args[pos]);
            }
            break;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::optional<std::string> inlineValue;
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
            }
            const OptionSpec* spec = findLong(specs, name);
            if (!spec) {
                throw UsageError(I18n("Unknown option: {}", "--" + name));
            }
            take(*spec, "--" + name, inlineValue, args, pos, parsed);
            continue;
        }
        if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
            const OptionSpec* spec = findShort(specs, arg[1]);
            if (!spec) {
                throw UsageError(I18n("Unknown option: {}", arg));
            }
            take(*spec, arg, std::nullopt, args, pos, parsed);
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError(I18n("Unknown option: {}", arg));
        }
        if (stopAtWord) {
            break;
        }
        parsed.addPositional(arg);
    }
    return parsed;
}

std::string optionLabel(const OptionSpec& spec)
{
    std::string label;
    if (spec.shortName) {
        label = std::string("-") + spec.shortName + ", ";
    }
    label += "--" + spec.name;
    if (spec.takesValue()) {
        label += " " + spec.metavar;
    }
    return label;
}

} // namespace cli
