/*
 * Tests the configuration commands of InterfaceCandidates::config. Each call takes a command, a
 * section and key, and a value, and returns a ConfigStatus with a code, a message, a single value
 * and a map of options. The fixture turns on syslog and captures each record in m_syslog, so tests
 * can check what each command reports and in what order. The final test reaches the same service
 * through the OrvelSubscription facade singleton.
 */
#include "config/configservice.h"
#include "helpers.h"
#include "log/logger.h"
#include "utils/singleton.h"
#include "testroot.h"
#include "utils/utils.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using InterfaceCandidates::ConfigStatus;
namespace ConfigCode = InterfaceCandidates::ConfigCode;
using Command = ConfigStatus::Command;
using ::testing::HasSubstr;
using Options = std::map<std::pair<std::string, std::string>, std::string>;

struct SyslogRecord {
    int priority;
    std::string message;
};

class ConfigCommandTest : public TestRootFixture {
protected:
    // Enables syslog and captures each record, with its priority, in m_syslog in place of the
    // system log.
    void SetUp() override
    {
        Logger::setSyslog(true);
        Logger::setSyslogWriter([this](int priority, const std::string& message) {
            m_syslog.push_back({priority, message});
        });
    }

    // Section, key and value default to empty for List, Validate and Save, which name no option.
    ConfigStatus run(Command command, const std::string& section = "", const std::string& key = "",
                     const std::string& value = "")
    {
        return InterfaceCandidates::config(command, {section, key}, value);
    }

    // Compares the code and the whole message.
    void expectStatus(const ConfigStatus& status, uint32_t code, const std::string& message)
    {
        EXPECT_EQ(status.code, code);
        EXPECT_EQ(status.message, message);
    }

    // A refused change names the option and what it accepts.
    void expectRefused(const ConfigStatus& status, const std::string& reason)
    {
        EXPECT_EQ(status.code, ConfigCode::Failure);
        EXPECT_THAT(status.message, ::testing::StartsWith("Cannot set option "));
        EXPECT_THAT(status.message, HasSubstr(reason));
    }

    // Syslog records in the order they were written.
    std::vector<SyslogRecord> m_syslog;
};

TEST_F(ConfigCommandTest, GetReadsDefaultsAsText)
{
    const auto port = run(Command::Get, "server", "port");
    expectStatus(port, ConfigCode::Success, "Success");
    EXPECT_EQ(port.value, "443");
    // Get also returns the single option it read, keyed by section and key.
    EXPECT_EQ(port.options, (Options{{{"server", "port"}, "443"}}));

    // Bools read back as "0" or "1".
    EXPECT_EQ(run(Command::Get, "server", "insecure").value, "0");

    const auto file = run(Command::Get, "logging", "file");
    expectStatus(file, ConfigCode::Success, "Success");
    EXPECT_EQ(file.value, "");
}

TEST_F(ConfigCommandTest, GetOfUnknownOrUnnamedOption)
{
    expectStatus(run(Command::Get, "server", "timeout"), ConfigCode::Failure, "Cannot get option");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Incorrect option: server.timeout"));

    // Cleared so the check below sees only the empty-name calls.
    m_syslog.clear();
    const auto empty = run(Command::Get, "server", "");
    expectStatus(empty, ConfigCode::Failure, "Option section and/or key are empty");
    EXPECT_TRUE(empty.options.empty());
    // An empty section is rejected on Set as well, before any value is looked at.
    expectStatus(run(Command::Set, "", "port", "1"), ConfigCode::Failure, "Option section and/or key are empty");
    // Nothing reached the service: no configuration event.
    EXPECT_TRUE(m_syslog.empty());
}

