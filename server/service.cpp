/*
 * Implements the HTTP interface of the test subscription server. parse maps a method and target to
 * a named endpoint with decoded path parameters, and handle dispatches each endpoint to one
 * handler. Callers authenticate with Basic credentials (basicUser) or with a client certificate
 * from the Issuer (certConsumer, pathConsumer). Every reply goes through json, error or noContent
 * and echoes the request id from CallInfo. Mutable state (pool consumed counts and consumer
 * records) lives in m_state under m_mutex, while m_data stays read-only after construction.
 * registerConsumer mints its identity before taking the lock.
 */
#include "service.h"

#include "zip.h"
#include "util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace orvelserver {

using web::json::value;

namespace {

const char* const JSON_TYPE = "application/json";
const char* const INVALID_CREDENTIALS = "Invalid Credentials";
const char* const INSUFFICIENT_PERMISSIONS = "Insufficient permissions";

// Splits on every slash and keeps empty pieces. "a//b/" gives "a", "", "b", "", and an empty path
// gives one empty piece. This is why a trailing slash shows up in parse as an extra empty segment.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Accepts the scheme name in any letter case followed by a space, then skips further spaces. The
// rest must be base64 whose length is a multiple of 4 and at most 4096. The decoded text is split
// at its first colon, so the password itself may contain colons.
std::optional<std::pair<std::string, std::string>> decodeBasic(const std::string& header)
{
    const std::string scheme = "basic ";
    if (header.size() <= scheme.size() || !std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    std::string encoded = header.substr(scheme.size());
    encoded.erase(0, encoded.find_first_not_of(' '));
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) {
        return std::nullopt;
    }
    // Three bytes per four characters is the most the input can decode to; 8 characters leave room
    // for 6 bytes.
    std::string decoded(encoded.size() / 4 * 3, '\0');
    int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (size < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    // For 8 characters ending in two '=', EVP_DecodeBlock reports 6 bytes and padding is 2,
    // leaving 4 real bytes. No more than two padding characters are ever subtracted.
    decoded.resize(static_cast<std::size_t>(size) - std::min<std::size_t>(padding, 2));
    std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// Returns the subject's first common name as UTF-8. It returns an empty string when there is no
// certificate, no CN, or the conversion fails. Consumers are looked up by this value.
std::string commonName(X509* cert)
{
    if (!cert) {
        return {};
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int size = ASN1_STRING_to_UTF8(&utf8, data);
    if (size < 0) {
        return {};
    }
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return cn;
}

// Gives the serial in decimal, the same form IssuedCert::serial holds, so the two compare as plain
// strings. Returns empty if the conversion fails.
std::string serialOf(X509* cert)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr), BN_free);
    if (!bn) {
        return {};
    }
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2dec(bn.get()), [](char* p) { OPENSSL_free(p); });
    return text ? text.get() : std::string();
}

bool isMember(const User& user, const std::string& owner)
{
    return std::find(user.owners.begin(), user.owners.end(), owner) != user.owners.end();
}

/// The non-empty items of a comma-separated list.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        if (comma > start) {
            items.push_back(text.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return items;
}

/// Facts are an object of text values (null allowed), as the real server keeps them.
bool isFactObject(const value& facts)
{
    if (!facts.is_object()) {
        return false;
    }
    // An object with no members passes.
    for (const auto& member : facts.as_object()) {
        if (!member.second.is_string() && !member.second.is_null()) {
            return false;
        }
    }
    return true;
}

/// Serials named by the "serials" query parameter, which may be repeated and
/// may list several serials separated by commas.
std::set<std::string> requestedSerials(const std::multimap<std::string, std::string>& query)
{
    std::set<std::string> serials;
    auto [begin, end] = query.equal_range("serials");
    for (auto it = begin; it != end; ++it) {
        for (std::string& serial : splitList(it->second)) {
            serials.insert(std::move(serial));
        }
    }
    return serials;
}

} // namespace

// Looks up the exact key given. A missing header gives an empty string, which callers treat the
// same as an empty header.
std::string HttpRequest::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Linear search over the state's pools. The pointer is valid until m_state.pools is reassigned (as
// reset does), and every caller uses it while holding m_mutex.
Pool* State::findPool(const std::string& id)
{
    for (auto& pool : pools) {
        if (pool.id == id) {
            return &pool;
        }
    }
    return nullptr;
}

// Entitlement certificates come first, in attach order, then the content-access certificate if the
// consumer has one. The pointers point into the record, so they become invalid when its
// entitlements change.
std::vector<const Entitlement*> ConsumerRecord::certificates() const
{
    std::vector<const Entitlement*> list;
    for (const auto& entitlement : entitlements) {
        list.push_back(&entitlement);
    }
    if (contentAccess) {
        list.push_back(&*contentAccess);
    }
    return list;
}

// Result of parse. An empty endpoint with an empty allow means no route (404). A non-empty allow
// means the path matched but the method did not (405).
struct Service::Route {
    std::string endpoint;
    std::string allow; ///< methods of a matched path whose method did not match
    bool malformed = false;
    std::string path;
    std::string query;
    std::vector<std::string> params; ///< decoded variable path segments
};

// m_objects refers to m_data and m_started, so both must be initialised before it; members
// initialise in declaration order. The pools are copied into m_state so that reset can restore
// their starting counts.
Service::Service(DataSet data, const Issuer& issuer, std::string prefix)
    : m_data(std::move(data)),
      m_issuer(issuer),
      m_prefix(std::move(prefix)),
      m_started(std::time(nullptr)),
      m_objects{m_data, m_started}
{
    m_state.pools = m_data.pools;
}

