// The client behind a real proxy (tinyproxy, started per test on loopback
// and allowed to tunnel to the local server only): the proxy comes from the
// environment as curl takes it, no_proxy bypasses it, its credentials are
// sent to it and shown nowhere, and a proxy that fails is named.

#include "freeport.h"
#include "client/orvelclient.h"
#include "registration/registerservice.h"

#include "serverfixture.h"
#include "tinyproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LoggedRequest;
using testsupport::Tinyproxy;

namespace {

const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";
const char* const PROXY_USER = "proxyuser";
const char* const PROXY_PASSWORD = "proxy-pass-4711";

class ProxyServer : public testsupport::ServerFixture {
protected:
    std::string target() const { return "localhost:" + std::to_string(server().port()); }

    OrvelSubscription::ClientStatus registerThrough(std::shared_ptr<OrvelClient> client)
    {
        return OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(std::move(client)))
            .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
    }

    Tinyproxy m_proxy;
};

TEST_F(ProxyServer, RequestsGoThroughTheProxyUnlessNoProxyNamesTheServer)
{
    m_proxy.start({server().port(), "", ""});
    testRoot().setEnv("https_proxy", m_proxy.url());

    // A registration (three requests) and certificate requests, all tunnelled.
    auto client = std::make_shared<OrvelClient>();
    const auto status = registerThrough(client);
    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(client->getEntitlementSerialList().status_code(), 200);
    const std::vector<std::string> tunnels = m_proxy.tunnels();
    ASSERT_FALSE(tunnels.empty()) << m_proxy.log();
    EXPECT_THAT(tunnels, Each(target()));
    // Every connection the server saw came through the proxy.
    const auto log = server().requestLog();
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(testsupport::connections(log).size(), tunnels.size());

    // no_proxy as curl reads it: the server's name, or a suffix of it with its port.
    for (const char* noProxy : {"localhost", "example.com, .localhost", "*"}) {
        SCOPED_TRACE(noProxy);
        testRoot().setEnv("no_proxy", std::string(noProxy));
        OrvelClient direct;
        direct.setCredentials(ALICE, ALICE_PASSWORD);
        EXPECT_EQ(direct.getOwnersList(ALICE).status_code(), 200);
        EXPECT_EQ(m_proxy.tunnels().size(), tunnels.size());
    }
    testRoot().setEnv("no_proxy", "localhost:1");
    OrvelClient other;
    other.setCredentials(ALICE, ALICE_PASSWORD);
    EXPECT_EQ(other.getOwnersList(ALICE).status_code(), 200);
    EXPECT_EQ(m_proxy.tunnels().size(), tunnels.size() + 1);
}

TEST_F(ProxyServer, CredentialsReachTheProxyOnly)
{
    m_proxy.start({server().port(), PROXY_USER, PROXY_PASSWORD});
    for (const char* variable : {"OV_DEBUG_PRINT_REQUEST", "OV_DEBUG_PRINT_REQUEST_HEADER",
                                 "OV_DEBUG_PRINT_REQUEST_BODY", "OV_DEBUG_PRINT_RESPONSE"}) {
        testRoot().setEnv(variable, "1");
    }
    const std::string proxyName = "127.0.0.1:" + std::to_string(m_proxy.port());
    struct Case {
        std::string userInfo;
        std::string expected; // empty: the request goes through
    };
    const Case cases[] = {
        {"", "The proxy " + proxyName +
                 " asks for a user name and password (HTTP 407): give them in HTTPS_PROXY as "
                 "http://user:password@host:port."},
        {std::string(PROXY_USER) + ":wrong-pass-0815@",
         "The proxy " + proxyName + " refused the user name and password given in HTTPS_PROXY (HTTP 401)."},
        {std::string(PROXY_USER) + ":" + PROXY_PASSWORD + "@", ""},
    };
    ::testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userInfo);
        testRoot().setEnv("HTTPS_PROXY", "http://" + c.userInfo + proxyName);
        OrvelClient client;
        client.setCredentials(ALICE, ALICE_PASSWORD);
        const auto response = client.getOwnersList(ALICE);
        if (c.expected.empty()) {
            EXPECT_EQ(response.status_code(), 200) << client.lastError();
        } else {
            EXPECT_EQ(response.status_code(), OrvelClient::TRANSPORT_FAILURE);
            EXPECT_EQ(client.lastError(), c.expected);
        }
    }
    const std::string traces = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(traces, HasSubstr("/users/alice/owners"));

    // The proxy's password shows nowhere, and the server never sees it.
    for (const std::string& text : {traces, testRoot().readLog()}) {
        EXPECT_THAT(text, Not(HasSubstr(PROXY_PASSWORD)));
        EXPECT_THAT(text, Not(HasSubstr("wrong-pass-0815")));
    }
    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers.count("proxy-authorization"), 0u);
}

TEST_F(ProxyServer, DeadProxyIsNamedWithoutItsCredentials)
{
    const std::string proxyName = "127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort());
    testRoot().setEnv("https_proxy", std::string("http://") + PROXY_USER + ":" + PROXY_PASSWORD + "@" + proxyName);
    auto client = std::make_shared<OrvelClient>();

    const auto status = registerThrough(client);

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_EQ(status.message, "Could not download intermediate certificates: Cannot connect to the proxy " + proxyName +
                                  " given in https_proxy: the connection was refused or the host is unreachable.");
    EXPECT_THAT(testRoot().readLog(), Not(HasSubstr(PROXY_PASSWORD)));
    EXPECT_THAT(testRoot().readLog(), Not(HasSubstr(PROXY_USER)));
    EXPECT_TRUE(server().requestLog().empty());
}

} // namespace
