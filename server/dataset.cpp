/*
 * Reads a YAML data file into a DataSet of owners, users, products, pools, activation keys, the
 * demo host's product ids and identity settings, checking each entry as it is read. The sections
 * load in a fixed order because later ones refer to earlier ones: users and pools name owners,
 * pools name products or define them inline, activation keys name pools, and the demo host names
 * products. Every failure is a runtime_error whose text starts with a location such as "pool 3"
 * and, once it leaves loadDataSet, the file path. Dates may be given relative to the load time,
 * which the caller passes in.
 */
#include "dataset.h"

#include "util.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace orvelserver {

namespace {

// Used for relative dates and for the default pool period.
constexpr long long SECONDS_PER_DAY = 24 * 3600;

// All validation errors pass through here as "where: what"; loadDataSet later prefixes the path.
[[noreturn]] void bad(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

// Rejects a member that is absent, not a scalar (a list, a map or null) or an empty text.
std::string requiredString(const YAML::Node& node, const char* key, const std::string& where)
{
    const YAML::Node value = node[key];
    if (!value || !value.IsScalar() || value.Scalar().empty()) {
        bad(where, std::string("\"") + key + "\" must be a non-empty text");
    }
    return value.Scalar();
}

/// A member that may be absent, null (~) or a scalar.
std::optional<std::string> optionalString(const YAML::Node& node, const char* key, const std::string& where)
{
    // Callers supply defaults with value_or, so null means the same as leaving the member out.
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
        return std::nullopt;
    }
    if (!value.IsScalar()) {
        bad(where, std::string("\"") + key + "\" must be a text");
    }
    return value.Scalar();
}

// Absent or null gives the fallback; a text yaml-cpp cannot convert to long long, such as "abc",
// is rejected.
long long integer(const YAML::Node& node, const char* key, long long fallback, const std::string& where)
{
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
        return fallback;
    }
    try {
        return value.as<long long>();
    } catch (const YAML::Exception&) {
        bad(where, std::string("\"") + key + "\" must be an integer");
    }
}

/// A date is either a text ("2026-01-01", "2026-01-01T00:00:00+0000") or a
/// number of days relative to the server's start, so that a data set does
/// not expire.
std::time_t date(const YAML::Node& node, const char* key, std::time_t fallback, std::time_t now,
                 const std::string& where)
{
    // An integer is tried first, so 30 gives now + 30 * 86400 and -1 a day before now; only when
    // that conversion fails is the text handed to parseDate.
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
        return fallback;
    }
    if (!value.IsScalar()) {
        bad(where, std::string("\"") + key + "\" must be a date or a number of days");
    }
    try {
        return now + value.as<long long>() * SECONDS_PER_DAY;
    } catch (const YAML::Exception&) { }
    auto parsed = parseDate(value.Scalar());
    if (!parsed) {
        bad(where, std::string("\"") + key + "\" is not a date: " + value.Scalar());
    }
    return *parsed;
}

// Each item must be a map; grade, architecture and version are all optional and stay nullopt when
// absent, and items are numbered from 1 in messages.
std::vector<License> licenses(const YAML::Node& list, const std::string& where)
{
    if (!list.IsSequence()) {
        bad(where, "\"licenses\" must be a list");
    }
    std::vector<License> result;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + " licence " + std::to_string(i + 1);
        if (!list[i].IsMap()) {
            bad(at, "must be a map");
        }
        result.push_back({optionalString(list[i], "grade", at), optionalString(list[i], "architecture", at),
                          optionalString(list[i], "version", at)});
    }
    return result;
}