// The endpoint is chosen only by the shape of the path and the method. The target is split at the
// first '?', and every segment is percent-decoded; a bad escape marks the route malformed. On a
// path with several handlers, match runs once per method. A GET on consumers/{uuid} gives
// "consumer", while a PATCH collects "GET, PUT, POST, DELETE" in allow.
Service::Route Service::parse(const std::string& method, const std::string& target) const
{
    Route r;
    std::size_t question = target.find('?');
    r.path = target.substr(0, question);
    r.query = question == std::string::npos ? std::string() : target.substr(question + 1);

    auto match = [&](const char* name, const char* wanted) {
        if (method == wanted) {
            r.endpoint = name;
        } else {
            r.allow += r.allow.empty() ? wanted : std::string(", ") + wanted;
        }
    };

    // Matched before the prefix check, so this path works without the interface prefix.
    if (r.path == "/system/ca-certificate") {
        match("ca-certificate", "GET");
        return r;
    }
    // The content server, beside the interface on the same port.
    if (r.path.rfind("/content/", 0) == 0) {
        match("content", "GET");
        // Content paths may have any depth. Decoding can turn %2F into a slash inside a segment,
        // which content() later refuses.
        for (auto& part : splitPath(r.path.substr(std::string("/content/").size()))) {
            auto decoded = percentDecode(part, false);
            if (!decoded) {
                r.malformed = true;
                return r;
            }
            r.params.push_back(*decoded);
        }
        return r;
    }
    // The path must continue with a slash right after the prefix. With prefix "/api", both
    // "/apix/owners" and "/api" itself fall through to 404.
    if (r.path.size() <= m_prefix.size() || r.path.compare(0, m_prefix.size(), m_prefix) != 0 ||
        r.path[m_prefix.size()] != '/') {
        return r;
    }
    std::vector<std::string> parts = splitPath(r.path.substr(m_prefix.size() + 1));
    for (auto& part : parts) {
        auto decoded = percentDecode(part, false);
        if (!decoded) {
            r.malformed = true;
            return r;
        }
        part = *decoded;
    }
    const std::size_t n = parts.size();
    if (n >= 1 && parts[0] == "consumers") {
        if (n == 1) {
            match("register", "POST");
        } else if (n == 2) {
            match("consumer", "GET");
            match("checkin", "PUT");
            match("regenerate-identity", "POST");
            match("unregister", "DELETE");
        } else if (n == 3 && parts[2] == "entitlements") {
            match("attach", "POST");
            match("remove-all", "DELETE");
        } else if (n == 4 && parts[2] == "entitlements") {
            match("remove", "DELETE");
            r.params.push_back(parts[3]);
        } else if (n == 3 && parts[2] == "certificates") {
            match("certificates", "GET");
        } else if (n == 4 && parts[2] == "certificates" && parts[3] == "serials") {
            match("serials", "GET");
        }
        // For consumer routes, the uuid is inserted at the front after any entitlement id was
        // pushed, so remove gets {uuid, entitlementId} and every handler finds the uuid in
        // params[0].
        if (n >= 2) {
            r.params.insert(r.params.begin(), parts[1]);
        }
    } else if (n == 3 && parts[0] == "users" && parts[2] == "owners") {
        match("owners", "GET");
        r.params.push_back(parts[1]);
    } else if (n == 2 && parts[0] == "owners" && !parts[1].empty()) {
        match("owner", "GET");
        r.params.push_back(parts[1]);
    } else if (n == 3 && parts[0] == "owners" && parts[2] == "pools") {
        match("pools", "GET");
        r.params.push_back(parts[1]);
    }
    // Once any method has matched, the methods collected for the other handlers are dropped, so
    // the route is not reported as 405.
    if (!r.endpoint.empty()) {
        r.allow.clear();
    }
    return r;
}

// Fills CallInfo before the request is handled. user is the name as sent, before any password
// check, and auth names which kinds of credentials came with the request.
void Service::route(const HttpRequest& request, X509* peer, CallInfo& info) const
{
    Route r = parse(request.method, request.target);
    info.endpoint = r.endpoint;
    info.path = r.path;
    info.query = r.query;
    // A fresh id for every call. json, error and noContent all echo it in REQUEST_ID_HEADER.
    info.requestUuid = randomUuid();
    const bool basic = !request.header("authorization").empty();
    if (basic) {
        if (auto credentials = decodeBasic(request.header("authorization"))) {
            info.user = credentials->first;
        }
    }
    info.certCn = commonName(peer);
    info.certSerial = peer ? serialOf(peer) : std::string();
    // A Basic header plus a client certificate gives "basic+cert". An authorization header that
    // does not decode still counts as basic, since only its presence is tested.
    info.auth = basic && peer ? "basic+cert" : basic ? "basic" : peer ? "cert" : "none";
}

HttpReply Service::json(unsigned status, const value& body, const CallInfo& info) const
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = JSON_TYPE;
    reply.body = body.serialize();
    reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
    return reply;
}

HttpReply Service::error(unsigned status, const std::string& message, const CallInfo& info,
                         const std::string& deletedId) const
{
    return json(status, errorObject(message, info.requestUuid, deletedId), info);
}

HttpReply Service::noContent(const CallInfo& info) const
{
    HttpReply reply;
    reply.status = 204;
    reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
    return reply;
}

