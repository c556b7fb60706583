/*
 * Serves the subscription interface over TLS and the control channel over plain HTTP, each through
 * a Listener that accepts on one address and starts a session per socket on its own strand. A
 * TlsSession does the handshake and keeps the client certificate, then loops read, route, look up
 * a fault, respond, reusing the connection while keep-alive holds. The fault Control hands out for
 * the routed endpoint can delay the answer, drop the connection, replace the reply, cut it short
 * or flood the client. ControlSession runs the same loop without TLS and passes each request to
 * Control::handle. Every pending handler captures shared_from_this, so a session lives until its
 * last callback returns without scheduling another.
 */
#include "httpserver.h"
#include "util.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>

namespace orvelserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Time a client has to finish the TLS handshake before the tcp_stream deadline closes the socket.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// Deadline re-armed before each read and write, so a connection idle for a minute is closed.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
// Largest body the parsers accept (1 MiB); a larger one fails the read.
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

// Header names are lower-cased so lookups ignore case, and repeated fields are joined in arrival
// order: two Accept fields "a" and "b" become "a, b".
HttpRequest convert(const http::request<http::string_body>& req)
{
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string& slot = request.headers[name];
        slot += slot.empty() ? std::string(field.value()) : ", " + std::string(field.value());
    }
    request.body = req.body();
    return request;
}

/// Headers for the request log; the credentials never reach it.
std::map<std::string, std::string> loggedHeaders(const HttpRequest& request)
{
    std::map<std::string, std::string> headers = request.headers;
    auto it = headers.find("authorization");
    if (it != headers.end()) {
        // Keeps only the scheme, so "Basic <credentials>" is logged as "Basic (hidden)".
        it->second = it->second.substr(0, it->second.find(' ')) + " (hidden)";
    }
    return headers;
}

/// `clockOffset` seconds are added to the time in the Date header, so that a
/// test can play a server whose clock is off.
std::shared_ptr<http::response<http::string_body>> toResponse(const HttpReply& reply, unsigned version, bool keepAlive,
                                                              long long clockOffset = 0)
{
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version);
    if (!reply.contentType.empty()) {
        res->set(http::field::content_type, reply.contentType);
    }
    for (const auto& [name, value] : reply.headers) {
        // insert rather than set, so a reply may carry the same header more than once.
        res->insert(name, value);
    }
    // Every answer is dated, as HTTP asks of a server with a clock; an
    // injected fault may bring a Date of its own.
    if (res->find(http::field::date) == res->end()) {
        res->set(http::field::date, httpDate(std::time(nullptr) + clockOffset));
    }
    res->body() = reply.body;
    res->keep_alive(keepAlive);
    // Sets Content-Length from the body, which is why it runs after the body is assigned.
    res->prepare_payload();
    return res;
}

/// The status line, the headers of the full answer and only half its body,
/// for the fault that closes the connection mid-response.
std::string truncatedResponse(const HttpReply& reply)
{
    // The full answer is built only to borrow its reason phrase and its fields, including the
    // Content-Length for the whole body, so a 10-byte body is announced as 10 and only 5 bytes
    // follow.
    auto res = toResponse(reply, 11, true);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(res->reason()) + "\r\n";
    for (const auto& field : *res) {
        head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    // An empty body has no half to cut; announcing 64 bytes that never come still leaves the
    // client with a short answer.
    if (reply.body.empty() && res->find(http::field::content_length) == res->end()) {
        head += "Content-Length: 64\r\n";
    }
    return head + "\r\n" + reply.body.substr(0, reply.body.size() / 2);
}

// An exception from the handler becomes a 500 built by the service with the same CallInfo and is
// logged to stderr, so one failing request does not end the session.
HttpReply handleSafely(Service& service, const HttpRequest& request, X509* peer, const CallInfo& info)
{
    try {
        return service.handle(request, peer, info);
    } catch (const std::exception& e) {
        std::cerr << "orvel-test-server: " << request.method << " " << request.target << " failed: " << e.what()
                  << std::endl;
        return service.errorReply(500, std::string("Internal server error: ") + e.what(), info);
    }
}

} // namespace

