#pragma once

// What the service's tests run: a private dbus-daemon with a configuration
// like the system bus's (everything denied, then the service's own bus
// policy from daemon/io.orvel.Subscription1.conf), the local subscription
// server, a scratch install root laid out like a host (product
// certificates, the server's CA, a configuration pointing at the server, a
// machine id), and the service pointed at both. The test process is a
// client through an sdbus-c++ proxy that records the service's signals;
// busctl runs as another user through setpriv.

#include "localserver.h"
#include "testroot.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace daemontest {

using Dict = std::map<std::string, sdbus::Variant>;

inline constexpr const char* BUS_NAME = "io.orvel.Subscription1";
inline constexpr const char* OBJECT_PATH = "/io/orvel/Subscription1";
inline constexpr const char* INTERFACE = "io.orvel.Subscription1";
inline constexpr const char* INVALID_ARGUMENT = "io.orvel.Subscription1.Error.InvalidArgument";
inline constexpr const char* ACCESS_DENIED = "io.orvel.Subscription1.Error.AccessDenied";
inline constexpr const char* BUSY = "io.orvel.Subscription1.Error.Busy";

/// The user that unprivileged calls run as.
inline constexpr uid_t NOBODY = 65534;

/// A child's exit and output.
struct ProcessResult {
    int exitCode{-1};
    std::string out;
    std::string err;
    web::json::value json() const { return web::json::value::parse(out); }
};

/// Runs argv to completion with the test environment (C locale, sanitizer
/// suppressions); with asNobody, through setpriv as uid/gid 65534.
ProcessResult runProgram(std::vector<std::string> argv, bool asNobody = false);

/// The full path of program in the system's directories (/usr/bin, /bin,
/// /usr/sbin, /sbin); the bare name when it is in none.
std::string which(const std::string& program);

/// The environment of every child: ours, with the locale pinned and the
/// sanitizer suppressions of the HTTP library added.
std::vector<std::string> childEnvironment();

/// A dbus-daemon on a unix socket in a temporary directory that every user
/// can reach.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// serviceDir: a directory of activation files, or empty for none;
    /// extraConfig: further elements of the configuration (policies).
    void start(const std::string& serviceDir = {}, const std::string& extraConfig = {});
    void stop();
    const std::string& address() const { return m_address; }
    const std::string& dir() const { return m_dir; }

private:
    pid_t m_pid{-1};
    std::string m_dir;
    std::string m_address;
};

/// One run of the service binary.
class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    /// Starts argv with standard output and error into logFile; environment:
    /// NAME=VALUE entries that take the place of the test environment's.
    void start(const std::vector<std::string>& argv, const std::string& logFile,
               const std::vector<std::string>& environment = {});
    /// SIGTERM and wait; the exit code, or 128 + signal.
    int stop();
    /// Waits up to timeout for the process to end by itself; its exit code.
    std::optional<int> waitForExit(std::chrono::seconds timeout);
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid{-1};
};

/// One signal of the service, as the client received it.
struct Signal {
    std::string name; ///< "Progress" or "EntitlementsChanged"
    std::string operation;
    std::uint32_t step{0};
    std::uint32_t total{0};
    std::string text;
    /// Position among everything the client saw (signals and replies).
    std::size_t seq{0};
};

class DaemonTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

protected:
    /// Starts the test build of the service; allowUids are the uids its
    /// authoriser allows. Waits until it owns the bus name.
    void startDaemon(const std::vector<uid_t>& allowUids = {}, const std::vector<std::string>& extra = {});
    /// Starts the installed program (polkit authoriser).
    void startProductionDaemon(const std::vector<std::string>& extra = {});
    /// Starts the installed program as on a host: without --bus-address, with
    /// the private bus as its system bus, where it serves and asks polkit.
    void startProductionDaemonOnSystemBus();
    /// Starts the bus again with a policy that lets a polkit authority in,
    /// and on it orvel-fake-polkit, answering from a table that
    /// setPolkitAnswer writes (empty: every action denied).
    void startFakePolkit();
    /// The authority's answer to action from now on: "allowed", "challenge"
    /// (authentication needed), "denied" or "fail" (an error reply).
    void setPolkitAnswer(const std::string& action, const std::string& answer);
    /// The questions the authority was asked: "UID ACTION FLAGS".
    std::vector<std::string> polkitQuestions() const;
    /// Stops the service; its exit code.
    int stopDaemon();

public:
    /// Calls method with args through the proxy.
    template <typename... Args> Dict call(const std::string& method, const Args&... args)
    {
        sdbus::MethodCall message = m_proxy->createMethodCall(INTERFACE, method);
        ((void)(message << args), ...);
        sdbus::MethodReply reply =
            m_proxy->callMethod(message, std::chrono::duration_cast<std::chrono::microseconds>(CALL_TIMEOUT).count());
        Dict result;
        reply >> result;
        noteEvent();
        return result;
    }
    /// The D-Bus error a call ends with; fails the test when it succeeds.
    template <typename... Args> sdbus::Error callError(const std::string& method, const Args&... args)
    {
        try {
            call(method, args...);
        } catch (const sdbus::Error& error) {
            return error;
        }
        ADD_FAILURE() << method << " succeeded";
        return sdbus::Error("none", "none");
    }

protected:
    /// busctl call as root or as nobody, with JSON output.
    ProcessResult busctl(const std::vector<std::string>& callArgs, bool asNobody = false) const;

    bool busHasOwner(const std::string& name) const;

    /// Signals received so far, in order.
    std::vector<Signal> signals() const;
    void clearSignals();
    /// The sequence number the last completed call got.
    std::size_t lastCallSeq() const;

    /// The authoriser's questions so far: "UID ACTION allowed|denied".
    std::vector<std::string> decisions() const;
    std::string daemonLog() const;

    const std::filesystem::path& root() const { return m_root->root(); }
    static testsupport::LocalServer& server() { return *s_server; }

    static constexpr auto CALL_TIMEOUT = std::chrono::seconds(120);

    std::unique_ptr<TestRoot> m_root;
    PrivateBus m_bus;
    DaemonProcess m_daemon;
    DaemonProcess m_polkit;
    std::string m_workDir;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IProxy> m_proxy;

    /// Connects the test's client to the bus and subscribes to the signals.
    void connectClient();

private:
    void waitForName();
    void noteEvent();

    mutable std::mutex m_mutex;
    std::vector<Signal> m_signals;
    std::size_t m_seq{0};
    std::size_t m_lastCallSeq{0};

    static inline std::unique_ptr<testsupport::LocalServer> s_server;
    static inline std::string s_products;
};

/// Field of a result dictionary, with a failure naming it when it is missing.
template <typename T> T field(const Dict& dict, const std::string& name)
{
    const auto it = dict.find(name);
    if (it == dict.end()) {
        ADD_FAILURE() << "no field " << name;
        return T{};
    }
    return it->second.get<T>();
}

inline std::int32_t code(const Dict& dict)
{
    return field<std::int32_t>(dict, "code");
}
inline std::string message(const Dict& dict)
{
    return field<std::string>(dict, "message");
}
inline std::map<std::string, std::string> details(const Dict& dict)
{
    return field<std::map<std::string, std::string>>(dict, "details");
}
inline std::vector<Dict> records(const Dict& dict, const std::string& name)
{
    return field<std::vector<Dict>>(dict, name);
}

} // namespace daemontest