// Parses the target again instead of trusting info, then refuses in this order: malformed path
// (400), wrong method (405 with Allow), unknown path (404), bad query (400). The last line serves
// the remove endpoint, because every other endpoint name is tested above it.
HttpReply Service::handle(const HttpRequest& request, X509* peer, const CallInfo& info)
{
    Route r = parse(request.method, request.target);
    if (r.malformed) {
        return error(400, "Malformed request path: " + r.path, info);
    }
    if (!r.allow.empty()) {
        HttpReply reply = error(405, "Method " + request.method + " is not allowed on " + r.path, info);
        reply.headers.emplace_back("Allow", r.allow);
        return reply;
    }
    if (r.endpoint.empty()) {
        return error(404, "Resource not found: " + r.path, info);
    }
    // Handlers later dereference parseQuery's result without a check. That holds only because an
    // unparsable query is refused here.
    if (!parseQuery(r.query)) {
        return error(400, "Malformed query: " + r.query, info);
    }

    const std::string& ep = r.endpoint;
    // Needs no credentials and answers with the intermediate's PEM as plain text.
    if (ep == "ca-certificate") {
        HttpReply reply;
        reply.contentType = "text/plain";
        reply.body = m_issuer.intermediatePem();
        reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
        return reply;
    }
    if (ep == "register") {
        return registerConsumer(request, info);
    }
    if (ep == "content") {
        return content(peer, r.params, info);
    }
    if (ep == "owners") {
        return ownersOfUser(request, r.params[0], info);
    }
    if (ep == "pools") {
        return pools(request, peer, r.params[0], info);
    }
    if (ep == "owner") {
        return owner(request, peer, r.params[0], info);
    }
    if (ep == "consumer") {
        return getConsumer(peer, r.params[0], info);
    }
    if (ep == "unregister") {
        return unregister(peer, r.params[0], info);
    }
    if (ep == "regenerate-identity") {
        return regenerateIdentity(peer, r.params[0], info);
    }
    if (ep == "checkin") {
        return checkIn(request, peer, r.params[0], info);
    }
    if (ep == "attach") {
        return attach(peer, r.params[0], info);
    }
    if (ep == "remove-all") {
        return removeAllEntitlements(peer, r.params[0], info);
    }
    if (ep == "serials") {
        return serials(peer, r.params[0], info);
    }
    if (ep == "certificates") {
        return certificates(request, peer, r.params[0], info);
    }
    return removeEntitlement(peer, r.params[0], r.params[1], info);
}

// Decodes the Authorization header, looks the user up by name and compares the password with
// CRYPTO_memcmp. A missing header, an unknown user and a wrong password all get the same 401 with
// a WWW-Authenticate challenge.
const User* Service::basicUser(const HttpRequest& request, const CallInfo& info, HttpReply& refusal) const
{
    auto credentials = decodeBasic(request.header("authorization"));
    const User* user = credentials ? m_data.findUser(credentials->first) : nullptr;
    // Compare the whole password even when a prefix differs, so that the
    // answer time does not tell how much of it was right.
    if (user && user->password.size() == credentials->second.size() &&
        CRYPTO_memcmp(user->password.data(), credentials->second.data(), user->password.size()) == 0) {
        return user;
    }
    refusal = error(401, INVALID_CREDENTIALS, info);
    refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"orvel-test-server\"");
    return nullptr;
}

// Identifies the caller by its client certificate. The certificate must verify against this CA,
// its CN must name a known consumer, and its serial must equal that consumer's current identity
// serial, so a replaced identity stops working at once. A deleted consumer gets 410 with its uuid
// as deletedId. Reads m_state, so the caller must hold m_mutex.
ConsumerRecord* Service::certConsumer(X509* peer, const CallInfo& info, HttpReply& refusal)
{
    if (!peer || !m_issuer.verify(peer)) {
        refusal = error(401, INVALID_CREDENTIALS, info);
        return nullptr;
    }
    auto it = m_state.consumers.find(commonName(peer));
    if (it == m_state.consumers.end() || it->second.idCert.serial != serialOf(peer)) {
        refusal = error(401, INVALID_CREDENTIALS, info);
        return nullptr;
    }
    if (it->second.deleted) {
        refusal = error(410, "Unit " + it->first + " has been deleted", info, it->first);
        return nullptr;
    }
    return &it->second;
}

// Builds on certConsumer: the uuid in the path must exist (404), must not be deleted (410) and
// must be the caller itself (403). Because of this order, an unknown uuid gives 404 even when
// another valid consumer asks.
ConsumerRecord* Service::pathConsumer(X509* peer, const std::string& uuid, const CallInfo& info, HttpReply& refusal)
{
    ConsumerRecord* self = certConsumer(peer, info, refusal);
    if (!self) {
        return nullptr;
    }
    auto it = m_state.consumers.find(uuid);
    if (it == m_state.consumers.end()) {
        refusal = error(404, "Unit with ID '" + uuid + "' could not be found.", info);
        return nullptr;
    }
    if (it->second.deleted) {
        refusal = error(410, "Unit " + uuid + " has been deleted", info, uuid);
        return nullptr;
    }
    if (&it->second != self) {
        refusal = error(403, INSUFFICIENT_PERMISSIONS, info);
        return nullptr;
    }
    return self;
}

