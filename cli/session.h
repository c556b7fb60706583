#pragma once

// What every command shares: the global options, the two output streams and
// the exit codes.

#include "options.h"

#include <orvel-subscription/callbacks.h>

#include <cpprest/json.h>

#include <iosfwd>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace cli {

/// Exit codes of the command (documented in the manual page).
enum ExitCode : int {
    EXIT_OK = 0,     ///< the command did what was asked
    EXIT_FAILED = 1, ///< the library, the server or the system refused
    EXIT_USAGE = 2,  ///< the command line is wrong
};

struct GlobalOptions {
    bool verbose{false};
    bool json{false};
    bool help{false};
    bool version{false};
    std::optional<std::string> root;

    /// Options accepted before and after the command word.
    static std::vector<OptionDef> optDefs();
    /// Takes the global options found in parsed.
    void merge(const ParsedOptions& parsed);
};

/// Results go to standard output, everything else to standard error. A
/// session is the library's front end for its lifetime: it installs the
/// library's handlers, so that the library's messages, progress and the
/// organisation question reach the user here and standard output carries
/// only results (and stays valid JSON with --json). Every text line, the
/// library's included, is shown through visibleText (output.h).
class Session {
public:
    explicit Session(const GlobalOptions& options);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const GlobalOptions& options() const { return m_options; }
    bool json() const { return m_options.json; }

    std::ostream& out()
    {
        clearProgress();
        return *m_out;
    }
    std::ostream& err();

    /// Prints a JSON document on standard output (--json).
    void printJson(const web::json::value& value);
    /// Prints message on standard output (a result), or nothing with --json.
    void result(const std::string& message);
    /// Prints message on standard error, prefixed with the program name.
    void error(const std::string& message);
    void warning(const std::string& message);
    /// Progress is shown only to a person watching: standard error is a
    /// terminal and --json is not given.
    bool showsProgress() const;
    /// A progress line on standard error, when showsProgress().
    void progress(const std::string& message);
    /// A failure record's message as an error; when its details say the
    /// server has deleted this host's consumer, also what to do about it.
    void failure(const std::string& message, const std::map<std::string, std::string>& details);
    /// The usual ending: message as a result (ok) or as an error, and the
    /// matching exit code.
    int finish(bool ok, const std::string& message);

    /// The account being registered, named when the library asks which of
    /// its organisations to use.
    void setRegisteringUser(const std::string& user) { m_user = user; }

private:
    void libraryMessage(OrvelSubscription::MessageLevel level, const std::string& text);
    std::optional<std::string> askOrganization(const std::vector<OrvelSubscription::Organization>& choices);

    GlobalOptions m_options;
    bool m_showsProgress = false;
    /// A progress line stands on the terminal, to be overwritten by the
    /// next one or cleared before anything else is written.
    bool m_progressShown = false;
    void clearProgress();
    std::ostream* m_out;
    std::string m_user;
};

} // namespace cli
