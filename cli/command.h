#pragma once

// One class per command: its options, the checks of their combination and
// its run step. Each source file of a command group registers its commands
// through a make...Commands() function listed in commands().

#include "options.h"
#include "session.h"

#include <memory>
#include <string>
#include <vector>

namespace cli {

class Command {
public:
    virtual ~Command() = default;

    virtual std::string name() const = 0;
    /// Translated one-line description for the command list.
    virtual std::string summary() const = 0;
    /// Options after the command word, e.g. "--pool ID | --auto".
    virtual std::string synopsis() const = 0;
    virtual std::vector<OptionDef> options() const = 0;
    /// Further paragraphs of the command's help (may be empty).
    virtual std::string description() const { return {}; }

    /// Rejects a combination of options that makes no sense (UsageError).
    virtual void check(const ParsedOptions& parsed) const = 0;
    /// Does the work and returns the exit code.
    virtual int run(Session& session, const ParsedOptions& parsed) = 0;

    /// True when the command's own result reports a configuration file that
    /// could not be loaded; for every other command the run begins with a
    /// warning naming the fault.
    virtual bool reportsConfigLoadError(const ParsedOptions&) const { return false; }
};

using CommandList = std::vector<std::unique_ptr<Command>>;

void addRegistrationCommands(CommandList& list); // status, register, unregister, clean
void addIdentityCommands(CommandList& list);     // identity
void addFactsCommands(CommandList& list);        // facts
void addListCommands(CommandList& list);         // list
void addEntitlementCommands(CommandList& list);  // attach, remove, refresh
void addArchiveCommands(CommandList& list);      // import, export
void addConfigCommands(CommandList& list);       // config
void addRepositoryCommands(CommandList& list);   // repos

/// Every command, in the order of the help text.
CommandList commands();

/// Exactly one of names must be given (UsageError otherwise).
void requireOneOf(const ParsedOptions& parsed, const std::vector<std::string>& names);
/// None of names may be given together with option.
void forbidWith(const ParsedOptions& parsed, const std::string& option, const std::vector<std::string>& names);
/// No positional words.
void requireNoWords(const ParsedOptions& parsed);

} // namespace cli