/// Accepts connections on one address and hands each to `onAccept`.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Opens, binds and listens here, so a port already taken throws from the constructor; a v6
    // address listens for IPv6 only.
    Listener(net::io_context& ioc, tcp::endpoint endpoint, std::function<void(tcp::socket)> onAccept)
        : m_ioc(ioc), m_acceptor(ioc), m_onAccept(std::move(onAccept))
    {
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(net::socket_base::reuse_address(true));
        if (endpoint.address().is_v6()) {
            m_acceptor.set_option(net::ip::v6_only(true));
        }
        m_acceptor.bind(endpoint);
        m_acceptor.listen(net::socket_base::max_listen_connections);
    }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void run() { accept(); }

    void stop()
    {
        // The close runs as a handler on the io_context; the pending accept then completes with an
        // error and accept() finds the acceptor closed and stops re-arming.
        net::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->m_acceptor.close(ignored);
        });
    }

private:
    void accept()
    {
        // Each accepted socket gets its own strand, so the handlers of one session never run
        // concurrently on the thread pool; the loop re-arms after accept errors too while the
        // acceptor is open.
        m_acceptor.async_accept(net::make_strand(m_ioc),
                                [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                                    if (!ec) {
                                        self->m_onAccept(std::move(socket));
                                    }
                                    if (self->m_acceptor.is_open()) {
                                        self->accept();
                                    }
                                });
    }

    net::io_context& m_ioc;
    tcp::acceptor m_acceptor;
    std::function<void(tcp::socket)> m_onAccept;
};

/// One TLS connection of the subscription interface.
class TlsSession : public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket socket, ssl::context& tls, Service& service, Control& control, std::uint64_t id)
        : m_stream(std::move(socket), tls),
          m_timer(m_stream.get_executor()),
          m_service(service),
          m_control(control),
          m_id(id)
    { }

    void run()
    {
        // Moves onto the session's strand before touching the stream.
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->m_stream).expires_after(HANDSHAKE_TIMEOUT);
            self->m_stream.async_handshake(ssl::stream_base::server,
                                           [self](beast::error_code ec) { self->onHandshake(ec); });
        });
    }

