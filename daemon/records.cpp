/*
 * Turns the library's result records into a{sv} dictionaries. record() builds the three entries
 * every dictionary shares, and each toDict overload starts from it and adds its type's payload.
 * Nested records are converted by calling toDict and toDicts again, and enum codes are cast to int
 * so every "code" is an int32.
 */
#include "records.h"

#include <cstdint>
#include <set>

namespace orveld {

namespace {

using sdbus::Variant;

std::vector<std::string> asList(const std::set<std::string>& items)
{
    // The set is ordered, so the list comes out sorted and without duplicates.
    return {items.begin(), items.end()};
}

void addLifeTime(Dict& dict, const std::pair<time_t, time_t>& lifeTime)
{
    // time_t is widened to int64 so the D-Bus type is always x, whatever the platform's time_t.
    dict["notBefore"] = Variant(static_cast<std::int64_t>(lifeTime.first));
    dict["notAfter"] = Variant(static_cast<std::int64_t>(lifeTime.second));
}

} // namespace

Dict record(int code, const std::string& message, const std::map<std::string, std::string>& details)
{
    // "details" is always present, an empty a{ss} when the caller passes none, and "code" is
    // always int32, which keepServer relies on when it reads it back.
    return {
        {"code", Variant(static_cast<std::int32_t>(code))},
        {"message", Variant(message)},
        {"details", Variant(details)},
    };
}

Dict toDict(const OrvelSubscription::ClientStatus& status)
{
    return record(static_cast<int>(status.code), status.message, status.details);
}

Dict toDict(const InterfaceCandidates::ServiceStatus& status)
{
    return record(static_cast<int>(status.code), status.message, status.details);
}

Dict toDict(const InterfaceCandidates::ConfigStatus& status)
{
    // A configuration record passes no details, so it gets an empty map; each option pair such as
    // (server, port) becomes the key "server.port".
    Dict dict = record(static_cast<int>(status.code), status.message);
    std::map<std::string, std::string> options;
    for (const auto& [option, value] : status.options) {
        options[option.first + "." + option.second] = value;
    }
    dict["value"] = Variant(status.value);
    dict["options"] = Variant(options);
    return dict;
}

Dict toDict(const OrvelSubscription::AttachStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    dict["productIds"] = Variant(asList(status.productIds));
    return dict;
}

Dict toDict(const OrvelSubscription::AutoAttachStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    std::vector<Dict> attached;
    for (const auto& one : status.attached) {
        // Each attached element goes through the toDict overload for its type, giving one nested
        // dictionary per element.
        attached.push_back(toDict(one));
    }
    dict["attached"] = Variant(attached);
    return dict;
}

Dict toDict(const OrvelSubscription::RefreshStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    dict["added"] = Variant(asList(status.added));
    dict["removed"] = Variant(asList(status.removed));
    return dict;
}

Dict toDict(const OrvelSubscription::ProductStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    dict["id"] = Variant(status.id);
    dict["name"] = Variant(status.name);
    dict["serial"] = Variant(status.serial);
    addLifeTime(dict, status.lifeTime);
    return dict;
}

Dict toDict(const OrvelSubscription::ActivationStatus& status)
{
    // The entitlements list is converted through toDicts, so each certificate carries its own
    // code, message and lifetime.
    Dict dict = record(static_cast<int>(status.code), status.message, status.details);
    dict["entitlements"] = Variant(toDicts(status.entitlements));
    return dict;
}

Dict toDict(const OrvelSubscription::IdentityStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    dict["uuid"] = Variant(status.uuid);
    dict["name"] = Variant(status.name);
    dict["organization"] = Variant(status.organization);
    dict["organizationName"] = Variant(status.organizationName);
    dict["serverUrl"] = Variant(status.serverUrl);
    dict["fromServer"] = Variant(status.fromServer);
    addLifeTime(dict, status.lifeTime);
    return dict;
}

Dict toDict(const OrvelSubscription::RepositoriesStatus& status)
{
    // No details are passed, so a repositories record always has an empty "details".
    Dict dict = record(status.code, status.message);
    std::vector<Dict> repositories;
    for (const auto& repo : status.repositories) {
        // Every repository gets all thirteen keys even when a field is empty, so a reader can look
        // each one up without checking.
        repositories.push_back({{"label", Variant(repo.label)},
                                {"name", Variant(repo.name)},
                                {"type", Variant(repo.type)},
                                {"manager", Variant(repo.manager)},
                                {"url", Variant(repo.url)},
                                {"offered", Variant(repo.offered)},
                                {"enabled", Variant(repo.enabled)},
                                {"enabledBy", Variant(repo.enabledBy)},
                                {"certificate", Variant(repo.certificate)},
                                {"serial", Variant(repo.serial)},
                                {"contentAccess", Variant(repo.contentAccess)},
                                {"reachable", Variant(repo.reachable)},
                                {"reason", Variant(repo.reason)}});
    }
    dict["repositories"] = Variant(repositories);
    // "problems" and "files" go in as the record holds them; their D-Bus types follow their C++
    // types.
    dict["problems"] = Variant(status.problems);
    dict["files"] = Variant(status.files);
    return dict;
}

Dict toDict(const OrvelSubscription::RemoveAllStatus& status)
{
    Dict dict = record(status.code, status.message, status.details);
    dict["removed"] = Variant(toDicts(status.removed));
    return dict;
}

std::vector<Dict> toDicts(const std::list<OrvelSubscription::ProductStatus>& statuses)
{
    std::vector<Dict> dicts;
    // The size is known in advance, so one reservation covers every record.
    dicts.reserve(statuses.size());
    for (const auto& status : statuses) {
        dicts.push_back(toDict(status));
    }
    return dicts;
}

} // namespace orveld
