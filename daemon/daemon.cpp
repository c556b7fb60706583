/*
 * Runs the D-Bus subscription service from the command line: parse reads the options, help or
 * version is printed and the process exits, and otherwise SIGTERM and SIGINT are blocked, the
 * standard streams detached, a connection opened to the given bus address or the system bus, and a
 * Service built on it with the authorizer the caller's factory makes. The exit status is 2 for a
 * wrong command line, 0 for help and version, service.run's result while serving, and 1 when the
 * connection or service cannot be set up.
 */
#include "daemon.h"

#include "names.h"
#include "service.h"
#include "text.h"

#include <orvel-subscription/version.h>

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifndef ORVEL_VERSION
// Used by --version when the build defines no version.
#define ORVEL_VERSION "unknown"
#endif

namespace orveld {

namespace {

const char* const PROGRAM = "orvel-subscriptiond";

// An unset busAddress means the system bus; the service options pass to Service unchanged.
struct Options {
    std::optional<std::string> busAddress;
    ServiceOptions service;
    bool help{false};
    bool version{false};
};

// A type of its own, so command-line errors are caught apart from library and bus errors and end
// with status 2.
struct UsageError {
    std::string message;
};

void printHelp(std::ostream& out)
{
    out << I18n("Usage: {} [OPTIONS]", PROGRAM) << "\n\n"
        << I18n("The subscription service on D-Bus ({} at {}), for tools that do not run as root.", BUS_NAME,
                OBJECT_PATH)
        << "\n\n"
        << "  --bus-address ADDRESS   " << I18n("serve on the bus at ADDRESS instead of the system bus") << '\n'
        << "  --root DIR              " << I18n("take every file the library uses below DIR") << '\n'
        << "  --idle-timeout SECONDS  " << I18n("exit after SECONDS without calls (default 60, 0: never)") << '\n'
        << "  --verbose               " << I18n("log every call and every message of the library") << '\n'
        << "  --help                  " << I18n("show help and exit") << '\n'
        << "  --version               " << I18n("show the version and exit") << '\n'
        << '\n'
        << I18n("See {}(8).", PROGRAM) << '\n';
}

// Example: "30" gives 30 s and "0" gives 0 (never); "30s" leaves used at 2, "-5" is negative, and
// text that stoll cannot read or that overflows sets used to 0, so all of these are refused.
std::chrono::seconds parseSeconds(const std::string& text)
{
    std::size_t used = 0;
    long long seconds = -1;
    try {
        seconds = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || seconds < 0) {
        throw UsageError{I18n("--idle-timeout takes a number of seconds (0: never), not '{}'", text)};
    }
    return std::chrono::seconds(seconds);
}

Options parse(int argc, char** argv)
{
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // A word starting with "--" splits at its first '=': "--root=/srv" gives name "--root" and
        // value "/srv"; any other word is kept whole.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Returns the value after '=' or else consumes the next word, advancing i so the loop
        // skips it; at the end of the arguments that is a usage error.
        const auto takeValue = [&]() -> std::string {
            if (value) {
                return *value;
            }
            if (i + 1 >= args.size()) {
                throw UsageError{I18n("Option {} needs a value", name)};
            }
            return args[++i];
        };
        if (name == "--bus-address") {
            options.busAddress = takeValue();
        } else if (name == "--root") {
            options.service.root = takeValue();
        } else if (name == "--idle-timeout") {
            options.service.idleTimeout = parseSeconds(takeValue());
        } else if (name == "--verbose" && !value) {
            options.service.verbose = true;
        } else if (name == "--help" && !value) {
            options.help = true;
        } else if (name == "--version" && !value) {
            options.version = true;
        } else {
            throw UsageError{I18n("Unknown option: {}", args[i])};
        }
    }
    return options;
}

// A service has no terminal: nothing may wait for input or write to the
// stream a supervisor may treat as data.
void detachStandardStreams()
{
    // If /dev/null cannot be opened, standard input is left as it is. dup2 clears close-on-exec on
    // the new descriptor, so only the temporary one carries O_CLOEXEC.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    // Anything written to std::cout from here on goes out through standard error's buffer.
    std::cout.rdbuf(std::cerr.rdbuf());
}

} // namespace

int runDaemon(int argc, char** argv, const AuthorizerFactory& makeAuthorizer)
{
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << PROGRAM << ": " << error.message << '\n'
                  << I18n("Run '{} --help' for the options.", PROGRAM) << std::endl;
        return 2;
    }
    // Help and version are handled before detachStandardStreams, so their text still reaches
    // standard output.
    if (options.help) {
        printHelp(std::cout);
        return 0;
    }
    if (options.version) {
        std::cout << PROGRAM << ' ' << ORVEL_VERSION << '\n';
        return 0;
    }

    // Blocked before any thread starts, so that every thread inherits it
    // and the signals arrive only through the service's signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    detachStandardStreams();

    try {
        std::unique_ptr<sdbus::IConnection> connection =
            options.busAddress ? sdbus::createSessionBusConnectionWithAddress(*options.busAddress)
                               : sdbus::createSystemBusConnection();
        // The factory is told true only on the system bus, where polkit can identify a caller by
        // its bus name.
        Service service(*connection, makeAuthorizer(!options.busAddress), options.service);
        if (options.service.verbose) {
            std::cerr << PROGRAM << ": "
                      << I18n("serving {} on {} for the root {}", BUS_NAME,
                              options.busAddress.value_or("the system bus"), options.service.root)
                      << std::endl;
        }
        return service.run();
    } catch (const sdbus::Error& error) {
        // sdbus errors are reported with their D-Bus error name as well; both catch branches fall
        // through to exit status 1.
        std::cerr << PROGRAM << ": "
                  << I18n("cannot serve {} on {}: {} ({})", BUS_NAME, options.busAddress.value_or("the system bus"),
                          error.getMessage(), error.getName())
                  << std::endl;
    } catch (const std::exception& error) {
        std::cerr << PROGRAM << ": " << error.what() << std::endl;
    }
    return 1;
}

} // namespace orveld
