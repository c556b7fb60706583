#include "helpers.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "frontendrecorder.h"
#include "testroot.h"

#include <cpprest/json.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <tuple>
#include <sys/stat.h>
#include <syslog.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class LoggerTest : public TestRootFixture {
protected:
    void captureSyslog()
    {
        Logger::setSyslog(true);
        Logger::setSyslogWriter(
            [this](int priority, const std::string& message) { m_syslog.emplace_back(priority, message); });
    }

    std::vector<std::pair<int, std::string>> m_syslog;
};

TEST_F(LoggerTest, PlainLineHasTimeSeverityAndPieces)
{
    Logger::print(Logger::INFO, I18n("Succesfully attached to pool with id:"), std::string("8a85f98c"));
    const auto logged = lines(testRoot().readLog());
    ASSERT_EQ(logged.size(), 1u);
    // ctime form: "Sat Dec 12 20:48:20 2026: INFO ..."
    EXPECT_TRUE(std::regex_match(logged[0], std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}: )"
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

// With a front end's message sink the console is left alone: the sink takes
// the logged messages (translated) and the log file's own complaints, told
// through isVerbose() which of them the console would have shown; the file
// and syslog get theirs as before, and a sink that throws stops nothing.
TEST_F(LoggerTest, MessageSinkTakesTheConsolesPlace)
{
    fs::create_directories(root() / "adir");
    Logger::setLogFile((root() / "adir").string());
    captureSyslog();
    testsupport::FrontEndRecorder frontEnd;
    OrvelSubscription::Callbacks handlers = frontEnd.callbacks();
    handlers.message = [record = handlers.message](OrvelSubscription::MessageLevel level, const std::string& text) {
        record(level, text);
        throw std::runtime_error("window closed");
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        testsupport::InstalledCallbacks installed(handlers);
        Logger::print(Logger::ERROR, I18n("Cannot open {}: {}", "a", "b"), 42);
        Logger::setVerbose(true);
        Logger::print(Logger::DEBUG, "two");
        Logger::setVerbose(false);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Logger::isVerbose());

    using Level = OrvelSubscription::MessageLevel;
    const std::vector<std::tuple<Level, std::string, bool>> expected{
        {Level::Warning, "Can`t open log file.", true},
        {Level::Error, "Cannot open a: b 42", false},
        {Level::Warning, "Can`t open log file.", true},
        {Level::Debug, "two", true},
    };
    ASSERT_EQ(frontEnd.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frontEnd.messages[i].level, std::get<0>(expected[i]));
        EXPECT_EQ(frontEnd.messages[i].text, std::get<1>(expected[i]));
        EXPECT_EQ(frontEnd.messages[i].shown, std::get<2>(expected[i]));
    }
    EXPECT_EQ(m_syslog.size(), 2u);
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_saved(::umask(mask)) { }
    ~UmaskGuard() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

TEST_F(LoggerTest, LogFileIsCreatedReadableByOwnerAndGroupOnly)
{
    // The umask of whoever runs the command must not open the log to all.
    const UmaskGuard umask(0);
    Logger::print(Logger::INFO, "first");
    EXPECT_EQ(fs::status(testRoot().logFile()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A log file below an install root: the root is an image whose links point
// into the host, so nothing below the root is followed.
struct ImageLayout {
    const char* name;
    std::string logFile; // as configured, inside the image
    void (*prepare)(const fs::path& image, const fs::path& outside);
    std::string refusal; // printed once; empty: the line is written
};

std::ostream& operator<<(std::ostream& out, const ImageLayout& layout)
{
    return out << layout.name;
}

const ImageLayout IMAGE_LAYOUTS[] = {
    {"plain file", "/var/log/x.log", [](const fs::path&, const fs::path&) {}, ""},
    {"link at the file to a missing one", "/var/log/x.log",
     [](const fs::path& image, const fs::path& outside) {
         fs::create_symlink(outside / "x.log", image / "var/log/x.log");
     },
     "Refusing to write the log file IMAGE/var/log/x.log: it is a symbolic link"},
    {"link at the file to an existing one", "/var/log/x.log",
     [](const fs::path& image, const fs::path& outside) {
         writeFile(outside / "x.log", "host file\n");
         fs::create_symlink(outside / "x.log", image / "var/log/x.log");
     },
     "Refusing to write the log file IMAGE/var/log/x.log: it is a symbolic link"},
    {"link at a directory", "/var/log/x.log",
     [](const fs::path& image, const fs::path& outside) {
         fs::remove_all(image / "var");
         fs::create_symlink(outside, image / "var");
         fs::create_directories(outside / "log");
     },
     "Refusing to write the log file IMAGE/var/log/x.log: IMAGE/var is a symbolic link"},
    {"parent directory names", "/var/log/../../../outside/x.log", [](const fs::path&, const fs::path&) {},
     "Refusing to write the log file IMAGE/var/log/../../../outside/x.log: it does not lie inside the install root "
     "IMAGE"},
    {"fifo in place of the file", "/var/log/x.log",
     [](const fs::path& image, const fs::path&) { ASSERT_EQ(::mkfifo((image / "var/log/x.log").c_str(), 0600), 0); },
     "Refusing to write the log file IMAGE/var/log/x.log: it is not a regular file"},
};

class ImageLogTest : public LoggerTest, public ::testing::WithParamInterface<ImageLayout> {
protected:
    fs::path image() const { return root() / "image"; }
    fs::path outside() const { return root() / "outside"; }

    static std::string named(std::string text, const fs::path& image)
    {
        for (std::size_t at; (at = text.find("IMAGE")) != std::string::npos;) {
            text.replace(at, 5, image.string());
        }
        return text;
    }
};

TEST_P(ImageLogTest, NothingBelowTheRootIsFollowed)
{
    fs::create_directories(image() / "var/log");
    fs::create_directories(outside());
    GetParam().prepare(image(), outside());
    const fs::path logFile = image().string() + GetParam().logFile;
    Logger::setLogFile(logFile.string(), image().string());

    const UmaskGuard umask(0);
    testing::internal::CaptureStdout();
    Logger::print(Logger::INFO, "one");
    Logger::print(Logger::INFO, "two");
    const std::string console = testing::internal::GetCapturedStdout();

    if (GetParam().refusal.empty()) {
        EXPECT_EQ(console, "");
        EXPECT_EQ(lines(readFile(logFile)).size(), 2u);
        EXPECT_EQ(fs::status(logFile).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        return;
    }
    // Named once, not once per message.
    EXPECT_EQ(console, named(GetParam().refusal, image()) + "\n");
    // Nothing reached a file outside the image.
    for (const auto& entry : fs::recursive_directory_iterator(outside())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()), "host file\n") << entry.path();
        }
    }
    EXPECT_FALSE(fs::exists(root() / "x.log"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageLogTest, ::testing::ValuesIn(IMAGE_LAYOUTS));

TEST_F(LoggerTest, TheHostsOwnLogFileMayBeALink)
{
    // Under "/" the administrator's own link is honoured.
    const fs::path target = root() / "var/log/real.log";
    fs::remove(testRoot().logFile());
    fs::create_symlink(target, testRoot().logFile());
    Logger::print(Logger::INFO, "through the link");
    EXPECT_THAT(readFile(target), HasSubstr("INFO through the link"));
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