// Absent or null gives an empty list; otherwise every item must be a scalar accepted by allowed,
// and the message quotes the offending item, or "?" when it is not a scalar.
std::vector<std::string> words(const YAML::Node& node, const char* key, const std::string& where,
                               bool (*allowed)(const std::string&), const char* what)
{
    std::vector<std::string> list;
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
        return list;
    }
    if (!value.IsSequence()) {
        bad(where, std::string("\"") + key + "\" must be a list");
    }
    for (const auto& item : value) {
        if (!item.IsScalar() || !allowed(item.Scalar())) {
            bad(where, std::string("\"") + key + "\" holds \"" + (item.IsScalar() ? item.Scalar() : "?") +
                           "\", which is not " + what);
        }
        list.push_back(item.Scalar());
    }
    return list;
}

bool isLabel(const std::string& text)
{
    // Lower-case letters, digits, '.' and '-', at least one character; unlike isPackageName this
    // accepts a single character or a leading '.' or '-'.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

/// Tags, arches, suites and components: one word of letters, digits and ._+-~.
bool isWord(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == '+' || c == '~';
    });
}

/// A Debian package name: lower case, at least two characters, starting alphanumerically.
bool isPackageName(const std::string& text)
{
    // Unlike isLabel, '+' is allowed and the first character must be a letter or digit, so a
    // leading '.' or '-' fails.
    return text.size() >= 2 && std::isalnum(static_cast<unsigned char>(text[0])) &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
           });
}

/// A URL path below the content base, usable as a directory of the content
/// server: absolute, segments of plain characters, no "." or "..".
bool isContentPath(const std::string& path)
{
    // Rejects "/" and any trailing slash up front, so the last segment is never empty. Each
    // segment between slashes must be a plain word or exactly "$releasever" or "$basearch". "."
    // and ".." are tested by name because isWord alone accepts them. Example: "/repo/$basearch/os"
    // passes, "/repo//os" fails on its empty segment and "/repo/../os" fails on "..".
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
        return false;
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string segment = path.substr(start, end - start);
        const bool variable = segment == "$releasever" || segment == "$basearch";
        if (!variable && (segment.empty() || segment == "." || segment == ".." || !isWord(segment))) {
            return false;
        }
        // Steps past the slash; after the last segment start exceeds the size and the loop ends.
        start = end + 1;
    }
    return true;
}

// Reads one content set: name falls back to the label, vendor and gpgKeyPath to empty text, and
// every message after the label check names the label next to the position.
ContentSetData contentSet(const YAML::Node& node, const std::string& where)
{
    if (!node.IsMap()) {
        bad(where, "must be a map");
    }
    ContentSetData set;
    set.id = requiredString(node, "id", where);
    set.type = requiredString(node, "type", where);
    if (set.type != "deb" && set.type != "rpm") {
        bad(where, "\"type\" must be deb or rpm");
    }
    set.label = requiredString(node, "label", where);
    if (!isLabel(set.label)) {
        bad(where, "label \"" + set.label + "\" may hold only lower-case letters, digits, '.' and '-'");
    }
    const std::string at = where + " (" + set.label + ")";
    set.name = optionalString(node, "name", at).value_or(set.label);
    set.vendor = optionalString(node, "vendor", at).value_or("");
    set.path = requiredString(node, "path", at);
    if (!isContentPath(set.path)) {
        bad(at, "\"path\" must be an absolute path of plain segments (letters, digits, ._+-~, $releasever, "
                "$basearch): " +
                    set.path);
    }
    set.gpgKeyPath = optionalString(node, "gpgKeyPath", at).value_or("");
    // On top of the path rule a '$' is refused, so the two variable segments allowed in "path"
    // cannot appear in the key path.
    if (!set.gpgKeyPath.empty() && (!isContentPath(set.gpgKeyPath) || set.gpgKeyPath.find('$') != std::string::npos)) {
        bad(at, "\"gpgKeyPath\" must be an absolute path of plain segments: " + set.gpgKeyPath);
    }
    if (node["enabled"] && !node["enabled"].IsNull()) {
        try {
            set.enabled = node["enabled"].as<bool>();
        } catch (const YAML::Exception&) {
            bad(at, "\"enabled\" must be true or false");
        }
    }
    // metadataExpire stays unset when absent or null; integer's fallback 0 is never used, since
    // the member is known to be present here.
    if (node["metadataExpire"] && !node["metadataExpire"].IsNull()) {
        set.metadataExpire = integer(node, "metadataExpire", 0, at);
        if (*set.metadataExpire < 0) {
            bad(at, "\"metadataExpire\" must not be negative");
        }
    }
    set.suites = words(node, "suites", at, isWord, "a plain word");
    set.components = words(node, "components", at, isWord, "a plain word");
    set.requiredTags = words(node, "requiredTags", at, isWord, "a plain word");
    set.arches = words(node, "arches", at, isWord, "a plain word");
    set.packages = words(node, "packages", at, isPackageName, "a package name");
    // Debian sets need suites and components; rpm sets may leave them empty.
    if (set.type == "deb" && (set.suites.empty() || set.components.empty())) {
        bad(at, "deb content needs \"suites\" and \"components\"");
    }
    // Without a "packages" list the label becomes the only package, which requires it to pass
    // isPackageName as well: a label "x" passes isLabel but fails here.
    if (set.packages.empty()) {
        if (!isPackageName(set.label)) {
            bad(at, "the label is no package name; give \"packages\"");
        }
        set.packages.push_back(set.label);
    }
    return set;
}

