/*
 * Runs the test control channel. handle checks the shared token, routes by path and method, and
 * reads or changes the request log, the fault list and the clock offset; all of these except the
 * offset are touched only under m_mutex. The serving side calls record after each request and
 * takeFault before answering. A fault taken there becomes an answer through faultReply, while
 * kinds such as Delay or Drop are left to the caller. Faults arrive as JSON through parseFault and
 * are matched in the order they were posted, and log entries get increasing sequence numbers so a
 * client can fetch only what is new.
 */
#include "control.h"

#include "util.h"

#include <openssl/crypto.h>

#include <set>

namespace orvelserver {

using web::json::value;

namespace {

// Number of entries kept in the log; once exceeded, each new record drops the oldest entry while
// the sequence numbers keep counting.
constexpr std::size_t LOG_LIMIT = 100000;

// Maps the names accepted in a fault's "kind" member to enum values; being a function-local static
// it is built once on first use and its strings live until exit, which lets faultKindName hand out
// their c_str pointers.
const std::map<std::string, FaultKind>& kindsByName()
{
    static const std::map<std::string, FaultKind> kinds{
        {"status", FaultKind::Status}, {"not-json", FaultKind::NotJson}, {"json-not-json", FaultKind::JsonNotJson},
        {"delay", FaultKind::Delay},   {"close", FaultKind::Close},      {"drop", FaultKind::Drop},
        {"flood", FaultKind::Flood}};
    return kinds;
}

// A null body leaves both body and content type empty, which the 204 answers rely on.
HttpReply plain(unsigned status, const value& body)
{
    HttpReply reply;
    reply.status = status;
    if (!body.is_null()) {
        reply.contentType = "application/json";
        reply.body = body.serialize();
    }
    return reply;
}

// Error answers carry a single "error" member holding the message.
HttpReply problem(unsigned status, const std::string& message)
{
    value body = value::object();
    body["error"] = value::string(message);
    return plain(status, body);
}

// Serializes one log entry with its sequence number; Accept and Content-Type are looked up under
// the keys "accept" and "content-type" and become JSON null when absent, and the whole header map
// follows as an object.
value entryJson(std::uint64_t seq, const LogEntry& entry)
{
    value e = value::object();
    e["seq"] = value::number(seq);
    e["connection"] = value::number(entry.connection);
    e["requestOnConnection"] = value::number(entry.requestOnConnection);
    e["method"] = value::string(entry.method);
    e["target"] = value::string(entry.target);
    e["path"] = value::string(entry.info.path);
    e["query"] = value::string(entry.info.query);
    e["endpoint"] = value::string(entry.info.endpoint);
    e["auth"] = value::string(entry.info.auth);
    e["user"] = value::string(entry.info.user);
    e["certCn"] = value::string(entry.info.certCn);
    e["certSerial"] = value::string(entry.info.certSerial);
    e["requestUuid"] = value::string(entry.info.requestUuid);
    auto header = [&](const char* name) {
        auto it = entry.headers.find(name);
        return it == entry.headers.end() ? value::null() : value::string(it->second);
    };
    e["accept"] = header("accept");
    e["contentType"] = header("content-type");
    value headers = value::object();
    for (const auto& [name, v] : entry.headers) {
        headers[name] = value::string(v);
    }
    e["headers"] = headers;
    e["bodySize"] = value::number(static_cast<uint64_t>(entry.bodySize));
    e["status"] = value::number(entry.status);
    e["fault"] = value::string(entry.fault);
    e["error"] = value::string(entry.error);
    e["sent"] = value::number(entry.sent);
    e["replySize"] = value::number(static_cast<uint64_t>(entry.replySize));
    return e;
}

// Serializes a fault for the GET and POST answers; remaining is cast to a signed number so that -1
// (no limit) shows as -1, and body, contentType, headers, framing and bytes are left out.
value faultJson(const Fault& fault)
{
    value f = value::object();
    f["id"] = value::number(fault.id);
    f["endpoint"] = value::string(fault.endpoint);
    f["kind"] = value::string(faultKindName(fault.kind));
    f["status"] = value::number(fault.status);
    f["delayMs"] = value::number(fault.delayMs);
    f["afterHandler"] = value::boolean(fault.afterHandler);
    f["remaining"] = value::number(static_cast<int64_t>(fault.remaining));
    return f;
}

} // namespace

// Linear search over the name table; a kind not found there yields an empty string.
const char* faultKindName(FaultKind kind)
{
    for (const auto& [name, k] : kindsByName()) {
        if (k == kind) {
            return name.c_str();
        }
    }
    return "";
}

// Appending under the lock gives entries from concurrent connections distinct, increasing numbers;
// clearing the log elsewhere does not reset m_nextSeq, so numbers stay unique across clears.
void Control::record(LogEntry entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.emplace_back(m_nextSeq++, std::move(entry));
    if (m_log.size() > LOG_LIMIT) {
        m_log.pop_front();
    }
}

// Walks the faults in posting order and returns a copy of the first whose endpoint is "*" or equal
// to the given one. A positive count is decremented and the fault erased when it reaches zero,
// while -1 is never used up. Example: posted with times 2, the first call leaves remaining 1 and
// the second returns it and removes it.
std::optional<Fault> Control::takeFault(const std::string& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->endpoint != "*" && it->endpoint != endpoint) {
            continue;
        }
        // Copied before the decrement, so the returned fault shows the count from before this use
        // and stays valid after the erase.
        Fault fault = *it;
        if (it->remaining > 0 && --it->remaining == 0) {
            m_faults.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

// NotJson and JsonNotJson fall back to HTML text under their own content types; every other kind
// sends the posted body verbatim or, without one, the service's own error reply for the status.
HttpReply Control::faultReply(const Fault& fault, const Service& service, const CallInfo& info)
{
    HttpReply reply;
    switch (fault.kind) {
    case FaultKind::NotJson:
        reply.status = fault.status;
        reply.contentType = fault.contentType.value_or("text/html");
        reply.body = fault.body.value_or("<html><body><h1>Service Unavailable</h1></body></html>");
        break;
    case FaultKind::JsonNotJson:
        reply.status = fault.status;
        reply.contentType = fault.contentType.value_or("application/json");
        reply.body = fault.body.value_or("<html><body>Internal error</body></html>");
        break;
    default:
        if (fault.body) {
            reply.status = fault.status;
            reply.contentType = fault.contentType.value_or("application/json");
            reply.body = *fault.body;
        } else {
            reply = service.errorReply(fault.status, "Injected fault on " + info.path, info);
        }
        break;
    }
    // A 204 answer carries no body, so any default or posted body is dropped for it.
    if (reply.status == 204) {
        reply.body.clear();
        reply.contentType.clear();
    }
    // The request id header is added only when the chosen reply lacks it, so a service error reply
    // that already sets it is not doubled.
    bool hasId = false;
    for (const auto& [name, v] : reply.headers) {
        hasId = hasId || name == REQUEST_ID_HEADER;
    }
    if (!hasId) {
        reply.headers.emplace_back(REQUEST_ID_HEADER, info.requestUuid);
    }
    // Posted headers are appended last and do not replace headers of the same name already
    // present.
    for (const auto& [name, v] : fault.headers) {
        reply.headers.emplace_back(name, v);
    }
    return reply;
}

// Reads a posted fault member by member on top of the Fault defaults (endpoint "*", kind Status,
// status 500); a member of the wrong JSON type throws json_exception, which becomes the error
// text, and every failure returns nullopt with error set.
std::optional<Fault> Control::parseFault(const value& body, std::string& error)
{
    if (!body.is_object()) {
        error = "the fault must be a JSON object";
        return std::nullopt;
    }
    Fault fault;
    try {
        if (body.has_field("endpoint")) {
            fault.endpoint = body.at("endpoint").as_string();
        }
        if (body.has_field("kind")) {
            auto it = kindsByName().find(body.at("kind").as_string());
            if (it == kindsByName().end()) {
                error = "unknown fault kind " + body.at("kind").as_string();
                return std::nullopt;
            }
            fault.kind = it->second;
        }
        // The 200 default for these kinds is set after the kind and before "status" is read, so an
        // explicit status still overrides it.
        if (fault.kind == FaultKind::NotJson || fault.kind == FaultKind::JsonNotJson ||
            fault.kind == FaultKind::Close || fault.kind == FaultKind::Flood) {
            fault.status = 200;
        }
        if (body.has_field("status")) {
            int status = body.at("status").as_integer();
            if (status < 100 || status > 599) {
                error = "the status must lie between 100 and 599";
                return std::nullopt;
            }
            fault.status = static_cast<unsigned>(status);
        }
        if (body.has_field("body")) {
            // A non-string body is stored as its JSON text, so an object posted as body is sent as
            // serialized JSON.
            fault.body = body.at("body").is_string() ? body.at("body").as_string() : body.at("body").serialize();
        }
        if (body.has_field("contentType")) {
            fault.contentType = body.at("contentType").as_string();
        }
        if (body.has_field("headers")) {
            for (const auto& [name, v] : body.at("headers").as_object()) {
                fault.headers[name] = v.is_string() ? v.as_string() : v.serialize();
            }
        }
        if (body.has_field("delayMs")) {
            int delay = body.at("delayMs").as_integer();
            // Zero or negative delays collapse to 0.
            fault.delayMs = delay > 0 ? static_cast<unsigned>(delay) : 0;
        }
        // Runs after delayMs is read, so a Delay fault with no delay or a non-positive one waits
        // 5000 ms.
        if (fault.kind == FaultKind::Delay && fault.delayMs == 0) {
            fault.delayMs = 5000;
        }
        if (body.has_field("afterHandler")) {
            fault.afterHandler = body.at("afterHandler").as_bool();
        }
        if (body.has_field("framing")) {
            fault.framing = body.at("framing").as_string();
            static const std::set<std::string> framings{"length", "eof", "chunked", "one-chunk", "headers"};
            if (!framings.count(fault.framing)) {
                error = "unknown framing " + fault.framing;
                return std::nullopt;
            }
        }
        if (body.has_field("bytes")) {
            fault.bytes = body.at("bytes").as_number().to_uint64();
        }
        if (body.has_field("times")) {
            int times = body.at("times").as_integer();
            // A count of zero or below means no limit, stored as -1, which takeFault never
            // decrements.
            fault.remaining = times > 0 ? times : -1;
        }
    } catch (const web::json::json_exception& e) {
        error = std::string("bad fault member: ") + e.what();
        return std::nullopt;
    }
    return fault;
}

// Keeps entries with seq above since, so since 0 gives the whole log and the last seq seen gives
// only newer ones; i counts only the kept entries, so the array has no gaps.
value Control::logJson(std::uint64_t since)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    value list = value::array();
    std::size_t i = 0;
    for (const auto& [seq, entry] : m_log) {
        if (seq > since) {
            list[i++] = entryJson(seq, entry);
        }
    }
    return list;
}

HttpReply Control::handle(const HttpRequest& request, Service& service)
{
    const std::string token = request.header("x-control-token");
    // The length check comes first because CRYPTO_memcmp compares a fixed number of bytes; its
    // running time does not depend on where the bytes differ.
    if (token.size() != m_token.size() || CRYPTO_memcmp(token.data(), m_token.data(), token.size()) != 0) {
        return problem(401, "missing or wrong X-Control-Token");
    }
    // Splits the target at the first '?': "/log?since=5" gives path "/log" and query text
    // "since=5"; without '?' the path is the whole target and the query text is empty.
    std::string path = request.target.substr(0, request.target.find('?'));
    auto query = parseQuery(request.target.size() > path.size() ? request.target.substr(path.size() + 1) : "");
    const std::string& method = request.method;

    if (path == "/log" && method == "GET") {
        std::uint64_t since = 0;
        if (query && query->count("since")) {
            try {
                // A non-numeric since value makes stoull throw, which is answered with 400.
                since = std::stoull(query->find("since")->second);
            } catch (const std::exception&) {
                return problem(400, "since must be a number");
            }
        }
        return plain(200, logJson(since));
    }
    if (path == "/log" && method == "DELETE") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.clear();
        return plain(204, value::null());
    }
    if (path == "/faults" && method == "GET") {
        std::lock_guard<std::mutex> lock(m_mutex);
        value list = value::array();
        for (std::size_t i = 0; i < m_faults.size(); ++i) {
            list[i] = faultJson(m_faults[i]);
        }
        return plain(200, list);
    }
    if (path == "/faults" && method == "POST") {
        // The body is parsed and checked before the lock is taken; the id is drawn under the lock
        // so concurrent posts get distinct ids.
        value body;
        try {
            body = value::parse(request.body);
        } catch (const std::exception& e) {
            return problem(400, std::string("the fault is not JSON: ") + e.what());
        }
        std::string error;
        auto fault = parseFault(body, error);
        if (!fault) {
            return problem(400, error);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        fault->id = m_nextFault++;
        m_faults.push_back(*fault);
        return plain(201, faultJson(*fault));
    }
    if (path == "/faults" && method == "DELETE") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.clear();
        return plain(204, value::null());
    }
    if (path == "/clock" && method == "PUT") {
        value body;
        try {
            body = value::parse(request.body);
        } catch (const std::exception& e) {
            return problem(400, std::string("the clock setting is not JSON: ") + e.what());
        }
        if (!body.is_object() || !body.has_field("offsetSeconds") || !body.at("offsetSeconds").is_integer()) {
            return problem(400, "the clock setting needs an integer \"offsetSeconds\"");
        }
        // The offset is atomic, so it is set without m_mutex and read through clockOffset on other
        // threads.
        m_clockOffset = body.at("offsetSeconds").as_number().to_int64();
        return plain(204, value::null());
    }
    if (path == "/reset" && method == "POST") {
        // Resets the service, zeroes the clock offset and empties faults and log; the sequence and
        // fault id counters keep running.
        service.reset();
        m_clockOffset = 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.clear();
        m_log.clear();
        return plain(204, value::null());
    }
    if (path == "/state" && method == "GET") {
        return plain(200, service.stateJson());
    }
    // Any other pair of path and method is answered with 404.
    return problem(404, "unknown control request " + method + " " + path);
}

} // namespace orvelserver
