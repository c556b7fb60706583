// The server client without a server: addresses, paths and queries, the
// refusal of values that cannot be sent, transport failures and the wording
// of server error bodies.

#include "client/clientutils.h"
#include "client/orvelclient.h"
#include "registration/consumer.h"
#include "singleton.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using web::http::http_response;

namespace {

const std::string PREFIX = "/api/integrations/candlepin/gateway";

/// A loopback port that nothing listens on (bound once, then released).
int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// A response as the server would send it. The body goes in as bytes: the
/// HTTP library's text setter is not clean under the sanitizers.
http_response makeResponse(web::http::status_code status, const std::string& body, const std::string& type)
{
    http_response response(status);
    response.headers().set_content_type(type);
    response.set_body(std::vector<unsigned char>(body.begin(), body.end()));
    return response;
}

size_t countLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class ClientTest : public TestRootFixture {
protected:
    void SetUp() override { Singleton<Consumer>::instance()->reload(); }
    void TearDown() override { Singleton<Consumer>::instance()->reload(); }

    OrvelClient m_client;
};

TEST_F(ClientTest, BaseUriTakesTheConfiguredPortAndKeepsThePath)
{
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://subscription.example.test:8443/base"));
    ASSERT_TRUE(testRoot().config()->setPort(9443));
    EXPECT_EQ(m_client.getBaseUri().to_string(), "https://subscription.example.test:9443/base");
    EXPECT_EQ(m_client.getPrefix(), PREFIX);
}

TEST_F(ClientTest, MakePathJoinsThePartsUnderThePrefix)
{
    EXPECT_EQ(m_client.makePath({"consumers", "0f5c7c2e-1b2a-4c1d-9e57-3b1f0f3c1a77", "entitlements"}),
              PREFIX + "/consumers/0f5c7c2e-1b2a-4c1d-9e57-3b1f0f3c1a77/entitlements");
    ASSERT_TRUE(testRoot().config()->setPrefix("/gw"));
    EXPECT_EQ(m_client.makePath({"users", "admin", "owners"}), "/gw/users/admin/owners");
}

TEST_F(ClientTest, MakePathEncodesEveryPart)
{
    struct Case {
        std::string part;
        std::string encoded;
    };
    const Case cases[] = {
        {"../../owners/x", "..%2F..%2Fowners%2Fx"},
        {"admin@example.com", "admin%40example.com"},
        {"Org 1", "Org%201"},
        {"a?b#c", "a%3Fb%23c"},
        {"%2e%2e", "%252e%252e"},
        {"\xc3\xa4", "%C3%A4"},
        {"...", "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(m_client.makePath({"pools", c.part}), PREFIX + "/pools/" + c.encoded);
    }
}

TEST_F(ClientTest, MakePathRefusesSegmentsThatMoveTheRequest)
{
    for (const std::string part : {"", ".", ".."}) {
        SCOPED_TRACE("\"" + part + "\"");
        EXPECT_THROW(m_client.makePath({"consumers", part}), std::invalid_argument);
    }
}

TEST_F(ClientTest, MakeQuerryEncodesKeysAndValues)
{
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Case {
        Pairs pairs;
        bool questionMark;
        std::string expected;
    };
    const Case cases[] = {
        {{{"pool", "8a85f98"}}, true, "?pool=8a85f98"},
        {{{"pool", "8a85f98"}}, false, "pool=8a85f98"},
        {{}, true, "?"},
        {{}, false, ""},
        {{{"pool", "p1"}, {"grade", "SE"}}, false, "pool=p1&grade=SE"},
        {{{"pool", "p1&consumer=x"}}, false, "pool=p1%26consumer%3Dx"},
        {{{"owner", "Org 1"}}, false, "owner=Org%201"},
        {{{"grade", ""}}, false, "grade="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(m_client.makeQuerry(c.pairs, c.questionMark), c.expected);
    }
}

TEST_F(ClientTest, UnsendableValueIsAFailureRecordNotAnException)
{
    // Nothing listens there: had anything been sent, the error would be a
    // connection failure instead of the refusal.
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(unusedPort()));

    const std::vector<std::function<http_response()>> calls = {
        [&] { return m_client.remove("uuid-1", ".."); },
        [&] { return m_client.remove("uuid-1", ""); },
        [&] { return m_client.unregisterConsumer(".."); },
        [&] { return m_client.listPools(".", "uuid-1"); },
        [&] { return m_client.getOwnersList(""); },
        // Not registered: the consumer's own UUID is empty.
        [&] { return m_client.getEntitlementSerialList(); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        http_response response;
        ASSERT_NO_THROW(response = calls[i]());
        EXPECT_EQ(response.status_code(), OrvelClient::TRANSPORT_FAILURE);
        std::string error;
        m_client.getResponseError(response, error);
        EXPECT_THAT(error, HasSubstr("is not a valid path segment"));
    }
}

TEST_F(ClientTest, ServerDownIsATransportFailureWithOneErrorLine)
{
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(unusedPort()));

    const http_response response = m_client.getOwnersList("admin");

    EXPECT_EQ(response.status_code(), 65535);
    std::string error;
    m_client.getResponseError(response, error);
    EXPECT_THAT(error, StartsWith("HTTP EXCEPTION: "));
    EXPECT_THAT(error, HasSubstr(" CODE:"));
    EXPECT_EQ(error, m_client.lastError());
    EXPECT_EQ(countLines(testRoot().readLog(), "HTTP EXCEPTION:"), 1u);
}

TEST_F(ClientTest, MissingIdentityFilesFailTheConnectionWithTheirOwnText)
{
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(unusedPort()));
    m_client.setAutorizeType(AuthType::Certificate);

    const http_response response = m_client.listPools("admin-org", "uuid-1");

    EXPECT_EQ(response.status_code(), 65535);
    EXPECT_THAT(m_client.lastError(), StartsWith("EXCEPTION: "));
    EXPECT_THAT(m_client.lastError(), HasSubstr("use_certificate_file"));
}

TEST_F(ClientTest, ResponseErrorOfAJsonBody)
{
    struct Case {
        const char* body;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"displayMessage": "Invalid Credentials", "requestUuid": "r1"})", "Server response: Invalid Credentials"},
        {R"({"detail": "a", "displayMessage": "b"})", "Server response: b"},
        {R"({"detail": "a"})", "Server response: a"},
        {R"({"detail": {"displayMessage": "c"}})", "Server response: c"},
        {R"({"displayMessage": {"detail": {"displayMessage": "deep"}}})", "Server response: deep"},
        // A later object member is searched afresh, which clears the text.
        {R"({"detail": "a", "displayMessage": {}})", ""},
        {R"({"displayMessage": 42})", ""},
        {R"({"requestUuid": "r1"})", ""},
        {R"(["displayMessage", "x"])", ""},
        {R"("displayMessage")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string message = "stale";
        OrvelClient::getResponseError(web::json::value::parse(c.body), message);
        EXPECT_EQ(message, c.expected);
    }
}

TEST_F(ClientTest, ResponseErrorOfAResponse)
{
    const http_response json = makeResponse(
        web::http::status_codes::Gone, R"({"displayMessage": "Unit u1 has been deleted", "deletedId": "u1"})",
        "application/json");
    std::string message;
    m_client.getResponseError(json, message);
    EXPECT_EQ(message, "Server response: Unit u1 has been deleted");

    const http_response html =
        makeResponse(web::http::status_codes::BadGateway, "<html>bad gateway</html>", "text/html");
    m_client.getResponseError(html, message);
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(message, ::testing::Not(StartsWith("Server response")));

    http_response empty(web::http::status_codes::InternalError);
    m_client.getResponseError(empty, message);
    EXPECT_FALSE(message.empty());
}

TEST_F(ClientTest, CopyBodyReadsTheWholeBody)
{
    const std::string pem(20000, 'x');
    const http_response response = makeResponse(web::http::status_codes::OK, pem, "text/plain");
    EXPECT_EQ(utils::copyBody(response), pem);
    EXPECT_EQ(utils::copyBody(http_response()), "");
}

} // namespace
