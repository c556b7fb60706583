#include "session.h"

#include "output.h"
#include "text.h"

#include <orvel-subscription/frontend.h>

#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

std::vector<OptionDef> GlobalOptions::optDefs()
{
    return {
        {"verbose", "", I18n("show what the library does, on standard error"), false, 'v'},
        {"json", "", I18n("print the result records as JSON")},
        {"root", "DIR", I18n("take every file the library uses below DIR")},
        {"help", "", I18n("show help and exit"), false, 'h'},
        {"version", "", I18n("show the version and exit")},
    };
}

void GlobalOptions::merge(const ParsedOptions& parsed)
{
    verbose = verbose || parsed.has("verbose");
    json = json || parsed.has("json");
    help = help || parsed.has("help");
    version = version || parsed.has("version");
    if (auto dir = parsed.value("root")) {
        if (root && *root != *dir) {
            throw UsageError(I18n("Option {} is given more than once", "--root"));
        }
        root = dir;
    }
}

Session::Session(const GlobalOptions& options) : m_options(options), m_out(&std::cout)
{
    OrvelSubscription::Callbacks handlers;
    handlers.message = [this](OrvelSubscription::MessageLevel level, const std::string& text) {
        libraryMessage(level, text);
    };
    // Without a terminal to show them on, the library is not asked for
    // steps at all: an import would otherwise describe every file it writes.
    m_showsProgress = !json() && isatty(STDERR_FILENO) == 1;
    if (m_showsProgress) {
        handlers.progress = [this](const OrvelSubscription::Progress& step) {
            progress(step.total == 0
                         ? step.text
                         : "[" + std::to_string(step.step) + "/" + std::to_string(step.total) + "] " + step.text);
        };
    }
    handlers.chooseOrganization = [this](const std::vector<OrvelSubscription::Organization>& choices) {
        return askOrganization(choices);
    };
    OrvelSubscription::setCallbacks(std::move(handlers));
}

Session::~Session()
{
    OrvelSubscription::setCallbacks({});
    clearProgress();
    m_out->flush();
}

std::ostream& Session::err()
{
    clearProgress();
    // Keep the order of lines when both streams go to one terminal.
    m_out->flush();
    return std::cerr;
}

void Session::clearProgress()
{
    if (m_progressShown) {
        m_progressShown = false;
        std::cerr << "\r\033[K" << std::flush;
    }
}

void Session::libraryMessage(OrvelSubscription::MessageLevel level, const std::string& text)
{
    // The library's verbose switch says whether a message is for the user:
    // it is on with --verbose, and while the library shows a warning that
    // must be seen whatever the switch.
    if (!OrvelSubscription::isVerbose()) {
        return;
    }
    using OrvelSubscription::MessageLevel;
    if (m_options.verbose) {
        static const char* const words[] = {"INFO", "WARNING", "ERROR", "DEBUG"};
        const auto index = static_cast<std::size_t>(level);
        err() << (index < 4 ? words[index] : "DEBUG") << ' ' << visibleText(text) << std::endl;
    } else if (level == MessageLevel::Warning) {
        warning(text);
    } else if (level == MessageLevel::Error) {
        error(text);
    } else {
        err() << visibleText(text) << std::endl;
    }
}

std::optional<std::string> Session::askOrganization(const std::vector<OrvelSubscription::Organization>& choices)
{
    // As a script sees it: the list and the prompt on standard error, the
    // answer from the next line of standard input, which the password may
    // have come through before.
    std::ostream& prompt = err();
    // Keys come from the server: shown, never sent to the terminal raw.
    prompt << visibleText(I18n("User {} is member of following organizations:", m_user));
    for (std::size_t i = 0; i < choices.size(); ++i) {
        prompt << (i == 0 ? " " : ", ") << visibleText(choices[i].key);
    }
    prompt << '\n' << I18n("Organization: ") << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // An empty answer is refused by the library as no organisation of the
    // list, which is what the user is told.
    return answer;
}

void Session::printJson(const web::json::value& value)
{
    out() << value.serialize() << '\n';
}

void Session::result(const std::string& message)
{
    if (!json()) {
        out() << visibleText(message) << '\n';
    }
}

void Session::error(const std::string& message)
{
    err() << "orvel-subscription: " << visibleText(message) << std::endl;
}

void Session::warning(const std::string& message)
{
    err() << "orvel-subscription: " << I18n("warning:") << ' ' << visibleText(message) << std::endl;
}

bool Session::showsProgress() const
{
    return m_showsProgress;
}

// One line that each step overwrites: the result line that follows is not
// a repetition of the last step. Cut to the terminal's width, since a line
// that wraps could not be overwritten.
void Session::progress(const std::string& message)
{
    if (!showsProgress()) {
        return;
    }
    m_out->flush();
    std::string line = visibleText(message);
    struct winsize size { };
    const std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
    if (line.size() >= width) {
        // Cut at a character boundary: never inside a UTF-8 sequence.
        std::size_t cut = width - 1;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    std::cerr << "\r\033[K" << line << std::flush;
    m_progressShown = true;
}

void Session::failure(const std::string& message, const std::map<std::string, std::string>& details)
{
    if (!message.empty()) {
        error(message);
    }
    // Every request with the certificate gets the same refusal until the
    // identity is replaced or removed. The advice is given once: the
    // library's own message usually carries it already.
    if (auto deleted = details.find(OrvelSubscription::Detail::Deleted);
        deleted != details.end() && deleted->second == "true" &&
        message.find("register --force") == std::string::npos) {
        error(I18n("This host's consumer was deleted at the server. Run 'orvel-subscription register --force' to "
                   "register again, or 'orvel-subscription clean' to remove the local identity."));
    }
}

int Session::finish(bool ok, const std::string& message)
{
    if (ok) {
        result(message);
        return EXIT_OK;
    }
    error(message);
    return EXIT_FAILED;
}

} // namespace cli