// Reads one product; an edition or execution given in the data wins, and only missing ones are
// filled from a name of the form editionAndExecution recognizes, with content sets numbered from 1
// in messages.
Product product(const YAML::Node& node, const std::string& where)
{
    if (!node.IsMap()) {
        bad(where, "a product must be a map");
    }
    Product p;
    p.id = requiredString(node, "id", where);
    p.name = optionalString(node, "name", where);
    p.version = optionalString(node, "version", where);
    p.arch = optionalString(node, "arch", where);
    p.edition = optionalString(node, "edition", where);
    p.execution = optionalString(node, "execution", where);
    if (p.name) {
        auto [edition, execution] = editionAndExecution(*p.name);
        if (!p.edition && !edition.empty()) {
            p.edition = edition;
        }
        if (!p.execution && !execution.empty()) {
            p.execution = execution;
        }
    }
    if (node["licenses"] && !node["licenses"].IsNull()) {
        p.licenses = licenses(node["licenses"], where);
    }
    p.providedTags = words(node, "providedTags", where, isWord, "a plain word");
    const YAML::Node content = node["content"];
    if (content && !content.IsNull()) {
        if (!content.IsSequence()) {
            bad(where, "\"content\" must be a list");
        }
        for (std::size_t i = 0; i < content.size(); ++i) {
            p.content.push_back(contentSet(content[i], where + " content set " + std::to_string(i + 1)));
        }
    }
    return p;
}

/// Labels name repositories on the hosts and directories here: one label, one set.
void checkLabels(const DataSet& data)
{
    // A label may appear in only one content set across all products, inline products from pools
    // included; a second use, even within the same product, fails because emplace refuses it and
    // the message names the first owner.
    std::map<std::string, std::string> owners; // label -> product id
    for (const auto& [id, product] : data.products) {
        for (const auto& set : product.content) {
            auto [it, fresh] = owners.emplace(set.label, id);
            if (!fresh) {
                bad("product " + id, "content label " + set.label + " is also used by product " + it->second);
            }
        }
    }
}

/// A product reference is a product id of the "products" list or an inline
/// product definition.
std::string productRef(const YAML::Node& node, DataSet& data, const std::string& where)
{
    // A scalar must name a product already known, either from "products" or defined inline by an
    // earlier pool; anything else is read as an inline product and added under its id, which is
    // returned either way.
    if (node.IsScalar()) {
        if (!data.findProduct(node.Scalar())) {
            bad(where, "unknown product " + node.Scalar());
        }
        return node.Scalar();
    }
    Product p = product(node, where);
    std::string id = p.id;
    data.products.emplace(id, std::move(p));
    return id;
}

