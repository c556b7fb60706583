// orvel-subscription: the command-line front end of liborvel-subscription.
// main only parses the global options, picks the command and turns whatever
// escapes from it into a message and an exit code.

#include "command.h"
#include "output.h"
#include "options.h"
#include "session.h"
#include "text.h"

#include <orvel-subscription/frontend.h>
#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>
#include <orvel-subscription/version.h>

#include <clocale>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "unknown"
#endif

namespace {

using namespace cli;

const char* const PROGRAM = "orvel-subscription";

void printOptions(std::ostream& out, const std::vector<OptionDef>& optDefs)
{
    std::size_t width = 0;
    for (const auto& optDef : optDefs) {
        width = std::max(width, displayWidth(optionLabel(optDef)));
    }
    for (const auto& optDef : optDefs) {
        const std::string label = optionLabel(optDef);
        out << "  " << label << std::string(width - displayWidth(label) + 2, ' ') << optDef.help << '\n';
    }
}

void printMainHelp(std::ostream& out, const CommandList& list)
{
    out << I18n("Usage: {} [GLOBAL OPTIONS] COMMAND [OPTIONS]", PROGRAM) << "\n\n";
    out << I18n("Registers this host with a subscription server and manages its entitlements.") << "\n\n";
    out << I18n("Commands:") << '\n';
    std::size_t width = 0;
    for (const auto& command : list) {
        width = std::max(width, command->name().size());
    }
    for (const auto& command : list) {
        out << "  " << command->name() << std::string(width - command->name().size() + 2, ' ') << command->summary()
            << '\n';
    }
    out << '\n' << I18n("Global options:") << '\n';
    printOptions(out, GlobalOptions::optDefs());
    out << '\n'
        << I18n("Exit codes: 0 success, 1 failure, 2 usage error.") << '\n'
        << I18n("Run '{} COMMAND --help' for the options of a command; see also {}(8).", PROGRAM, PROGRAM) << '\n';
}

// Breaks text into lines of at most width characters at spaces.
std::string wrap(const std::string& text, std::size_t width = 78)
{
    std::string wrapped;
    std::size_t lineLength = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        const std::string word = text.substr(pos, end - pos);
        if (lineLength > 0 && lineLength + 1 + displayWidth(word) > width) {
            wrapped += '\n';
            lineLength = 0;
        } else if (lineLength > 0) {
            wrapped += ' ';
            ++lineLength;
        }
        wrapped += word;
        lineLength += displayWidth(word);
        pos = end + 1;
    }
    return wrapped;
}

void printCommandHelp(std::ostream& out, const Command& command)
{
    out << I18n("Usage: {} [GLOBAL OPTIONS] {} {}", PROGRAM, command.name(), command.synopsis()) << "\n\n"
        << command.summary() << '\n';
    const std::string description = command.description();
    if (!description.empty()) {
        out << '\n' << wrap(description) << '\n';
    }
    if (!command.options().empty()) {
        out << '\n' << I18n("Options:") << '\n';
        printOptions(out, command.options());
    }
    out << '\n' << I18n("Global options:") << '\n';
    printOptions(out, GlobalOptions::optDefs());
}

Command* findCommand(const CommandList& list, const std::string& name)
{
    for (const auto& command : list) {
        if (command->name() == name) {
            return command.get();
        }
    }
    return nullptr;
}