HttpReply Service::registerConsumer(const HttpRequest& request, const CallInfo& info)
{
    // handle has already refused an unparsable query, so the optional holds a value here.
    auto query = *parseQuery(info.query);
    // With activation keys the keys authorise the registration: no user
    // signs in, and one who does is refused.
    const auto keysParam = query.find("activation_keys");
    const bool withKeys = keysParam != query.end();
    const User* user = nullptr;
    if (withKeys) {
        if (!request.header("authorization").empty()) {
            return error(400, "Activation keys cannot be used together with a user name and password.", info);
        }
    } else {
        HttpReply refusal;
        user = basicUser(request, info, refusal);
        if (!user) {
            return refusal;
        }
    }
    // An owner parameter that is present but empty is treated as missing.
    auto ownerParam = query.find("owner");
    if (ownerParam == query.end() || ownerParam->second.empty()) {
        return error(400, "You must specify an organization for new units.", info);
    }
    const std::string& ownerKey = ownerParam->second;
    if (!m_data.findOwner(ownerKey)) {
        return error(400, "Organization " + ownerKey + " does not exist.", info);
    }
    // Membership is checked only for a Basic user. With activation keys, the keys themselves must
    // belong to the owner, checked below.
    if (user && !isMember(*user, ownerKey)) {
        return error(403, INSUFFICIENT_PERMISSIONS, info);
    }
    // Every key must be the owner's: a mistyped key among good ones would
    // otherwise leave a host without the pools it was meant to get.
    std::vector<const ActivationKey*> keys;
    if (withKeys) {
        std::string unknown;
        // For keys "a,b,x" where only x is unknown, a and b are found, unknown becomes "x", and
        // registration is refused with 400. If every key is unknown, the "none exist" message is
        // given instead.
        for (const std::string& name : splitList(keysParam->second)) {
            if (const ActivationKey* key = m_data.findActivationKey(ownerKey, name)) {
                keys.push_back(key);
            } else {
                unknown += (unknown.empty() ? "" : ", ") + name;
            }
        }
        if (keys.empty()) {
            return error(400, "None of the activation keys specified exist for this org.", info);
        }
        if (!unknown.empty()) {
            return error(400, "Activation keys not found for organization " + ownerKey + ": " + unknown + ".", info);
        }
    }
    value body;
    try {
        body = value::parse(request.body);
    } catch (const std::exception&) {
        return error(400, "Unable to parse the request body as JSON.", info);
    }
    if (!body.is_object()) {
        return error(400, "The request body must be a JSON object.", info);
    }
    // Gives the member's text, or an empty string when it is missing or not a string, so a numeric
    // name counts as absent.
    auto member = [&](const char* key) {
        return body.has_field(key) && body.at(key).is_string() ? body.at(key).as_string() : std::string();
    };
    if (member("name").empty()) {
        return error(400, "System name cannot be null.", info);
    }

    ConsumerRecord consumer;
    consumer.id = randomHexId();
    consumer.uuid = randomUuid();
    consumer.name = member("name");
    consumer.owner = ownerKey;
    consumer.username = user ? user->name : std::string();
    if (!member("type").empty()) {
        consumer.type = member("type");
    }
    // These top-level fields become facts: arch is stored as uname.machine and the others under
    // system., e.g. hwid becomes system.hwid. The body's facts object is applied afterwards, so it
    // wins when a name clashes.
    for (const char* fact : {"arch", "hwid", "algoVersion", "grade"}) {
        if (!member(fact).empty()) {
            consumer.facts[std::string(fact) == "arch" ? "uname.machine" : std::string("system.") + fact] =
                value::string(member(fact));
        }
    }
    if (body.has_field("facts")) {
        if (!isFactObject(body.at("facts"))) {
            return error(400, "Facts must be an object of text values.", info);
        }
        for (const auto& [name, fact] : body.at("facts").as_object()) {
            consumer.facts[name] = fact;
        }
    }
    // installedProducts is taken only when it is an array. Other types are ignored here, whereas
    // checkIn refuses them.
    if (body.has_field("installedProducts") && body.at("installedProducts").is_array()) {
        consumer.installedProducts = body.at("installedProducts");
    }
    // Minting the key takes a while; do it before taking the lock.
    consumer.idCertId = randomHexId();
    // The validity comes from the data set, so a data set can register consumers whose identities
    // are short-lived or already expired.
    consumer.idCert = m_issuer.consumerCert(consumer.uuid, ownerKey, m_data.identityValidityDays);
    consumer.created = consumer.updated = std::time(nullptr);
    // The owner was found above and m_data never changes, so this lookup cannot come back empty.
    const bool organizationMode = m_data.findOwner(ownerKey)->contentAccessMode == ContentAccessMode::Organization;
    if (organizationMode) {
        // All of the owner's content, whatever pools it has: the products of
        // its pools, in pool order.
        std::vector<std::string> products;
        for (const auto& pool : m_data.pools) {
            if (pool.owner == ownerKey) {
                products.push_back(pool.productId);
                // The same product may appear under several pools; contentGrant keeps only the
                // first.
                products.insert(products.end(), pool.providedProducts.begin(), pool.providedProducts.end());
            }
        }
        Entitlement access;
        access.id = randomHexId();
        access.certId = randomHexId();
        access.created = consumer.created;
        // The content-access certificate uses the new identity's key. The pool id is empty because
        // this type's block names no pool.
        access.cert = m_issuer.contentAccessCert(consumer.uuid, consumer.idCert.key,
                                                 contentGrant(consumer.uuid, "contentAccess", {}, products));
        consumer.contentAccess = std::move(access);
    }

    // The lock covers only the part that reads and changes shared pools and consumers.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The keys' pools, each once; a pool with nothing left is skipped and
    // the consumer is registered all the same.
    // In organisation mode nothing is attached: the content-access
    // certificate already grants everything.
    for (const ActivationKey* key : organizationMode ? std::vector<const ActivationKey*>{} : keys) {
        for (const std::string& poolId : key->pools) {
            Pool* pool = m_state.findPool(poolId);
            const bool attached = std::any_of(consumer.entitlements.begin(), consumer.entitlements.end(),
                                              [&](const Entitlement& e) { return e.poolId == poolId; });
            // A negative quantity means unlimited; otherwise a pool whose consumed count has
            // reached its quantity is skipped. With quantity 2 and consumed 2 the pool is skipped,
            // while with quantity -1 it is always taken. The attached check keeps a pool named by
            // two keys from being taken twice.
            if (!pool || attached || (pool->quantity >= 0 && pool->consumed >= pool->quantity)) {
                continue;
            }
            consumer.entitlements.push_back(newEntitlement(*pool, consumer));
        }
    }
    // The reply is built from the stored record, because consumer was moved from.
    auto inserted = m_state.consumers.emplace(consumer.uuid, std::move(consumer));
    return json(200, consumerObject(inserted.first->second, m_objects), info);
}

