#pragma once

// HTTP over TLS for the subscription interface and plain HTTP for the
// control channel, both on loopback, served asynchronously by a pool of
// threads running one io_context. Every connection keeps alive until the
// client closes it or stays idle for a minute.

#include "control.h"
#include "service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvelserver {

class Listener;

class HttpServer {
public:
    HttpServer(boost::asio::io_context& ioc, Service& service, Control& control);
    ~HttpServer();

    /// Opens the subscription port on `address` (0: a free port); returns the port.
    unsigned short listen(const std::string& address, unsigned short port);
    /// Also accepts on a second loopback address at the same port, when that is possible.
    void listenAlso(const std::string& address, unsigned short port);
    /// Opens the control port; returns the port.
    unsigned short listenControl(const std::string& address, unsigned short port);
    /// Stops accepting; open connections end with the io_context.
    void stop();

private:
    boost::asio::io_context& m_ioc;
    boost::asio::ssl::context m_tls;
    Service& m_service;
    Control& m_control;
    std::atomic<std::uint64_t> m_connections{0};
    std::vector<std::shared_ptr<Listener>> m_listeners;
};

} // namespace orvelserver