// Parses the command line and runs the command. Usage errors and everything
// else that escapes are handled by main.
int runCommandLine(const std::vector<std::string>& args, std::string& current)
{
    const CommandList list = commands();
    GlobalOptions global;
    std::size_t pos = 0;
    global.merge(parseOptions(GlobalOptions::optDefs(), args, pos, true));

    if (global.version) {
        // The library is shipped apart from the command and may be another
        // release: say which one runs.
        std::cout << PROGRAM << ' ' << ORVEL_VERSION << '\n'
                  << "liborvel-subscription " << OrvelSubscription::version() << '\n';
        return EXIT_OK;
    }
    if (pos >= args.size()) {
        if (global.help) {
            printMainHelp(std::cout, list);
            return EXIT_OK;
        }
        throw UsageError(I18n("No command given"));
    }

    std::string name = args[pos++];
    if (name == "help") {
        // "help COMMAND" is "COMMAND --help".
        if (pos >= args.size()) {
            printMainHelp(std::cout, list);
            return EXIT_OK;
        }
        name = args[pos++];
        global.help = true;
    }
    Command* command = findCommand(list, name);
    if (!command) {
        throw UsageError(I18n("Unknown command: {}", name));
    }
    current = command->name();

    // Global options may also follow the command word.
    std::vector<OptionDef> optDefs = command->options();
    for (auto& optDef : GlobalOptions::optDefs()) {
        optDefs.push_back(std::move(optDef));
    }
    const ParsedOptions parsed = parseOptions(optDefs, args, pos, false);
    global.merge(parsed);
    if (global.help) {
        printCommandHelp(std::cout, *command);
        return EXIT_OK;
    }
    command->check(parsed);

    Session session(global);
    if (global.root) {
        std::string error;
        if (!OrvelSubscription::setRoot(*global.root, &error)) {
            throw UsageError(error);
        }
    }
    OrvelSubscription::setVerbose(global.verbose);
    if (const std::string reason = OrvelSubscription::configLoadError();
        !reason.empty() && !command->reportsConfigLoadError(parsed)) {
        session.warning(I18n("Invalid yaml config file: {}; every option has its default value", reason));
    }
    return command->run(session, parsed);
}

// The process list shows argv: once copied, a password given on the command
// line is blanked there, which narrows (but cannot close) the window in
// which other users can read it.
void hidePassword(int argc, char* argv[])
{
    const std::string option = "--password";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char* value = nullptr;
        if (arg == option && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.rfind(option + "=", 0) == 0) {
            value = argv[i] + option.size() + 1;
        }
        for (; value && *value; ++value) {
            *value = '*';
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // The HTTP library reads the whole system CA bundle (SSL_CERT_FILE or
    // OpenSSL's default) into every TLS context it makes, which costs more
    // than the rest of a listing. An empty SSL_CERT_FILE makes that read
    // find nothing; the library's own trust store reads the bundle, the one
    // handed over here or else the default, once and only as far as a chain
    // that the configured CA does not anchor needs it, so the same
    // certificates are trusted. Set before any thread starts.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
        OrvelSubscription::setSystemBundle(bundle);
    }
    ::setenv("SSL_CERT_FILE", "", 1);
    // One command runs one operation at a time; the HTTP library's threads
    // only receive answers. With one heap, what they free (the answer's
    // buffers) serves the records made from it, and the heap keeps a few
    // megabytes at its top instead of handing memory back and faulting it
    // in again: a listing of 1,000 pools took a quarter of its page faults
    // and an eighth of its processor time for that.
    // Messages in the user's language; the library leaves the locale to us.
    std::setlocale(LC_ALL, "");
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TOP_PAD, 4 << 20);
    const std::vector<std::string> args(argv + 1, argv + argc);
    hidePassword(argc, argv);
    std::string command; // named in the hint after a usage error
    try {
        return runCommandLine(args, command);
    } catch (const UsageError& e) {
        std::cerr << PROGRAM << ": " << visibleText(e.what()) << '\n';
        if (!command.empty()) {
            std::cerr << I18n("Try '{} {} --help'.", PROGRAM, command) << '\n';
        } else {
            std::cerr << I18n("Try '{} --help'.", PROGRAM) << '\n';
        }
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        // The library reports failures in its records; an exception means a
        // malformed server answer or a file-system error below a service.
        std::cerr << PROGRAM << ": " << I18n("error:") << ' ' << visibleText(e.what()) << '\n';
        return EXIT_FAILED;
    } catch (...) {
        std::cerr << PROGRAM << ": " << I18n("error:") << ' ' << I18n("unexpected failure") << '\n';
        return EXIT_FAILED;
    }
}
