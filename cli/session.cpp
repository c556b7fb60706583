#include "session.h"

#include "output.h"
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

namespace {

/// The library's own lines (verbose log, request tracing, the organisation
/// prompt) quote server answers too: each line reaches standard error
/// through visibleText, its line break kept.
class VisibleLines : public std::streambuf {
public:
    explicit VisibleLines(std::streambuf* target) : m_target(target) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (traits_type::to_char_type(c) == '\n') {
            emit();
            m_target->sputc('\n');
        } else {
            m_pending += traits_type::to_char_type(c);
        }
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        for (std::streamsize i = 0; i < count; ++i) {
            overflow(traits_type::to_int_type(text[i]));
        }
        return count;
    }

    // A prompt is flushed without a line break and must show at once.
    int sync() override
    {
        emit();
        return m_target->pubsync();
    }

private:
    void emit()
    {
        const std::string shown = visibleText(m_pending);
        m_target->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
        m_pending.clear();
    }

    std::streambuf* m_target;
    std::string m_pending;
};

} // namespace

Session::Session(const GlobalOptions& options) : m_options(options)
{
    m_stdout = std::cout.rdbuf();
    m_out = std::make_unique<std::ostream>(m_stdout);
    m_libraryLines = std::make_unique<VisibleLines>(std::cerr.rdbuf());
    std::cout.rdbuf(m_libraryLines.get());
}

Session::~Session()
{
    m_out->flush();
    m_libraryLines->pubsync();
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
    return !json() && isatty(STDERR_FILENO) == 1;
}

void Session::progress(const std::string& message)
{
    if (showsProgress()) {
        err() << visibleText(message) << std::endl;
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
