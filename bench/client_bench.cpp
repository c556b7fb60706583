// Registration, client status and unregistration against the local
// subscription server, and the cost of the TLS handshake that connection
// reuse saves. The counters report what the server saw per operation:
// requests and TLS connections (one handshake each).

#include "client/orvelclient.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"

#include <orvel-subscription/orvelsubscription.h>

#include "localserver.h"
#include "serverhost.h"
#include "testroot.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

using namespace OrvelSubscription;

namespace {

const char* const USER = "alice";
const char* const PASSWORD = "alice-demo-pass";

/// One server (demo data set) and one temporary root for the whole run.
class Environment {
public:
    Environment()
    {
        testsupport::LocalServerOptions options;
        // Elliptic-curve keys: the server mints a consumer key per
        // registration, and RSA key generation there would drown the
        // client's own figures.
        options.keyType = "ec";
        m_server.start(options);
        benchsupport::useServer(m_root, m_server, "3e1f7a0c9b2d4e5f8a6b7c8d9e0f1a2b\n");
        Singleton<Consumer>::instance()->reload();
    }

    ~Environment() { HostIdentity::setMachineIdFiles({}); }

    testsupport::LocalServer& server() { return m_server; }

    void registerHost()
    {
        const ClientStatus status = registerClient(USER, PASSWORD, "", "", false);
        if (status.code != 0) {
            throw std::runtime_error("registration failed: " + status.message);
        }
    }

    void unregisterHost()
    {
        const ClientStatus status = unregisterClient("");
        if (status.code != 1) {
            throw std::runtime_error("unregistration failed: " + status.message);
        }
    }

    /// Requests and distinct TLS connections the server saw since the last call.
    std::pair<size_t, size_t> drainLog()
    {
        const auto log = m_server.requestLog();
        m_server.clearLog();
        std::set<std::uint64_t> connections;
        for (const auto& entry : log) {
            connections.insert(entry.connection);
        }
        return {log.size(), connections.size()};
    }

private:
    TestRoot m_root;
    testsupport::LocalServer m_server;
};

Environment& environment()
{
    static Environment s_environment;
    return s_environment;
}

void report(benchmark::State& state, size_t requests, size_t connections)
{
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["requests/op"] = static_cast<double>(requests) / iterations;
    state.counters["handshakes/op"] = static_cast<double>(connections) / iterations;
}

/// registerClient as a front end calls it: checks, intermediate chain,
/// owner lookup, consumer creation, identity stored, status read back.
void BM_Registration(benchmark::State& state)
{
    Environment& env = environment();
    env.drainLog();
    size_t requests = 0;
    size_t connections = 0;
    for (auto _ : state) {
        env.registerHost();
        state.PauseTiming();
        const auto [r, c] = env.drainLog();
        requests += r;
        connections += c;
        env.unregisterHost();
        env.drainLog();
        state.ResumeTiming();
    }
    report(state, requests, connections);
}
BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond)->UseRealTime();

/// unregisterClient: the deletion at the server and the local clean-up.
void BM_Unregistration(benchmark::State& state)
{
    Environment& env = environment();
    size_t requests = 0;
    size_t connections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        env.registerHost();
        env.drainLog();
        state.ResumeTiming();
        env.unregisterHost();
        state.PauseTiming();
        const auto [r, c] = env.drainLog();
        requests += r;
        connections += c;
        state.ResumeTiming();
    }
    report(state, requests, connections);
}
BENCHMARK(BM_Unregistration)->Unit(benchmark::kMillisecond)->UseRealTime();

/// clientStatus of a registered host: read from the identity files only.
void BM_ClientStatus(benchmark::State& state)
{
    Environment& env = environment();
    env.registerHost();
    env.drainLog();
    for (auto _ : state) {
        benchmark::DoNotOptimize(clientStatus());
    }
    const auto [requests, connections] = env.drainLog();
    report(state, requests, connections);
    env.unregisterHost();
}
BENCHMARK(BM_ClientStatus)->Unit(benchmark::kMicrosecond);

/// One request on a connection that is already open.
void BM_RequestOnOpenConnection(benchmark::State& state)
{
    Environment& env = environment();
    OrvelClient client;
    client.setCredentials(USER, PASSWORD);
    client.getOwnersList(USER);
    env.drainLog();
    for (auto _ : state) {
        if (client.getOwnersList(USER).status_code() != 200) {
            state.SkipWithError("owner list failed");
        }
    }
    const auto [requests, connections] = env.drainLog();
    report(state, requests, connections);
}
BENCHMARK(BM_RequestOnOpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Three owner-list requests on one client: what a registration sends,
/// sharing one connection.
void BM_ThreeRequestsOneClient(benchmark::State& state)
{
    Environment& env = environment();
    env.drainLog();
    for (auto _ : state) {
        OrvelClient client;
        client.setCredentials(USER, PASSWORD);
        for (int i = 0; i < 3; ++i) {
            if (client.getOwnersList(USER).status_code() != 200) {
                state.SkipWithError("owner list failed");
            }
        }
    }
    const auto [requests, connections] = env.drainLog();
    report(state, requests, connections);
}
BENCHMARK(BM_ThreeRequestsOneClient)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same three requests with a client (and so a TLS handshake) each: the
/// cost that connection reuse saves.
void BM_ThreeRequestsThreeClients(benchmark::State& state)
{
    Environment& env = environment();
    env.drainLog();
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            OrvelClient client;
            client.setCredentials(USER, PASSWORD);
            if (client.getOwnersList(USER).status_code() != 200) {
                state.SkipWithError("owner list failed");
            }
        }
    }
    const auto [requests, connections] = env.drainLog();
    report(state, requests, connections);
}
BENCHMARK(BM_ThreeRequestsThreeClients)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
