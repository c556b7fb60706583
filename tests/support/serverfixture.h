#pragma once

// A fixture for suites that talk to the local subscription server: one server
// (EC keys) per test suite, reset before every test, and a TestRoot per test
// whose configuration points at that server. The consumer is reloaded from the
// root before and after each test, so no identity leaks between tests.

#include "localserver.h"
#include "testroot.h"

#include "store/consumer.h"
#include "utils/singleton.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace testsupport {

/// The TLS connections the logged requests came over.
inline std::set<std::uint64_t> connections(const std::vector<LoggedRequest>& log)
{
    std::set<std::uint64_t> ids;
    for (const LoggedRequest& entry : log) {
        ids.insert(entry.connection);
    }
    return ids;
}

class ServerFixture : public TestRootFixture {
protected:
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<LocalServer>();
        LocalServerOptions options;
        options.keyType = "ec";
        s_server->start(options);
    }

    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override
    {
        s_server->reset();
        Config* config = testRoot().config();
        ASSERT_TRUE(config->setBaseUrl(s_server->baseUrl()));
        ASSERT_TRUE(config->setPort(s_server->port()));
        config->setCaCert(s_server->caFile());
        consumer().reload();
    }

    void TearDown() override { consumer().reload(); }

    static LocalServer& server() { return *s_server; }
    static Consumer& consumer() { return *Singleton<Consumer>::instance(); }

    static inline std::unique_ptr<LocalServer> s_server;
};

} // namespace testsupport
