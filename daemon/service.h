#pragma once

// The D-Bus object io.orvel.Subscription1 at /io/orvel/Subscription1.
//
// Threads: the bus connection belongs to the thread that runs run(); it
// reads calls, checks their arguments, notes the caller and queues them.
// One worker thread asks the authoriser and runs the library, one call at
// a time in arrival order (the library drives one operation at a time), and
// hands replies and signals back to the bus thread, which alone touches the
// connection. A caller whose call arrives while another runs waits for it;
// when MAX_QUEUED calls are already waiting, the call is refused with
// io.orvel.Subscription1.Error.Busy.
//
// Properties: the host's health record (registered, identity and
// certificate ends, last refresh and failure, clock skew), read-only, with
// PropertiesChanged when a call of the service changed it or a refresh of
// another process (the timer) rewrote the record.
//
// Lifetime: run() returns after the idle time with no call running or
// waiting, or on SIGTERM/SIGINT after the calls already received are done.
// It releases the bus name first, so that a call made meanwhile starts a new
// instance through bus activation instead of being lost.

#include "authorizer.h"
#include "operations.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orveld {

struct ServiceOptions {
    std::string root = "/";
    /// Zero: never exit for idleness.
    std::chrono::seconds idleTimeout{60};
    bool verbose{false};
};

class Service {
public:
    static constexpr std::size_t MAX_QUEUED = 16;

    /// Registers the object on connection (which must not run an event loop
    /// of its own) and takes the bus name. Throws sdbus::Error when the name
    /// is taken or refused, std::runtime_error when the root cannot be used.
    Service(sdbus::IConnection& connection, std::unique_ptr<Authorizer> authorizer, const ServiceOptions& options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Serves calls until idle or signalled; returns the exit code.
    int run();

private:
    using Reply = std::shared_ptr<sdbus::Result<Dict>>;

    struct Job {
        std::string method;
        /// polkit action; empty for the methods every user may call.
        std::string action;
        Caller caller;
        std::function<Dict()> work;
        Reply reply;
    };

    void registerInterface();
    /// A read-only property of the health record; get reads it from a record.
    template <typename Get> void healthProperty(const char* name, Get get);
    /// Reads the health record again (worker thread) and announces the
    /// properties that changed.
    void reloadHealth();
    /// Watches the health record's directory for a refresh of another process.
    void watchHealth();
    /// Queues work for the caller of the call being handled.
    void enqueue(const char* method, const char* action, sdbus::Result<Dict>&& result, std::function<Dict()> work);
    Caller currentCaller() const;

    void workerLoop();
    void execute(Job& job);
    /// Runs task on the bus thread (from the worker).
    void post(std::function<void()> task);
    void runPosted();
    bool idle() const;

    sdbus::IConnection& m_connection;
    std::unique_ptr<sdbus::IObject> m_object;
    std::unique_ptr<Authorizer> m_authorizer;
    ServiceOptions m_options;
    std::unique_ptr<Operations> m_operations;

    mutable std::mutex m_mutex;
    std::condition_variable m_wakeWorker;
    std::deque<Job> m_jobs;
    bool m_running{false};
    bool m_stopWorker{false};
    std::deque<std::function<void()>> m_posted;
    std::chrono::steady_clock::time_point m_lastActivity;
    int m_wakeFd{-1};
    std::thread m_worker;

    mutable std::mutex m_healthMutex;
    OrvelSubscription::HealthStatus m_health;
    struct HealthProperty {
        std::string name;
        std::function<bool(const OrvelSubscription::HealthStatus&, const OrvelSubscription::HealthStatus&)> differs;
    };
    std::vector<HealthProperty> m_healthProperties;
    bool m_healthStale{false}; ///< guarded by m_mutex: the worker reloads it when idle
    int m_watchFd{-1};
};

} // namespace orveld
