#include "helpers.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "testroot.h"

#include <cpprest/json.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <syslog.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class LoggerTest : public TestRootFixture {
protected:
    void captureSyslog()
    {
        Logger::setSyslog(true);
        Logger::setSyslogWriter([this](int priority, const std::string& message) {
            m_syslog.emplace_back(priority, message);
        });
    }

    std::vector<std::pair<int, std::string>> m_syslog;
};

TEST_F(LoggerTest, PlainLineHasTimeSeverityAndPieces)
{
    Logger::print(Logger::INFO, I18n("Succesfully attached to pool with id:"), std::string("8a85f98c"));
    const auto logged = lines(testRoot().readLog());
    ASSERT_EQ(logged.size(), 1u);
    // ctime form: "Sat Dec 12 20:48:20 2026: INFO ..."
    EXPECT_TRUE(std::regex_match(
        logged[0], std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}: )"
                              R"(INFO Succesfully attached to pool with id: 8a85f98c)")))
        << logged[0];
}

TEST_F(LoggerTest, JsonLineHasSortedMembers)
{
    Logger::setJson(true);
    const auto before = std::time(nullptr);
    Logger::print(Logger::WARNING, I18n("Succesfully attached to pool with id:"), "8a85f98c");
    const auto logged = lines(testRoot().readLog());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(std::regex_match(logged[0], std::regex(R"(\{"messages":\["Succesfully attached to pool with id:",)"
                                                       R"("8a85f98c"\],"time":\d+,"type":"WARNING"\})")))
        << logged[0];
    const auto line = web::json::value::parse(logged[0]);
    const auto time = line.at("time").as_number().to_int64();
    EXPECT_GE(time, before);
    EXPECT_LE(time, std::time(nullptr));
}

TEST_F(LoggerTest, PiecesRenderThroughTheirStreamForm)
{
    captureSyslog();
    Logger::setVerbose(true);
    testing::internal::CaptureStdout();
    Logger::print(Logger::ERROR, I18n("Cannot open {}: {}", "a", "b"), fs::path("/tmp/with \"quote\""),
                  std::make_error_code(std::errc::permission_denied), 42, "");
    const std::string console = testing::internal::GetCapturedStdout();

    const std::string expected = R"(Cannot open a: b "/tmp/with \"quote\"" generic:13 42 )";
    EXPECT_EQ(console, "ERROR " + expected + "\n");
    ASSERT_EQ(m_syslog.size(), 1u);
    EXPECT_EQ(m_syslog[0], std::make_pair(LOG_ERR, expected));
    EXPECT_THAT(testRoot().readLog(), HasSubstr(": ERROR " + expected + "\n"));
}

TEST_F(LoggerTest, SeverityMapsToSyslogPriority)
{
    captureSyslog();
    Logger::print(Logger::INFO, "i");
    Logger::print(Logger::WARNING, "w");
    Logger::print(Logger::ERROR, "e");
    Logger::print(Logger::DEBUG, "d");
    const std::vector<std::pair<int, std::string>> expected{{6, "i"}, {4, "w"}, {3, "e"}, {7, "d"}};
    EXPECT_EQ(m_syslog, expected);
    // No severity is filtered: the debug line reaches the file too.
    EXPECT_THAT(testRoot().readLog(), HasSubstr("DEBUG d"));
}

TEST_F(LoggerTest, SystemEventFieldsInKeyOrderOnlyToSyslog)
{
    captureSyslog();
    Logger::setVerbose(true);
    testing::internal::CaptureStdout();
    Logger::systemEvent(Logger::INFO, {{"text", "x"}, {"action", "clean"}, {"pool_id", "it's"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(m_syslog.size(), 1u);
    EXPECT_EQ(m_syslog[0].second, "type=SUBSCRIPTION action='clean' pool_id='it's' text='x'");
    EXPECT_EQ(testRoot().readLog(), "");
}

TEST_F(LoggerTest, NothingVisibleWhenEverySinkIsOff)
{
    Logger::setLogFile("");
    testing::internal::CaptureStdout();
    Logger::print(Logger::ERROR, I18n("Cannot save config file"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(testRoot().logFile()));
}

TEST_F(LoggerTest, LogFileInMissingDirectoryIsSkippedSilently)
{
    for (const fs::path& path : {root() / "missing/dir/x.log", fs::path("bare.log")}) {
        SCOPED_TRACE(path);
        Logger::setLogFile(path.string());
        testing::internal::CaptureStdout();
        Logger::print(Logger::INFO, "hello");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(LoggerTest, UnopenableLogFileIsReportedOnConsole)
{
    fs::create_directories(root() / "adir");
    Logger::setLogFile((root() / "adir").string());
    captureSyslog();
    testing::internal::CaptureStdout();
    Logger::print(Logger::INFO, "one");
    Logger::print(Logger::INFO, "two");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can`t open log file.\nCan`t open log file.\n");
    EXPECT_EQ(m_syslog.size(), 2u);
}

TEST_F(LoggerTest, ConsoleOnlyWhenVerbose)
{
    testing::internal::CaptureStdout();
    Logger::print(Logger::INFO, "quiet");
    Logger::setVerbose(true);
    Logger::print(Logger::WARNING, "loud");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING loud\n");
    EXPECT_EQ(lines(testRoot().readLog()).size(), 2u);
}

TEST(LoggerTextTest, JoinListAndTypeText)
{
    EXPECT_EQ(Logger::joinList({}), "");
    EXPECT_EQ(Logger::joinList({"a"}), "a");
    EXPECT_EQ(Logger::joinList({"a", "", "b"}), "a  b");
    EXPECT_EQ(Logger::typeToStr(Logger::WARNING), "WARNING");
    EXPECT_EQ(&Logger::typeToStr(Logger::INFO), &Logger::typeToStr(Logger::INFO));

    std::vector<std::string> list{"first"};
    Logger::logOriginal(list, I18n("Success"), std::string("s"), 5);
    EXPECT_EQ(list, (std::vector<std::string>{"first", "Success", "s", "5"}));
    EXPECT_EQ(Logger::log(I18n("Success"), "x"), "Success x");
}

} // namespace
