#pragma once

// A real HTTP proxy for the tests of the client's proxy support: Debian's
// tinyproxy (scripts/deps.sh installs it), started on a free loopback port
// with a configuration of its own in a temporary directory. It accepts
// 127.0.0.1 only, tunnels CONNECT to the one port it is given (the local
// server's), asks for Basic credentials when they are set, and logs every
// connection and request line:
//
//   testsupport::Tinyproxy proxy;
//   proxy.start({server.port()});
//   setenv("https_proxy", proxy.url().c_str(), 1);
//   ... run the library ...
//   EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"localhost:" + port});
//
// start() throws std::runtime_error (with tinyproxy's output) when tinyproxy
// is missing or does not come up. The proxy is stopped by stop() or the
// destructor, and with the thread that started it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct TinyproxyOptions {
    unsigned short connectPort = 0; ///< the only port CONNECT may reach
    std::string user;               ///< with password: BasicAuth required
    std::string password;
};

class Tinyproxy {
public:
    Tinyproxy() = default;
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    void start(const TinyproxyOptions& options);
    void stop();

    unsigned short port() const { return m_port; }
    /// "http://127.0.0.1:PORT".
    std::string url() const;
    /// tinyproxy's log file.
    std::string log() const;
    /// The targets of the CONNECT requests it received, in order ("localhost:4431").
    std::vector<std::string> tunnels() const;

private:
    bool launch(const TinyproxyOptions& options, unsigned short port);

    pid_t m_pid = -1;
    unsigned short m_port = 0;
    std::string m_dir;
};

} // namespace testsupport
