#pragma once

// A minimal HTTPS client for the server tests: verifies the server against
// the given root CA and the host name "localhost", optionally presents a
// client certificate, and keeps one connection open until closed, so that
// tests can send several requests over one connection.

#include <cpprest/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers; ///< lower-case names
    std::string body;

    std::string header(const std::string& lowerName) const;
    web::json::value json() const { return web::json::value::parse(body); }
};

class TlsClient {
public:
    TlsClient(unsigned short port, const std::string& caFile);
    ~TlsClient();
    TlsClient(TlsClient&&) noexcept;
    TlsClient& operator=(TlsClient&&) noexcept;

    /// Presents this certificate and key (PEM) on the next connection.
    TlsClient& clientCert(const std::string& certPem, const std::string& keyPem);
    TlsClient& basic(const std::string& user, const std::string& password);
    TlsClient& timeout(std::chrono::milliseconds limit);

    /// Sends one request on the open connection (opening one when needed).
    /// Throws boost::system::system_error on transport errors and time-outs.
    Reply send(const std::string& method, const std::string& target, const std::string& body = {},
               const std::map<std::string, std::string>& headers = {});
    Reply get(const std::string& target, const std::map<std::string, std::string>& headers = {})
    {
        return send("GET", target, {}, headers);
    }
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