// Each user needs a name and a password, and every listed owner key must already be loaded, which
// is why loadOwners runs first; duplicate names are checked after the owners.
void loadUsers(const YAML::Node& root, DataSet& data)
{
    for (std::size_t i = 0; root["users"] && i < root["users"].size(); ++i) {
        const YAML::Node node = root["users"][i];
        const std::string where = "user " + std::to_string(i + 1);
        User user{requiredString(node, "name", where), requiredString(node, "password", where), {}};
        for (const auto& owner : node["owners"]) {
            if (!data.findOwner(owner.Scalar())) {
                bad(where, "unknown owner " + owner.Scalar());
            }
            user.owners.push_back(owner.Scalar());
        }
        if (data.findUser(user.name)) {
            bad(where, "duplicate user " + user.name);
        }
        data.users.push_back(std::move(user));
    }
}

// The key is required; a missing id gets a random hex id and a missing display name the key.
// contentAccessMode accepts "entitlement", the default that leaves the field as Owner sets it, or
// "organization", and any other text fails.
void loadOwners(const YAML::Node& root, DataSet& data)
{
    for (std::size_t i = 0; root["owners"] && i < root["owners"].size(); ++i) {
        const YAML::Node node = root["owners"][i];
        const std::string where = "owner " + std::to_string(i + 1);
        Owner owner;
        owner.key = requiredString(node, "key", where);
        owner.id = optionalString(node, "id", where).value_or(randomHexId());
        owner.displayName = optionalString(node, "displayName", where).value_or(owner.key);
        const std::string mode = optionalString(node, "contentAccessMode", where).value_or("entitlement");
        if (mode == "organization") {
            owner.contentAccessMode = ContentAccessMode::Organization;
        } else if (mode != "entitlement") {
            bad(where, "\"contentAccessMode\" must be entitlement or organization");
        }
        if (data.findOwner(owner.key)) {
            bad(where, "duplicate owner " + owner.key);
        }
        data.owners.push_back(std::move(owner));
    }
}

void loadPools(const YAML::Node& root, DataSet& data, std::time_t now)
{
    // Records every pool id, generated ones included; the duplicate check comes after all other
    // validation, so a bad member is reported before a repeated id.
    std::set<std::string> ids;
    for (std::size_t i = 0; root["pools"] && i < root["pools"].size(); ++i) {
        const YAML::Node node = root["pools"][i];
        const std::string where = "pool " + std::to_string(i + 1);
        if (!node.IsMap()) {
            bad(where, "must be a map");
        }
        Pool pool;
        pool.id = optionalString(node, "id", where).value_or(randomHexId());
        pool.owner = requiredString(node, "owner", where);
        if (!data.findOwner(pool.owner)) {
            bad(where, "unknown owner " + pool.owner);
        }
        if (!node["product"]) {
            bad(where, "\"product\" is missing");
        }
        pool.productId = productRef(node["product"], data, where);
        // Without "providedProducts" a pool provides just its own product.
        if (node["providedProducts"]) {
            for (const auto& provided : node["providedProducts"]) {
                pool.providedProducts.push_back(productRef(provided, data, where));
            }
        } else {
            pool.providedProducts.push_back(pool.productId);
        }
        // quantity is -1 when absent; consumed defaults to 0 and must not be negative.
        pool.quantity = integer(node, "quantity", -1, where);
        pool.consumed = integer(node, "consumed", 0, where);
        if (pool.consumed < 0) {
            bad(where, "\"consumed\" must not be negative");
        }
        // By default a pool runs from a day before load time to 365 days after it; either date may
        // be absolute or relative, and the end must lie strictly after the start.
        pool.startDate = date(node, "startDate", now - SECONDS_PER_DAY, now, where);
        pool.endDate = date(node, "endDate", now + 365 * SECONDS_PER_DAY, now, where);
        if (pool.endDate <= pool.startDate) {
            bad(where, "\"endDate\" must lie after \"startDate\"");
        }
        if (node["licenses"]) {
            pool.licenses = licenses(node["licenses"], where);
        }
        if (node["attributes"]) {
            if (!node["attributes"].IsMap()) {
                bad(where, "\"attributes\" must be a map");
            }
            for (const auto& attribute : node["attributes"]) {
                // Attribute keys and values are both taken as scalar text.
                pool.attributes[attribute.first.Scalar()] = attribute.second.Scalar();
            }
        }
        if (!ids.insert(pool.id).second) {
            bad(where, "duplicate pool id " + pool.id);
        }
        data.pools.push_back(std::move(pool));
    }
}