// Mints an entitlement certificate for the pool's main product, valid for the pool's term, on the
// consumer's identity key, carrying the content of the main and provided products. It also takes
// one unit from the pool. Callers must hold m_mutex and must have checked that units are left, and
// the pool's product must exist in the data set.
Entitlement Service::newEntitlement(Pool& pool, const ConsumerRecord& consumer)
{
    const Product* product = m_data.findProduct(pool.productId);
    Entitlement entitlement;
    entitlement.id = randomHexId();
    entitlement.poolId = pool.id;
    entitlement.certId = randomHexId();
    entitlement.created = std::time(nullptr);
    std::vector<std::string> products{pool.productId};
    products.insert(products.end(), pool.providedProducts.begin(), pool.providedProducts.end());
    entitlement.cert =
        m_issuer.entitlementCert(entitlement.id, *product, pool.startDate, pool.endDate, consumer.idCert.key,
                                 contentGrant(consumer.uuid, "entitlement", pool.id, products));
    pool.consumed += 1;
    return entitlement;
}

// Builds the content part of a certificate. Each known product gets one JSON entry with its
// content sets, and the repository and GPG key paths of those sets become the granted prefixes,
// each once, in first-seen order. If no product has a content set, the grant stays empty and the
// certificate carries no content. The block names the consumer and the type, and the pool only for
// "entitlement".
ContentGrant Service::contentGrant(const std::string& consumerUuid, const std::string& type, const std::string& poolId,
                                   const std::vector<std::string>& productIds) const
{
    ContentGrant grant;
    std::set<std::string> seenProducts;
    std::set<std::string> seenPrefixes;
    auto words = [](const std::vector<std::string>& list) {
        value array = value::array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            array[i] = value::string(list[i]);
        }
        return array;
    };
    value products = value::array();
    std::size_t count = 0;
    bool anyContent = false;
    for (const auto& id : productIds) {
        const Product* product = m_data.findProduct(id);
        // Unknown ids and repeats are skipped, so {A, B, A} yields entries for A and B only.
        if (!product || !seenProducts.insert(id).second) {
            continue;
        }
        value p = value::object();
        p["id"] = value::string(product->id);
        p["name"] = product->name ? value::string(*product->name) : value::null();
        p["providedTags"] = words(product->providedTags);
        value sets = value::array();
        for (std::size_t i = 0; i < product->content.size(); ++i) {
            const ContentSetData& set = product->content[i];
            value c = value::object();
            c["id"] = value::string(set.id);
            c["type"] = value::string(set.type);
            c["name"] = value::string(set.name);
            c["label"] = value::string(set.label);
            c["vendor"] = value::string(set.vendor);
            c["path"] = value::string(set.path);
            // Suites and components are written only for deb sets.
            if (set.type == "deb") {
                c["suites"] = words(set.suites);
                c["components"] = words(set.components);
            }
            // An empty key path becomes null, and an unset metadataExpire becomes null.
            c["gpgKeyPath"] = set.gpgKeyPath.empty() ? value::null() : value::string(set.gpgKeyPath);
            c["enabled"] = value::boolean(set.enabled);
            c["metadataExpire"] =
                set.metadataExpire ? value::number(static_cast<int64_t>(*set.metadataExpire)) : value::null();
            c["requiredTags"] = words(set.requiredTags);
            c["arches"] = words(set.arches);
            sets[i] = c;
            anyContent = true;
            // The key is fetched with the same certificate as the repository.
            for (const std::string* prefix : {&set.path, &set.gpgKeyPath}) {
                if (!prefix->empty() && seenPrefixes.insert(*prefix).second) {
                    grant.prefixes.push_back(*prefix);
                }
            }
        }
        p["content"] = sets;
        // count indexes only the products kept, so skipped ids leave no gaps.
        products[count++] = p;
    }
    if (!anyContent) {
        return grant; // a certificate as before content existed
    }
    value block = value::object();
    block["consumer"] = value::string(consumerUuid);
    block["type"] = value::string(type);
    if (type == "entitlement") {
        block["pool"] = value::string(poolId);
    }
    block["products"] = products;
    grant.json = block.serialize();
    return grant;
}

// A user may list only their own owners. The name in the path must exist (404) and must be the
// signed-in user (403).
HttpReply Service::ownersOfUser(const HttpRequest& request, const std::string& name, const CallInfo& info)
{
    HttpReply refusal;
    const User* user = basicUser(request, info, refusal);
    if (!user) {
        return refusal;
    }
    const User* asked = m_data.findUser(name);
    if (!asked) {
        return error(404, "User " + name + " could not be found.", info);
    }
    if (asked != user) {
        return error(403, INSUFFICIENT_PERMISSIONS, info);
    }
    value owners = value::array();
    std::size_t i = 0;
    for (const auto& key : user->owners) {
        owners[i++] = ownerObject(*m_data.findOwner(key), m_objects);
    }
    return json(200, owners, info);
}

