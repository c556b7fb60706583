// repos: the package repositories this host's certificates give it.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

#include <fmt/format.h>

namespace cli {

namespace {

using namespace OrvelSubscription;

// Every field of the record becomes one JSON member under a camel-case key, strings as strings and
// flags as booleans, so a script sees the same keys for each repository whether it is offered or
// not.
web::json::value toJson(const RepositoryRecord& record)
{
    web::json::value object = web::json::value::object();
    object["label"] = web::json::value::string(record.label);
    object["name"] = web::json::value::string(record.name);
    object["type"] = web::json::value::string(record.type);
    object["manager"] = web::json::value::string(record.manager);
    object["url"] = web::json::value::string(record.url);
    object["offered"] = web::json::value::boolean(record.offered);
    object["enabled"] = web::json::value::boolean(record.enabled);
    object["enabledBy"] = web::json::value::string(record.enabledBy);
    object["certificate"] = web::json::value::string(record.certificate);
    object["serial"] = web::json::value::string(record.serial);
    object["contentAccess"] = web::json::value::boolean(record.contentAccess);
    object["reachable"] = web::json::value::boolean(record.reachable);
    object["reason"] = web::json::value::string(record.reason);
    return object;
}

// Wraps the whole result: the status code as a number, the message, one object per repository in
// listing order, the problems as strings and the files member from cli::toJson. The same document
// is printed for --list, --enable and --disable.
web::json::value toJson(const RepositoriesStatus& status)
{
    web::json::value object = web::json::value::object();
    object["code"] = web::json::value::number(status.code);
    object["message"] = web::json::value::string(status.message);
    std::vector<web::json::value> repositories;
    for (const RepositoryRecord& record : status.repositories) {
        repositories.push_back(toJson(record));
    }
    object["repositories"] = web::json::value::array(repositories);
    std::vector<web::json::value> problems;
    for (const std::string& problem : status.problems) {
        problems.push_back(web::json::value::string(problem));
    }
    object["problems"] = web::json::value::array(problems);
    object["files"] = cli::toJson(status.files);
    return object;
}

// A line's format translated once: a listing of thousands of repositories
// prints seven lines for each, and every catalog lookup reads the
// environment. A catalog entry whose placeholders do not match falls back to
// the source text, as I18n does.
class LineFormat {
public:
    explicit LineFormat(const char* source) : m_source(source), m_translated(translate(source)) { }

