/*
 * Implements the test HTTPS client. A hidden Impl owns the io_context, the TLS context, at most
 * one open stream and the read buffer, and the public setters only store settings in it. send
 * opens a connection lazily through Impl::connect, then writes one HTTP/1.1 request and reads one
 * response, each through Impl::run so that the time-out applies. It then turns the response into a
 * Reply with lower-cased header names. A failed operation, or a server that does not keep the
 * connection alive, drops the stream so that the next send reconnects.
 */
#include "tlsclient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>

#include <optional>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Looks up the exact key, so the caller must pass a lower-case name because send stores names
// lower-cased; a missing header and an empty value both give an empty string.
std::string Reply::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

struct TlsClient::Impl {
    unsigned short port;
    std::string caFile;
    std::string certPem;
    std::string keyPem;
    std::string authorization;
    // One deadline that send sets before each request; the write and the read of that request must
    // both finish within it.
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
    boost::asio::io_context ioc;
    // Rebuilt on every connect so that a changed certificate or key takes effect; it is declared
    // before stream, so it is destroyed after the stream that refers to it.
    std::optional<ssl::context> tls;
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    // Holds bytes read past the end of one response so that the next read on the same connection
    // starts from them.
    beast::flat_buffer buffer;

    void connect()
    {
        tls.emplace(ssl::context::tls_client);
        tls->load_verify_file(caFile);
        tls->set_verify_mode(ssl::verify_peer);
        // Accepts the server certificate only if it chains to caFile and names "localhost".
        tls->set_verify_callback(ssl::host_name_verification("localhost"));
        // The key is loaded only together with a certificate, and it must match that certificate
        // for the handshake to succeed.
        if (!certPem.empty()) {
            tls->use_certificate_chain(boost::asio::buffer(certPem));
            tls->use_private_key(boost::asio::buffer(keyPem), ssl::context::pem);
        }
        stream.emplace(ioc, *tls);
        // Sends "localhost" as SNI so that the server can pick the matching certificate.
        SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
        beast::get_lowest_layer(*stream).expires_after(limit);
        beast::get_lowest_layer(*stream).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        stream->handshake(ssl::stream_base::client);
        // Leftover bytes belong to the previous connection and would corrupt the first parse on
        // the new one.
        buffer.clear();
    }

    /// Runs one asynchronous operation to completion, so that the stream's
    /// time-out applies (the synchronous calls ignore it).
    template <typename Start> void run(Start start)
    {
        beast::error_code result;
        bool done = false;
        start([&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        // A previous run leaves the context stopped, and run would return at once without restart.
        ioc.restart();
        ioc.run();
        // If run returns without the handler having been called, the error is reported as
        // timed_out; either way the stream is dropped because the connection is in an unknown
        // state.
        if (!done || result) {
            stream.reset();
            throw boost::system::system_error(done ? result : boost::asio::error::timed_out);
        }
    }
};

TlsClient::TlsClient(unsigned short port, const std::string& caFile) : m_impl(std::make_unique<Impl>())
{
    m_impl->port = port;
    m_impl->caFile = caFile;
}

TlsClient::~TlsClient() = default;
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;

// Closing forces the next send to reconnect, because the certificate is only presented during a
// handshake.
TlsClient& TlsClient::clientCert(const std::string& certPem, const std::string& keyPem)
{
    m_impl->certPem = certPem;
    m_impl->keyPem = keyPem;
    close();
    return *this;
}

TlsClient& TlsClient::basic(const std::string& user, const std::string& password)
{
    // The header is stored and then sent on every later request without reconnecting. For "u:p" (3
    // bytes) the buffer is 4*1+1 = 5 bytes, leaving room for the terminating NUL; EVP_EncodeBlock
    // returns 4, and the string is cut to 4.
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(size));
    m_impl->authorization = "Basic " + encoded;
    return *this;
}

TlsClient& TlsClient::timeout(std::chrono::milliseconds limit)
{
    // Takes effect at the next deadline that send sets.
    m_impl->limit = limit;
    return *this;
}

Reply TlsClient::send(const std::string& method, const std::string& target, const std::string& body,
                      const std::map<std::string, std::string>& headers)
{
    if (!m_impl->stream) {
        m_impl->connect();
    }
    // 11 selects HTTP/1.1, which the keep-alive handling relies on.
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    // Matches the name that connect verifies and sends as SNI.
    req.set(http::field::host, "localhost");
    if (!m_impl->authorization.empty()) {
        req.set(http::field::authorization, m_impl->authorization);
    }
    // Applied after Host and Authorization, so a caller header of the same name replaces them.
    for (const auto& [name, value] : headers) {
        req.set(name, value);
    }
    req.body() = body;
    // Sets Content-Length from the body.
    req.prepare_payload();
    req.keep_alive(true);

    auto& stream = *m_impl->stream;
    beast::get_lowest_layer(stream).expires_after(m_impl->limit);
    m_impl->run([&](auto handler) { http::async_write(stream, req, handler); });
    http::response_parser<http::string_body> parser;
    // A larger response body makes the read fail, which closes the stream and throws.
    parser.body_limit(16 * 1024 * 1024);
    m_impl->run([&](auto handler) { http::async_read(stream, m_impl->buffer, parser, handler); });

    auto res = parser.release();
    Reply reply;
    reply.status = res.result_int();
    // Repeated header names collapse to one entry, with the last value kept.
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    // The server announced that it will close, so the next send must reconnect.
    if (!res.keep_alive()) {
        close();
    }
    return reply;
}

void TlsClient::close()
{
    m_impl->stream.reset();
}
