// Server URLs given to registration and unregistration: which ones are taken,
// how they split into the server options, and why the others are refused.
// No server.

#include "registration/serverurl.h"

#include "config/config.h"
#include "log/i18n.h"
#include "utils/singleton.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using OrvelSubscription::applyServerUrl;
using OrvelSubscription::parseServerUrl;
using ::testing::HasSubstr;

struct Server {
    std::string baseUrl;
    int port;
    std::string prefix;

    bool operator==(const Server& other) const
    {
        return baseUrl == other.baseUrl && port == other.port && prefix == other.prefix;
    }
};

std::ostream& operator<<(std::ostream& os, const Server& s)
{
    return os << s.baseUrl << " " << s.port << " " << s.prefix;
}

class ServerUrlTest : public TestRootFixture {
protected:
    // A configured server that no accepted URL below names in full, so that
    // what a URL leaves out shows as kept.
    void SetUp() override
    {
        testRoot().loadConfig("server:\n  baseurl: https://old.example\n  port: 8443\n  prefix: /old\n");
    }

    static Config& config() { return *Singleton<Config>::instance(); }

    Server configured() const { return {config().baseUrl(), config().port(), config().prefix()}; }
};

TEST_F(ServerUrlTest, AcceptedUrlsSetWhatTheyName)
{
    struct Case {
        const char* url;
        Server server;
    };
    const Case cases[] = {
        {"https://subscription.example.com:443/api/integrations/candlepin/gateway",
         {"https://subscription.example.com", 443, "/api/integrations/candlepin/gateway"}},
        {"https://subscription.example.com:9443/api/", {"https://subscription.example.com", 9443, "/api"}},
        // A trailing slash after the host names no prefix: the configured one stays.
        {"https://subscription.example.com:9443/", {"https://subscription.example.com", 9443, "/old"}},
        {"https://subscription.example.com//", {"https://subscription.example.com", 8443, "/old"}},
        {"https://[::1]:9443/api", {"https://[::1]", 9443, "/api"}},
        {"https://[fd00::2]/", {"https://[fd00::2]", 8443, "/old"}},
        {"https://192.0.2.10:9443", {"https://192.0.2.10", 9443, "/old"}},
        {"HTTPS://Upper.Example/api", {"https://Upper.Example", 8443, "/api"}},
        {"https://host:", {"https://host", 8443, "/old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testRoot().reloadConfig();
        I18n error;
        ASSERT_TRUE(applyServerUrl(c.url, config(), error)) << error.str();
        EXPECT_EQ(configured(), c.server);
        EXPECT_EQ(error.str(), "");
    }
}

TEST_F(ServerUrlTest, RefusedUrlsSayWhyAndChangeNothing)
{
    struct Case {
        const char* url;
        const char* reason;
    };
    const Case cases[] = {
        {"http://subscription.example.com:8080/api", "reached over HTTPS only"},
        {"HTTP://subscription.example.com", "reached over HTTPS only"},
        {"ftp://subscription.example.com", "must start with https://"},
        {"subscription.example.com:8443", "must start with https://"},
        {"https://admin:secret@subscription.example.com", "user name does not belong in the URL"},
        {"https://subscription.example.com/api?org=acme", "query ('?') or fragment ('#')"},
        {"https://subscription.example.com/#top", "query ('?') or fragment ('#')"},
        {"https://", "'' is not a host name"},
        {"https://under_score.example", "'under_score.example' is not a host name"},
        {"https://256.1.1.1", "'256.1.1.1' is not a host name"},
        {"https://[zz::1]:8443", "'[zz::1]' is not a host name"},
        {"https://::1:8443/api", "an IPv6 address is written in brackets"},
        {"https://[::1:8443/api", "no closing bracket"},
        {"https://[::1]8443/api", "'[::1]8443' is not a host name"},
        {"https://host:0/api", "the port must be a number from 1 to 65535"},
        {"https://host:65536", "the port must be a number from 1 to 65535"},
        {"https://host:99999999999", "the port must be a number from 1 to 65535"},
        {"https://host:https", "the port must be a number from 1 to 65535"},
        {"https://exa mple", "white space"},
        {"https://host/api\n", "white space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        I18n error;
        EXPECT_FALSE(applyServerUrl(c.url, config(), error));
        EXPECT_THAT(error.str(), HasSubstr(std::string("Cannot use the server URL '") + c.url + "': "));
        EXPECT_THAT(error.str(), HasSubstr(c.reason));
        EXPECT_EQ(configured(), (Server{"https://old.example", 8443, "/old"}));
    }
}

TEST_F(ServerUrlTest, EmptyUrlKeepsTheConfiguredServer)
{
    I18n error;
    EXPECT_TRUE(applyServerUrl("", config(), error));
    EXPECT_EQ(configured(), (Server{"https://old.example", 8443, "/old"}));
    EXPECT_FALSE(parseServerUrl("", error));
}

} // namespace