private:
    void onHandshake(beast::error_code ec)
    {
        if (ec) {
            LogEntry entry;
            entry.connection = m_id;
            entry.error = "TLS handshake failed: " + ec.message();
            m_control.record(std::move(entry));
            return;
        }
        // SSL_get1 takes a reference that X509_free releases; the pointer is null when the client
        // sent no certificate, and the service judges that per request.
        m_peer.reset(SSL_get1_peer_certificate(m_stream.native_handle()), X509_free);
        read();
    }

    void read()
    {
        // A Beast parser reads one message, so each request gets a fresh one; m_buffer persists so
        // bytes of a next request already read are kept.
        m_parser.emplace();
        m_parser->body_limit(BODY_LIMIT);
        beast::get_lowest_layer(m_stream).expires_after(IDLE_TIMEOUT);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // The client closed cleanly between requests, so the TLS close is exchanged.
        if (ec == http::error::end_of_stream) {
            close();
            return;
        }
        if (ec) {
            // Every error of Beast's HTTP category, such as a malformed line or a body over
            // BODY_LIMIT, gets a 400; time-outs and socket errors belong to other categories.
            if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                badRequest(ec);
            }
            return; // the connection is gone (reset, time-out, TLS error)
        }
        auto req = m_parser->release();
        auto request = std::make_shared<HttpRequest>(convert(req));
        auto info = std::make_shared<CallInfo>();
        // Routing comes first because the fault is looked up by the endpoint it fills into info.
        m_service.route(*request, m_peer.get(), *info);
        std::optional<Fault> fault = m_control.takeFault(info->endpoint);
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive();
        // Numbers the requests on this connection from 1.
        const std::uint64_t sequence = ++m_requests;
        // request and info are shared so they outlive this call when the reply waits on the delay
        // timer.
        auto respond = [self = shared_from_this(), request, info, fault, version, keepAlive, sequence] {
            self->respond(*request, *info, fault, version, keepAlive, sequence);
        };
        if (fault && fault->delayMs > 0) {
            // The stream deadline is switched off for the delay so a delay longer than
            // IDLE_TIMEOUT does not close the socket; respond re-arms it.
            beast::get_lowest_layer(m_stream).expires_never();
            m_timer.expires_after(std::chrono::milliseconds(fault->delayMs));
            m_timer.async_wait([respond](beast::error_code waitError) {
                // A cancelled or failed wait sends nothing.
                if (!waitError) {
                    respond();
                }
            });
        } else {
            respond();
        }
    }

    void respond(const HttpRequest& request, const CallInfo& info, const std::optional<Fault>& fault, unsigned version,
                 bool keepAlive, std::uint64_t sequence)
    {
        LogEntry entry;
        entry.connection = m_id;
        entry.requestOnConnection = sequence;
        entry.method = request.method;
        entry.target = request.target;
        entry.info = info;
        entry.headers = loggedHeaders(request);
        entry.bodySize = request.body.size();
        entry.fault = fault ? faultKindName(fault->kind) : "";

        if (fault && fault->kind == FaultKind::Flood) {
            // A flood always replaces the answer; with afterHandler the handler still runs for its
            // side effects and its reply is discarded.
            if (fault->afterHandler) {
                handleSafely(m_service, request, m_peer.get(), info);
            }
            startFlood(std::move(entry), *fault);
            return;
        }
        // The handler runs with no fault, with a Delay (the reply is only late), or when the fault
        // asks for it; otherwise the request has no effect on the service's data.
        const bool runHandler = !fault || fault->kind == FaultKind::Delay || fault->afterHandler;
        HttpReply reply = runHandler ? handleSafely(m_service, request, m_peer.get(), info) : HttpReply{};
        // A Drop is logged without a status and resets the connection without sending a byte.
        if (fault && fault->kind == FaultKind::Drop) {
            m_control.record(std::move(entry));
            abort();
            return;
        }
        if (fault && fault->kind != FaultKind::Delay) {
            // Every fault other than Delay swaps the reply for the one Control builds; for Close
            // that reply is then cut in half.
            reply = Control::faultReply(*fault, m_service, info);
        }
        // A Close is logged with status 0 because the client never gets a complete answer.
        entry.status = fault && fault->kind == FaultKind::Close ? 0 : reply.status;
        entry.replySize = reply.body.size();
        m_control.record(std::move(entry));

        beast::get_lowest_layer(m_stream).expires_after(IDLE_TIMEOUT);
        if (fault && fault->kind == FaultKind::Close) {
            auto raw = std::make_shared<std::string>(truncatedResponse(reply));
            // raw is captured so the buffer outlives the write; the connection is then reset
            // without a TLS close notification.
            net::async_write(m_stream, net::buffer(*raw),
                             [self = shared_from_this(), raw](beast::error_code, std::size_t) { self->abort(); });
            return;
        }
        auto res = toResponse(reply, version, keepAlive, m_control.clockOffset());
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) {
                return;
            }
            // Follows the keep-alive the request asked for.
            if (res->keep_alive()) {
                self->read();
            } else {
                self->close();
            }
        });
    }

    /// An answer too large for any client to keep: written piece by piece
    /// until `bytes` are out or the client goes away, then the connection
    /// is closed. The log entry, with the bytes written, is recorded at the end.
    struct Flood {
        LogEntry entry;
        // One of "length", "chunked", "one-chunk", "eof" or "headers"; any other value gets no
        // framing headers.
        std::string framing;
        // Filler bytes still to produce; nextFloodPiece lowers it as it builds each piece.
        std::uint64_t remaining = 0;
        // The text being written, held here so it outlives async_write.
        std::string piece;
    };

    // Filler is written 256 KiB at a time.
    static constexpr std::size_t FLOOD_PIECE = 256 * 1024;

    void startFlood(LogEntry entry, const Fault& fault)
    {
        auto flood = std::make_shared<Flood>();
        flood->entry = std::move(entry);
        flood->entry.status = fault.status;
        flood->framing = fault.framing;
        flood->remaining = fault.bytes;
        // Carries the request id like every other answer; for "headers" the head is left open so
        // filler header lines follow.
        std::string head = "HTTP/1.1 " + std::to_string(fault.status) + " Flood\r\n" + REQUEST_ID_HEADER + ": " +
                           flood->entry.info.requestUuid + "\r\nContent-Type: application/json\r\n";
        if (fault.framing == "length") {
            head += "Content-Length: " + std::to_string(fault.bytes) + "\r\n\r\n";
        } else if (fault.framing == "chunked") {
            head += "Transfer-Encoding: chunked\r\n\r\n";
        } else if (fault.framing == "one-chunk") {
            char size[32];
            // The one chunk's size goes in the head as hex: 1048576 bytes give "100000".
            std::snprintf(size, sizeof(size), "%llx", static_cast<unsigned long long>(fault.bytes));
            head += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n";
        } else if (fault.framing == "eof") {
            head += "Connection: close\r\n\r\n";
        }
        writeFlood(flood, std::move(head));
    }

    static std::string nextFloodPiece(Flood& flood)
    {
        // Pieces are at most FLOOD_PIECE: 600 KiB go out as 256, 256 and 88 KiB.
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(flood.remaining, FLOOD_PIECE));
        flood.remaining -= size;
        if (flood.framing == "headers") {
            std::string lines;
            // Each filler line is 1022 bytes and lines are added while another 1024 fit, so a 256
            // KiB piece holds 256 lines, 261632 bytes, a little under its share of remaining; the
            // last piece ends the headers with a blank line.
            while (lines.size() + 1024 <= size) {
                lines += "X-Filler: " + std::string(1010, 'x') + "\r\n";
            }
            return flood.remaining == 0 ? lines + "\r\n" : lines;
        }
        // White space: a body of it is valid JSON as far as it goes, so only
        // its size can make a client refuse it.
        std::string body(size, ' ');
        if (flood.framing == "chunked") {
            char header[32];
            // Each piece is its own chunk with its hex size, and the last is followed by the zero
            // chunk.
            std::snprintf(header, sizeof(header), "%zx\r\n", size);
            body = header + body + "\r\n";
            if (flood.remaining == 0) {
                body += "0\r\n\r\n";
            }
        } else if (flood.framing == "one-chunk" && flood.remaining == 0) {
            // One-chunk pieces are raw filler; only the last closes the chunk announced in the
            // head.
            body += "\r\n0\r\n\r\n";
        }
        return body;
    }

    void writeFlood(const std::shared_ptr<Flood>& flood, std::string text)
    {
        flood->piece = std::move(text);
        beast::get_lowest_layer(m_stream).expires_after(IDLE_TIMEOUT);
        net::async_write(m_stream, net::buffer(flood->piece),
                         [self = shared_from_this(), flood](beast::error_code ec, std::size_t written) {
                             // Counts every byte written, head included.
                             flood->entry.sent += written;
                             // After a write error or the last piece the entry is recorded once
                             // and the connection reset, for every framing.
                             if (ec || flood->remaining == 0) {
                                 self->m_control.record(std::move(flood->entry));
                                 self->abort();
                                 return;
                             }
                             self->writeFlood(flood, nextFloodPiece(*flood));
                         });
    }

    void badRequest(beast::error_code ec)
    {
        LogEntry entry;
        entry.connection = m_id;
        // The refused request still counts on the connection.
        entry.requestOnConnection = ++m_requests;
        entry.error = "malformed request: " + ec.message();
        // Like every other answer, a refusal of an unreadable request carries a
        // request id, so that a client can quote it.
        entry.info.requestUuid = randomUuid();
        HttpReply reply = m_service.errorReply(400, "Malformed HTTP request: " + ec.message(), entry.info);
        entry.status = reply.status;
        m_control.record(std::move(entry));
        // HTTP/1.1 without keep-alive: the connection closes after the refusal is written.
        auto res = toResponse(reply, 11, false, m_control.clockOffset());
        http::async_write(m_stream, *res,
                          [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
    }

    void close()
    {
        // Gives the TLS close exchange five seconds; the socket is reset whichever way it ends.
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->abort(); });
    }

    /// Closes the TCP connection at once, without the TLS close notification.
    void abort()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_stream).close();
    }

    beast::ssl_stream<beast::tcp_stream> m_stream;
    net::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<X509> m_peer;
    Service& m_service;
    Control& m_control;
    const std::uint64_t m_id;
    std::uint64_t m_requests = 0;
};

