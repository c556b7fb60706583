// facts: what the host is, as the server accounts for it, and sending it now.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using namespace OrvelSubscription;
using web::json::value;

// Writes the facts as a JSON object of strings keyed by fact name, beside the code, message and
// details; with no facts that object is empty rather than absent.
value toJson(const FactsStatus& status)
{
    value facts = value::object();
    for (const auto& [name, fact] : status.facts) {
        facts[name] = value::string(fact);
    }
    value object = value::object();
    object["code"] = value::number(status.code);
    object["message"] = value::string(status.message);
    object["facts"] = facts;
    object["details"] = cli::toJson(status.details);
    return object;
}

class FactsCommand : public Command {
public:
    std::string name() const override { return "facts"; }
    std::string summary() const override
    {
        return I18n("Show the facts that describe this host to the server (processors, memory, system, "
                    "virtualization), or send them now");
    }
    std::string synopsis() const override { return "[--update]"; }
    std::vector<OptionDef> options() const override
    {
        return {{"update", "", I18n("send the facts and installed products to the server now (needs root)")}};
    }
    std::string description() const override
    {
        return I18n("The distribution is read below --root; processors, memory, kernel and virtualization "
                    "from the running system. Every refresh sends the facts by itself when they changed.");
    }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    // With --update the facts are sent and the returned record is used; without it they are only
    // read through facts().
    int run(Session& session, const ParsedOptions& parsed) override
    {
        const bool update = parsed.has("update");
        if (update) {
            session.progress(I18n("Sending this host's facts to the server..."));
        }
        const FactsStatus status = update ? updateFacts() : facts();
        // In JSON mode the record is printed whatever its code. In text mode the fact lines appear
        // only when the code is Done, so a failure shows just its message.
        if (session.json()) {
            session.printJson(toJson(status));
        } else if (status.code == FactsCode::Done) {
            for (const auto& [name, fact] : status.facts) {
                session.result(name + ": " + fact);
            }
        }
        if (status.code != FactsCode::Done) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        // Only a send has a message to print on success; a plain listing ends with its facts.
        if (update) {
            session.result(status.message);
        }
        return EXIT_OK;
    }
};

} // namespace

void addFactsCommands(CommandList& list)
{
    list.push_back(std::make_unique<FactsCommand>());
}

} // namespace cli
