/*
 * Tests for the option validators in utils::Validators, checked three ways: against a table of
 * fixed accepted and refused values, against very long inputs run on a small stack, and against
 * reference regular expressions over every short text built from chosen alphabets. ConfigValidator
 * is checked for which section and key pairs it knows. parseUrl is checked for how it splits a URL
 * into base URL, port and prefix in the Config singleton, keeping old values for parts the URL
 * leaves out or the setters refuse. The enumerator everyText drives both reference comparisons.
 */
#include "config/config.h"
#include "config/configvalidator.h"
#include "config/parseurl.h"
#include "utils/singleton.h"
#include "testroot.h"

#include "smallstack.h"

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

// One table row: the printed validator name, the function under test, the input and the expected
// verdict.
struct Check {
    const char* name;
    bool (*validator)(const std::string&);
    std::string value;
    bool accepted;
};

// Prints a row as name("value"), so a failing parameterized case shows which validator and input
// it was.
std::ostream& operator<<(std::ostream& out, const Check& check)
{
    return out << check.name << "(\"" << check.value << "\")";
}

using namespace utils::Validators;

// Among the rows: port refuses leading zeros, signs and surrounding spaces. file accepts an empty
// value and a space in the last component, but refuses a space in a directory component and a
// trailing slash. release refuses a value of 65 characters.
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
    {"contentBaseUrl", contentBaseUrl, "", true},
    {"contentBaseUrl", contentBaseUrl, "https://cdn.example.com:8443/content", true},
    {"contentBaseUrl", contentBaseUrl, "http://cdn.example.com/content", false},
    {"contentBaseUrl", contentBaseUrl, "https://cdn example", false},
    {"packageManager", packageManager, "auto", true},
    {"packageManager", packageManager, "true", true},
    {"packageManager", packageManager, "0", true},
    {"packageManager", packageManager, "Auto", false},
    {"packageManager", packageManager, "yes", false},
    {"release", release, "", true},
    {"release", release, "12", true},
    {"release", release, "9.4", true},
    {"release", release, "bookworm-updates_1", true},
    {"release", release, "..", false},
    {"release", release, "12/../..", false},
    {"release", release, "12 ", false},
    {"release", release, std::string(65, '1'), false},
    {"unknown", unknown, "", false},
    {"unknown", unknown, "anything", false},
    // Overlong values are refused before the pattern engine could exhaust
    // the stack on them.
    {"prefix", prefix, std::string(utils::Validators::MAX_VALUE_LENGTH + 2, '/'), false},
    {"baseUrl", baseUrl, "https://h" + std::string(utils::Validators::MAX_VALUE_LENGTH, '/'), false},
};

class ValidatorTest : public ::testing::TestWithParam<Check> { };

