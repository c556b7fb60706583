// The server client without a server: addresses, paths and queries, the
// refusal of values that cannot be sent, transport failures, the wording
// of server error bodies and the proxy the environment chooses.

#include "freeport.h"
#include "client/clientutils.h"
#include "client/orvelclient.h"
#include "client/proxy.h"
#include "store/consumer.h"
#include "utils/singleton.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using web::http::http_response;

namespace {

// The path prefix the test root's configuration yields unless a test sets its own; the expected
// paths append encoded segments to it.
const std::string PREFIX = "/api/integrations/candlepin/gateway";

/// A response as the server would send it. The body goes in as bytes: the
/// HTTP library's text setter is not clean under the sanitizers.
http_response makeResponse(web::http::status_code status, const std::string& body, const std::string& type)
{
    http_response response(status);
    // The content type matters to getResponseError: JSON bodies supply the server's text, while
    // other types such as text/html lead to the status line.
    response.headers().set_content_type(type);
    response.set_body(std::vector<unsigned char>(body.begin(), body.end()));
    return response;
}

// Counts occurrences of needle, not lines. The search resumes one character after each match, so
// overlapping matches count too: "aaa" with "aa" gives 2.
size_t countLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The Consumer singleton is reloaded before and after each test, so identity files one test
// creates or removes are read again from the test root rather than remembered.
class ClientTest : public TestRootFixture {
protected:
    void SetUp() override { Singleton<Consumer>::instance()->reload(); }
    void TearDown() override { Singleton<Consumer>::instance()->reload(); }

    OrvelClient m_client;
};

// The configured port replaces the 8443 written in the base URL, while the host and the /base path
// are kept; the prefix stays the default.
TEST_F(ClientTest, BaseUriTakesTheConfiguredPortAndKeepsThePath)
{
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://subscription.example.test:8443/base"));
    ASSERT_TRUE(testRoot().config()->setPort(9443));
    EXPECT_EQ(m_client.getBaseUri().to_string(), "https://subscription.example.test:9443/base");
    EXPECT_EQ(m_client.getPrefix(), PREFIX);
}

// Parts are joined with '/' under the prefix. The prefix is taken from the configuration at each
// call, as the switch to /gw shows.
TEST_F(ClientTest, MakePathJoinsThePartsUnderThePrefix)
{
    EXPECT_EQ(m_client.makePath({"consumers", "0f5c7c2e-1b2a-4c1d-9e57-3b1f0f3c1a77", "entitlements"}),
              PREFIX + "/consumers/0f5c7c2e-1b2a-4c1d-9e57-3b1f0f3c1a77/entitlements");
    ASSERT_TRUE(testRoot().config()->setPrefix("/gw"));
    EXPECT_EQ(m_client.makePath({"users", "admin", "owners"}), "/gw/users/admin/owners");
}

// Each part is percent-encoded on its own, '/' included, so a part cannot add path levels. '@',
// space, '?', '#' and '%' are encoded, so an already encoded "%2e" becomes "%252e". UTF-8 bytes
// become upper-case hex, and "..." stays as it is because it is neither "." nor "..".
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

// An empty part would leave a double slash, and "." or ".." would be resolved by path rules. So
// these three throw invalid_argument instead of being encoded.
TEST_F(ClientTest, MakePathRefusesSegmentsThatMoveTheRequest)
{
    for (const std::string part : {"", ".", ".."}) {
        SCOPED_TRACE("\"" + part + "\"");
        EXPECT_THROW(m_client.makePath({"consumers", part}), std::invalid_argument);
    }
}

// The flag decides only the leading '?', which appears even with no pairs. Pairs are joined with
// '&'. An '&' or '=' inside a value is encoded, so a value cannot add a parameter. An empty value
// keeps "key=".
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

// None of the calls throw: the refusal from path building comes back as a response with
// TRANSPORT_FAILURE and the refusal in its error text.
TEST_F(ClientTest, UnsendableValueIsAFailureRecordNotAnException)
{
    // Nothing listens there: had anything been sent, the error would be a
    // connection failure instead of the refusal.
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(testsupport::unusedLoopbackPort()));

