// What the client does when the server, the network or the local TLS
// set-up do not give it a usable answer, against the local subscription
// server: the words an administrator reads for each cause, redirects that
// are never followed, answers too large to keep, and the warning about an
// insecure connection.

#include "client/orvelclient.h"
#include "config/config.h"
#include "log/logger.h"
#include "registration/registerservice.h"
#include "utils/fileops.h"

#include "certfactory.h"
#include "serverfixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FaultPlan;
using testsupport::LoggedRequest;
using web::http::http_response;

namespace {

const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";

/// A loopback port that only counts the connections it is offered.
class Bystander {
public:
    Bystander()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 16);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Bystander() { ::close(m_fd); }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    unsigned short port() const { return m_port; }

    int connections()
    {
        int count = 0;
        for (int fd; (fd = ::accept(m_fd, nullptr, nullptr)) >= 0;) {
            ::close(fd);
            ++count;
        }
        return count;
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

/// The identity files' contents, to see that a failed request left them alone.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return files;
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class TransportServer : public testsupport::ServerFixture {
protected:
    void TearDown() override
    {
        OrvelClient::rearmInsecureWarning();
        ServerFixture::TearDown();
    }

    void registerHost()
    {
        auto client = std::make_shared<OrvelClient>();
        const auto status = OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(client))
                                .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
        ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        server().clearLog();
    }

    /// A root CA that did not issue the server's certificate.
    std::string unrelatedCa()
    {
        const auto path = root() / "unrelated-ca.pem";
        certfactory::writeFile(path, certfactory::mint(certfactory::rootCaPlan("Unrelated CA")).certPem);
        return path.string();
    }

    std::string serverName() const { return "localhost:" + std::to_string(server().port()); }
};

// Every cause an administrator can act on, in one sentence that names the
// host, port or file and says what to do; never the HTTP library's text.
TEST_F(TransportServer, FailuresNameTheirCause)
{
    const std::string keyFile = consumer().getKeyFile();
    const std::string unrelated = (root() / "unrelated-ca.pem").string();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        AuthType mode;
        std::string expected;
    };
    const std::string port = std::to_string(server().port());
    const Case cases[] = {
        {"name not resolved", [this] { ASSERT_TRUE(testRoot().config()->setBaseUrl("https://no-such-host.invalid")); },
         AuthType::Credentials,
         "The server name no-such-host.invalid cannot be resolved: check server.baseurl and the host's name "
         "service (DNS) settings."},
        {"server certificate not trusted", [this] { testRoot().config()->setCaCert(unrelatedCa()); },
         AuthType::Credentials,
         "The server certificate of localhost:" + port +
             " is not trusted (unable to get local issuer certificate): neither the CA certificate in " + unrelated +
             " nor a CA certificate of the system issued it. Put the server's CA certificate in " + unrelated + "."},
        {"host name not in the certificate",
         [this] { ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.2")); }, AuthType::Credentials,
         "The server certificate does not match the host name 127.0.0.2: it is issued for localhost, 127.0.0.1. "
         "Use one of those names in server.baseurl."},
        {"client key unreadable",
         [this] {
             registerHost();
             utils::fileCalls().open = [](const char* path, int flags, mode_t mode) {
                 if (std::string(path).find("key.pem") != std::string::npos) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::open(path, flags, mode);
             };
         },
         AuthType::Certificate,
         "The client key " + keyFile + " cannot be read: permission denied. Run the command as root."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testRoot().config()->setBaseUrl(server().baseUrl());
        testRoot().config()->setCaCert(server().caFile());
        c.arrange();
        server().clearLog();
        OrvelClient client;
        if (c.mode == AuthType::Credentials) {
            client.setCredentials(ALICE, ALICE_PASSWORD);
        } else {
            client.setAutorizeType(AuthType::Certificate);
        }

        const http_response response =
            c.mode == AuthType::Credentials ? client.getOwnersList(ALICE) : client.getEntitlementSerialList();

        EXPECT_EQ(response.status_code(), OrvelClient::TRANSPORT_FAILURE);
        EXPECT_EQ(client.lastError(), c.expected);
        EXPECT_FALSE(client.answerLost());
        for (const LoggedRequest& entry : server().requestLog()) {
            EXPECT_TRUE(entry.endpoint.empty()) << entry.target;
        }
        utils::fileCalls() = utils::defaultFileCalls();
    }
    // The HTTP library's own words stay in the log, behind the cause.
    EXPECT_THAT(testRoot().readLog(), HasSubstr("HTTP EXCEPTION: Error in SSL handshake CODE:"));
}

TEST_F(TransportServer, TimeOutNamesTheServerAndTheWait)
{
    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::seconds(1));
    OrvelClient client(config);
    client.setCredentials(ALICE, ALICE_PASSWORD);
    FaultPlan slow;
    slow.endpoint = testsupport::endpoint::OWNERS;
    slow.kind = "delay";
    slow.delayMs = 3000;
    slow.times = 1;
    server().injectFault(slow);

    EXPECT_EQ(client.getOwnersList(ALICE).status_code(), OrvelClient::TRANSPORT_FAILURE);
    EXPECT_EQ(client.lastError(), "No answer from the server " + serverName() + " within 1 seconds (time-out).");
    // The request had gone out: the server may have acted on it.
    EXPECT_TRUE(client.answerLost());
    // The server logs the request when it answers, late; the next test must
    // not find it in its own log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server().requestLog(testsupport::endpoint::OWNERS).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server().requestLog(testsupport::endpoint::OWNERS).size(), 1u);
}

TEST_F(TransportServer, RedirectsAreNotFollowed)
{
    Bystander elsewhere;
    for (const unsigned status : {301u, 302u, 307u, 308u}) {
        SCOPED_TRACE(status);
        const std::string location =
            "https://127.0.0.1:" + std::to_string(elsewhere.port()) + server().prefix() + "/users/alice/owners";
        FaultPlan redirect;
        redirect.endpoint = testsupport::endpoint::OWNERS;
        redirect.status = status;
        redirect.body = "";
        redirect.headers = {{"Location", location}};
        redirect.times = 1;
        server().injectFault(redirect);
        OrvelClient client;
        client.setCredentials(ALICE, ALICE_PASSWORD);

        const http_response response = client.getOwnersList(ALICE);

        EXPECT_EQ(response.status_code(), OrvelClient::TRANSPORT_FAILURE);
        EXPECT_EQ(client.lastError(), "The server " + serverName() + " redirects to " + location + " (HTTP " +
                                          std::to_string(status) +
                                          "); redirects are not followed. Check server.baseurl, server.port and "
                                          "server.prefix.");
        EXPECT_EQ(elsewhere.connections(), 0);
        EXPECT_EQ(server().requestLog(testsupport::endpoint::OWNERS).size(), 1u);
        server().clearLog();
    }
}

// An answer that does not end (or says it will not) is cut at 64 MiB
// whatever its framing, and the same client goes on working.
TEST_F(TransportServer, OversizedAnswersAreRefused)
{
    const std::uint64_t offered = std::uint64_t{256} << 20;
    for (const char* framing : {"length", "eof", "chunked", "one-chunk", "headers"}) {
        SCOPED_TRACE(framing);
        FaultPlan flood;
        flood.endpoint = testsupport::endpoint::OWNERS;
        flood.kind = "flood";
        flood.framing = framing;
        flood.bytes = offered;
        flood.times = 1;
        server().injectFault(flood);
        OrvelClient client;
        client.setCredentials(ALICE, ALICE_PASSWORD);

        EXPECT_EQ(client.getOwnersList(ALICE).status_code(), OrvelClient::TRANSPORT_FAILURE);
        EXPECT_EQ(client.lastError(),
                  "The answer of the server " + serverName() + " is larger than 64 MiB and was refused.");
        EXPECT_EQ(client.getOwnersList(ALICE).status_code(), 200);

        // The server logs the flood when its next write finds the
        // connection closed, on a thread of its own: possibly after it
        // answered the second request. Once logged, it must say that the
        // client hung up early.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server().requestLog(testsupport::endpoint::OWNERS).size() < 2 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto log = server().requestLog(testsupport::endpoint::OWNERS);
        ASSERT_EQ(log.size(), 2u);
        std::sort(log.begin(), log.end(),
                  [](const LoggedRequest& a, const LoggedRequest& b) { return a.connection < b.connection; });
        EXPECT_EQ(log[0].fault, "flood");
        // What the server got out before the client hung up: the limit and
        // the socket buffers, never the whole.
        EXPECT_LT(log[0].sent, std::uint64_t{100} << 20);
        server().clearLog();
    }
}

// With "insecure" on, the administrator is told once per process, even
// without verbose output, however many requests and clients there are.
TEST_F(TransportServer, InsecureConnectionWarningAppearsOnce)
{
    const std::string warning = "An insecure connection to the server is in use.";
    ASSERT_TRUE(testRoot().config()->setInsecure(true));
    // Validation is off: a CA that did not issue the server's certificate
    // does not stop the requests.
    testRoot().config()->setCaCert(unrelatedCa());
    OrvelClient::rearmInsecureWarning();
    ::testing::internal::CaptureStdout();
    OrvelClient first;
    first.setCredentials(ALICE, ALICE_PASSWORD);
    OrvelClient second;
    second.setCredentials(ALICE, ALICE_PASSWORD);
    EXPECT_EQ(first.getOwnersList(ALICE).status_code(), 200);
    EXPECT_EQ(first.getIntermediatesCertificates().status_code(), 200);
    EXPECT_EQ(second.getOwnersList(ALICE).status_code(), 200);
    const std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(occurrences(console, warning), 1u) << console;
    EXPECT_EQ(occurrences(testRoot().readLog(), warning), 1u);
    EXPECT_FALSE(Logger::isVerbose());

    // Off: no warning.
    ASSERT_TRUE(testRoot().config()->setInsecure(false));
    testRoot().config()->setCaCert(server().caFile());
    OrvelClient::rearmInsecureWarning();
    ::testing::internal::CaptureStdout();
    OrvelClient third;
    third.setCredentials(ALICE, ALICE_PASSWORD);
    EXPECT_EQ(third.getOwnersList(ALICE).status_code(), 200);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr(warning)));
}