TEST_P(ValidatorTest, AcceptsExactlyTheAdmittedValues)
{
    // Each row runs as its own parameterized case, compared against the expected verdict.
    EXPECT_EQ(GetParam().validator(GetParam().value), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidatorTest, ::testing::ValuesIn(CHECKS));

// Values built to make a backtracking matcher take cubic time or recurse
// once per character: the decision must come from one flat pass. Run on a
// 2 MiB stack, where recursion per character overflows at these lengths.
struct Pathological {
    const char* what;
    bool (*validator)(const std::string&);
    std::string value;
    bool accepted;
};

// Prints only the description, so inputs up to 100000 characters are not dumped into the output.
std::ostream& operator<<(std::ostream& out, const Pathological& c)
{
    return out << c.what;
}

constexpr std::size_t LIMIT = utils::Validators::MAX_VALUE_LENGTH;

const Pathological PATHOLOGICAL[] = {
    {"prefix of slashes at the limit", prefix, std::string(LIMIT, '/'), true},
    {"prefix of 100k slashes", prefix, std::string(100000, '/'), false},
    {"file of one long component", file, "/" + std::string(LIMIT - 1, 'a'), true},
    {"file of one long component and a slash", file, "/" + std::string(LIMIT - 2, 'a') + "/", false},
    {"file of many short components", file,
     [] {
         std::string v;
         // Adds "/a" only while it still fits, so the result is at most LIMIT characters long.
         while (v.size() + 2 <= LIMIT)
             v += "/a";
         return v;
     }(),
     true},
    {"file of many dots and a space before a slash", file, "/" + std::string(LIMIT - 3, '.') + " /", false},
    {"file of 100k characters", file, "/" + std::string(100000, 'a'), false},
    {"baseUrl of many host labels", baseUrl,
     [] {
         std::string v = "https://";
         while (v.size() + 2 <= LIMIT)
             v += "a.";
         return v;
     }(),
     true},
    {"baseUrl of many host labels and an underscore", baseUrl,
     [] {
         std::string v = "https://";
         // Stops one step earlier than the accepted variant. The last loop leaves at most LIMIT-1
         // characters, so with "_" the value is still within LIMIT, and the refusal comes from the
         // underscore, not from the length.
         while (v.size() + 3 <= LIMIT)
             v += "a.";
         return v + "_";
     }(),
     false},
    {"baseUrl with a path of slashes", baseUrl, "https://h" + std::string(LIMIT - 9, '/'), true},
    {"baseUrl with a long bracketed host", baseUrl, "https://[" + std::string(LIMIT - 10, ':') + "]", false},
    {"baseUrl with a long port", baseUrl, "https://h:" + std::string(LIMIT - 10, '1'), false},
    {"port of many digits", port, std::string(100000, '1'), false},
    {"insecure of 100k characters", insecure, std::string(100000, 't'), false},
    {"logFormat of 100k characters", logFormat, std::string(100000, 'j'), false},
};

class PathologicalValueTest : public ::testing::TestWithParam<Pathological> { };

TEST_P(PathologicalValueTest, DecidedInOneFlatPass)
{
    // Starts as the opposite of the expected verdict, so a validator that never ran shows up as a
    // failure.
    bool accepted = !GetParam().accepted;
    testsupport::runOnSmallStack([&] { accepted = GetParam().validator(GetParam().value); });
    EXPECT_EQ(accepted, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, PathologicalValueTest, ::testing::ValuesIn(PATHOLOGICAL));

// The checks against the patterns that define them, over every short text of
// a few characters that matter to each pattern: the scanners must accept
// exactly what the patterns do. (std::regex is fine here: the texts are
// short and come from the test.)
struct Reference {
    const char* name;
    bool (*validator)(const std::string&);
    // Reference decision for the same text, either a compiled pattern or a function that adds
    // range checks.
    std::function<bool(const std::string&)> pattern;
    std::string alphabet;
    std::string lead; // put before every generated text
    // Longest generated text, not counting lead.
    std::size_t maxLength;
};

// A whole-text matcher for pattern, compiled once.
std::function<bool(const std::string&)> pattern(const char* text)
{
    // Held by a shared_ptr, so every copy of the returned std::function uses the one compiled
    // regex.
    auto form = std::make_shared<std::regex>(text);
    return [form](const std::string& value) { return std::regex_match(value, *form); };
}

bool referenceBaseUrl(const std::string& value)
{
    static const std::regex form(R"(^(https://)(([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.?|(([1-9][0-9]{0,2}|0)\.){3})"
                                 R"(([1-9][0-9]{0,2}|0)|\[[:0-9A-Fa-f]+\])(:([1-9][0-9]{0,4}))?((\/[^\/]*)+)?$)");
    static const auto ipv4 = pattern(R"((([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0))");
    static const auto ipv6 = pattern(R"(\[[:0-9A-Fa-f]+\])");
    std::smatch match;
    if (!std::regex_match(value, match, form)) {
        return false;
    }
    const std::string host = match[2].str();
    boost::system::error_code ec;
    if (ipv4(host)) {
        boost::asio::ip::make_address(host, ec);
    } else if (ipv6(host)) {
        // The brackets are stripped before parsing the IPv6 text.
        boost::asio::ip::make_address(host.substr(1, host.size() - 2), ec);
    }
    const int portNumber = match[8].matched ? std::stoi(match[8].str()) : 443;
    return !ec && portNumber >= 1 && portNumber <= 65535;
}

bool referencePort(const std::string& value)
{
    static const auto form = pattern("^[1-9][0-9]{0,4}$");
    // The pattern allows at most five digits and no leading zero, so stoi cannot overflow, and
    // only the range is left to check, for example 65536.
    return form(value) && std::stoi(value) >= 1 && std::stoi(value) <= 65535;
}

// Every text over alphabet of length 0 to maxLength, in order.
template <typename Visit> void everyText(const std::string& alphabet, std::size_t maxLength, Visit visit)
{
    // Works like an odometer with index 0 as the fastest digit. When every position rolls over, a
    // new position is added. With alphabet "ab" and maxLength 2 it visits "", "a", "b", "aa",
    // "ba", "ab", "bb", then stops once length 3 is reached.
    std::vector<std::size_t> digits;
    std::string text;
    while (digits.size() <= maxLength) {
        visit(text);
        // Next text: count in base alphabet.size().
        std::size_t i = 0;
        for (; i < digits.size(); ++i) {
            if (++digits[i] < alphabet.size()) {
                text[i] = alphabet[digits[i]];
                break;
            }
            digits[i] = 0;
            text[i] = alphabet[0];
        }
        if (i == digits.size()) {
            digits.push_back(0);
            text.push_back(alphabet[0]);
        }
    }
}

TEST(ValidatorReferenceTest, ScannersAcceptExactlyWhatThePatternsAccept)
{
    // The file validator also accepts an empty value, so this pattern is wrapped with an empty
    // check below.
    const auto file = pattern(R"(^(\/[^\/ ]*)+\/?([^\/]+)(\.[^\/]+)?$)");
    const Reference references[] = {
        {"prefix", prefix, pattern(R"(^(\/[^\/]*)+$)"), "/a ", "", 7},
        {"insecure", insecure, pattern("^[Tt]rue|[Ff]alse|1|0$"), "tTrue10fF", "", 4},
        {"insecure words", insecure, pattern("^[Tt]rue|[Ff]alse|1|0$"), "ruesal", "F", 4},
        {"port", port, referencePort, "0169+", "", 6},
        {"port near the top", port, referencePort, "0356", "6", 4},
        {"file", utils::Validators::file, [file](const std::string& v) { return v.empty() || file(v); }, "/a .", "", 7},
        {"logFormat", logFormat, pattern("^(plain|json)$"), "plainjso", "", 5},
        {"baseUrl host", baseUrl, referenceBaseUrl, "a1.-_", "https://", 5},
        {"baseUrl address", baseUrl, referenceBaseUrl, "056.", "https://2", 8},
        {"baseUrl bracket", baseUrl, referenceBaseUrl, "[]:1z", "https://", 6},
        {"baseUrl port and path", baseUrl, referenceBaseUrl, ":/0 5a", "https://h", 6},
    };
    for (const auto& reference : references) {
        SCOPED_TRACE(reference.name);
        std::size_t checked = 0;
        everyText(reference.alphabet, reference.maxLength, [&](const std::string& text) {
            const std::string value = reference.lead + text;
            ++checked;
            // An ASSERT here returns only from the lambda, so one mismatch is reported and the
            // enumeration goes on with the next text.
            ASSERT_EQ(reference.validator(value), reference.pattern(value)) << '"' << value << '"';
        });
        // Guards against an alphabet and length that would check almost nothing. The smallest row
        // here, four characters up to length 4, still checks 341 texts.
        EXPECT_GT(checked, 100u);
    }
}

bool referenceParseUrl(const std::string& url, std::string& base, std::string& port, std::string& path)
{
    static const std::regex form(R"(^(https?\:\/\/[a-zA-Z0-9-\.]+)(:)?([0-9]+)?(\/[a-zA-Z0-9-\.\/]+)?$)");
    std::smatch match;
    if (!std::regex_search(url, match, form)) {
        return false;
    }
    base = match[1].str();
    port = match[3].matched ? match[3].str() : "";
    path = match[4].matched ? match[4].str() : "";
    return true;
}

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
    for (const auto& [section, key] :
         std::initializer_list<std::pair<const char*, const char*>>{{"server", "baseurl"},
                                                                    {"server", "port"},
                                                                    {"server", "prefix"},
                                                                    {"server", "insecure"},
                                                                    {"logging", "file"},
                                                                    {"logging", "syslog"},
                                                                    {"logging", "format"},
                                                                    {"content", "base_url"},
                                                                    {"content", "manage_repos"},
                                                                    {"content", "apt"},
                                                                    {"content", "dnf"},
                                                                    {"content", "release"}}) {
        SCOPED_TRACE(std::string(section) + "." + key);
        // Every pair listed has a validator. Calling it applies that option's check, as the port
        // values below show.
        EXPECT_TRUE(ConfigValidator(section, key).isValid());
    }
    EXPECT_TRUE(ConfigValidator("server", "port")("443"));
    EXPECT_FALSE(ConfigValidator("server", "port")("0"));

    // Unknown keys, a section in the wrong case, and a key under the wrong section give no
    // validator, and calling one refuses any value.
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
    // The same singleton that parseUrl writes into.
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
    // The trailing slash of the path is dropped, so "/api/" becomes the prefix "/api".
    ASSERT_TRUE(utils::parseUrl("https://example:8443/api/"));
    expectServer("https://example", 8443, "/api");
}

TEST_F(ParseUrlTest, ChangesOnlyWhatTheUrlNames)
{
    // Values set before the call survive wherever the URL does not name that part.
    ASSERT_TRUE(config()->setPort(8443));
    ASSERT_TRUE(config()->setPrefix("/custom"));
    ASSERT_TRUE(utils::parseUrl("https://other.example"));
    expectServer("https://other.example", 8443, "/custom");

    // A colon with no digits keeps the earlier port.
    ASSERT_TRUE(utils::parseUrl("https://third:"));
    expectServer("https://third", 8443, "/custom");

    // An empty URL is accepted and changes nothing.
    ASSERT_TRUE(utils::parseUrl(""));
    expectServer("https://third", 8443, "/custom");
}

TEST_F(ParseUrlTest, RefusedUrlsChangeNothing)
{
    // Each refusal must leave the fixture defaults. The last two ports overflow int: 2147483648 is
    // one past its maximum.
    for (const std::string url : {"https://example/", "ftp://example", "https://exa mple",
                                  "https://example:99999999999/api", "https://example:2147483648"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(utils::parseUrl(url));
        expectServer("https://localhost", 443, "/api/integrations/candlepin/gateway");
    }
}

TEST_F(ParseUrlTest, SplitsExactlyAsThePatternDoes)
{
    const struct {
        std::string alphabet;
        std::string lead;
        std::size_t maxLength;
    } spaces[] = {
        {":/a1.-_", "https://", 5},
        {"s:/a", "http", 6},
        {"0123456789", "https://a:21474836", 2},
    };
    // Each text resets the singleton with setPath and builds the expected Config from the same
    // path, so both start from the same values.
    const std::string path = config()->path();
    for (const auto& space : spaces) {
        everyText(space.alphabet, space.maxLength, [&](const std::string& text) {
            const std::string url = space.lead + text;
            config()->setPath(path);
            Config expected(path);
            std::string base, port, prefix;
            bool accepted = url.empty() || referenceParseUrl(url, base, port, prefix);
            if (accepted && !url.empty()) {
                try {
                    expected.setBaseUrl(base);
                    if (!port.empty()) {
                        expected.setPort(std::stoi(port));
                    }
                } catch (const std::out_of_range&) {
                    accepted = false;
                }
                // A single trailing slash is trimmed from the prefix, as parseUrl is expected to
                // do.
                if (!prefix.empty()) {
                    expected.setPrefix(prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix);
                }
            }
            // A refused URL must change nothing, so the expected Config is reset, discarding a
            // base URL set before the port failed.
            if (!accepted) {
                expected.setPath(path);
            }
            ASSERT_EQ(utils::parseUrl(url), accepted) << url;
            ASSERT_EQ(config()->baseUrl(), expected.baseUrl()) << url;
            ASSERT_EQ(config()->port(), expected.port()) << url;
            ASSERT_EQ(config()->prefix(), expected.prefix()) << url;
        });
    }
}

TEST_F(ParseUrlTest, LongUrlsAreSplitOnASmallStack)
{
    const std::string longHost(utils::Validators::MAX_VALUE_LENGTH - 8, 'a');
    const std::string longPath = "/" + std::string(utils::Validators::MAX_VALUE_LENGTH - 12, 'p');
    bool hostAccepted = false;
    bool pathAccepted = false;
    bool overlongAccepted = true;
    // The results are copied out, because the lambda runs on its own stack. overlongAccepted
    // starts true, so a lambda that never ran shows up as a failure.
    testsupport::runOnSmallStack([&] {
        hostAccepted = utils::parseUrl("https://" + longHost);
        pathAccepted = utils::parseUrl("https://h:1" + longPath);
        overlongAccepted = utils::parseUrl("https://" + std::string(100000, 'a'));
    });
    EXPECT_TRUE(hostAccepted);
    EXPECT_TRUE(pathAccepted);
    EXPECT_FALSE(overlongAccepted);
    // The long path becomes the prefix as it is, since it has no trailing slash to trim.
    EXPECT_EQ(config()->prefix(), longPath);
}

TEST_F(ParseUrlTest, PartsRefusedBySettersKeepOldValues)
{
    // The http scheme and port 0 pass the split but not the option checks.
    EXPECT_TRUE(utils::parseUrl("http://example:0/api"));
    // parseUrl still returns true, and of the three parts only the prefix takes effect. The
    // refused base URL and port keep their defaults.
    expectServer("https://localhost", 443, "/api");
    // The refused base URL is reported in the log with the option it was meant for.
    EXPECT_NE(testRoot().readLog().find("Invalid value \"http://example\" for server.baseurl"), std::string::npos);
}

} // namespace