    // Each lambda puts "", "." or ".." into a path segment; in the last one the segment comes from
    // the empty UUID of an unregistered consumer.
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

// A refused connection gives status 65535 and one message naming the host, the port and the two
// settings to check. lastError holds the same text, and answerLost stays false.
TEST_F(ClientTest, ServerDownIsATransportFailureWithOneErrorLine)
{
    const int port = testsupport::unusedLoopbackPort();
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(port));

    const http_response response = m_client.getOwnersList("admin");

    EXPECT_EQ(response.status_code(), 65535);
    std::string error;
    m_client.getResponseError(response, error);
    EXPECT_EQ(error, "Cannot connect to the server 127.0.0.1:" + std::to_string(port) +
                         ": the connection was refused or the host is unreachable. Check that the server is "
                         "running and that server.baseurl and server.port are right.");
    EXPECT_EQ(error, m_client.lastError());
    EXPECT_FALSE(m_client.answerLost());
    // One line in the log, with the HTTP library's own text beside the cause.
    const std::string log = testRoot().readLog();
    EXPECT_EQ(countLines(log, "Cannot connect to the server"), 1u);
    EXPECT_EQ(countLines(log, "HTTP EXCEPTION: Failed to connect to any resolved endpoint CODE:"), 1u);
}

// With neither identity file present, the certificate file is the one named. The message is not a
// connection failure, so the check comes before any attempt to reach the unused port.
TEST_F(ClientTest, MissingIdentityFilesFailTheConnectionNamingTheFile)
{
    ASSERT_TRUE(testRoot().config()->setBaseUrl("https://127.0.0.1"));
    ASSERT_TRUE(testRoot().config()->setPort(testsupport::unusedLoopbackPort()));
    m_client.setAutorizeType(AuthType::Certificate);

    const http_response response = m_client.listPools("admin-org", "uuid-1");

    EXPECT_EQ(response.status_code(), 65535);
    EXPECT_EQ(m_client.lastError(), "The client certificate " + Singleton<Consumer>::instance()->getCertFile() +
                                        " does not exist: this host is not registered. Run 'orvel-subscription "
                                        "register'.");
}

// The search looks for "displayMessage" or "detail" in an object and follows nested objects down
// to a string. A number, other keys, an array or a bare string give empty text.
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
        // Starting from "stale" shows that the message is overwritten even when nothing is found.
        std::string message = "stale";
        OrvelClient::getResponseError(web::json::value::parse(c.body), message);
        EXPECT_EQ(message, c.expected);
    }
}

