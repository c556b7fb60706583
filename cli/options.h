#pragma once

// A small command-line parser: long options with or without a value
// ("--name VALUE" or "--name=VALUE"), a few short aliases, repeatable
// options and positional words. Errors are UsageError, which main turns
// into exit code 2.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionDef {
    std::string name;    ///< long name without the dashes
    std::string metavar; ///< value placeholder for help; empty for a flag
    std::string help;    ///< translated one-line description
    bool repeatable{false};
    char shortName{0}; ///< optional single-letter alias

    bool takesValue() const { return !metavar.empty(); }
};

class ParsedOptions {
public:
    bool has(const std::string& name) const { return m_values.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    const std::vector<std::string>& values(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return m_positionals; }
    /// Names of the options given, in first-seen order.
    const std::vector<std::string>& given() const { return m_order; }

    void add(const std::string& name, const std::string& value);
    void addPositional(const std::string& word) { m_positionals.push_back(word); }

private:
    std::map<std::string, std::vector<std::string>> m_values;
    std::vector<std::string> m_order;
    std::vector<std::string> m_positionals;
};

/// Parses args[pos...] against optDefs. With stopAtWord, parsing stops at the
/// first word that is not an option (pos then points at it); otherwise words
/// are collected as positionals. "--" ends option parsing.
ParsedOptions parseOptions(const std::vector<OptionDef>& optDefs, const std::vector<std::string>& args,
                           std::size_t& pos, bool stopAtWord);

/// "--name VALUE" or "--name" as shown in help.
std::string optionLabel(const OptionDef& optDef);

} // namespace cli
