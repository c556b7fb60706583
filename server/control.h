#pragma once

// The control channel for tests: the log of the requests received on the
// subscription port, injected faults per endpoint, and the reset of the
// state. Served as plain HTTP on a loopback port of its own; every request
// must carry the secret token printed at start-up.

#include "service.h"

#include <cpprest/json.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace orvelserver {

struct LogEntry {
    std::uint64_t connection = 0;          ///< TLS connection the request came on (one handshake each)
    std::uint64_t requestOnConnection = 0; ///< 1 for the first request of a connection
    std::string method;
    std::string target;
    CallInfo info;
    std::map<std::string, std::string> headers; ///< the Authorization value is never kept
    std::size_t bodySize = 0;
    unsigned status = 0;       ///< 0 when the connection was closed without a complete answer
    std::string fault;         ///< kind of the injected fault applied, if any
    std::string error;         ///< what went wrong on the connection (failed handshake, malformed request)
    std::uint64_t sent = 0;    ///< bytes of a flood answer written before the client went away
    std::size_t replySize = 0; ///< bytes of the answer's body
};

enum class FaultKind {
    Status,      ///< the given status with the given body (an error body by default)
    NotJson,     ///< a text/html body
    JsonNotJson, ///< a JSON content type on a body that is not JSON
    Delay,       ///< the normal answer, late
    Close,       ///< headers and half the body, then the connection is closed
    Drop,        ///< the connection is closed without an answer
    Flood,       ///< an answer of `bytes` bytes, framed as `framing` says, for clients that must cap it
};

struct Fault {
    std::uint64_t id = 0;
    std::string endpoint = "*"; ///< an endpoint name or "*" for every request
    FaultKind kind = FaultKind::Status;
    unsigned status = 500;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
    std::map<std::string, std::string> headers;
    unsigned delayMs = 0;
    bool afterHandler = false; ///< run the real request first (its state change stays), then answer with the fault
    long remaining = -1;       ///< requests left to apply it to; -1: until cleared
    /// Flood only: "length" (the size declared in Content-Length), "eof" (no length, until the
    /// connection closes), "chunked" (small chunks), "one-chunk" (a single chunk of that size) or
    /// "headers" (header lines without end).
    std::string framing = "eof";
    std::uint64_t bytes = std::uint64_t{256} << 20; ///< Flood only: bytes to send at most
};

const char* faultKindName(FaultKind kind);

class Control {
public:
    explicit Control(std::string token) : m_token(std::move(token)) { }

    void record(LogEntry entry);
    /// The first applicable fault for an endpoint, counted as used.
    std::optional<Fault> takeFault(const std::string& endpoint);
    /// The answer a fault gives instead of the real one (not for Delay/Drop).
    static HttpReply faultReply(const Fault& fault, const Service& service, const CallInfo& info);

    /// Serves a request of the control channel.
    HttpReply handle(const HttpRequest& request, Service& service);

    const std::string& token() const { return m_token; }

    /// Seconds added to the time the Date header of the answers gives.
    long long clockOffset() const { return m_clockOffset.load(); }

private:
    web::json::value logJson(std::uint64_t since);
    static std::optional<Fault> parseFault(const web::json::value& body, std::string& error);

    const std::string m_token;
    std::mutex m_mutex;
    std::deque<std::pair<std::uint64_t, LogEntry>> m_log;
    std::uint64_t m_nextSeq = 1;
    std::vector<Fault> m_faults;
    std::uint64_t m_nextFault = 1;
    std::atomic<long long> m_clockOffset{0};
};

} // namespace orvelserver
