/*
 * Turns command-line words into a ParsedOptions record. parseOptions walks args from the caller's
 * pos and sorts each word into one of five kinds: the "--" terminator, a long option, a
 * two-character short option, an unknown dashed word or a plain word. For each option it calls
 * take, which draws the value and enforces the value and repetition rules. Because pos is both
 * read and written, a caller can parse in stages from where the last call stopped.
 */
#include "options.h"

#include "text.h"

#include <algorithm>

namespace cli {

namespace {

const OptionDef* findLong(const std::vector<OptionDef>& optDefs, const std::string& name)
{
    auto it = std::find_if(optDefs.begin(), optDefs.end(), [&](const OptionDef& s) { return s.name == name; });
    return it == optDefs.end() ? nullptr : &*it;
}

const OptionDef* findShort(const std::vector<OptionDef>& optDefs, char name)
{
    auto it = std::find_if(optDefs.begin(), optDefs.end(), [&](const OptionDef& s) { return s.shortName == name; });
    return it == optDefs.end() ? nullptr : &*it;
}

// Stores one occurrence, taking the value from "=value" or the next word.
void take(const OptionDef& optDef, const std::string& shown, const std::optional<std::string>& inlineValue,
          const std::vector<std::string>& args, std::size_t& pos, ParsedOptions& parsed)
{
    // A flag is stored with an empty value and returns before the repetition check below. So a
    // flag given twice is accepted even without repeatable, and values() then holds two entries.
    if (!optDef.takesValue()) {
        if (inlineValue) {
            throw UsageError(I18n("Option {} takes no value", shown));
        }
        parsed.add(optDef.name, {});
        return;
    }
    std::string value;
    if (inlineValue) {
        value = *inlineValue;
    } else {
        // The next word is taken whatever it looks like: "--root --verbose" stores "--verbose" as
        // the value. Advancing pos at 295 makes the caller's loop step past the value.
        if (pos + 1 >= args.size()) {
            throw UsageError(I18n("Option {} needs a value: {}", shown, optDef.metavar));
        }
        value = args[++pos];
    }
    if (parsed.has(optDef.name) && !optDef.repeatable) {
        throw UsageError(I18n("Option {} is given more than once", shown));
    }
    parsed.add(optDef.name, value);
}

} // namespace

// Returns the last occurrence, so the last of a repeated option wins; a flag yields an empty
// string, not nullopt.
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
    // The static empty vector keeps the returned reference valid for names never given.
    static const std::vector<std::string> none;
    auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

void ParsedOptions::add(const std::string& name, const std::string& value)
{
    // try_emplace adds an empty list only for a new name, so m_order records each name once.
    auto [it, inserted] = m_values.try_emplace(name);
    if (inserted) {
        m_order.push_back(name);
    }
    it->second.push_back(value);
}

ParsedOptions parseOptions(const std::vector<OptionDef>& optDefs, const std::vector<std::string>& args,
                           std::size_t& pos, bool stopAtWord)
{
    ParsedOptions parsed;
    for (; pos < args.size(); ++pos) {
        const std::string& arg = args[pos];
        // Everything after "--" is positional even with stopAtWord, and pos then ends at
        // args.size().
        if (arg == "--") {
            for (++pos; pos < args.size(); ++pos) {
                parsed.addPositional(args[pos]);
            }
            break;
        }
        // The name runs to the first '=' and the rest is the value: "--a=b=c" gives name "a" and
        // value "b=c".
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::optional<std::string> inlineValue;
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
            }
            const OptionDef* optDef = findLong(optDefs, name);
            if (!optDef) {
                throw UsageError(I18n("Unknown option: {}", "--" + name));
            }
            take(*optDef, "--" + name, inlineValue, args, pos, parsed);
            continue;
        }
        // Only a lone letter such as "-v" is a short option, so bundled "-vq" or "-ofile" reaches
        // the unknown-option error. A lone "-" is a plain word.
        if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
            const OptionDef* optDef = findShort(optDefs, arg[1]);
            if (!optDef) {
                throw UsageError(I18n("Unknown option: {}", arg));
            }
            take(*optDef, arg, std::nullopt, args, pos, parsed);
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError(I18n("Unknown option: {}", arg));
        }
        // Breaks before the loop's increment, so pos stays on the word.
        if (stopAtWord) {
            break;
        }
        parsed.addPositional(arg);
    }
    return parsed;
}

std::string optionLabel(const OptionDef& optDef)
{
    // For example, shortName 'r', name "root" and metavar "DIR" give "-r, --root DIR".
    std::string label;
    if (optDef.shortName) {
        label = std::string("-") + optDef.shortName + ", ";
    }
    label += "--" + optDef.name;
    if (optDef.takesValue()) {
        label += " " + optDef.metavar;
    }
    return label;
}

} // namespace cli
