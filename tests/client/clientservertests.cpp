// The server client against the local subscription server: which requests
// share a TLS connection, what starts a fresh one, and how failures of the
// TLS setup come back.

#include "client/orvelclient.h"
#include "store/consumer.h"
#include "registration/registerservice.h"
#include "utils/singleton.h"

#include "serverfixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::connections;
using testsupport::LoggedRequest;
using web::http::http_response;

namespace {

const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";

class ClientServer : public testsupport::ServerFixture {
protected:
    /// Registers alice through m_client and clears the server's log.
    void registerHost()
    {
        const auto status = OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(m_client))
                                .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
        ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        server().clearLog();
    }

    std::shared_ptr<OrvelClient> m_client = std::make_shared<OrvelClient>();
};

TEST_F(ClientServer, UnchangedSettingsShareOneConnection)
{
    m_client->setCredentials(ALICE, ALICE_PASSWORD);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_client->getOwnersList(ALICE).status_code(), 200);
    }
    m_client->setAutorizeType(AuthType::Credentials);
    m_client->setAutorizeType(AuthType::None);
    EXPECT_EQ(m_client->getIntermediatesCertificates().status_code(), 200);

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(connections(log).size(), 1u);
    EXPECT_EQ(log.back().requestOnConnection, 4u);
    EXPECT_EQ(m_client->clientGeneration(), 1u);
}

TEST_F(ClientServer, EveryChangeOfSettingsStartsAFreshConnection)
{
    m_client->setCredentials(ALICE, ALICE_PASSWORD);
    m_client->getOwnersList(ALICE);
    m_client->setCredentials(ALICE, "another password");
    EXPECT_EQ(m_client->getOwnersList(ALICE).status_code(), 401);

    // The same server under another name is another base address.
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    m_client->getIntermediatesCertificates();

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(connections(log).size(), 3u);
}

TEST_F(ClientServer, CertificateModeSendsTheIdentityAndNoPassword)
{
    registerHost();
    const std::string uuid = consumer().getUuid();
    m_client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(m_client->getEntitlementSerialList().status_code(), 200);
    EXPECT_EQ(m_client->listPools("acme", uuid).status_code(), 200);

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 2u);
    for (const LoggedRequest& entry : log) {
        EXPECT_EQ(entry.auth, "cert") << entry.target;
        EXPECT_EQ(entry.certCn, uuid) << entry.target;
    }
    EXPECT_EQ(connections(log).size(), 1u);
    EXPECT_EQ(log[0].target, "/api/integrations/candlepin/gateway/consumers/" + uuid + "/certificates/serials");
    EXPECT_EQ(log[1].target, "/api/integrations/candlepin/gateway/owners/acme/pools?consumer=" + uuid);
}

TEST_F(ClientServer, ANewIdentityOnDiskIsPresentedAtOnce)
{
    registerHost();
    const std::string first = consumer().getUuid();
    m_client->setAutorizeType(AuthType::Certificate);
    m_client->getEntitlementSerialList();

    // Another registration (as another process would do it) replaces the
    // identity files; the kept connection must not go on speaking for the
    // old consumer.
    const fs::path saved = root() / "first";
    fs::copy(testRoot().consumerDir(), saved);
    fs::remove_all(testRoot().consumerDir());
    consumer().reload();
    auto other = std::make_shared<OrvelClient>();
    ASSERT_EQ(OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(other))
                  .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false)
                  .code,
              OrvelSubscription::ClientCode::Registered);
    const std::string second = consumer().getUuid();
    ASSERT_NE(first, second);
    server().clearLog();

    m_client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(m_client->getEntitlementSerialList().status_code(), 200);

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].certCn, second);
    EXPECT_EQ(log[0].target, "/api/integrations/candlepin/gateway/consumers/" + second + "/certificates/serials");
}

TEST_F(ClientServer, TlsSetupFailureIsATransportFailure)
{
    registerHost();
    fs::remove(consumer().getKeyFile());
    m_client->setAutorizeType(AuthType::Certificate);

    http_response response;
    ASSERT_NO_THROW(response = m_client->getEntitlementSerialList());

    EXPECT_EQ(response.status_code(), 65535);
    std::string error;
    m_client->getResponseError(response, error);
    const std::string expected = "The client key " + consumer().getKeyFile() +
                                 " does not exist: this host is not registered. Run 'orvel-subscription register'.";
    EXPECT_EQ(error, expected);
    // Refused on our side: nothing reached an endpoint of the server.
    for (const LoggedRequest& entry : server().requestLog()) {
        EXPECT_TRUE(entry.endpoint.empty()) << entry.target;
    }
    EXPECT_THAT(testRoot().readLog(), HasSubstr(expected));

    // The same client works again once the key is back.
    fs::remove_all(testRoot().consumerDir());
    consumer().reload();
    registerHost();
    m_client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(m_client->getEntitlementSerialList().status_code(), 200);
    EXPECT_TRUE(m_client->lastError().empty());
}

TEST_F(ClientServer, TracesShowTheConversationAndChangeNothing)
{
    for (const char* variable : {"OV_DEBUG_PRINT_REQUEST", "OV_DEBUG_PRINT_REQUEST_HEADER",
                                 "OV_DEBUG_PRINT_REQUEST_BODY", "OV_DEBUG_PRINT_RESPONSE"}) {
        testRoot().setEnv(variable, "1");
    }
    ::testing::internal::CaptureStdout();
    const auto status = OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(m_client))
                            .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
    const std::string trace = ::testing::internal::GetCapturedStdout();

    // The body was read for the trace and still reached the server whole.
    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_THAT(trace, HasSubstr("POST"));
    EXPECT_THAT(trace, HasSubstr("/consumers?owner=acme"));
    EXPECT_THAT(trace, HasSubstr("\"hwid\":\"host-id\""));
    EXPECT_THAT(trace, HasSubstr("Response:"));
    EXPECT_THAT(trace, ::testing::Not(HasSubstr(ALICE_PASSWORD)));
    const auto registered = server().requestLog("register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_GT(registered[0].bodySize, 0u);
}

TEST_F(ClientServer, MissingCaFileIsLoggedAndFailsValidation)
{
    const std::string ca = (root() / "missing-ca.crt").string();
    testRoot().config()->setCaCert(ca);
    m_client->setCredentials(ALICE, ALICE_PASSWORD);

    const http_response response = m_client->getOwnersList(ALICE);

    EXPECT_EQ(response.status_code(), 65535);
    EXPECT_EQ(m_client->lastError(), "The server certificate of localhost:" + std::to_string(server().port()) +
                                         " cannot be verified: The CA certificate file " + ca +
                                         " does not exist. Put the server's CA certificate in " + ca + ".");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR The CA certificate file " + ca + " does not exist."));
}

} // namespace