/// One plain HTTP connection of the control channel.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    // No TLS here, so reading starts at once.
    ControlSession(tcp::socket socket, Service& service, Control& control)
        : m_stream(std::move(socket)), m_service(service), m_control(control)
    { }

    void run()
    {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    void read()
    {
        m_parser.emplace();
        m_parser->body_limit(BODY_LIMIT);
        m_stream.expires_after(IDLE_TIMEOUT);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // Any error, a clean end of stream included, shuts the socket without an answer.
        if (ec) {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        auto req = m_parser->release();
        HttpReply reply;
        try {
            // An exception from Control becomes a plain-text 500 with its message.
            reply = m_control.handle(convert(req), m_service);
        } catch (const std::exception& e) {
            reply.status = 500;
            reply.contentType = "text/plain";
            reply.body = e.what();
        }
        // No clock offset: the control channel always dates answers with the real clock.
        auto res = toResponse(reply, req.version(), req.keep_alive());
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code writeError, std::size_t) {
            if (!writeError && res->keep_alive()) {
                self->read();
            } else {
                beast::error_code ignored;
                self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            }
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Service& m_service;
    Control& m_control;
};

HttpServer::HttpServer(net::io_context& ioc, Service& service, Control& control)
    : m_ioc(ioc), m_tls(ssl::context::tls_server), m_service(service), m_control(control)
{
    // TLS 1.2 or later only.
    m_tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX* ctx = m_tls.native_handle();
    const Issuer& issuer = service.issuer();
    // Serves the issuer's server certificate with the intermediate as its chain; check_private_key
    // fails when the key does not match the certificate.
    if (SSL_CTX_use_certificate(ctx, issuer.server().cert.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx, issuer.intermediate().cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, issuer.server().key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        throw std::runtime_error("cannot set up the server certificate");
    }
    // Ask every client for a certificate but let the handshake succeed
    // without one: the user's requests come with Basic credentials, and a
    // consumer's certificate is judged per request so that a refusal is an
    // HTTP answer with an error body, as the real server gives it.
    m_tls.set_verify_mode(ssl::verify_peer);
    m_tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    // Names the intermediate as the acceptable CA in the certificate request, so clients offer a
    // certificate it issued.
    SSL_CTX_add_client_CA(ctx, issuer.intermediate().cert.get());
    static const unsigned char sessionContext[] = "orvel-test-server";
    // OpenSSL refuses to resume sessions when peer verification is on and no session id context is
    // set; the size leaves out the terminating NUL.
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof(sessionContext) - 1);
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::listen(const std::string& address, unsigned short port)
{
    auto listener = std::make_shared<Listener>(
        m_ioc, tcp::endpoint(net::ip::make_address(address), port), [this](tcp::socket socket) {
            // Connection ids come from an atomic counter starting at 1, shared by every
            // subscription listener.
            std::make_shared<TlsSession>(std::move(socket), m_tls, m_service, m_control, ++m_connections)->run();
        });
    listener->run();
    m_listeners.push_back(listener);
    // Reports the port actually bound, which matters when 0 was asked for.
    return listener->port();
}

void HttpServer::listenAlso(const std::string& address, unsigned short port)
{
    try {
        // A failed bind throws from the Listener constructor and is swallowed here.
        listen(address, port);
    } catch (const std::exception&) {
        // Optional: a host without that loopback address still serves the first one.
    }
}

unsigned short HttpServer::listenControl(const std::string& address, unsigned short port)
{
    auto listener = std::make_shared<Listener>(
        m_ioc, tcp::endpoint(net::ip::make_address(address), port), [this](tcp::socket socket) {
            std::make_shared<ControlSession>(std::move(socket), m_service, m_control)->run();
        });
    listener->run();
    m_listeners.push_back(listener);
    return listener->port();
}

void HttpServer::stop()
{
    for (auto& listener : m_listeners) {
        // Only the acceptors close; sessions already running go on.
        listener->stop();
    }
}

} // namespace orvelserver
