/*
 * Tests Config against a file under the fixture's root. They check the defaults, the validation
 * done on each read (warned about once), the setters that refuse bad values, and parse errors
 * reported with line and column. They also check save: its timestamped backups with sequence
 * numbers, replacing a symlink, the need for root, and leaving the old file whole when an open,
 * write, fsync or rename call fails. Those failures are injected through the replaceable
 * utils::fileCalls table, which each such test puts back to the defaults before it saves again.
 */
#include "config/config.h"
#include "helpers.h"
#include "log/logger.h"
#include "testroot.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/singleton.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ConfigTest : public TestRootFixture {
protected:
    // The same path on every call, so load, backups and later re-reads all address one file.
    fs::path path() const { return root() / "etc/orvel-subscription/common.yaml"; }

    // Writes first and constructs afterwards, so the Config reads the new text and not whatever an
    // earlier step left there.
    Config load(const std::string& text)
    {
        writeFile(path(), text);
        return Config(path().string());
    }

    std::vector<fs::path> backups() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : listDir(path().parent_path())) {
            // A prefix test (rfind at position 0). The trailing dot leaves out the configuration
            // file itself but matches every stamped backup, with or without a ".N" suffix.
            if (entry.filename().string().rfind("common.yaml.", 0) == 0) {
                found.push_back(entry);
            }
        }
        return found;
    }
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault)
{
    // Nothing is written, so the file does not exist at all.
    const Config config(path().string());
    EXPECT_EQ(config.port(), 443);
    EXPECT_EQ(config.baseUrl(), "https://localhost");
    EXPECT_EQ(config.prefix(), "/api/integrations/candlepin/gateway");
    EXPECT_FALSE(config.insecure());
    EXPECT_FALSE(config.syslog());
    EXPECT_EQ(config.logFormat(), "plain");
    EXPECT_FALSE(config.logJson());
    EXPECT_EQ(config.logFile(), "");
    EXPECT_EQ(config.consumerCertDir(), "/etc/pki/consumer");
    EXPECT_EQ(config.entitlementCertDir(), "/etc/pki/entitlement");
    EXPECT_EQ(config.productCertDir(), "/usr/share/orvel-subscription/product");
    EXPECT_EQ(config.systemProductCertDir(), "/usr/share/orvel-subscription/product-os");
    EXPECT_EQ(config.intermediateCertDir(), "/etc/pki/intermediate");
    EXPECT_EQ(config.getCaCert(), "/usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
    EXPECT_TRUE(config.isValid());
    // A missing file is not worth a warning: the log stays empty.
    EXPECT_EQ(testRoot().readLog(), "");
}

// The content options: the base URL follows the server's host unless set;
// an invalid value is warned about and the default used.
TEST_F(ConfigTest, ContentOptionsAndTheirDefaults)
{
    // One row per file text, with the content values expected from it. An empty release string
    // means none.
    const struct {
        const char* file;
        const char* baseUrl;
        bool manage;
        const char* apt;
        const char* release;
    } cases[] = {
        {"", "https://localhost:443/content", true, "auto", ""},
        {"server:\n  baseurl: https://sub.example.com:8443/api\n", "https://sub.example.com:443/content", true, "auto",
         ""},
        {"server:\n  baseurl: https://[::1]:8443\n", "https://[::1]:443/content", true, "auto", ""},
        {"content:\n  base_url: https://cdn.example.com/c\n  manage_repos: false\n  apt: true\n  release: 9.4\n",
         "https://cdn.example.com/c", false, "true", "9.4"},
        {"content:\n  base_url: http://cdn\n  manage_repos: maybe\n  apt: yes\n  release: ../x\n",
         "https://localhost:443/content", true, "auto", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Config config = load(c.file);
        EXPECT_EQ(config.contentBaseUrl(), c.baseUrl);
        EXPECT_EQ(config.manageRepos(), c.manage);
        EXPECT_EQ(config.contentApt(), c.apt);
        // No row sets content.dnf, so it always reads as its default.
        EXPECT_EQ(config.contentDnf(), "auto");
        EXPECT_EQ(config.contentRelease(), c.release);
    }
    Config::OptionMap invalid;
    // isValid fills the map with section/key pairs mapped to the raw text found in the file.
    EXPECT_FALSE(load("content:\n  apt: yes\n  release: ../x\n").isValid(&invalid));
    EXPECT_EQ(invalid, (Config::OptionMap{{{"content", "apt"}, "yes"}, {{"content", "release"}, "../x"}}));
}

TEST_F(ConfigTest, EmptyAndScalarDocumentsHoldNoOptions)
{
    // The empty document, a bare scalar, and a section whose value is a scalar where a mapping
    // belongs.
    for (const std::string text : {"", "just a scalar\n", "server: 8443\n"}) {
        SCOPED_TRACE(text);
        Config config = load(text);
        EXPECT_EQ(config.port(), 443);
        EXPECT_EQ(config.logFormat(), "plain");
        EXPECT_TRUE(config.isValid());
        // A setter still works and turns the document into a mapping.
        EXPECT_TRUE(config.setPort(8443));
        EXPECT_EQ(config.port(), 8443);
    }
    EXPECT_EQ(testRoot().readLog(), "");
}

// One stored text, a reader that turns the option into a string, the string it must yield, and
// whether a warning is expected.
struct StoredValue {
    const char* yaml;
    std::function<std::string(const Config&)> read;
    std::string expected;
    bool logged;
};

TEST_F(ConfigTest, StoredValuesAreValidatedOnEveryRead)
{
    // Each reader converts to text so a single table can compare ints, bools and strings alike.
    auto port = [](const Config& c) { return std::to_string(c.port()); };
    auto insecure = [](const Config& c) { return std::string(c.insecure() ? "true" : "false"); };
    auto format = [](const Config& c) { return c.logFormat(); };
    auto json = [](const Config& c) { return std::string(c.logJson() ? "json" : "plain"); };
    auto file = [](const Config& c) { return c.logFile(); };
    // The rows accept "True" and 1 as true but reject "yes". They reject a port with a leading
    // zero or one out of 1..65535 and accept a quoted number. The format check is case-sensitive,
    // an empty log file reads as none without a warning, and a relative log path is rejected.
    const StoredValue cases[] = {
        {"server:\n  insecure: True\n", insecure, "true", false},
        {"server:\n  insecure: 1\n", insecure, "true", false},
        {"server:\n  insecure: false\n", insecure, "false", false},
        {"server:\n  insecure: yes\n", insecure, "false", true},
        {"server:\n  port: 0\n", port, "443", true},
        {"server:\n  port: 65536\n", port, "443", true},
        {"server:\n  port: 0443\n", port, "443", true},
        {"server:\n  port: 65535\n", port, "65535", false},
        {"server:\n  port: \"8443\"\n", port, "8443", false},
        {"server:\n  port: [1, 2]\n", port, "443", true},
        {"logging:\n  format: JSON\n", format, "plain", true},
        {"logging:\n  format: json\n", json, "json", false},
        {"logging:\n  file:\n", file, "", false},
        {"logging:\n  file: relative.log\n", file, "", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.yaml);
        // Removing the log lets each row's readLog show only that row's messages.
        fs::remove(testRoot().logFile());
        const Config config = load(item.yaml);
        EXPECT_EQ(item.read(config), item.expected);
        const std::string log = testRoot().readLog();
        if (item.logged) {
            // Named with the value and the default, once however often it is read.
            EXPECT_THAT(log, HasSubstr("WARNING"));
            EXPECT_THAT(log, HasSubstr("is not valid (expected"));
            // An empty default is written as "none", e.g. the relative.log row expects "using the
            // default (none)".
            EXPECT_THAT(log, HasSubstr("using the default (" + (item.expected.empty() ? "none" : item.expected) + ")"));
            // A second read must leave the log byte-identical, so a warning is never repeated.
            item.read(config);
            EXPECT_EQ(testRoot().readLog(), log);
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(ConfigTest, SetterRefusesInvalidValueAndKeepsDocument)
{
    Config config = load("server:\n  port: 8443\n");
    // 70000 is above 65535, so the set is refused and the stored 8443 stays.
    EXPECT_FALSE(config.setPort(70000));
    EXPECT_EQ(config.port(), 8443);
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Invalid value \"70000\" for server.port"));

    // An option the schema does not know is refused whatever its value.
    EXPECT_FALSE(config.setValue("server", "timeout", YAML::Node("5")));
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Unknown option: server.timeout"));
    // The refused key must not have been inserted by the failed set.
    EXPECT_FALSE(config.getValueNode("server", "timeout"));
}

TEST_F(ConfigTest, SettersStoreTextAndCreateSections)
{
    // No file exists here, so both setters create their sections in an empty document.
    Config config(path().string());
    ASSERT_TRUE(config.setInsecure(true));
    ASSERT_TRUE(config.setLogFormat("json"));
    // The bool is stored as the text "true".
    EXPECT_EQ(config.getValueNode("server", "insecure")->Scalar(), "true");
    EXPECT_TRUE(config.insecure());
    EXPECT_TRUE(config.logJson());
    // Lookups of absent options add nothing to the document.
    EXPECT_FALSE(config.getValueNode("proxy", "port"));
    EXPECT_FALSE(config.getValueNode("server", "port"));
    EXPECT_TRUE(config.isValid());
}

TEST_F(ConfigTest, ValidateReportsEveryBadAndUnknownOption)
{
    // port 99999 is out of range and timeout is unknown, while baseurl and format are valid.
    const Config config = load("server:\n  port: 99999\n  timeout: 5\n  baseurl: https://example.com\n"
                               "logging:\n  format: json\n");
    // Starts with a stale entry: the exact match below shows that isValid clears the map before
    // filling it.
    Config::OptionMap invalid{{{"stale", "entry"}, "x"}};
    EXPECT_FALSE(config.isValid(&invalid));
    const Config::OptionMap expected{{{"server", "port"}, "99999"}, {{"server", "timeout"}, "5"}};
    EXPECT_EQ(invalid, expected);
    const std::string log = testRoot().readLog();
    // Bad values and unknown keys are logged with different wording.
    EXPECT_THAT(log, HasSubstr("WARNING server.port has an invalid value"));
    EXPECT_THAT(log, HasSubstr("WARNING Unknown option: server.timeout"));
}

struct BrokenFile {
    const char* text;
    const char* fault; // what loadError() says after the file name
};

// Lets gtest print the fault text when naming a failing parameter, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const BrokenFile& file)
{
    return out << file.fault;
}

// Each text fails to parse at the stated position, including a tab used for indentation.
const BrokenFile BROKEN_FILES[] = {
    {"server: [unclosed\n  port: 1\n", "line 2, column 7: end of sequence flow not found"},
    {"server:\n  port: 1\n bad: x\n", "line 3, column 2: end of map not found"},
    {"logging:\n\tfile: /x.log\n", "line 2, column 6: illegal map value"},
    {"a: b: c\n", "line 1, column 5: illegal map value"},
};

// Combines ConfigTest's helpers with one BrokenFile per instance.
class BrokenConfigTest : public ConfigTest, public ::testing::WithParamInterface<BrokenFile> { };

TEST_P(BrokenConfigTest, IsReportedWithLineAndColumnAndNeverOverwritten)
{
    const std::string broken = GetParam().text;
    Config config = load(broken);
    // loadError is the path, a colon and the parser's position and message.
    const std::string expected = path().string() + ": " + GetParam().fault;
    EXPECT_EQ(config.loadError(), expected);

    Config::OptionMap invalid;
    EXPECT_FALSE(config.isValid(&invalid));
    // A file that does not parse reports no individual options.
    EXPECT_TRUE(invalid.empty());
    // Exactly one log line: the load warning, with nothing per option.
    EXPECT_EQ(lines(testRoot().readLog()).size(), 1u);
    EXPECT_THAT(testRoot().readLog(), HasSubstr("WARNING Invalid yaml config file: " + expected + "\n"));
    // The broken file yields defaults when read.
    EXPECT_EQ(config.port(), 443);

    // A save would put defaults and one change in place of what the
    // administrator wrote: refused, naming the fault.
    ASSERT_TRUE(config.setPort(8443));
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_THAT(error, HasSubstr("(" + expected + ")"));
    EXPECT_THAT(testRoot().readLog(),
                HasSubstr("ERROR Not saving: the configuration file could not be loaded (" + expected + ")"));
    // Byte-identical, and the directory still holds only this file: no backup and no temporary
    // file.
    EXPECT_EQ(readFile(path()), broken);
    EXPECT_EQ(listDir(path().parent_path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenConfigTest, ::testing::ValuesIn(BROKEN_FILES));

TEST_F(ConfigTest, LoadedOrAbsentFileHasNoLoadError)
{
    // An absent file, a file with an invalid value and an empty file all load without error; an
    // invalid value is not a load error.
    EXPECT_EQ(Config(path().string()).loadError(), "");
    EXPECT_EQ(load("server:\n  port: 0\n").loadError(), "");
    EXPECT_EQ(load("").loadError(), "");
}

TEST_F(ConfigTest, DirectoryInPlaceOfFileIsInvalidAndNotReplaced)
{
    // A directory occupies the configuration path.
    fs::create_directories(path());
    Config config(path().string());
    EXPECT_FALSE(config.isValid());
    EXPECT_EQ(config.port(), 443);
    EXPECT_EQ(config.loadError(), path().string() + " is not a regular file");
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_THAT(error, HasSubstr(path().string() + " is not a regular file"));
    // The refused save left the directory in place.
    EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ConfigTest, SaveKeepsUnknownOptionsAndBacksUpOldFile)
{
    // A comment plus options the schema does not know, timeout and proxy.host, which the save must
    // carry over.
    const std::string original = "# a comment\nserver:\n  timeout: 30\n  port: 443\nproxy:\n  host: p\n";
    Config config = load(original);
    ASSERT_TRUE(config.setPort(8443));
    // Console output is captured with verbose off, to show the save warnings are printed anyway.
    Logger::setVerbose(false);
    testing::internal::CaptureStdout();
    // A preset value shows that a successful save does not write to the error string.
    std::string error = "untouched";
    ASSERT_TRUE(config.save(&error));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(Logger::isVerbose());

    // The warnings reach the console although verbose output is off.
    EXPECT_THAT(console, HasSubstr("WARNING Comments in config file are disappearing on saving"));
    // The message gives the backup name: the path, a dot, then the stamp.
    EXPECT_THAT(console, HasSubstr("WARNING Old config saved to " + path().string() + "."));

    ASSERT_EQ(backups().size(), 1u);
    const std::string backupName = backups()[0].filename().string();
    // The stamp has the form year-month-day-hour:minute:second.
    EXPECT_TRUE(std::regex_match(backupName, std::regex(R"(common\.yaml\.\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d)")))
        << backupName;
    // The backup is the old file byte for byte, comment included.
    EXPECT_EQ(readFile(backups()[0]), original);

    const Config saved(path().string());
    EXPECT_EQ(saved.port(), 8443);
    EXPECT_EQ(saved.getValueNode("server", "timeout")->Scalar(), "30");
    EXPECT_EQ(saved.getValueNode("proxy", "host")->Scalar(), "p");
    // The comment is lost in the rewritten file, as the warning said.
    EXPECT_THAT(readFile(path()), Not(HasSubstr("comment")));
    // Only the configuration and its backup: no temporary files left.
    EXPECT_EQ(listDir(path().parent_path()).size(), 2u);
}

TEST_F(ConfigTest, SaveWithoutFileCreatesItWithoutBackup)
{
    Config config(path().string());
    ASSERT_TRUE(config.setLogFormat("json"));
    ASSERT_TRUE(config.save());
    EXPECT_TRUE(backups().empty());
    EXPECT_THAT(testRoot().readLog(), Not(HasSubstr("Old config saved")));
    EXPECT_TRUE(Config(path().string()).logJson());
    // Masked to the permission bits, the new file must be mode 0644.
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Builds the backup name used for a given second, in local time and in the same format the regex
// checks. 32 bytes hold the 19 stamp characters and the terminator.
std::string stampedName(const fs::path& path, std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H:%M:%S", &local);
    return path.string() + "." + stamp;
}

TEST_F(ConfigTest, EverySaveKeepsThePreviousFileUnderANameOfItsOwn)
{
    Config config = load("server:\n  port: 1000\n");
    // Three saves, each backing up the file as it was before: ports 1000, 2000 and 3000 end up in
    // backups.
    for (const int port : {2000, 3000, 4000}) {
        ASSERT_TRUE(config.setPort(port));
        ASSERT_TRUE(config.save());
    }
    // Saves within one second share the time stamp and differ in the
    // sequence number after it.
    std::map<int, std::string> byPort;
    for (const auto& backup : backups()) {
        const std::string name = backup.filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(common\.yaml\.\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d(\.[1-9]\d*)?)")))
            << name;
        // Keyed by the port read back from each backup, so the order of the directory listing does
        // not matter.
        byPort[Config(backup.string()).port()] = name;
    }
    // Three distinct ports means no backup overwrote another.
    EXPECT_EQ(byPort.size(), 3u);
    EXPECT_EQ(byPort.count(1000) + byPort.count(2000) + byPort.count(3000), 3u);
    // The live file holds the last port set.
    EXPECT_EQ(Config(path().string()).port(), 4000);
}

TEST_F(ConfigTest, ABackupNameAlreadyTakenIsNeverReplaced)
{
    const std::string original = "server:\n  port: 1000\n";
    Config config = load(original);
    // Whatever holds the names of this second and the next (an earlier
    // save, an administrator's copy) stays as it is.
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> planted;
    for (const std::time_t when : {now, now + 1}) {
        for (const char* suffix : {"", ".1", ".2"}) {
            planted.emplace_back(stampedName(path(), when) + suffix);
            writeFile(planted.back(), "planted\n");
        }
    }
    ASSERT_TRUE(config.setPort(2000));
    ASSERT_TRUE(config.save());
    for (const auto& file : planted) {
        EXPECT_EQ(readFile(file), "planted\n") << file;
    }
    const auto found = backups();
    // Six planted files plus exactly one new backup.
    ASSERT_EQ(found.size(), planted.size() + 1);
    // Only one file holds the original text: the new backup, under a name not yet taken.
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](const fs::path& f) { return readFile(f) == original; }), 1);
}

TEST_F(ConfigTest, SaveReplacesALinkInsteadOfWritingThroughIt)
{
    // The link may point anywhere, for example out of an install root.
    const fs::path target = root() / "elsewhere.yaml";
    const std::string original = "server:\n  port: 1000\n";
    writeFile(target, original);
    // The configuration path becomes a link to the file outside.
    fs::create_symlink(target, path());
    Config config(path().string());
    EXPECT_EQ(config.port(), 1000);
    ASSERT_TRUE(config.setPort(2000));
    ASSERT_TRUE(config.save());

    // The link's target is never written.
    EXPECT_EQ(readFile(target), original);
    // symlink_status does not follow links: the path now names a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_EQ(Config(path().string()).port(), 2000);
    // The link itself is the backup.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(backups()[0])));
    // The backup is the link itself, still pointing at the same target.
    EXPECT_EQ(fs::read_symlink(backups()[0]), target);
}

TEST_F(ConfigTest, NonRootSaveChangesNothing)
{
    const std::string original = "server:\n  port: 1000\n";
    Config config = load(original);
    ASSERT_TRUE(config.setPort(2000));
    // The privilege check is replaced with one that always answers false.
    utils::setIsRoot([] { return false; });
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_EQ(error, "Insufficient user privileges (use sudo)");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Insufficient user privileges (use sudo)"));
    EXPECT_EQ(readFile(path()), original);
    EXPECT_TRUE(backups().empty());
    // A refused save keeps the in-memory change.
    EXPECT_EQ(config.port(), 2000);
}

// A save whose write fails must leave the old, complete file in place. The
// backup is written first and through the same calls: `pass` calls of the
// kind go through before the failing one, so that 0 fails the backup's and
// 1 the new file's.
int s_passesLeft = 0;

// Post-decrement returns true only when the counter was 0. With 1 the first call passes and the
// second fails. The counter then goes negative and never reaches 0 again, so exactly one call
// fails.
bool failNow()
{
    return s_passesLeft-- == 0;
}

// A label for the test name, the hook that installs the failing call, the calls let through before
// it, whether the backup is the write that fails, and the error text expected for the errno.
struct WriteFailure {
    const char* name;
    void (*inject)(utils::FileCalls&);
    int pass;
    bool backupFails;
    const char* cause;
};

void failOpen(utils::FileCalls& calls)
{
    // Sets errno and returns -1 like the system call; every other call goes to the default table.
    calls.open = [](const char* path, int flags, mode_t mode) {
        if (failNow()) {
            errno = EACCES;
            return -1;
        }
        return utils::defaultFileCalls().open(path, flags, mode);
    };
}

void failWrite(utils::FileCalls& calls)
{
    calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        if (failNow()) {
            errno = ENOSPC;
            return -1;
        }
        return utils::defaultFileCalls().write(fd, data, size);
    };
}

void failFsync(utils::FileCalls& calls)
{
    calls.fsync = [](int fd) {
        if (failNow()) {
            errno = EIO;
            return -1;
        }
        return utils::defaultFileCalls().fsync(fd);
    };
}

void failRename(utils::FileCalls& calls)
{
    calls.rename = [](const char* from, const char* to) {
        if (failNow()) {
            errno = EACCES;
            return -1;
        }
        return utils::defaultFileCalls().rename(from, to);
    };
}

// The rename row uses pass 0 yet expects the backup to succeed, so the table expects the backup to
// be made without a rename.
const WriteFailure WRITE_FAILURES[] = {
    {"backup open EACCES", failOpen, 0, true, "Permission denied"},
    {"backup write ENOSPC", failWrite, 0, true, "No space left on device"},
    {"backup fsync EIO", failFsync, 0, true, "Input/output error"},
    {"open EACCES", failOpen, 1, false, "Permission denied"},
    {"write ENOSPC", failWrite, 1, false, "No space left on device"},
    {"fsync EIO", failFsync, 1, false, "Input/output error"},
    {"rename EACCES", failRename, 0, false, "Permission denied"},
};

class ConfigSaveFailureTest : public ConfigTest, public ::testing::WithParamInterface<WriteFailure> { };

TEST_P(ConfigSaveFailureTest, OldFileStaysComplete)
{
    const std::string original = "server:\n  port: 1000\n  timeout: 5\n";
    Config config = load(original);
    ASSERT_TRUE(config.setPort(2000));
    // Set before injecting, so the first hooked call already counts.
    s_passesLeft = GetParam().pass;
    GetParam().inject(utils::fileCalls());
    std::string error;
    EXPECT_FALSE(config.save(&error));
    // Restored right after the failing save, so the directory checks and the final save use the
    // real calls.
    utils::fileCalls() = utils::defaultFileCalls();

    if (GetParam().backupFails) {
        // Nothing is replaced without a copy of what was there.
        const std::string refusal = "Cannot save config file: the old file cannot be kept as " + path().string() + ".";
        EXPECT_THAT(error, HasSubstr(refusal));
        EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR " + refusal));
        EXPECT_TRUE(backups().empty());
    } else {
        EXPECT_EQ(error,
                  "Cannot save config file " + path().string() + ": " + GetParam().cause + "; the file is unchanged");
        EXPECT_THAT(testRoot().readLog(), HasSubstr("ERROR Cannot save config to " + path().string()));
        // The file is unchanged, so the dated copy of it made for this save
        // goes again, and no copy is announced.
        EXPECT_TRUE(backups().empty());
        EXPECT_THAT(testRoot().readLog(), Not(HasSubstr("Old config saved")));
    }
    EXPECT_EQ(readFile(path()), original);
    for (const auto& entry : listDir(path().parent_path())) {
        // Temporary files begin with ".common.yaml"; none may remain after a failure.
        EXPECT_EQ(entry.filename().string().rfind(".common.yaml", 0), std::string::npos)
            << "temporary file left: " << entry;
    }
    // The document is still in memory and a later save succeeds.
    ASSERT_TRUE(config.save());
    EXPECT_EQ(Config(path().string()).port(), 2000);
}

// Spaces become underscores because gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Failures, ConfigSaveFailureTest, ::testing::ValuesIn(WRITE_FAILURES), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

TEST_F(ConfigTest, SaveIntoMissingDirectoryFails)
{
    // The parent directories do not exist, so the save fails with the cause after the path and
    // colon.
    Config config((root() / "no/such/dir/common.yaml").string());
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_THAT(error, ::testing::StartsWith("Cannot save config file " +
                                             (root() / "no/such/dir/common.yaml").string() + ": "));
}

TEST_F(ConfigTest, SingletonIsPointedIntoTheTestRoot)
{
    // The fixture points the shared instance at the test root's file and directories.
    Config* config = Singleton<Config>::instance();
    EXPECT_EQ(config->path(), testRoot().configFile().string());
    EXPECT_EQ(config->consumerCertDir(), testRoot().consumerDir().string());
    EXPECT_EQ(config->getCaCert(), testRoot().caCert().string());
    // loadConfig rewrites the file, and the same instance then reads the new port.
    testRoot().loadConfig("server:\n  port: 8443\n");
    EXPECT_EQ(config->port(), 8443);
    EXPECT_EQ(config->entitlementCertDir(), testRoot().entitlementDir().string());
}

} // namespace