// The key list is optional; names need only be unique per owner, and each listed pool must exist
// and belong to the key's own owner, which needs the pools loaded first.
void loadActivationKeys(const YAML::Node& root, DataSet& data)
{
    const YAML::Node keys = root["activationKeys"];
    if (!keys) {
        return;
    }
    if (!keys.IsSequence()) {
        bad("activationKeys", "must be a list");
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const YAML::Node node = keys[i];
        const std::string where = "activation key " + std::to_string(i + 1);
        if (!node.IsMap()) {
            bad(where, "must be a map");
        }
        ActivationKey key;
        key.name = requiredString(node, "name", where);
        key.owner = requiredString(node, "owner", where);
        if (!data.findOwner(key.owner)) {
            bad(where, "unknown owner " + key.owner);
        }
        if (data.findActivationKey(key.owner, key.name)) {
            bad(where, "duplicate activation key " + key.name + " of owner " + key.owner);
        }
        const YAML::Node pools = node["pools"];
        if (pools && !pools.IsNull()) {
            if (!pools.IsSequence()) {
                bad(where, "\"pools\" must be a list of pool ids");
            }
            for (const auto& id : pools) {
                const Pool* pool = data.findPool(id.Scalar());
                if (!pool) {
                    bad(where, "unknown pool " + id.Scalar());
                }
                if (pool->owner != key.owner) {
                    bad(where, "pool " + id.Scalar() + " belongs to owner " + pool->owner + ", not " + key.owner);
                }
                key.pools.push_back(pool->id);
            }
        }
        data.activationKeys.push_back(std::move(key));
    }
}

// Both lists in "demoHost" must name known products, including those defined inline by pools, so
// this runs after loadPools.
void loadHost(const YAML::Node& root, DataSet& data)
{
    const YAML::Node host = root["demoHost"];
    if (!host) {
        return;
    }
    auto ids = [&](const char* key, std::vector<std::string>& into) {
        for (const auto& id : host[key]) {
            if (!data.findProduct(id.Scalar())) {
                bad("demoHost", "unknown product " + id.Scalar());
            }
            into.push_back(id.Scalar());
        }
    };
    ids("products", data.hostProducts);
    ids("osProducts", data.hostOsProducts);
}

} // namespace

