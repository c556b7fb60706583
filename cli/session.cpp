#include "session.h"

#include "text.h"

#include <iostream>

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

Session::Session(const GlobalOptions& options) : m_options(options)
{
    m_stdout = std::cout.rdbuf();
    m_out = std::make_unique<std::ostream>(m_stdout);
    std::cout.rdbuf(std::cerr.rdbuf());
}

Session::~Session()
{
    m_out->flush();
    std::cout.rdbuf(m_stdout);
}

std::ostream& Session::err()
{
    // Keep the order of lines when both streams go to one terminal.
    m_out->flush();
    return std::cerr;
}

void Session::printJson(const web::json::value& value)
{
    out() << value.serialize() << '\n';
}

void Session::result(const std::string& message)
{
    if (!json()) {
        out() << message << '\n';
    }
}

void Session::error(const std::string& message)
{
    err() << "orvel-subscription: " << message << std::endl;
}

void Session::warning(const std::string& message)
{
    err() << "orvel-subscription: " << I18n("warning:") << ' ' << message << std::endl;
}

bool Session::showsProgress() const
{
    return !json() && isatty(STDERR_FILENO) == 1;
}

void Session::progress(const std::string& message)
{
    if (showsProgress()) {
        err() << message << std::endl;
    }
}

void Session::failure(const std::string& message, const std::map<std::string, std::string>& details)
{
    if (!message.empty()) {
        error(message);
    }
    // Every request with the certificate gets the same refusal until the
    // identity is replaced or removed.
    if (auto deleted = details.find("deleted"); deleted != details.end() && deleted->second == "true") {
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
