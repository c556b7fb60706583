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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::connections;
using testsupport::LoggedRequest;
using web::http::http_response;

namespace {

// Alice's user name and password serve both registration in registerHost and password
// authentication; the tests expect the local server to answer 200 to them, and another password
// gets 401.
const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";

// Each test gets a new client in m_client and checks what actually reached the local server
// through server().requestLog(), so assertions count connections and targets on the server's side.
class ClientServer : public testsupport::ServerFixture {
protected:
    /// Registers alice through m_client and clears the server's log.
    void registerHost()
    {
        // Registration runs through RegisterService over the same m_client the test uses
        // afterwards, so a connection opened while registering is one the test's later requests
        // may reuse.
        const auto status = OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(m_client))
                                .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
        ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        // Clearing the log here lets every test count only its own requests, starting from zero
        // after the registration traffic.
        server().clearLog();
    }

    // Held in a shared pointer because ServiceContext::processWide is handed this same object, so
    // registration and the test share one client and its connection state.
    std::shared_ptr<OrvelClient> m_client = std::make_shared<OrvelClient>();
};

// Four requests with unchanged settings: three with the password and one after setting the
// authorization type to Credentials and then to None. One connection, the last request being the
// fourth on it, and clientGeneration staying at 1 show that these two calls did not rebuild the
// client.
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

// Two changes, one of the password and one of the base address, give three connections for three
// requests. The 401 shows the second request carried the new password rather than travelling on
// the first authenticated connection.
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

// In certificate mode both requests are logged with auth "cert" and a common name equal to the
// consumer UUID. They travel on one connection and carry the UUID in the path and in the consumer
// query respectively.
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

// The identity files are swapped under a client that already holds a certificate connection. The
// next request must present the new UUID both as the certificate's common name and in the path.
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
    // reload makes the Consumer forget the removed files before a fresh registration writes new
    // ones; ASSERT_NE below confirms that the UUID changed.
    consumer().reload();
    // A separate client registers, so m_client itself sees no change of settings and only the
    // files on disk differ.
    auto other = std::make_shared<OrvelClient>();
    ASSERT_EQ(OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(other))
                  .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false)
                  .code,
              OrvelSubscription::ClientCode::Registered);
    const std::string second = consumer().getUuid();
    ASSERT_NE(first, second);
    server().clearLog();

    // Certificate is set again with nothing else changed; the log shows the request went out under
    // the second identity.
    m_client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(m_client->getEntitlementSerialList().status_code(), 200);

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].certCn, second);
    EXPECT_EQ(log[0].target, "/api/integrations/candlepin/gateway/consumers/" + second + "/certificates/serials");
}

// Removing only the key makes the TLS setup fail inside the client. The call returns instead of
// throwing, and its message names the key file and the command to run.
TEST_F(ClientServer, TlsSetupFailureIsATransportFailure)
{
    registerHost();
    fs::remove(consumer().getKeyFile());
    m_client->setAutorizeType(AuthType::Certificate);

    http_response response;
    ASSERT_NO_THROW(response = m_client->getEntitlementSerialList());

    // 65535 is the status these tests see whenever no HTTP answer came back.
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
    // Deleting the whole consumer directory and reloading lets registerHost register afresh and
    // write a new key. An empty lastError afterwards shows that a success clears the earlier
    // failure.
    consumer().reload();
    registerHost();
    m_client->setAutorizeType(AuthType::Certificate);
    EXPECT_EQ(m_client->getEntitlementSerialList().status_code(), 200);
    EXPECT_TRUE(m_client->lastError().empty());
}

// All four trace variables are set, and standard output is captured around one registration. The
// trace must show the method, path, JSON body and response, yet never the password. The server
// then reports a non-empty POST body.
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

// The configured CA file does not exist. The request ends with 65535, lastError names the host and
// port being verified plus the missing file, and the log gets an ERROR line for the file.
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

