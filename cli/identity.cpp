// identity: the host's consumer identity, from the local files and, on
// request, as the server keeps it.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using namespace OrvelSubscription;
using web::json::value;

// The record printers of output.h stay visible beside this one.
using cli::toJson;

// The certificate's lifetime becomes notBefore and notAfter, numbers cast to 64 bits from the time
// pair; the other fields are copied as strings and fromServer as a boolean.
value toJson(const IdentityStatus& status)
{
    value lifeTime = value::object();
    lifeTime["notBefore"] = value::number(static_cast<int64_t>(status.lifeTime.first));
    lifeTime["notAfter"] = value::number(static_cast<int64_t>(status.lifeTime.second));
    value object = value::object();
    object["code"] = value::number(status.code);
    object["message"] = value::string(status.message);
    object["uuid"] = value::string(status.uuid);
    object["name"] = value::string(status.name);
    object["organization"] = value::string(status.organization);
    object["organizationName"] = value::string(status.organizationName);
    object["serverUrl"] = value::string(status.serverUrl);
    object["lifeTime"] = lifeTime;
    object["fromServer"] = value::boolean(status.fromServer);
    object["details"] = cli::toJson(status.details);
    return object;
}

// Writes the identity as labelled lines directly to the session's output stream, one per field,
// ending with the certificate's validity dates.
void printIdentity(Session& session, const IdentityStatus& status)
{
    std::ostream& out = session.out();
    out << I18n("Consumer UUID: {}", status.uuid) << '\n';
    // Without the server only this host's name is known, which is what
    // registration sent.
    out << (status.fromServer ? I18n("Name: {}", status.name) : I18n("Host name: {}", status.name)) << '\n';
    // The organization's name is added in parentheses only when it is known and differs from the
    // organization, e.g. "org1" with name "Org One" gives "Organization: org1 (Org One)", while
    // "org1" with no name gives "Organization: org1".
    out << (status.organizationName.empty() || status.organizationName == status.organization
                ? I18n("Organization: {}", status.organization)
                : I18n("Organization: {} ({})", status.organization, status.organizationName))
        << '\n';
    // A known content access mode is shown first; failing that, the error about it is shown as
    // unknown; with neither detail, no content access line is printed.
    if (auto mode = status.details.find(OrvelSubscription::Detail::ContentAccessMode); mode != status.details.end()) {
        out << I18n("Content access: {}", contentAccessText(mode->second)) << '\n';
    } else if (auto error = status.details.find(OrvelSubscription::Detail::ContentAccessModeError);
               error != status.details.end()) {
        out << I18n("Content access: unknown ({})", visibleText(error->second)) << '\n';
    }
    out << I18n("Server: {}", status.serverUrl) << '\n';
    out << I18n("Identity certificate valid from {} to {}", formatDate(status.lifeTime.first),
                formatDate(status.lifeTime.second))
        << '\n';
}

class IdentityCommand : public Command {
public:
    std::string name() const override { return "identity"; }
    std::string summary() const override
    {
        return I18n("Show this host's consumer identity: UUID, name, organization, server, validity");
    }
    std::string synopsis() const override { return "[--server | --regenerate]"; }
    std::vector<OptionDef> options() const override
    {
        return {{"server", "",
                 I18n("also ask the server, which confirms that it still has the consumer and "
                      "tells its name and the organization's name")},
                {"regenerate", "",
                 I18n("have the server issue a new identity certificate now, and replace the certificate and key")}};
    }
    std::string description() const override
    {
        return I18n("Reads the identity certificate; nothing is changed. With --regenerate the server issues a "
                    "new identity certificate, which replaces the certificate and key as one pair (needs root). "
                    "With --server the server is asked for "
                    "the consumer: exit code 1 when it has deleted it or cannot be asked. Exit code 1 also when "
                    "the host is not registered.");
    }
    // --regenerate may not be combined with --server, while both may be absent.
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        forbidWith(parsed, "regenerate", {"server"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        // Regenerating replaces the whole run, so nothing of the current identity is printed
        // first.
        if (parsed.has("regenerate")) {
            return regenerate(session);
        }
        const IdentityStatus status = identity(parsed.has("server"));
        if (session.json()) {
            session.printJson(toJson(status));
        } else if (!status.uuid.empty()) {
            printIdentity(session, status);
            // Whether the server was asked and what it said.
            if (status.fromServer && status.code == IdentityCode::Registered) {
                session.result(status.message);
            }
        }
        // Any code other than Registered prints the message as an error and exits 1, in JSON mode
        // as well.
        if (status.code != IdentityCode::Registered) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }

private:
    // Asks for a new identity certificate and reports the outcome as run does: JSON first when
    // requested, then the message either as an error with exit 1 or as a result with exit 0.
    static int regenerate(Session& session)
    {
        session.progress(I18n("Asking the server for a new identity certificate..."));
        const IdentityStatus status = regenerateIdentity();
        if (session.json()) {
            session.printJson(toJson(status));
        }
        if (status.code != IdentityCode::Registered) {
            session.error(status.message);
            return EXIT_FAILED;
        }
        session.result(status.message);
        return EXIT_OK;
    }
};

} // namespace

void addIdentityCommands(CommandList& list)
{
    list.push_back(std::make_unique<IdentityCommand>());
}

} // namespace cli