TEST_F(ConfigCommandTest, SetBoolAcceptsOnlyItsFourTexts)
{
    const auto set = run(Command::Set, "server", "insecure", "true");
    expectStatus(set, ConfigCode::Success, "Success");
    // Set echoes the text as given, while Get returns the stored bool as "1".
    EXPECT_EQ(set.value, "true");
    EXPECT_EQ(set.options, (Options{{{"server", "insecure"}, "true"}}));
    EXPECT_EQ(run(Command::Get, "server", "insecure").value, "1");

    // Case matters, and "yes" is not accepted; each refusal logs a bool warning.
    for (const std::string text : {"True", "yes"}) {
        SCOPED_TRACE(text);
        expectRefused(run(Command::Set, "server", "insecure", text), "expected true or false");
        EXPECT_THAT(testRoot().readLog(), HasSubstr("WARNING \"" + text + "\" is not a bool value"));
    }
    // The refused sets left the earlier true in place.
    EXPECT_EQ(run(Command::Get, "server", "insecure").value, "1");
    expectStatus(run(Command::Set, "server", "insecure", "0"), ConfigCode::Success, "Success");
    EXPECT_EQ(run(Command::Get, "server", "insecure").value, "0");
}

TEST_F(ConfigCommandTest, SetIntReadsLeadingNumber)
{
    // Only the leading digits count: "8443abc" stores 8443.
    expectStatus(run(Command::Set, "server", "port", "8443abc"), ConfigCode::Success, "Success");
    EXPECT_EQ(run(Command::Get, "server", "port").value, "8443");

    // With no leading digits there is no number to store.
    expectRefused(run(Command::Set, "server", "port", "abc"), "server.port = abc: expected a number from 1 to 65535");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("WARNING \"abc\" is not an int value"));

    // The right form, refused by the option check.
    expectRefused(run(Command::Set, "server", "port", "0"), "expected a number from 1 to 65535");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Invalid value \"0\" for server.port"));
    EXPECT_EQ(run(Command::Get, "server", "port").value, "8443");
}

TEST_F(ConfigCommandTest, EverySetIsReportedAsConfigEvent)
{
    run(Command::Set, "logging", "format", "json");
    expectRefused(run(Command::Set, "server", "timeout", "5"), "server.timeout: there is no such option");

    // Each event is printed (syslog record with the source text) and then
    // sent as a system event, in this order.
    ASSERT_EQ(m_syslog.size(), 6u);
    EXPECT_EQ(m_syslog[0].message, "Config changed. Section: logging. Changes: format=json");
    EXPECT_EQ(m_syslog[0].priority, LOG_INFO);
    EXPECT_EQ(m_syslog[1].message,
              "type=SUBSCRIPTION action='config' text='Config changed. Section: logging. Changes: format=json'");
    EXPECT_EQ(m_syslog[3].message,
              "type=SUBSCRIPTION action='config' text='Config changed. Section: server. Changes: timeout=5'");
    EXPECT_EQ(m_syslog[4].message, "Incorrect option: server.timeout");
    // Errors go out at LOG_ERR in both records.
    EXPECT_EQ(m_syslog[4].priority, LOG_ERR);
    EXPECT_EQ(m_syslog[5].message, "type=SUBSCRIPTION action='config' text='Incorrect option: server.timeout'");
    EXPECT_EQ(m_syslog[5].priority, LOG_ERR);
}

TEST_F(ConfigCommandTest, ListGivesEveryOptionInKeyOrder)
{
    // An invalid port, an unknown timeout, a log file and a health textfile.
    testRoot().loadConfig("server:\n  port: 0\n  timeout: 5\nlogging:\n  file: /var/log/x.log\n"
                          "health:\n  textfile: /var/lib/node-exporter/host.prom\n");
    const auto list = run(Command::List);
    expectStatus(list, ConfigCode::Success, "Success");
    // The port shows its default because 0 is invalid. Unknown timeout is left out, so List gives
    // only known options. content.base_url is derived from the default server URL.
    const Options expected{
        {{"content", "apt"}, "auto"},
        {{"content", "base_url"}, "https://localhost:443/content"},
        {{"content", "dnf"}, "auto"},
        {{"content", "manage_repos"}, "1"},
        {{"content", "release"}, ""},
        {{"health", "textfile"}, "/var/lib/node-exporter/host.prom"},
        {{"logging", "file"}, "/var/log/x.log"},
        {{"logging", "format"}, "plain"},
        {{"logging", "syslog"}, "0"},
        {{"server", "baseurl"}, "https://localhost"},
        {{"server", "insecure"}, "0"},
        {{"server", "port"}, "443"},
        {{"server", "prefix"}, "/api/integrations/candlepin/gateway"},
        {{"server", "proxy"}, ""},
    };
    EXPECT_EQ(list.options, expected);
    // The first option in key order.
    EXPECT_EQ(list.value, "auto");
}