// The find methods scan linearly and return the first match or nullptr; the pointers point into
// the DataSet's containers, so growing a vector can invalidate pointers taken from it.
const User* DataSet::findUser(const std::string& name) const
{
    for (const auto& user : users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

const Owner* DataSet::findOwner(const std::string& key) const
{
    for (const auto& owner : owners) {
        if (owner.key == key) {
            return &owner;
        }
    }
    return nullptr;
}

// Products are a map keyed by id, so this is a key lookup rather than a scan.
const Product* DataSet::findProduct(const std::string& id) const
{
    auto it = products.find(id);
    return it == products.end() ? nullptr : &it->second;
}

const Pool* DataSet::findPool(const std::string& id) const
{
    for (const auto& pool : pools) {
        if (pool.id == id) {
            return &pool;
        }
    }
    return nullptr;
}

// Matches on both owner and name, since the same name may occur under different owners.
const ActivationKey* DataSet::findActivationKey(const std::string& owner, const std::string& name) const
{
    for (const auto& key : activationKeys) {
        if (key.owner == owner && key.name == name) {
            return &key;
        }
    }
    return nullptr;
}

// Pointers to every content set, ordered by product id, the map's order, and then by position
// within each product.
std::vector<const ContentSetData*> DataSet::allContent() const
{
    std::vector<const ContentSetData*> sets;
    for (const auto& [id, product] : products) {
        for (const auto& set : product.content) {
            sets.push_back(&set);
        }
    }
    return sets;
}

namespace {

// ASCII letters, digits and '_', the characters of \w in the form below.
bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpaceChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isNotSpaceChar(char c)
{
    return !isSpaceChar(c);
}

} // namespace

// The form ^QX(\w+)\s+(\w+)\s+(\S+)$, read in one pass: a data file may hold
// names of any length, and word and space characters never overlap, so each
// run ends in exactly one place.
std::pair<std::string, std::string> editionAndExecution(const std::string& name)
{
    // Names not starting with "QX" give an empty pair, as does any name that does not match the
    // whole form.
    if (name.compare(0, 2, "QX") != 0) {
        return {};
    }
    std::size_t pos = 2;
    // Consumes the longest run of characters from pos that belong to the class and returns it,
    // leaving pos at the first character outside it.
    auto run = [&name, &pos](bool (*belongs)(char)) {
        const std::size_t start = pos;
        while (pos < name.size() && belongs(name[pos])) {
            ++pos;
        }
        return name.substr(start, pos - start);
    };
    std::string edition = run(isWordChar);
    const bool firstGap = !run(isSpaceChar).empty();
    std::string execution = run(isWordChar);
    const bool secondGap = !run(isSpaceChar).empty();
    const bool version = !run(isNotSpaceChar).empty();
    // A match needs both words, both gaps and a version, with nothing after the version. "QXabc
    // def 1.0" gives {"abc", "def"}, "QXabc def 1.0 " fails because the trailing space ends the
    // version run before the end, and "QXabc-x def 1" fails because '-' is neither a word nor a
    // space character.
    if (edition.empty() || !firstGap || execution.empty() || !secondGap || !version || pos != name.size()) {
        return {};
    }
    return {std::move(edition), std::move(execution)};
}

// yaml-cpp parse errors and all validation errors are rethrown as runtime_error prefixed with the
// path; a file whose top level is not a map is rejected before any section is read.
DataSet loadDataSet(const std::string& path, std::time_t now)
{
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    if (!root.IsMap()) {
        throw std::runtime_error(path + ": the data file must hold a map");
    }
    DataSet data;
    try {
        loadOwners(root, data);
        loadUsers(root, data);
        // Products from the list are keyed by id and a repeated id fails; they load before pools
        // so that pool references can find them.
        for (std::size_t i = 0; root["products"] && i < root["products"].size(); ++i) {
            Product p = product(root["products"][i], "product " + std::to_string(i + 1));
            if (data.findProduct(p.id)) {
                bad("product " + std::to_string(i + 1), "duplicate product " + p.id);
            }
            data.products.emplace(p.id, std::move(p));
        }
        loadPools(root, data, now);
        loadActivationKeys(root, data);
        loadHost(root, data);
        // identityRenewalDays keeps the DataSet default when absent or null and must not be
        // negative.
        data.identityRenewalDays =
            integer(root, "identityRenewalDays", data.identityRenewalDays, "identityRenewalDays");
        if (data.identityRenewalDays < 0) {
            bad("identityRenewalDays", "must not be negative");
        }
        data.identityValidityDays =
            integer(root, "identityValidityDays", data.identityValidityDays, "identityValidityDays");
        // Label uniqueness is checked last, once pools have added their inline products.
        checkLabels(data);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    return data;
}

} // namespace orvelserver