// Each case builds a response without a server. 410 gets advice about the deleted consumer, and
// 401 gets advice that depends on whether the client used a password or a certificate. Other
// statuses give the server's displayMessage. Bodies that are not JSON, or are empty, give the
// status and reason, with a server.prefix hint for 404.
TEST_F(ClientTest, ResponseErrorOfAResponse)
{
    // The deleted consumer and the refused credentials say what to do; the
    // others give the server's text, or the status when it sent none.
    const std::string deleted = "The server has deleted this host's consumer: run 'orvel-subscription register "
                                "--force' to register the host again, or 'orvel-subscription clean' to remove its "
                                "local identity. ";
    struct Case {
        web::http::status_code status;
        const char* body;
        const char* type;
        bool withPassword;
        std::string expected;
    };
    const Case cases[] = {
        {410, R"({"displayMessage": "Unit u1 has been deleted", "deletedId": "u1"})", "application/json", false,
         deleted + "Server response: Unit u1 has been deleted"},
        {401, R"({"displayMessage": "Invalid Credentials"})", "application/json", true,
         "Wrong user name or password. Server response: Invalid Credentials"},
        {401, R"({"displayMessage": "Invalid Credentials"})", "application/json", false,
         "The server does not accept this host's identity certificate: run 'orvel-subscription register --force' "
         "to register the host again. Server response: Invalid Credentials"},
        {403, R"({"displayMessage": "Insufficient permissions"})", "application/json", false,
         "Server response: Insufficient permissions"},
        {404, R"({"displayMessage": "Unit u1 could not be found."})", "application/json", false,
         "Server response: Unit u1 could not be found."},
        {404, "<html>not here</html>", "text/html", false,
         "The server answered HTTP 404 Not Found: check server.prefix."},
        {502, "<html>bad gateway</html>", "text/html", false, "The server answered HTTP 502 Bad Gateway."},
        {500, "", "application/json", false, "The server answered HTTP 500 Internal Error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A new client for each case, since the 401 advice depends on the client's authorization
        // mode.
        OrvelClient client;
        if (c.withPassword) {
            client.setCredentials("admin", "secret");
        } else {
            client.setAutorizeType(AuthType::Certificate);
        }
        http_response response = makeResponse(c.status, c.body, c.type);
        // makeResponse sets no reason phrase, so the three statuses whose reason appears in the
        // expected messages get one here.
        response.set_reason_phrase(web::http::status_codes::NotFound == c.status     ? "Not Found"
                                   : web::http::status_codes::BadGateway == c.status ? "Bad Gateway"
                                   : c.status == 500                                 ? "Internal Error"
                                                                                     : "");
        std::string message;
        client.getResponseError(response, message);
        EXPECT_EQ(message, c.expected);
    }
}

// The cases show the rules. "*" matches everything, and an entry matches the host itself or a
// subdomain at a dot boundary, with or without a leading dot, ignoring case. Entries are split on
// commas or spaces, and an entry with a port matches only that port. "*.localhost" is no wildcard.
// IP entries match by CIDR or exactly, never by suffix. An empty or separators-only list matches
// nothing.
TEST(NoProxy, MatchesAsCurlDoes)
{
    struct Case {
        const char* host;
        int port;
        const char* list;
        bool matches;
    };
    const Case cases[] = {
        {"subscription.example.com", 443, "*", true},
        {"subscription.example.com", 443, "example.com", true},
        {"subscription.example.com", 443, ".example.com", true},
        {"example.com", 443, ".example.com", true},
        {"badexample.com", 443, "example.com", false},
        {"Subscription.Example.COM", 443, "EXAMPLE.com", true},
        {"subscription.example.com", 443, "other.org, example.com", true},
        {"subscription.example.com", 443, "other.org example.com", true},
        {"subscription.example.com", 443, "example.com:443", true},
        {"subscription.example.com", 8443, "example.com:443", false},
        {"localhost", 443, "localhost", true},
        {"localhost", 443, "*.localhost", false},
        {"10.1.2.3", 443, "10.0.0.0/8", true},
        {"11.1.2.3", 443, "10.0.0.0/8", false},
        {"10.1.2.3", 443, "10.1.2.3", true},
        {"10.1.2.3", 443, "1.2.3", false},
        {"::1", 443, "[::1]:443", true},
        {"::1", 8443, "[::1]:443", false},
        {"fd00::5", 443, "fd00::/8", true},
        {"fe80::5", 443, "fd00::/8", false},
        {"10.1.2.3", 443, "", false},
        {"host", 443, ",,", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " in \"" + c.list + "\"");
        EXPECT_EQ(transport::noProxyMatches(c.host, c.port, c.list), c.matches);
    }
}

// proxyFor gets the target, a lookup of environment variables and the configured server.proxy. The
// cases show the order: the scheme's lower-case variable, then upper case (for http only lower
// case), then all_proxy, then the configured proxy. A variable set to empty stops the search, and
// no_proxy bypasses every one, the configured proxy included.
TEST(ProxyFromEnvironment, ChosenAsCurlDoes)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* target;
        Env env;
        std::string address; // empty: direct
        std::string variable;
        bool credentials;
        bool error;
        std::string configured = {}; // the configuration's server.proxy
    };
    const Case cases[] = {
        {"none", "https://s.example.com:443", {}, "", "", false, false},
        {"configured when the environment has none",
         "https://s.example.com:443",
         {},
         "cp:3128",
         "server.proxy",
         true,
         false,
         "http://u%40x:pw@cp:3128"},
        {"the environment wins",
         "https://s.example.com:443",
         {{"https_proxy", "http://p1:3128"}},
         "p1:3128",
         "https_proxy",
         false,
         false,
         "http://cp:3128"},
        {"an empty variable switches the configured one off",
         "https://s.example.com:443",
         {{"https_proxy", ""}},
         "",
         "",
         false,
         false,
         "http://cp:3128"},
        {"no_proxy bypasses the configured one",
         "https://s.example.com:443",
         {{"no_proxy", ".example.com"}},
         "",
         "",
         false,
         false,
         "http://cp:3128"},
        {"lower case first",
         "https://s.example.com:443",
         {{"https_proxy", "http://p1:3128"}, {"HTTPS_PROXY", "http://p2:3128"}},
         "p1:3128",
         "https_proxy",
         false,
         false},
        {"upper case",
         "https://s.example.com:443",
         {{"HTTPS_PROXY", "p2:8080"}},
         "p2:8080",
         "HTTPS_PROXY",
         false,
         false},
        {"all_proxy last",
         "https://s.example.com:443",
         {{"all_proxy", "http://p3"}},
         "p3:1080",
         "all_proxy",
         false,
         false},
        {"empty switches it off",
         "https://s.example.com:443",
         {{"https_proxy", ""}, {"all_proxy", "http://p3"}},
         "",
         "",
         false,
         false},
        {"http only in lower case",
         "http://s.example.com:80",
         {{"HTTP_PROXY", "http://p4:3128"}},
         "",
         "",
         false,
         false},
        {"http", "http://s.example.com:80", {{"http_proxy", "http://p4:3128"}}, "p4:3128", "http_proxy", false, false},
        {"https does not take http_proxy",
         "https://s.example.com:443",
         {{"http_proxy", "http://p4:3128"}},
         "",
         "",
         false,
         false},
        {"credentials",
         "https://s.example.com:443",
         {{"https_proxy", "http://u%40x:p%3Aw@p5:3128/"}},
         "p5:3128",
         "https_proxy",
         true,
         false},
        {"bypassed",
         "https://s.example.com:443",
         {{"https_proxy", "http://p1:3128"}, {"no_proxy", "example.com"}},
         "",
         "",
         false,
         false},
        {"bypassed in upper case",
         "https://s.example.com:443",
         {{"https_proxy", "http://p1:3128"}, {"NO_PROXY", "*"}},
         "",
         "",
         false,
         false},
        {"port not bypassed",
         "https://s.example.com:8443",
         {{"https_proxy", "http://p1:3128"}, {"no_proxy", "example.com:443"}},
         "p1:3128",
         "https_proxy",
         false,
         false},
        {"IPv6 proxy",
         "https://s.example.com:443",
         {{"https_proxy", "http://[fd00::1]:3128"}},
         "[fd00::1]:3128",
         "https_proxy",
         false,
         false},
        {"socks refused",
         "https://s.example.com:443",
         {{"https_proxy", "socks5://p6:1080"}},
         "",
         "https_proxy",
         false,
         true},
        {"no host",
         "https://s.example.com:443",
         {{"https_proxy", "http://:3128"}},
         ":3128",
         "https_proxy",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lookup answers nullopt for an absent variable, so an absent variable and a set but
        // empty one reach proxyFor as different cases.
        const transport::ProxyChoice choice = transport::proxyFor(
            web::uri(c.target),
            [&c](const char* name) -> std::optional<std::string> {
                const auto it = c.env.find(name);
                return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            c.configured);
        // A refused proxy still reports its variable, and address keeps what was parsed (":3128"
        // when the host is missing), but no proxy object is built.
        EXPECT_EQ(choice.error.has_value(), c.error);
        EXPECT_EQ(choice.proxy.has_value(), !c.error && !c.address.empty());
        EXPECT_EQ(choice.address, c.address);
        EXPECT_EQ(choice.variable, c.variable);
        EXPECT_EQ(choice.withCredentials, c.credentials);
        if (choice.proxy) {
            EXPECT_EQ(choice.proxy->address().to_string(), "http://" + c.address + "/");
            EXPECT_EQ(choice.proxy->credentials().is_set(), c.credentials);
            if (c.credentials) {
                EXPECT_EQ(choice.proxy->credentials().username(), "u@x");
            }
        }
        if (choice.error) {
            // The message names the variable, never what it holds beyond the scheme.
            EXPECT_THAT(choice.error->str(), HasSubstr(c.variable));
        }
    }
}

// A 20000-character body checks that copyBody returns all of it, and a default response without a
// body gives an empty string.
TEST_F(ClientTest, CopyBodyReadsTheWholeBody)
{
    const std::string pem(20000, 'x');
    const http_response response = makeResponse(web::http::status_codes::OK, pem, "text/plain");
    EXPECT_EQ(utils::copyBody(response), pem);
    EXPECT_EQ(utils::copyBody(http_response()), "");
}

} // namespace