    template <typename... Args> std::string operator()(const Args&... args) const
    {
        // fmt::runtime is needed because the format string is only known at run time, so fmt
        // checks it against args here, on each call, and throws format_error when the placeholders
        // do not fit.
        try {
            return fmt::format(fmt::runtime(m_translated), args...);
        } catch (const fmt::format_error&) {
            return fmt::format(fmt::runtime(m_source), args...);
        }
    }

private:
    // The source is kept beside the translation only as the fallback used by the catch above.
    const char* m_source;
    const char* m_translated;
};

// One block per repository: a table would not fit the URLs and reasons in
// 80 columns.
void printRepositories(Session& session, const RepositoriesStatus& status)
{
    // The seven line formats and the fixed words are built once before the loop; "yes" and "no"
    // are translated here to fill the Enabled line.
    const auto offeredNo = LineFormat("Offered:     no: {}");
    const auto certificate = LineFormat("Certificate: {}");
    const auto name = LineFormat("Name:        {}");
    const auto url = LineFormat("URL:         {}");
    const auto manager = LineFormat("Manager:     {}");
    const auto enabled = LineFormat("Enabled:     {} ({})");
    const auto unreachable = LineFormat("Reachable:   no: {}");
    // The reachable line has no placeholder, so plain I18n gives the finished string.
    const std::string reachable = I18n("Reachable:   yes");
    const std::string yes = I18n("yes");
    const std::string no = I18n("no");

    std::ostream& out = session.out();
    for (const RepositoryRecord& record : status.repositories) {
        out << visibleText(record.label) << "\n";
        // A repository that is not offered gets only two lines under its label, why it is not
        // offered and its certificate; its name, URL, manager and state are not shown.
        if (!record.offered) {
            out << "  " << offeredNo(visibleText(record.reason)) << "\n";
            out << "  " << certificate(visibleText(record.certificate)) << "\n";
            continue;
        }
        out << "  " << name(visibleText(record.name)) << "\n";
        out << "  " << url(visibleText(record.url)) << "\n";
        out << "  " << manager(record.manager) << "\n";
        // The first placeholder takes the translated yes or no, the second the record's enabledBy
        // text as it stands, giving a line such as "Enabled:     yes (...)".
        out << "  " << enabled(record.enabled ? yes : no, record.enabledBy) << "\n";
        out << "  " << certificate(visibleText(record.certificate)) << "\n";
        // The fixed line is used when reachable; otherwise the record's reason is shown after
        // "no:".
        out << "  " << (record.reachable ? reachable : unreachable(visibleText(record.reason))) << "\n";
    }
    // The notice appears only when the list is empty; a list whose repositories are all not
    // offered still prints their blocks instead.
    if (status.repositories.empty()) {
        out << I18n("No content is granted to this system.") << "\n";
    }
}

class ReposCommand : public Command {
public:
    std::string name() const override { return "repos"; }
    std::string summary() const override
    {
        return I18n("List, enable or disable the package repositories the certificates give this host");
    }
    std::string synopsis() const override { return "--list | --enable LABEL... | --disable LABEL..."; }
    // All three options take no value of their own; the labels for --enable and --disable arrive
    // as positional words.
    std::vector<OptionDef> options() const override
    {
        return {
            {"list", "", I18n("show every granted repository: URL, manager, enabled and why, certificate, reachable")},
            {"enable", "",
             I18n("enable the repositories with these labels on this host, whatever the server's default")},
            {"disable", "", I18n("disable the repositories with these labels on this host")},
        };
    }
    std::string description() const override
    {
        return I18n("The choices of --enable and --disable are kept in /var/lib/orvel-subscription/repositories "
                    "and survive refreshes. The definitions are written to "
                    "/etc/apt/sources.list.d/orvel-subscription.sources, /etc/apt/apt.conf.d/90orvel-subscription "
                    "and /etc/yum.repos.d/orvel-subscription.repo after every change of certificates.");
    }
    // With --list no words are accepted; with --enable or --disable at least one label must
    // follow, so a bare "repos --enable" is a usage error before the library is called.
    void check(const ParsedOptions& parsed) const override
    {
        requireOneOf(parsed, {"list", "enable", "disable"});
        if (parsed.has("list")) {
            requireNoWords(parsed);
        } else if (parsed.positionals().empty()) {
            throw UsageError(I18n("Name at least one repository label (see 'repos --list')"));
        }
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        // --list only reads; otherwise the second argument is true for --enable and false for
        // --disable, since check has required one of the three options.
        const RepositoriesStatus status =
            parsed.has("list") ? repositories() : setRepositoriesEnabled(parsed.positionals(), parsed.has("enable"));
        // JSON is printed before the failure check, so a script receives the status document even
        // when the command fails, while the error itself goes to standard error.
        if (session.json()) {
            session.printJson(toJson(status));
        }
        // Failed ends here with EXIT_FAILED and without the problems being shown as warnings.
        if (status.code == RepositoriesCode::Failed) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        if (!session.json()) {
            if (parsed.has("list")) {
                printRepositories(session, status);
            } else {
                // One result line per label as typed, in command-line order: "repos --enable a b"
                // prints "Repository a is enabled." then "Repository b is enabled."
                for (const std::string& label : parsed.positionals()) {
                    session.result(parsed.has("enable") ? I18n("Repository {} is enabled.", label)
                                                        : I18n("Repository {} is disabled.", label));
                }
            }
        }
        // Problems go to standard error in text and JSON modes alike, so they never break the JSON
        // on standard output.
        for (const std::string& problem : status.problems) {
            session.warning(problem);
        }
        // Any code other than Success and Failed still prints the results and warnings above but
        // exits with EXIT_FAILED.
        return status.code == RepositoriesCode::Success ? EXIT_OK : EXIT_FAILED;
    }
};

} // namespace

// Turns the two known content-access modes into a sentence for the user; any other mode, the empty
// one included, is returned unchanged.
std::string contentAccessText(const std::string& mode)
{
    if (mode == "org_environment") {
        return I18n("organization-wide (one content-access certificate; attaching is not needed)");
    }
    if (mode == "entitlement") {
        return I18n("through attached subscriptions (entitlement)");
    }
    return mode;
}

// Adds the repos command to the list, which owns it through the unique_ptr.
void addRepositoryCommands(CommandList& list)
{
    list.push_back(std::make_unique<ReposCommand>());
}

} // namespace cli
