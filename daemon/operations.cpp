/*
 * Wraps the subscription library's calls as the service's methods, each turning the library's
 * record into a Dict through the records.h converters. The constructor sets the root, caches every
 * option name and installs front-end callbacks that write into m_organizations and m_warnings.
 * begin() clears those two and sets the root again, so it has to run before each method whose
 * result reads them. Registration records the organisations the library offers instead of picking
 * one, and keepServer saves a newly given server URL only after a successful registration. The
 * destructor clears the callbacks, because their lambdas capture this.
 */
#include "operations.h"

#include "names.h"
#include "text.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/frontend.h>
#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>

#include <sdbus-c++/Error.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <stdexcept>

namespace orveld {

namespace {

using InterfaceCandidates::ConfigStatus;
using sdbus::Variant;
namespace lib = OrvelSubscription;

// listPools compares kind only against INSTALLED and CONSUMED; every other value, AVAILABLE
// included, takes the available-pools path.
const char* const AVAILABLE = "available";
const char* const INSTALLED = "installed";
const char* const CONSUMED = "consumed";

// Prefix for a journal line; any level not listed gets an empty prefix, so the text follows the
// program name directly.
const char* levelName(lib::MessageLevel level)
{
    switch (level) {
    case lib::MessageLevel::Warning:
        return "warning: ";
    case lib::MessageLevel::Error:
        return "error: ";
    case lib::MessageLevel::Debug:
        return "debug: ";
    default:
        return "";
    }
}

// The server the configuration points at, as the command's status shows it.
std::string configuredServer()
{
    auto get = [](const char* key) {
        return InterfaceCandidates::config(ConfigStatus::Command::Get, {"server", key}, {}).value;
    };
    return get("baseurl") + ":" + get("port") + get("prefix");
}

// Comma-separated text; an empty vector gives "", and {"a", "b"} gives "a, b". An empty first item
// leaves text empty, so the next item gets no separator.
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

} // namespace

// A bad root at construction is a std::runtime_error, while the same failure in begin() becomes a
// D-Bus error for the call in progress.
Operations::Operations(std::string root, ProgressSink onProgress, bool verbose) : m_root(std::move(root))
{
    std::string error;
    if (!lib::setRoot(m_root, &error)) {
        throw std::runtime_error(error);
    }
    // The option names are read once here; each (section, key) pair is joined as "section.key",
    // the form configList and toDict also use.
    for (const auto& [option, value] : InterfaceCandidates::config(ConfigStatus::Command::List, {}, {}).options) {
        m_configOptions.insert(option.first + "." + option.second);
    }

    lib::Callbacks handlers;
    // Nobody can be asked on the service's terminal: the caller repeats
    // Register with one of the organisations the result lists.
    handlers.chooseOrganization = [this](const std::vector<lib::Organization>& choices) {
        // Returning no choice makes the library go on without one; registerUser then sees
        // m_organizations non-empty. Only begin() empties the list again.
        m_organizations = choices;
        return std::optional<std::string>();
    };
    handlers.progress = std::move(onProgress);
    // The journal gets what an administrator must see; the library's own
    // log file gets everything as before.
    handlers.message = [this, verbose](lib::MessageLevel level, const std::string& text) {
        // With verbose every level reaches standard error; without it only warnings and errors do.
        if (verbose || level == lib::MessageLevel::Warning || level == lib::MessageLevel::Error) {
            std::cerr << "orvel-subscriptiond: " << levelName(level) << text << std::endl;
        }
        // The warnings a user must see whatever the verbose setting go
        // back to the caller too.
        if (level == lib::MessageLevel::Warning && lib::isVerbose()) {
            // Collected only while lib::isVerbose() is true; importArchive is the only method here
            // that reads m_warnings, joining them into its Warnings detail.
            m_warnings.push_back(text);
        }
    };
    // The handlers capture this, so they must be replaced before the object is destroyed; the
    // destructor does that.
    lib::setCallbacks(std::move(handlers));
}

Operations::~Operations()
{
    // Empty callbacks leave the library with no lambda pointing at the destroyed object.
    lib::setCallbacks({});
}

void Operations::begin()
{
    m_organizations.clear();
    m_warnings.clear();
    std::string error;
    // Setting the root again is what re-reads configuration and identity; a failure here is thrown
    // as a FAILED D-Bus error, so the call fails instead of returning a record.
    if (!lib::setRoot(m_root, &error)) {
        throw sdbus::Error(error::FAILED, error);
    }
}

std::set<std::string> Operations::entitlementSerials() const
{
    std::set<std::string> serials;
    // The set sorts the serials and drops duplicates; a store that cannot be listed yields one
    // record with an empty serial, which lands here as "".
    for (const auto& entitlement : lib::installedEntitlements()) {
        serials.insert(entitlement.serial);
    }
    return serials;
}

std::string Operations::repositoryDefinitions() const
{
    std::string text;
    // lib::root() is used here, not m_root. A root of "/" is dropped so the paths stay absolute;
    // root "/srv/r" gives "/srv/r/etc/yum.repos.d/orvel-subscription.repo".
    const std::string root = lib::root() == "/" ? std::string() : lib::root();
    for (const char* file : {"/etc/apt/sources.list.d/orvel-subscription.sources",
                             "/etc/apt/apt.conf.d/90orvel-subscription", "/etc/yum.repos.d/orvel-subscription.repo"}) {
        // A missing file opens as a failed stream and adds nothing after its name line, so the
        // text always holds all three names and only the contents can differ between two
        // snapshots.
        std::ifstream in(root + file, std::ios::binary);
        text += std::string(file) + "\n";
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

Dict Operations::listRepositories()
{
    return toDict(lib::repositories());
}

Dict Operations::setRepositoriesEnabled(const std::vector<std::string>& labels, bool enabled)
{
    return toDict(lib::setRepositoriesEnabled(labels, enabled));
}

lib::HealthStatus Operations::health()
{
    // health() runs begin() itself, which also empties the organisations and warnings gathered by
    // any call in progress.
    begin();
    return lib::health();
}

std::string Operations::stateDir() const
{
    // Built from m_root; a root of "/" gives "/var/lib/orvel-subscription".
    return (std::filesystem::path(m_root) / "var/lib/orvel-subscription").string();
}

Dict Operations::status()
{
    Dict result = toDict(lib::clientStatus());
    // "server" is the configured server in the baseurl:portprefix form of configuredServer().
    result["server"] = Variant(configuredServer());
    return result;
}

Dict Operations::identity(bool askServer)
{
    return toDict(lib::identity(askServer));
}

Dict Operations::registerUser(const std::string& user, const std::string& password, const std::string& organization,
                              const RegisterOptions& options)
{
    // The server as configured before registering, so keepServer can tell whether the call changed
    // it.
    const std::string before = configuredServer();
    Dict result = toDict(lib::registerClient(user, password, options.serverUrl, organization, options.force));
    // A non-empty list means the chooseOrganization handler ran during this call; the result
    // returns with the library's own code and skips keepServer, so nothing is saved.
    if (!m_organizations.empty()) {
        std::vector<Dict> organizations;
        std::vector<std::string> keys;
        for (const auto& choice : m_organizations) {
            // Each offered organisation becomes a {key, displayName} dictionary, and its key also
            // goes into the message text.
            organizations.push_back({{"key", Variant(choice.key)}, {"displayName", Variant(choice.displayName)}});
            keys.push_back(choice.key);
        }
        result["organizations"] = Variant(organizations);
        result["message"] = Variant(I18n("The user {} is a member of several organizations ({}): call Register "
                                         "again with one of them",
                                         user, joined(keys)));
        return result;
    }
    keepServer(result, options, before);
    return result;
}

Dict Operations::registerWithKeys(const std::string& organization, const std::vector<std::string>& keys,
                                  const RegisterOptions& options)
{
    const std::string before = configuredServer();
    Dict result = toDict(lib::registerWithActivationKeys(organization, keys, options.serverUrl, options.force));
    keepServer(result, options, before);
    return result;
}

void Operations::keepServer(Dict& result, const RegisterOptions& options, const std::string& before)
{
    // Nothing is kept unless the caller gave serverUrl and the registration's code is 0; "code" is
    // always an int32, because record() writes it, so at() and get<std::int32_t>() find it.
    if (!options.serverUrlGiven || result.at("code").get<std::int32_t>() != 0) {
        return;
    }
    const std::string server = configuredServer();
    result["server"] = Variant(server);
    // The file is saved only when the configured server text differs from before; the save's
    // record nests under "configSave", and a failed save leaves the registration's code as it is.
    if (server != before) {
        result["configSave"] = Variant(toDict(saveConfig()));
    }
}

Dict Operations::unregister()
{
    return toDict(lib::unregisterClient(""));
}

Dict Operations::listPools(const std::string& kind, const std::string& pattern)
{
    if (kind == CONSUMED) {
        const std::list<lib::ProductStatus> entitlements = lib::installedEntitlements();
        // A store that cannot be listed is one record without a serial.
        if (entitlements.size() == 1 && entitlements.front().code == 5 && entitlements.front().serial.empty()) {
            return record(5, entitlements.front().message, entitlements.front().details);
        }
        // The count is the number of certificates, so an empty store gives code 0 and an empty
        // list.
        Dict result = record(0, I18n("{} entitlement certificate(s) installed", entitlements.size()));
        result["products"] = Variant(toDicts(entitlements));
        return result;
    }

    // installed reads pools(false) and looks under LOCAL_POOL; available reads pools(true), or
    // matchingPools when a pattern is given.
    const lib::PoolMap pools =
        kind == INSTALLED ? lib::pools(false) : (pattern.empty() ? lib::pools(true) : lib::matchingPools(pattern));
    // A failure arrives as an ERROR_RESPONSE_STATUS entry whose first record becomes the result;
    // an empty entry of that kind is not a failure and is listed with the other pools.
    if (const auto failed = pools.find(lib::ERROR_RESPONSE_STATUS); failed != pools.end() && !failed->second.empty()) {
        const lib::ProductStatus& failure = failed->second.front();
        return record(failure.code, failure.message, failure.details);
    }
    if (kind == INSTALLED) {
        const auto local = pools.find(lib::LOCAL_POOL);
        // Without a LOCAL_POOL entry the result is zero products with code 0.
        const std::list<lib::ProductStatus> products =
            local == pools.end() ? std::list<lib::ProductStatus>() : local->second;
        Dict result = record(0, I18n("{} product(s) installed", products.size()));
        result["products"] = Variant(toDicts(products));
        return result;
    }
    std::vector<Dict> listed;
    // Each PoolMap entry becomes one {id, products} dictionary, in the PoolMap's iteration order.
    for (const auto& [id, products] : pools) {
        listed.push_back({{"id", Variant(id)}, {"products", Variant(toDicts(products))}});
    }
    Dict result = record(0, I18n("{} pool(s) available", listed.size()));
    result["pools"] = Variant(listed);
    return result;
}

Dict Operations::attach(const std::string& pool)
{
    return toDict(lib::attach(pool));
}

Dict Operations::autoAttach()
{
    return toDict(lib::autoAttach());
}

Dict Operations::remove(const std::string& serial)
{
    return toDict(lib::removeEntitlement(serial));
}

Dict Operations::removeAll()
{
    return toDict(lib::removeAll());
}

Dict Operations::refresh()
{
    return toDict(lib::refresh());
}

Dict Operations::importArchive(const std::string& path)
{
    std::list<lib::ProductStatus> products = lib::import(path);
    // A failed import is one record with code 5 and no product id.
    if (products.size() == 1 && products.front().code == 5 && products.front().id.empty()) {
        // The library's reason does not always say which file it is about.
        const std::string& reason = products.front().message;
        // The path is added only when the reason lacks it; e.g. path "/tmp/a.zip" with reason "no
        // such file" gives "Cannot import /tmp/a.zip: no such file".
        return record(5, reason.find(path) == std::string::npos ? I18n("Cannot import {}: {}", path, reason) : reason,
                      products.front().details);
    }
    // Sorted by product id so the list's order does not depend on the archive's.
    products.sort([](const lib::ProductStatus& a, const lib::ProductStatus& b) { return a.id < b.id; });
    // What the caller must be told, such as the consumer that a bundle of
    // another consumer leaves at the server.
    std::map<std::string, std::string> details;
    if (!m_warnings.empty()) {
        details[lib::Detail::Warnings] = joined(m_warnings);
    }
    // The count follows the sorted list, so an archive with no valid certificate still gives code
    // 0.
    Dict result = record(0, I18n("Imported {}: {} valid entitlement certificate(s)", path, products.size()), details);
    result["products"] = Variant(toDicts(products));
    return result;
}

Dict Operations::exportArchive(const std::string& path, const std::vector<std::string>& products)
{
    // The library leaves out products it does not know; the caller named
    // them, so the result says which.
    std::vector<std::string> notInstalled;
    // The check runs only when products are named; each name that matches no product under
    // LOCAL_POOL goes to notInstalled, and the export still gets every name.
    if (!products.empty()) {
        const lib::PoolMap local = lib::pools(false);
        const auto installed = local.find(lib::LOCAL_POOL);
        for (const auto& id : products) {
            const bool known = installed != local.end() &&
                               std::any_of(installed->second.begin(), installed->second.end(),
                                           [&](const lib::ProductStatus& product) { return product.id == id; });
            if (!known) {
                notInstalled.push_back(id);
            }
        }
    }
    // The set drops repeated names for the export, while notInstalled keeps a repeated unknown
    // name once per mention.
    const bool ok = lib::exportData(path, std::set<std::string>(products.begin(), products.end()));
    std::map<std::string, std::string> details;
    if (!notInstalled.empty()) {
        details[lib::Detail::NotInstalled] = joined(notInstalled);
    }
    // Success is only the library's boolean: a failed write is code 1 with a fixed message, and
    // the NotInstalled detail appears in either case.
    return record(ok ? 0 : 1,
                  ok ? I18n("System information has been exported to {}", path)
                     : I18n("Cannot write the archive {}", path),
                  details);
}

Dict Operations::configGet(const std::pair<std::string, std::string>& option)
{
    return toDict(InterfaceCandidates::config(ConfigStatus::Command::Get, option, {}));
}

Dict Operations::configList()
{
    Dict result = toDict(InterfaceCandidates::config(ConfigStatus::Command::List, {}, {}));
    // Validate's options are added under "invalid" in the same "section.key" form, next to List's
    // "options".
    const ConfigStatus validated = InterfaceCandidates::config(ConfigStatus::Command::Validate, {}, {});
    std::map<std::string, std::string> invalid;
    for (const auto& [option, value] : validated.options) {
        invalid[option.first + "." + option.second] = value;
    }
    result["invalid"] = Variant(invalid);
    result["loadError"] = Variant(lib::configLoadError());
    return result;
}

Dict Operations::configSet(const std::pair<std::string, std::string>& option, const std::string& value)
{
    const std::string name = option.first + "." + option.second;
    const ConfigStatus set = InterfaceCandidates::config(ConfigStatus::Command::Set, option, value);
    // A refused Set is not saved; its message gets the option and the given value, e.g. "unknown
    // option" for (server, port) and "x" gives "unknown option: server.port = x".
    if (set.code != 0) {
        Dict result = toDict(set);
        result["message"] = Variant(I18n("{}: {} = {}", set.message, name, value));
        return result;
    }
    // A change is saved at once: every call reads the file again.
    const ConfigStatus saved = saveConfig();
    Dict result = toDict(set);
    // The result keeps Set's value and options but takes its code from the save, and on success
    // the message shows set.value, the value the Set record reports.
    result["code"] = Variant(static_cast<std::int32_t>(saved.code));
    result["message"] = Variant(saved.code == 0 ? I18n("{} = {} (saved)", name, set.value) : saved.message);
    return result;
}

Dict Operations::clean()
{
    return toDict(InterfaceCandidates::clear());
}

ConfigStatus Operations::saveConfig()
{
    // Save takes no option or value; the record tells whether the file was written.
    return InterfaceCandidates::config(ConfigStatus::Command::Save, {}, {});
}

} // namespace orveld