// Replaces the identity with a fresh key and serial at the default validity, not the data set's
// identityValidityDays. The old certificate stops authenticating because certConsumer compares
// serials.
void Service::reissueIdentity(ConsumerRecord& consumer)
{
    consumer.idCertId = randomHexId();
    consumer.idCert = m_issuer.consumerCert(consumer.uuid, consumer.owner);
    consumer.identitiesIssued += 1;
    consumer.updated = std::time(nullptr);
}

HttpReply Service::getConsumer(X509* peer, const std::string& uuid, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    // As the real server does: an identity close to its end is replaced
    // when the consumer asks about itself, and the answer carries the new one.
    if (consumer->idCert.notAfter - std::time(nullptr) < m_data.identityRenewalDays * 24 * 3600) {
        reissueIdentity(*consumer);
    }
    return json(200, consumerObject(*consumer, m_objects), info);
}

HttpReply Service::regenerateIdentity(X509* peer, const std::string& uuid, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    reissueIdentity(*consumer);
    return json(200, consumerObject(*consumer, m_objects), info);
}

// Checks the body before taking the lock, so malformed input is refused without waiting on other
// requests. facts and installedProducts must have the right types, or the whole check-in is
// refused.
HttpReply Service::checkIn(const HttpRequest& request, X509* peer, const std::string& uuid, const CallInfo& info)
{
    value body;
    try {
        body = value::parse(request.body);
    } catch (const std::exception&) {
        return error(400, "Unable to parse the request body as JSON.", info);
    }
    if (!body.is_object()) {
        return error(400, "The request body must be a JSON object.", info);
    }
    if (body.has_field("facts") && !isFactObject(body.at("facts"))) {
        return error(400, "Facts must be an object of text values.", info);
    }
    if (body.has_field("installedProducts") && !body.at("installedProducts").is_array()) {
        return error(400, "Installed products must be an array.", info);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    // The members sent replace what the server had; those left out stay.
    if (body.has_field("facts")) {
        // The stored facts are replaced as a whole, not member by member.
        consumer->facts = body.at("facts");
    }
    if (body.has_field("installedProducts")) {
        consumer->installedProducts = body.at("installedProducts");
    }
    consumer->lastCheckin = consumer->updated = std::time(nullptr);
    consumer->checkins += 1;
    return noContent(info);
}

// Returns one unit to each entitlement's pool without letting consumed go below zero, then drops
// every entitlement. The content-access certificate is kept.
void Service::releaseEntitlements(ConsumerRecord& consumer)
{
    for (const auto& entitlement : consumer.entitlements) {
        if (Pool* pool = m_state.findPool(entitlement.poolId)) {
            pool->consumed = std::max(0LL, pool->consumed - 1);
        }
    }
    consumer.entitlements.clear();
}

HttpReply Service::unregister(X509* peer, const std::string& uuid, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    releaseEntitlements(*consumer);
    // The record stays in the map, marked deleted, so later calls with its certificate or uuid get
    // 410 instead of 401 or 404.
    consumer->deleted = true;
    return noContent(info);
}

// Refuses in this order: the caller is not the path consumer, the owner uses organisation mode
// (400), the pool parameter is missing (400), the pool is unknown or another owner's (404), it is
// already attached (403), or no units are left (403). Otherwise the answer is an array holding the
// one new entitlement.
HttpReply Service::attach(X509* peer, const std::string& uuid, const CallInfo& info)
{
    auto query = *parseQuery(info.query);
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    const Owner* owner = m_data.findOwner(consumer->owner);
    if (owner && owner->contentAccessMode == ContentAccessMode::Organization) {
        return error(400,
                     "Organization " + owner->key +
                         " uses organization-wide content access: its systems get all of its content without "
                         "attaching subscriptions, so attaching is not allowed.",
                     info);
    }
    auto poolParam = query.find("pool");
    if (poolParam == query.end() || poolParam->second.empty()) {
        return error(400, "A pool ID is required to attach a subscription.", info);
    }
    const std::string& poolId = poolParam->second;
    Pool* pool = m_state.findPool(poolId);
    // Another owner's pool is reported exactly like an unknown one.
    if (!pool || pool->owner != consumer->owner) {
        return error(404, "Pool with id " + poolId + " could not be found.", info);
    }
    for (const auto& entitlement : consumer->entitlements) {
        if (entitlement.poolId == poolId) {
            return error(
                403, "This unit has already had the subscription matching pool ID \"" + poolId + "\" attached.", info);
        }
    }
    // A negative quantity means unlimited, so only a non-negative quantity can run out.
    if (pool->quantity >= 0 && pool->consumed >= pool->quantity) {
        return error(403, "No subscriptions are available from the pool with ID \"" + poolId + "\".", info);
    }
    consumer->entitlements.push_back(newEntitlement(*pool, *consumer));
    consumer->updated = std::time(nullptr);

    value list = value::array();
    list[0] = entitlementObject(consumer->entitlements.back(), *consumer, *pool, m_objects);
    return json(200, list, info);
}

HttpReply Service::serials(X509* peer, const std::string& uuid, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    // Entitlement serials come first, then the content-access serial last, as certificates()
    // orders them.
    value list = value::array();
    const auto certificates = consumer->certificates();
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        list[i] = serialListEntry(certificates[i]->cert.serial);
    }
    return json(200, list, info);
}