namespace {

/// Records the waits of the client instead of sleeping them.
class RecordedWaits {
public:
    // Each wait the client would sleep is pushed into m_waits in order, so retry tests finish
    // without real delays and can check every wait.
    RecordedWaits()
    {
        OrvelClient::setSleeper([this](std::chrono::milliseconds wait) { m_waits.push_back(wait); });
    }
    // The lambda captures this, so the destructor installs an empty sleeper again. Otherwise the
    // hook would write into a vector that no longer exists.
    ~RecordedWaits() { OrvelClient::setSleeper({}); }
    const std::vector<std::chrono::milliseconds>& waits() const { return m_waits; }

private:
    std::vector<std::chrono::milliseconds> m_waits;
};

// Each case makes the server fail one endpoint with the given status and headers for a number of
// answers. It then checks the returned status, the waits and the request count. The windows show
// the rules: Retry-After 2 gives 2000 to 2500 ms, so up to 500 ms of jitter is added; without
// Retry-After the wait starts at 1000 ms and doubles; 86400 seconds are cut to RETRY_WAIT_CAP.
TEST_F(ClientServer, OverloadIsAskedAgainAfterRetryAfterCappedWithJitterOnlyWhenSafe)
{
    using std::chrono::milliseconds;
    registerHost();
    const std::string uuid = consumer().getUuid();
    m_client->setAutorizeType(AuthType::Certificate);
    struct Case {
        const char* name;
        std::string endpoint;
        unsigned status;
        std::map<std::string, std::string> headers;
        // The number of failing answers before the endpoint behaves normally. In the case with 0,
        // all MAX_RETRIES + 1 requests get 503, as that case's expectations show.
        int times;
        std::function<http_response()> call;
        unsigned expectedStatus;
        std::vector<milliseconds> least; ///< each wait at least this
        std::vector<milliseconds> most;  ///< and at most this
    } cases[] = {
        {"GET after Retry-After seconds",
         testsupport::endpoint::SERIALS,
         503,
         {{"Retry-After", "2"}},
         2,
         [&] { return m_client->getEntitlementSerialList(); },
         200,
         {milliseconds(2000), milliseconds(2000)},
         {milliseconds(2500), milliseconds(2500)}},
        {"no Retry-After: one second, then two",
         testsupport::endpoint::CONSUMER,
         429,
         {},
         2,
         [&] { return m_client->getConsumer(uuid); },
         200,
         {milliseconds(1000), milliseconds(2000)},
         {milliseconds(1500), milliseconds(2500)}},
        {"a long Retry-After is capped",
         testsupport::endpoint::CONSUMER,
         503,
         {{"Retry-After", "86400"}},
         1,
         [&] { return m_client->getConsumer(uuid); },
         200,
         {OrvelClient::RETRY_WAIT_CAP},
         {OrvelClient::RETRY_WAIT_CAP + milliseconds(12000)}},
        {"PUT is safe to repeat",
         testsupport::endpoint::CHECKIN,
         503,
         {{"Retry-After", "0"}},
         1,
         [&] { return m_client->updateConsumer(uuid, web::json::value::object()); },
         204,
         {milliseconds(0)},
         {milliseconds(500)}},
        {"a few times, then the answer stands",
         testsupport::endpoint::SERIALS,
         503,
         {{"Retry-After", "1"}},
         0,
         [&] { return m_client->getEntitlementSerialList(); },
         503,
         std::vector<milliseconds>(OrvelClient::MAX_RETRIES, milliseconds(1000)),
         std::vector<milliseconds>(OrvelClient::MAX_RETRIES, milliseconds(1500))},
        {"POST is never repeated",
         testsupport::endpoint::REGENERATE,
         503,
         {{"Retry-After", "1"}},
         1,
         [&] { return m_client->regenerateIdentity(uuid); },
         503,
         {},
         {}},
        {"DELETE is safe to repeat",
         testsupport::endpoint::REMOVE_ALL,
         503,
         {{"Retry-After", "1"}},
         1,
         [&] { return m_client->removeAllEntitlements(uuid); },
         200,
         {milliseconds(1000)},
         {milliseconds(1500)}},
    };
    // Faults and the log are cleared before each case, so one case's fault and requests do not
    // count in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearFaults();
        server().clearLog();
        testsupport::FaultPlan busy;
        busy.endpoint = c.endpoint;
        busy.status = c.status;
        busy.headers = c.headers;
        busy.times = c.times;
        server().injectFault(busy);
        // Created inside the loop, so each case records only its own waits and the sleeper is
        // removed at the end of every iteration.
        RecordedWaits recorded;
        EXPECT_EQ(c.call().status_code(), c.expectedStatus);
        // ASSERT ends the case when the count is wrong, before the loop below indexes past the
        // recorded waits.
        ASSERT_EQ(recorded.waits().size(), c.least.size());
        for (std::size_t i = 0; i < c.least.size(); ++i) {
            EXPECT_GE(recorded.waits()[i], c.least[i]) << i;
            EXPECT_LE(recorded.waits()[i], c.most[i]) << i;
        }
        // One request more than the waits: the first attempt plus one per retry. For example, the
        // Retry-After 2 case gives 2 + 1 = 3, and the POST, which is never retried, gives 0 + 1 =
        // 1.
        EXPECT_EQ(server().requestLog(c.endpoint).size(), c.least.size() + 1);
    }
    // Clearing again leaves no fault armed after the loop.
    server().clearFaults();
}

// clockSkew is empty until an answer has been read. With the server's clock set back 3600 s, it
// reads about -3600, with 5 s of slack for timing. After the offset returns to 0, the next answer
// brings it back near zero, so each answer updates it.
TEST_F(ClientServer, TheServersClockIsReadFromItsDateHeader)
{
    m_client->setAnonymous();
    EXPECT_FALSE(m_client->clockSkew());
    server().setClockOffset(-3600);
    ASSERT_EQ(m_client->getIntermediatesCertificates().status_code(), 200);
    ASSERT_TRUE(m_client->clockSkew());
    EXPECT_GE(*m_client->clockSkew(), -3605);
    EXPECT_LE(*m_client->clockSkew(), -3595);
    server().setClockOffset(0);
    ASSERT_EQ(m_client->getIntermediatesCertificates().status_code(), 200);
    EXPECT_LE(std::llabs(*m_client->clockSkew()), 5);
}

} // namespace
