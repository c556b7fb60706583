#include "config/configvalidator.h"
#include "singleton.h"
#include "testroot.h"

#include <gtest/gtest.h>

namespace {

struct Check {
    const char* name;
    bool (*validator)(const std::string&);
    std::string value;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const Check& check)
{
    return out << check.name << "(\"" << check.value << "\")";
}

using namespace utils::Validators;

const Check CHECKS[] = {
    {"prefix", prefix, "/", true},
    {"prefix", prefix, "/api/integrations/candlepin/gateway", true},
    {"prefix", prefix, "//name", true},
    {"prefix", prefix, "", false},
    {"prefix", prefix, "api", false},
    {"insecure", insecure, "true", true},
    {"insecure", insecure, "True", true},
    {"insecure", insecure, "False", true},
    {"insecure", insecure, "0", true},
    {"insecure", insecure, "TRUE", false},
    {"insecure", insecure, "yes", false},
    {"insecure", insecure, "on", false},
    {"insecure", insecure, "", false},
    {"insecure", insecure, "true1", false},
    {"syslog", syslog, "1", true},
    {"syslog", syslog, "yes", false},
    {"port", port, "1", true},
    {"port", port, "65535", true},
    {"port", port, "0", false},
    {"port", port, "65536", false},
    {"port", port, "99999", false},
    {"port", port, "007", false},
    {"port", port, "+80", false},
    {"port", port, "-1", false},
    {"port", port, " 80", false},
    {"port", port, "80 ", false},
    {"file", file, "", true},
    {"file", file, "/var/log/x.log", true},
    {"file", file, "/var/log/my file.log", true},
    {"file", file, "x.log", false},
    {"file", file, "/var/log/", false},
    {"file", file, "/var/my logs/x.log", false},
    {"logFormat", logFormat, "plain", true},
    {"logFormat", logFormat, "json", true},
    {"logFormat", logFormat, "Plain", false},
    {"logFormat", logFormat, "JSON", false},
    {"logFormat", logFormat, "text", false},
    {"baseUrl", baseUrl, "https://localhost", true},
    {"baseUrl", baseUrl, "https://localhost:443", true},
    {"baseUrl", baseUrl, "https://localhost/api/integrations/candlepin/gateway", true},
    {"baseUrl", baseUrl, "https://[::1]:8443/api", true},
    {"baseUrl", baseUrl, "https://1.2.3.4", true},
    {"baseUrl", baseUrl, "https://sub.example.com.", true},
    {"baseUrl", baseUrl, "http://localhost", false},
    {"baseUrl", baseUrl, "HTTPS://localhost", false},
    {"baseUrl", baseUrl, "https://localhost:0", false},
    {"baseUrl", baseUrl, "https://localhost:65536", false},
    {"baseUrl", baseUrl, "https://256.1.1.1", false},
    {"baseUrl", baseUrl, "https://[zz::1]", false},
    {"baseUrl", baseUrl, "https://[1::2::3]", false},
    {"baseUrl", baseUrl, "https://localhost?q=1", false},
    {"baseUrl", baseUrl, "https://localhost#top", false},
    {"baseUrl", baseUrl, "https://user@localhost", false},
    {"baseUrl", baseUrl, "https://my_host", false},
    {"baseUrl", baseUrl, "", false},
    {"unknown", unknown, "", false},
    {"unknown", unknown, "anything", false},
    // Overlong values are refused before the pattern engine could exhaust
    // the stack on them.
    {"prefix", prefix, std::string(utils::Validators::MAX_VALUE_LENGTH + 2, '/'), false},
    {"baseUrl", baseUrl, "https://h" + std::string(utils::Validators::MAX_VALUE_LENGTH, '/'), false},
};

class ValidatorTest : public ::testing::TestWithParam<Check> {};

TEST_P(ValidatorTest, AcceptsExactlyTheAdmittedValues)
{
    EXPECT_EQ(GetParam().validator(GetParam().value), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidatorTest, ::testing::ValuesIn(CHECKS));

TEST(ValidatorLimitTest, LongestAdmittedValueIsCheckedWithoutCrash)
{
    std::string path;
    while (path.size() + 2 <= utils::Validators::MAX_VALUE_LENGTH) {
        path += "/a";
    }
    EXPECT_TRUE(prefix(path));
    EXPECT_TRUE(baseUrl("https://host" + path.substr(0, path.size() - 12)));
}

TEST(ConfigValidatorTest, KnowsExactlyTheSevenOptions)
{
    for (const auto& [section, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"server", "baseurl"}, {"server", "port"}, {"server", "prefix"}, {"server", "insecure"},
             {"logging", "file"}, {"logging", "syslog"}, {"logging", "format"}}) {
        SCOPED_TRACE(std::string(section) + "." + key);
        EXPECT_TRUE(ConfigValidator(section, key).isValid());
    }
    EXPECT_TRUE(ConfigValidator("server", "port")("443"));
    EXPECT_FALSE(ConfigValidator("server", "port")("0"));

    for (const auto& [section, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"server", "timeout"}, {"proxy", "port"}, {"Server", "port"}, {"server", "file"}}) {
        SCOPED_TRACE(std::string(section) + "." + key);
        const ConfigValidator validator(section, key);
        EXPECT_FALSE(validator.isValid());
        EXPECT_FALSE(validator("443"));
    }
}

class ParseUrlTest : public TestRootFixture {
protected:
    Config* config() { return Singleton<Config>::instance(); }

    void expectServer(const std::string& url, int port, const std::string& prefix)
    {
        EXPECT_EQ(config()->baseUrl(), url);
        EXPECT_EQ(config()->port(), port);
        EXPECT_EQ(config()->prefix(), prefix);
    }
};

TEST_F(ParseUrlTest, SplitsUrlIntoServerOptions)
{
    ASSERT_TRUE(utils::parseUrl("https://example:8443/api/"));
    expectServer("https://example", 8443, "/api");
}

TEST_F(ParseUrlTest, ChangesOnlyWhatTheUrlNames)
{
    ASSERT_TRUE(config()->setPort(8443));
    ASSERT_TRUE(config()->setPrefix("/custom"));
    ASSERT_TRUE(utils::parseUrl("https://other.example"));
    expectServer("https://other.example", 8443, "/custom");

    ASSERT_TRUE(utils::parseUrl("https://third:"));
    expectServer("https://third", 8443, "/custom");

    ASSERT_TRUE(utils::parseUrl(""));
    expectServer("https://third", 8443, "/custom");
}

TEST_F(ParseUrlTest, RefusedUrlsChangeNothing)
{
    for (const std::string url : {"https://example/", "ftp://example", "https://exa mple",
                                  "https://example:99999999999/api", "https://example:2147483648"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(utils::parseUrl(url));
        expectServer("https://localhost", 443, "/api/integrations/candlepin/gateway");
    }
}

TEST_F(ParseUrlTest, PartsRefusedBySettersKeepOldValues)
{
    // The http scheme and port 0 pass the split but not the option checks.
    EXPECT_TRUE(utils::parseUrl("http://example:0/api"));
    expectServer("https://localhost", 443, "/api");
    EXPECT_NE(testRoot().readLog().find("Invalid value \"http://example\" for server.baseurl"), std::string::npos);
}

} // namespace