HttpReply Service::certificates(const HttpRequest& request, X509* peer, const std::string& uuid, const CallInfo& info)
{
    // The serial filter is read before the lock. An empty filter selects every certificate.
    const std::set<std::string> wanted = requestedSerials(*parseQuery(info.query));
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    std::vector<const Entitlement*> chosen;
    for (const Entitlement* entitlement : consumer->certificates()) {
        if (wanted.empty() || wanted.count(entitlement->cert.serial)) {
            chosen.push_back(entitlement);
        }
    }
    // The real server answers JSON only to exactly this Accept header and a
    // zip archive otherwise.
    if (request.header("accept") == JSON_TYPE) {
        value list = value::array();
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            list[i] = certificateObject(chosen[i]->certId, chosen[i]->cert, chosen[i]->created);
        }
        return json(200, list, info);
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto* entitlement : chosen) {
        // Each zip entry holds the certificate PEM followed by its key PEM and is named by the
        // decimal serial.
        files.emplace_back("export/entitlement_certificates/" + entitlement->cert.serial + ".pem",
                           entitlement->cert.certPem + entitlement->cert.keyPem);
    }
    HttpReply reply;
    reply.contentType = "application/zip";
    reply.body = zipArchive(files);
    reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=" + uuid + ".zip");
    return reply;
}

// When a client certificate is present it alone decides, even if Basic credentials are also sent.
// Membership is checked only for owners that exist, so an unknown key gets 404 after successful
// authentication rather than 403.
HttpReply Service::owner(const HttpRequest& request, X509* peer, const std::string& key, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    // A consumer of the owner asks with its certificate; a user of the owner with Basic credentials.
    if (peer) {
        const ConsumerRecord* self = certConsumer(peer, info, refusal);
        if (!self) {
            return refusal;
        }
        if (m_data.findOwner(key) && self->owner != key) {
            return error(403, INSUFFICIENT_PERMISSIONS, info);
        }
    } else {
        const User* user = basicUser(request, info, refusal);
        if (!user) {
            return refusal;
        }
        if (m_data.findOwner(key) && !isMember(*user, key)) {
            return error(403, INSUFFICIENT_PERMISSIONS, info);
        }
    }
    const Owner* found = m_data.findOwner(key);
    if (!found) {
        return error(404, "Organization with id " + key + " could not be found.", info);
    }
    return json(200, ownerObject(*found, m_objects), info);
}

// Refuses in this order: segments containing ".", ".." or a slash (400), no certificate (401), a
// certificate not issued by this CA or not valid now (403), one carrying no content prefixes
// (403), one no longer held by a live consumer (403), and one not granting this path (403). Only
// then is the file looked up, after the content server has finished building.
HttpReply Service::content(X509* peer, const std::vector<std::string>& segments, const CallInfo& info)
{
    for (const auto& segment : segments) {
        if (segment == "." || segment == ".." || segment.find('/') != std::string::npos) {
            return error(400, "Malformed content path: " + info.path, info);
        }
    }
    if (!peer) {
        return error(401, "A client certificate that grants this content is required.", info);
    }
    if (!m_issuer.verify(peer)) {
        return error(403, "The client certificate was not issued by this server or is not valid now.", info);
    }
    // The prefixes come from the certificate's content extension; a missing or empty extension
    // means no content.
    const auto prefixes = certfactory::contentPrefixes(peer);
    if (!prefixes || prefixes->empty()) {
        return error(403, "The client certificate grants no content.", info);
    }
    // isCurrentContentCert takes m_mutex itself, which is why this handler does not hold the lock.
    if (!isCurrentContentCert(serialOf(peer))) {
        return error(403,
                     "The client certificate is no longer valid for content: it was removed or replaced, or its "
                     "system was unregistered.",
                     info);
    }
    // The decoded segments must fall under one of the certificate's prefixes, as authorises
    // decides.
    if (!authorises(*prefixes, segments)) {
        return error(403, "The client certificate does not grant " + info.path + ".", info);
    }
    if (m_content) {
        const std::string failure = m_content->waitReady();
        if (!failure.empty()) {
            return error(500, "The content repositories could not be built: " + failure, info);
        }
    }
    // Without a content server, every content path ends in 404.
    const auto file = m_content ? m_content->file(segments) : std::nullopt;
    if (!file) {
        return error(404, "Resource not found: " + info.path, info);
    }
    std::ifstream in(*file, std::ios::binary);
    HttpReply reply;
    // The whole file is read into the reply body.
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string name = file->filename().string();
    // Release and key.asc, for example, are sent as text/plain, and a .deb file as
    // application/octet-stream.
    const bool text =
        name == "Packages" || name == "Release" || name == "InRelease" ||
        (name.size() > 4 && (name.substr(name.size() - 4) == ".asc" || name.substr(name.size() - 4) == ".gpg"));
    reply.contentType = text ? "text/plain" : "application/octet-stream";
    reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
    return reply;
}

// Looks for the serial among the certificates of every consumer not marked deleted. A removed
// entitlement, a replaced content certificate or an unregistered system therefore no longer opens
// content, even though its certificate still verifies.
bool Service::isCurrentContentCert(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [uuid, consumer] : m_state.consumers) {
        if (consumer.deleted) {
            continue;
        }
        for (const Entitlement* entitlement : consumer.certificates()) {
            if (entitlement->cert.serial == serial) {
                return true;
            }
        }
    }
    return false;
}

