// attach, remove, refresh: taking, giving back and re-fetching entitlements.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using namespace OrvelSubscription;

// Joins the ids in the set's sorted order with ", " between them, e.g. {"a", "b"} gives "a, b"; an
// empty set gives an empty text.
std::string joined(const std::set<std::string>& ids)
{
    std::string text;
    for (const auto& id : ids) {
        text += text.empty() ? id : ", " + id;
    }
    return text;
}

// One line per attach outcome: the message, the products it brought, and
// the note of a stage that went wrong after the entitlement was created.
std::string describe(const AttachStatus& status)
{
    std::string line = status.message;
    // Products are appended only to a successful attach that names some; every other code keeps
    // the bare message.
    if (status.code == AttachCode::Attached && !status.productIds.empty()) {
        line += " (" + I18n("products: {}", joined(status.productIds)) + ")";
    }
    return line;
}

// Returns the text under the Downloading detail, or an empty string when the record has none;
// callers treat a non-empty note as certificates still missing on this host.
std::string downloadNote(const AttachStatus& status)
{
    auto it = status.details.find(OrvelSubscription::Detail::Downloading);
    return it == status.details.end() ? std::string() : it->second;
}

// Attaches one pool by id and maps the record's code to the exit status: NotNeeded succeeds with
// its message, any code other than Attached fails with the record's details, and Attached succeeds
// unless a download note remains. The JSON record is printed before any text line, whatever the
// outcome.
int attachPool(Session& session, const std::string& poolId)
{
    const AttachStatus status = attach(poolId);
    if (session.json()) {
        session.printJson(toJson(status));
    }
    if (status.code == AttachCode::NotNeeded) {
        session.result(status.message);
        return EXIT_OK;
    }
    if (status.code != AttachCode::Attached) {
        session.failure(status.message, status.details);
        return EXIT_FAILED;
    }
    session.result(describe(status));
    // The entitlement exists at the server, but its certificates are not all
    // here: the host is not entitled yet, so this is not a success.
    if (const std::string note = downloadNote(status); !note.empty()) {
        session.error(note);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Runs the automatic attach, prints a counted line for each attempt, and then lets the overall
// code decide the exit status.
int attachAuto(Session& session)
{
    session.progress(I18n("Looking for pools for the installed products..."));
    const AutoAttachStatus status = autoAttach();
    if (session.json()) {
        session.printJson(toJson(status));
    }
    // From NoInstalledProducts on nothing was tried (no products, no pool list,
    // not registered, the run could not start).
    if (status.code >= AutoAttachCode::NoInstalledProducts) {
        session.failure(status.message, status.details);
        return EXIT_FAILED;
    }
    // One line per installed product: attached, already subscribed, or why not.
    const std::size_t total = status.attached.size();
    // Holds the details of the last attempt that carries a Deleted detail; a later one overwrites
    // an earlier one, and it stays empty when no attempt has one, so the final failure then
    // carries no details.
    std::map<std::string, std::string> deleted;
    for (std::size_t i = 0; i < total; ++i) {
        const AttachStatus& attempt = status.attached[i];
        // Counts from one, e.g. the third of five attempts gives "[3/5] ".
        const std::string counter = "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] ";
        if (attempt.code == AttachCode::Attached) {
            session.result(counter + describe(attempt));
        } else {
            session.error(counter + attempt.message);
        }
        // A download note is reported as an error even for an attempt marked Attached, but unlike
        // attachPool it does not change the exit code by itself.
        if (const std::string note = downloadNote(attempt); !note.empty()) {
            session.error(counter + note);
        }
        if (attempt.details.count(OrvelSubscription::Detail::Deleted)) {
            deleted = attempt.details;
        }
    }
    // The record's code and message decide, as they do in the JSON form.
    if (status.code == AutoAttachCode::AllSubscribed) {
        session.result(status.message);
        return EXIT_OK;
    }
    // Any overall code other than AllSubscribed fails, even when some attempts attached; the
    // details passed are the deleted ones gathered in the loop.
    session.failure(status.message, deleted);
    return EXIT_FAILED;
}

// check demands no free words and exactly one of --pool and --auto, which lets run take the pool
// value without testing it.
class AttachCommand : public Command {
public:
    std::string name() const override { return "attach"; }
    std::string summary() const override { return I18n("Attach a subscription pool to this host"); }
    std::string synopsis() const override { return "--pool ID | --auto"; }
    std::vector<OptionDef> options() const override
    {
        return {
            {"pool", "ID", I18n("attach the pool with this id (see 'list --available')")},
            {"auto", "", I18n("attach, for each installed product, the first pool that offers it")},
        };
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        requireOneOf(parsed, {"pool", "auto"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("auto")) {
            return attachAuto(session);
        }
        // Dereferenced without a test: check has already required --pool whenever --auto is
        // absent.
        return attachPool(session, *parsed.value("pool"));
    }
};

// "Activation removed: serial ..., entitlement ..., product ...".
std::string describeRemoval(const ProductStatus& status)
{
    std::string line = status.message;
    if (!status.name.empty() || !status.id.empty()) {
        line += ": " + I18n("serial {}, entitlement {}, product {}", status.serial, status.id, status.name);
    }
    return line;
}

// The record printers of output.h stay visible beside this one.
using cli::toJson;

// Builds the remove-all record as an object with code, message, the list of per-entitlement
// records and details, each nested part converted by the printers of output.h.
web::json::value toJson(const RemoveAllStatus& status)
{
    web::json::value object = web::json::value::object();
    object["code"] = web::json::value::number(status.code);
    object["message"] = web::json::value::string(status.message);
    object["removed"] = cli::toJson(status.removed);
    object["details"] = cli::toJson(status.details);
    return object;
}

// Gives back one entitlement by serial; any code but Removed fails with the record's message and
// details, and success prints the serial, entitlement and product line.
int removeOne(Session& session, const std::string& serial)
{
    const ProductStatus status = remove(serial);
    if (session.json()) {
        session.printJson(toJson(status));
    }
    if (status.code != RemoveCode::Removed) {
        session.failure(status.message, status.details);
        return EXIT_FAILED;
    }
    session.result(describeRemoval(status));
    return EXIT_OK;
}

// Prints a line for each per-entitlement record, successes as results and the others as errors,
// and then hands the overall code and message to session.finish, whose return value becomes the
// exit status.
int removeEverything(Session& session)
{
    const RemoveAllStatus status = removeAll();
    if (session.json()) {
        session.printJson(toJson(status));
    }
    for (const auto& record : status.removed) {
        if (record.code == RemoveCode::Removed) {
            session.result(describeRemoval(record));
        } else {
            session.error(record.message);
        }
    }
    return session.finish(status.code == RemoveAllCode::Removed, status.message);
}

// check demands no free words and exactly one of --serial and --all, so run can dereference the
// serial value when --all is absent.
class RemoveCommand : public Command {
public:
    std::string name() const override { return "remove"; }
    std::string summary() const override
    {
        return I18n("Give back attached entitlements and delete their certificates");
    }
    std::string synopsis() const override { return "--serial SERIAL | --all"; }
    std::vector<OptionDef> options() const override
    {
        return {{"serial", "SERIAL", I18n("serial of the entitlement certificate (see 'list --consumed'; any case)")},
                {"all", "", I18n("every entitlement of this host, with one request to the server")}};
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        requireOneOf(parsed, {"serial", "all"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("all")) {
            return removeEverything(session);
        }
        return removeOne(session, *parsed.value("serial"));
    }
};

class RefreshCommand : public Command {
public:
    std::string name() const override { return "refresh"; }
    std::string summary() const override
    {
        return I18n("Fetch the entitlement certificates the server holds for this host, drop those it no longer "
                    "lists");
    }
    std::string synopsis() const override { return "[--unattended]"; }
    std::vector<OptionDef> options() const override
    {
        return {{"unattended", "",
                 I18n("run as the timer does: exit 0 on a host that is not registered, and clean a host whose "
                      "consumer the server has deleted")}};
    }
    std::string description() const override
    {
        return I18n("Asks the server for this host's consumer (renewing an identity certificate near its end), "
                    "sends the host's facts and installed products when they changed, and fetches the entitlement "
                    "certificates the host lacks, removing those given back elsewhere. Writes the health record. "
                    "Safe to run at any time; the orvel-subscription-refresh timer runs 'refresh --unattended' "
                    "daily when enabled.");
    }
    void check(const ParsedOptions& parsed) const override { requireNoWords(parsed); }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        const bool unattended = parsed.has("unattended");
        session.progress(I18n("Asking the server for this host's entitlement certificates..."));
        const RefreshStatus status = refresh(unattended);
        // With --unattended a host that is not registered is no failure: the record is still
        // printed as JSON, the message goes out as a result, and the exit code is 0. Without the
        // option, NotRegistered falls through to the failure below.
        if (unattended && status.code == RefreshCode::NotRegistered) {
            if (session.json()) {
                session.printJson(toJson(status));
            }
            session.result(status.message);
            return EXIT_OK;
        }
        // The JSON is printed before the added and removed lines, however the refresh ended.
        if (session.json()) {
            session.printJson(toJson(status));
        }
        // Added and removed serials are listed even when the refresh then fails, so a partial
        // refresh still tells what it changed.
        for (const auto& serial : status.added) {
            session.result(I18n("Added entitlement certificate {}", serial));
        }
        for (const auto& serial : status.removed) {
            session.result(I18n("Removed entitlement certificate {}", serial));
        }
        // Only Done exits 0; every other code reports its message and details as a failure.
        if (status.code != RefreshCode::Done) {
            session.failure(status.message, status.details);
            return EXIT_FAILED;
        }
        session.result(status.message);
        return EXIT_OK;
    }
};

} // namespace

// Registers the three commands in the order attach, remove, refresh; the list holds each through a
// unique_ptr.
void addEntitlementCommands(CommandList& list)
{
    list.push_back(std::make_unique<AttachCommand>());
    list.push_back(std::make_unique<RemoveCommand>());
    list.push_back(std::make_unique<RefreshCommand>());
}

} // namespace cli