// Answers the server gives, worded for the administrator: the ones that need
// an action name it.
TEST_F(TransportServer, ServerRefusalsSayWhatToDo)
{
    OrvelClient client;
    client.setCredentials(ALICE, "wrong password");
    const http_response refused = client.getOwnersList(ALICE);
    ASSERT_EQ(refused.status_code(), 401);
    std::string message;
    client.getResponseError(refused, message);
    EXPECT_EQ(message, "Wrong user name or password. Server response: Invalid Credentials");

    // A consumer deleted at the server: its certificate gets 410.
    registerHost();
    const auto identity = filesBelow(testRoot().consumerDir());
    OrvelClient other;
    other.setAutorizeType(AuthType::Certificate);
    ASSERT_EQ(other.unregisterConsumer(consumer().getUuid()).status_code(), 204);
    OrvelClient deleted;
    deleted.setAutorizeType(AuthType::Certificate);
    const http_response gone = deleted.listPools("acme", consumer().getUuid());
    ASSERT_EQ(gone.status_code(), 410);
    deleted.getResponseError(gone, message);
    EXPECT_THAT(message, ::testing::StartsWith("The server has deleted this host's consumer: run "
                                               "'orvel-subscription register --force' to register the host again, "
                                               "or 'orvel-subscription clean' to remove its local identity. "
                                               "Server response: "));
    EXPECT_THAT(message, HasSubstr(consumer().getUuid()));
    EXPECT_EQ(filesBelow(testRoot().consumerDir()), identity);
}

} // namespace