// Unlike owner, this checks that the owner exists (404) before checking a certificate caller's
// ownership (403). The optional consumer parameter only decides permission: the list always holds
// all of the owner's pools, with their current consumed counts from m_state.
HttpReply Service::pools(const HttpRequest& request, X509* peer, const std::string& ownerKey, const CallInfo& info)
{
    auto query = *parseQuery(info.query);
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    // A consumer lists with its certificate; a user of the owner may list with Basic credentials.
    const ConsumerRecord* self = nullptr;
    if (peer) {
        self = certConsumer(peer, info, refusal);
        if (!self) {
            return refusal;
        }
    } else {
        const User* user = basicUser(request, info, refusal);
        if (!user) {
            return refusal;
        }
        if (m_data.findOwner(ownerKey) && !isMember(*user, ownerKey)) {
            return error(403, INSUFFICIENT_PERMISSIONS, info);
        }
    }
    if (!m_data.findOwner(ownerKey)) {
        return error(404, "Organization with id " + ownerKey + " could not be found.", info);
    }
    if (self && self->owner != ownerKey) {
        return error(403, INSUFFICIENT_PERMISSIONS, info);
    }
    auto consumerParam = query.find("consumer");
    if (consumerParam != query.end()) {
        auto it = m_state.consumers.find(consumerParam->second);
        if (it == m_state.consumers.end()) {
            return error(404, "Unit with ID '" + consumerParam->second + "' could not be found.", info);
        }
        if (it->second.deleted) {
            return error(410, "Unit " + it->first + " has been deleted", info, it->first);
        }
        // A Basic user may name any consumer of the owner; a certificate caller may name only
        // itself.
        if ((self && &it->second != self) || it->second.owner != ownerKey) {
            return error(403, INSUFFICIENT_PERMISSIONS, info);
        }
    }
    value list = value::array();
    std::size_t i = 0;
    for (const auto& pool : m_state.pools) {
        if (pool.owner == ownerKey) {
            list[i++] = poolObject(pool, m_objects);
        }
    }
    return json(200, list, info);
}

// Answers with how many entitlements were removed, e.g. {"deletedRecords": 2}. A consumer without
// entitlements gives 0.
HttpReply Service::removeAllEntitlements(X509* peer, const std::string& uuid, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    const std::size_t count = consumer->entitlements.size();
    releaseEntitlements(*consumer);
    consumer->updated = std::time(nullptr);
    value result = value::object();
    result["deletedRecords"] = value::number(static_cast<uint64_t>(count));
    return json(200, result, info);
}

HttpReply Service::removeEntitlement(X509* peer, const std::string& uuid, const std::string& id, const CallInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpReply refusal;
    ConsumerRecord* consumer = pathConsumer(peer, uuid, info, refusal);
    if (!consumer) {
        return refusal;
    }
    auto& list = consumer->entitlements;
    auto it = std::find_if(list.begin(), list.end(), [&](const Entitlement& e) { return e.id == id; });
    if (it == list.end()) {
        return error(404, "Entitlement with ID '" + id + "' could not be found.", info);
    }
    // When the pool is not found, the entitlement is still removed and no count changes.
    if (Pool* pool = m_state.findPool(it->poolId)) {
        pool->consumed = std::max(0LL, pool->consumed - 1);
    }
    list.erase(it);
    consumer->updated = std::time(nullptr);
    return noContent(info);
}

// Restores the pools' starting counts from the data set and forgets every consumer, deleted ones
// included. The CA and the data set stay, so certificates issued earlier now get 401 from
// certConsumer and 403 from content.
void Service::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.pools = m_data.pools;
    m_state.consumers.clear();
}

// A snapshot taken under the lock: pool counts in data-set order, and consumers in map order with
// their identity serial, counters and entitlement serials. Deleted consumers are included, with
// their flag.
value Service::stateJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    value pools = value::array();
    for (std::size_t i = 0; i < m_state.pools.size(); ++i) {
        value p = value::object();
        p["id"] = value::string(m_state.pools[i].id);
        p["owner"] = value::string(m_state.pools[i].owner);
        p["quantity"] = value::number(static_cast<int64_t>(m_state.pools[i].quantity));
        p["consumed"] = value::number(static_cast<int64_t>(m_state.pools[i].consumed));
        pools[i] = p;
    }
    value consumers = value::array();
    std::size_t i = 0;
    for (const auto& [uuid, consumer] : m_state.consumers) {
        value c = value::object();
        c["uuid"] = value::string(uuid);
        c["owner"] = value::string(consumer.owner);
        c["name"] = value::string(consumer.name);
        c["deleted"] = value::boolean(consumer.deleted);
        c["serial"] = value::string(consumer.idCert.serial);
        c["idCertNotAfter"] = value::string(formatDate(consumer.idCert.notAfter));
        c["identitiesIssued"] = value::number(consumer.identitiesIssued);
        c["facts"] = consumer.facts;
        c["installedProducts"] = consumer.installedProducts;
        c["checkins"] = value::number(consumer.checkins);
        c["lastCheckin"] = consumer.lastCheckin ? value::string(formatDate(consumer.lastCheckin)) : value::null();
        value entitlements = value::array();
        for (std::size_t j = 0; j < consumer.entitlements.size(); ++j) {
            value e = value::object();
            e["id"] = value::string(consumer.entitlements[j].id);
            e["pool"] = value::string(consumer.entitlements[j].poolId);
            e["serial"] = value::string(consumer.entitlements[j].cert.serial);
            entitlements[j] = e;
        }
        c["entitlements"] = entitlements;
        c["contentAccessSerial"] =
            consumer.contentAccess ? value::string(consumer.contentAccess->cert.serial) : value::null();
        consumers[i++] = c;
    }
    value state = value::object();
    state["pools"] = pools;
    state["consumers"] = consumers;
    return state;
}

} // namespace orvelserver