TEST_F(ConfigCommandTest, ValidateListsInvalidOptions)
{
    // The configuration the fixture sets up is valid.
    expectStatus(run(Command::Validate), ConfigCode::Success, "Config file is valid");

    testRoot().loadConfig("server:\n  port: 443\n  timeout: 5\n");
    const auto status = run(Command::Validate);
    expectStatus(status, ConfigCode::Failure, "Config has invalid options:");
    // Options hold the raw text of each invalid or unknown option.
    EXPECT_EQ(status.options, (Options{{{"server", "timeout"}, "5"}}));
}

TEST_F(ConfigCommandTest, FileThatDoesNotParseIsTheRecordsMessage)
{
    testRoot().loadConfig("server:\n  port: 443\n bad: x\n");
    const std::string fault = testRoot().configFile().string() + ": line 3, column 2: end of map not found";
    // The library reports the parse fault as the path, then the position and message.
    EXPECT_EQ(OrvelSubscription::configLoadError(), fault);

    const auto validate = run(Command::Validate);
    expectStatus(validate, ConfigCode::Failure, "Invalid yaml config file: " + fault);
    EXPECT_TRUE(validate.options.empty());

    // Set succeeds in memory; the save is what gets refused.
    ASSERT_EQ(run(Command::Set, "server", "port", "8443").code, ConfigCode::Success);
    const auto save = run(Command::Save);
    EXPECT_EQ(save.code, ConfigCode::Failure);
    EXPECT_THAT(save.message, HasSubstr(fault));
    EXPECT_EQ(readFile(testRoot().configFile()), "server:\n  port: 443\n bad: x\n");

    // Loading a well-formed file clears the earlier load error.
    testRoot().loadConfig("server:\n  port: 443\n");
    EXPECT_EQ(OrvelSubscription::configLoadError(), "");
}

TEST_F(ConfigCommandTest, SaveWritesAndNeedsRoot)
{
    testRoot().loadConfig("server:\n  port: 443\n");
    ASSERT_EQ(run(Command::Set, "server", "port", "8443").code, ConfigCode::Success);

    // Without root the save is refused and the file keeps its old text.
    utils::setIsRoot([] { return false; });
    expectStatus(run(Command::Save), ConfigCode::Failure, "Insufficient user privileges (use sudo)");
    EXPECT_EQ(readFile(testRoot().configFile()), "server:\n  port: 443\n");

    // With root restored the same pending change is written.
    utils::setIsRoot([] { return true; });
    expectStatus(run(Command::Save), ConfigCode::Success, "Success");
    EXPECT_EQ(Config(testRoot().configFile().string()).port(), 8443);
}

TEST_F(ConfigCommandTest, UnknownCommandDoesNothing)
{
    // A command value the service does not handle gets Success with an empty value and options,
    // and writes no syslog record.
    const auto status = run(static_cast<Command>(5), "server", "port", "1");
    expectStatus(status, ConfigCode::Success, "Success");
    EXPECT_TRUE(status.options.empty());
    EXPECT_EQ(status.value, "");
    EXPECT_TRUE(m_syslog.empty());
}

TEST_F(ConfigCommandTest, FacadeMembersForwardToTheService)
{
    // configGet's result equals the text for a known option and tests false for an unknown one.
    auto* facade = Singleton<OrvelSubscription::OrvelLicense>::instance();
    EXPECT_EQ(facade->configGet("server", "prefix"), "/api/integrations/candlepin/gateway");
    EXPECT_FALSE(facade->configGet("server", "nope"));
    EXPECT_TRUE(facade->configSet("logging", "syslog", "1"));
    // The change made through configSet is visible in configList.
    EXPECT_EQ(facade->configList().at({"logging", "syslog"}), "1");
    Options invalid;
    // configValidate returns true and leaves the map empty for a valid file.
    EXPECT_TRUE(facade->configValidate(&invalid));
    EXPECT_TRUE(invalid.empty());
}

} // namespace
