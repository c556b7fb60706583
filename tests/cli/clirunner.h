#pragma once

// Runs the orvel-subscription command as a child process, the way a user or
// a script does: arguments, text on standard input (a pipe, never a
// terminal), and both output streams and the exit code collected.

#include <cpprest/json.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace clitest {

struct CliResult {
    int exitCode{-1};
    std::string out;
    std::string err;

    /// Standard output parsed as JSON (throws web::json::json_exception).
    web::json::value json() const;
};

/// Runs the command with args and input on standard input. The child gets
/// the C locale (English messages) and the sanitizer suppressions of this
/// directory; it is killed after timeoutSeconds.
CliResult runCli(const std::vector<std::string>& args, const std::string& input = {}, int timeoutSeconds = 120);

/// As runCli, with a pseudo-terminal as the child's standard error (what
/// it writes there arrives in err, with the terminal's "\r\n" line ends).
CliResult runCliWithTerminal(const std::vector<std::string>& args, const std::string& input = {});

/// As runCli; while the child runs, probe is called with its process id
/// (about every 100 ms) until it returns true.
CliResult runCliProbing(const std::vector<std::string>& args, const std::function<bool(pid_t)>& probe);

/// Describes a result for failure messages.
std::string describe(const CliResult& result);

} // namespace clitest
