// The command without a server: command line, help, usage errors, the
// configuration, and what it lists, imports and exports from local files.

#include "clifixture.h"

#include "certfactory.h"

#include <archive.h>
#include <archive_entry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const char* const PRODUCT_DIR = "usr/share/orvel-subscription/product";
const char* const ENTITLEMENT_DIR = "etc/pki/entitlement";
const char* const CONFIG_FILE = "etc/orvel-subscription/common.yaml";

// Test names show the command line, not the bytes of the case.
std::string joinArgs(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text.empty() ? "(none)" : text;
}

// ---------------------------------------------------------------- usage

struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << joinArgs(c.args);
}

class CliUsage : public CliTest, public ::testing::WithParamInterface<UsageCase> { };

TEST_P(CliUsage, IsRefusedWithExitCode2AndAMessageOnStandardError)
{
    const CliResult result = run(GetParam().args);
    EXPECT_EQ(result.exitCode, 2) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message)) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("--help"));
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliUsage,
    ::testing::Values(
        UsageCase{{}, "No command given"}, UsageCase{{"frobnicate"}, "Unknown command: frobnicate"},
        UsageCase{{"status", "--bogus"}, "Unknown option: --bogus"},
        UsageCase{{"status", "extra"}, "Unexpected argument: extra"},
        UsageCase{{"status", "--json=yes"}, "Option --json takes no value"},
        UsageCase{{"list"}, "Exactly one of --available, --installed, --consumed"},
        UsageCase{{"list", "--installed", "--consumed"}, "Exactly one of"},
        UsageCase{{"attach"}, "Exactly one of --pool, --auto"},
        UsageCase{{"attach", "--pool"}, "Option --pool needs a value"},
        UsageCase{{"attach", "--pool", "P", "--auto"}, "Exactly one of --pool, --auto"},
        UsageCase{{"remove", "--serial", "A", "--serial", "B"}, "given more than once"},
        UsageCase{{"register", "--password", "x"}, "Option --username is needed"},
        UsageCase{{"register", "--org", "acme"}, "Option --username is needed, or --org and --activationkey"},
        UsageCase{{"register", "--activationkey", "k"}, "Option --org is needed with --activationkey"},
        UsageCase{{"register", "--org", "acme", "--activationkey", "k", "--username", "u"},
                  "Option --username cannot be used with --activationkey"},
        UsageCase{{"register", "--org", "acme", "--activationkey", "k", "--password", "p"},
                  "Option --password cannot be used with --activationkey"},
        UsageCase{{"register", "--org", "acme", "--activationkey", "a,,b"}, "Empty activation key in \"a,,b\""},
        UsageCase{{"register", "--org", "acme", "--activationkey", "k", "--activationkey", ""}, "Empty activation key"},
        UsageCase{{"list", "--installed", "--matches", "x"}, "Option --matches works only with --available"},
        UsageCase{{"list", "--matches", "x"}, "Exactly one of --available, --installed, --consumed"},
        UsageCase{{"remove"}, "Exactly one of --serial, --all"},
        UsageCase{{"remove", "--serial", "A", "--all"}, "Exactly one of --serial, --all"},
        UsageCase{{"identity", "extra"}, "Unexpected argument: extra"},
        UsageCase{{"import"}, "Exactly one of --archive"},
        UsageCase{{"config"}, "Exactly one of --list, --get, --set, --validate"},
        UsageCase{{"config", "--set", "server.port"}, "Expected SECTION.KEY=VALUE"},
        UsageCase{{"config", "--get", "port"}, "Expected SECTION.KEY"},
        UsageCase{{"config", "--get", ".port"}, "Expected SECTION.KEY"},
        UsageCase{{"config", "--list", "--save"}, "cannot be used with --save"},
        UsageCase{{"repos"}, "Exactly one of --list, --enable, --disable"},
        UsageCase{{"repos", "--enable", "--disable", "a"}, "Exactly one of --list, --enable, --disable"},
        UsageCase{{"repos", "--enable"}, "Name at least one repository label"},
        UsageCase{{"repos", "--list", "a"}, "Unexpected argument: a"}));

TEST_F(CliTest, RootThatDoesNotExistIsAUsageError)
{
    const CliResult result = runCli({"--root", (m_root / "missing").string(), "status"});
    EXPECT_EQ(result.exitCode, 2) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("does not exist"));
}

TEST_F(CliTest, HelpListsEveryCommandAndTheExitCodes)
{
    const CliResult result = runCli({"--help"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    for (const char* command : {"status", "register", "unregister", "clean", "identity", "list", "attach", "remove",
                                "import", "export", "repos", "config"}) {
        EXPECT_THAT(result.out, HasSubstr(std::string("\n  ") + command + " ")) << command;
    }
    EXPECT_THAT(result.out, HasSubstr("--root DIR"));
    EXPECT_THAT(result.out, HasSubstr("Exit codes"));
}

TEST_F(CliTest, CommandHelpShowsItsOptionsWhereverHelpIsAsked)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"register", "--help"}, {"help", "register"}, {"--help", "register"}, {"register", "-h"}}) {
        const CliResult result = runCli(args);
        SCOPED_TRACE(args.front() + " " + args.back());
        EXPECT_EQ(result.exitCode, 0) << describe(result);
        EXPECT_THAT(result.out, HasSubstr("register --username USER"));
        EXPECT_THAT(result.out, HasSubstr("process list"));
    }
}

TEST_F(CliTest, VersionNamesTheCommandAndTheLibrary)
{
    const CliResult result = runCli({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              std::string("orvel-subscription ") + ORVEL_VERSION + "\nliborvel-subscription " + ORVEL_VERSION + "\n");
}

// ---------------------------------------------------------------- status and unregistered hosts

TEST_F(CliTest, StatusOfAnUnregisteredHostExitsWith1)
{
    const CliResult text = run({"status"});
    EXPECT_EQ(text.exitCode, 1) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("The system is not registered"));

    // Global options may also follow the command word.
    const CliResult json = run({"status", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const auto record = json.json();
    EXPECT_EQ(record.at("code").as_integer(), 1);
    EXPECT_EQ(record.at("message").as_string(), "The system is not registered.");
    EXPECT_EQ(record.at("details").size(), 0u);
    EXPECT_EQ(record.at("server").as_string(), "https://localhost:443/api/integrations/candlepin/gateway");
}

struct UnregisteredCase {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
};

void PrintTo(const UnregisteredCase& c, std::ostream* os)
{
    *os << joinArgs(c.args);
}

class CliUnregistered : public CliTest, public ::testing::WithParamInterface<UnregisteredCase> { };

TEST_P(CliUnregistered, ReportsTheLibrarysAnswer)
{
    const CliResult result = run(GetParam().args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode) << describe(result);
    EXPECT_THAT(result.out + result.err, HasSubstr(GetParam().message)) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliUnregistered,
    ::testing::Values(UnregisteredCase{{"list", "--available"}, 1, "The system is not registered."},
                      UnregisteredCase{
                          {"attach", "--pool", "P1"}, 1, "Cannot attach pool P1: the system is not registered"},
                      UnregisteredCase{{"attach", "--auto"}, 1, "not registered"},
                      UnregisteredCase{{"remove", "--serial", "0A"}, 1, "The system is not registered."},
                      UnregisteredCase{{"remove", "--all"}, 1, "The system is not registered."},
                      UnregisteredCase{{"identity"}, 1, "The system is not registered."},
                      UnregisteredCase{{"identity", "--server"}, 1, "The system is not registered."},
                      UnregisteredCase{{"unregister"}, 0, "The system is not registered."}));

// ---------------------------------------------------------------- configuration

TEST_F(CliTest, ConfigListAndGetShowTheDefaultsOfAnEmptyRoot)
{
    const CliResult list = run({"config", "--list"});
    ASSERT_EQ(list.exitCode, 0) << describe(list);
    EXPECT_THAT(list.out, HasSubstr("server.port           443\n"));
    EXPECT_THAT(list.out, HasSubstr("logging.format        plain\n"));

    const auto record = run({"--json", "config", "--list"}).json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("options").at("server").at("port"), web::json::value::number(443));
    EXPECT_EQ(record.at("options").at("logging").size(), 3u);

    const CliResult get = run({"config", "--get", "server.insecure"});
    EXPECT_EQ(get.exitCode, 0);
    EXPECT_EQ(get.out, "0\n");
}

struct UnusableUrl {
    std::string url;
    std::string reason;
};

void PrintTo(const UnusableUrl& c, std::ostream* os)
{
    *os << c.url;
}

class CliUnusableServerUrl : public CliTest, public ::testing::WithParamInterface<UnusableUrl> { };

// Refused before anything is sent (no server runs here, none is needed) and
// before the configuration is touched.
TEST_P(CliUnusableServerUrl, IsRefusedWithTheReason)
{
    if (!privileged()) {
        GTEST_SKIP() << "registration checks the privilege first";
    }
    const CliResult result =
        run({"register", "--username", "alice", "--password", "pw", "--serverurl", GetParam().url});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("Cannot use the server URL '" + GetParam().url + "': " + GetParam().reason))
        << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(m_root / CONFIG_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, CliUnusableServerUrl,
    ::testing::Values(UnusableUrl{"http://subscription.example.com:8080/api", "the subscription server is reached "
                                                                              "over HTTPS only; write https://"},
                      UnusableUrl{"subscription.example.com", "it must start with https://"},
                      UnusableUrl{"https://admin@subscription.example.com", "a user name does not belong in the URL"},
                      UnusableUrl{"https://fd00::2:8443/api", "an IPv6 address is written in brackets"}));

TEST_F(CliTest, ConfigIsReadFromTheRoot)
{
    m_root.write(CONFIG_FILE, "server:\n  port: 8443\n  baseurl: https://subscriptions.example.org\n");
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, "8443\n");
    EXPECT_THAT(run({"status"}).out, HasSubstr("Server: https://subscriptions.example.org:8443/"));

    // Another root, another configuration.
    ScratchRoot other;
    EXPECT_EQ(runCli({"--root", other.path().string(), "config", "--get", "server.port"}).out, "443\n");
}

TEST_F(CliTest, LogFileOfTheRootsConfigurationIsWrittenBelowTheRoot)
{
    const std::string logName = "/var/log/orvel-cli-test-" + m_root.path().filename().string() + ".log";
    m_root.write(CONFIG_FILE, "logging:\n  file: " + logName + "\n");
    fs::create_directories(m_root / "var/log");
    ASSERT_EQ(run({"config", "--set", "server.port=8443"}).exitCode, 0);
    EXPECT_THAT(m_root.read(logName.substr(1)), HasSubstr("Config changed"));
    EXPECT_FALSE(fs::exists(logName));
}

TEST_F(CliTest, ConfigSetLastsOnlyForTheRunUnlessSaved)
{
    const CliResult set = run({"config", "--set", "server.port=8443"});
    EXPECT_EQ(set.exitCode, 0) << describe(set);
    EXPECT_THAT(set.out, HasSubstr("server.port = 8443 (not saved"));
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, "443\n");
    EXPECT_FALSE(fs::exists(m_root / CONFIG_FILE));
}

TEST_F(CliTest, ConfigSetAndSaveWritesTheRootsFile)
{
    if (!privileged()) {
        const CliResult refused = run({"config", "--set", "server.port=8443", "--save"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err, HasSubstr("Insufficient user privileges"));
        GTEST_SKIP() << "saving needs root privileges";
    }
    // A fresh root: the configuration directory is made by the first save.
    ASSERT_FALSE(fs::exists(m_root / "etc/orvel-subscription"));
    const CliResult saved = run({"--json", "config", "--set", "server.port=8443", "--save"});
    ASSERT_EQ(saved.exitCode, 0) << describe(saved);
    const auto records = saved.json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(0).at("value"), web::json::value::number(8443));
    EXPECT_EQ(records.at(1).at("code").as_integer(), 0);

    EXPECT_THAT(m_root.read(CONFIG_FILE), HasSubstr("8443"));
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, "8443\n");
}

TEST_F(CliTest, ConcurrentSavesKeepBothUpdates)
{
    if (!privileged()) {
        GTEST_SKIP() << "saving needs root privileges";
    }
    m_root.write(CONFIG_FILE, "server:\n  baseurl: https://subscription.example\n");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string port = std::to_string(8000 + round);
        const std::string prefix = "/round" + std::to_string(round);
        auto first = std::async(std::launch::async, [&] {
            return run({"config", "--set", "server.port=" + port, "--save"});
        });
        auto second = std::async(std::launch::async, [&] {
            return run({"config", "--set", "server.prefix=" + prefix, "--save"});
        });
        const CliResult a = first.get();
        const CliResult b = second.get();
        ASSERT_EQ(a.exitCode, 0) << describe(a);
        ASSERT_EQ(b.exitCode, 0) << describe(b);

        EXPECT_EQ(run({"config", "--get", "server.port"}).out, port + "\n");
        EXPECT_EQ(run({"config", "--get", "server.prefix"}).out, prefix + "\n");
        EXPECT_EQ(run({"config", "--get", "server.baseurl"}).out, "https://subscription.example\n");
    }
}

struct RefusedSetting {
    std::string assignment;
    std::string message;
};

void PrintTo(const RefusedSetting& c, std::ostream* os)
{
    *os << c.assignment;
}

class CliConfigRefused : public CliTest, public ::testing::WithParamInterface<RefusedSetting> { };

TEST_P(CliConfigRefused, ExitsWith1AndNamesTheOption)
{
    const CliResult result = run({"config", "--set", GetParam().assignment});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Values, CliConfigRefused,
                         ::testing::Values(RefusedSetting{"server.port=abc", "Cannot set option server.port = abc: "
                                                                             "expected a number from 1 to 65535"},
                                           RefusedSetting{"server.port=0", "expected a number from 1 to 65535"},
                                           RefusedSetting{"server.insecure=yes", "expected true or false"},
                                           RefusedSetting{"server.baseurl=http://x", "expected an https URL"},
                                           RefusedSetting{"server.proxy=socks5://p:1080", "expected an http proxy"},
                                           RefusedSetting{"logging.file=relative.log",
                                                          "expected an absolute file path"},
                                           RefusedSetting{"server.timeout=5", "there is no such option"}));

// Several changes are saved together, with one backup; one refused value
// saves none of them. A proxy's password never reaches the output.
TEST_F(CliTest, SeveralSettingsAreSavedTogether)
{
    m_root.write(CONFIG_FILE, "server:\n  port: 8443\n");
    const auto backups = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator((m_root / CONFIG_FILE).parent_path())) {
            count += entry.path().filename().string().rfind("common.yaml.", 0) == 0;
        }
        return count;
    };

    CliResult refused = run({"config", "--set", "server.port=9443", "--set", "server.port=x", "--save"});
    EXPECT_EQ(refused.exitCode, 1) << describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("Nothing was saved."));
    EXPECT_EQ(m_root.read(CONFIG_FILE), "server:\n  port: 8443\n");
    EXPECT_EQ(backups(), 0);

    CliResult saved = run({"config", "--set", "server.port=9443", "--set",
                           "server.proxy=http://squid:s3cret@proxy.example:3128", "--save"});
    ASSERT_EQ(saved.exitCode, 0) << describe(saved);
    EXPECT_EQ(backups(), 1);
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, "9443\n");
    EXPECT_EQ(run({"config", "--get", "server.proxy"}).out, "http://squid:****@proxy.example:3128\n");
    EXPECT_THAT(m_root.read(CONFIG_FILE), HasSubstr("s3cret"));
    for (const CliResult& shown : {saved, run({"config", "--list"}), run({"--json", "config", "--list"})}) {
        EXPECT_THAT(shown.out + shown.err, Not(HasSubstr("s3cret")));
    }
}

// A value that is not valid is named on every command, once, with the
// default that is used instead; the verbose switch is not needed.
TEST_F(CliTest, InvalidValueIsNamedOnceWithItsDefault)
{
    m_root.write(CONFIG_FILE, "server:\n  port: 8443x\n  baseurl: http://old.example\n");
    const CliResult result = run({"status"});
    EXPECT_THAT(result.err, HasSubstr("server.port = \"8443x\" is not valid (expected a number from 1 to 65535); "
                                      "using the default (443)"));
    EXPECT_THAT(result.err, HasSubstr("server.baseurl = \"http://old.example\" is not valid"));
    EXPECT_THAT(result.err, HasSubstr("using the default (https://localhost)"));
    const auto first = result.err.find("server.port = ");
    EXPECT_EQ(result.err.find("server.port = ", first + 1), std::string::npos) << result.err;
}

TEST_F(CliTest, ConfigJsonGivesNumbersAndTruthValues)
{
    m_root.write(CONFIG_FILE, "server:\n  port: 8443\n  insecure: true\n");
    const auto list = run({"--json", "config", "--list"}).json();
    EXPECT_EQ(list.at("options").at("server").at("port"), web::json::value::number(8443));
    EXPECT_EQ(list.at("options").at("server").at("insecure"), web::json::value::boolean(true));
    EXPECT_EQ(list.at("options").at("logging").at("syslog"), web::json::value::boolean(false));
    EXPECT_EQ(list.at("options").at("server").at("baseurl").as_string(), "https://localhost");

    // The value of the one option asked for has its type too.
    EXPECT_EQ(run({"--json", "config", "--get", "server.port"}).json().at("value"), web::json::value::number(8443));
    EXPECT_EQ(run({"--json", "config", "--set", "logging.syslog=true"}).json().at("value"),
              web::json::value::boolean(true));

    // What validation found stays the file's text, whatever it looks like.
    m_root.write(CONFIG_FILE, "server:\n  port: 0\n  insecure: maybe\n");
    const auto invalid = run({"--json", "config", "--validate"}).json();
    EXPECT_EQ(invalid.at("options").at("server").at("port").as_string(), "0");
    EXPECT_EQ(invalid.at("options").at("server").at("insecure").as_string(), "maybe");
}

TEST_F(CliTest, ConfigGetOfAnUnknownOptionFails)
{
    const CliResult result = run({"config", "--get", "server.timeout"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("Cannot get option: server.timeout"));
}

TEST_F(CliTest, ConfigValidateListsEveryBadOption)
{
    EXPECT_EQ(run({"config", "--validate"}).exitCode, 0);

    m_root.write(CONFIG_FILE, "server:\n  port: 0\n  timeout: 5\nlogging:\n  format: plain\n");
    const CliResult text = run({"config", "--validate"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_THAT(text.err, HasSubstr("Config has invalid options:"));
    EXPECT_THAT(text.err, HasSubstr("server.port = 0"));
    EXPECT_THAT(text.err, HasSubstr("server.timeout = 5"));
    EXPECT_THAT(text.err, Not(HasSubstr("logging.format")));

    const auto record = run({"--json", "config", "--validate"}).json();
    EXPECT_EQ(record.at("code").as_integer(), 1);
    EXPECT_EQ(record.at("options").at("server").at("timeout").as_string(), "5");
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(CliTest, ConfigurationThatDoesNotParseIsNamedAndNeverOverwritten)
{
    const std::string broken = "server:\n  port: 8443\n bad: x\n";
    m_root.write(CONFIG_FILE, broken);
    const std::string fault =
        (fs::weakly_canonical(m_root.path()) / CONFIG_FILE).string() + ": line 3, column 2: end of map not found";

    const CliResult validate = run({"config", "--validate"});
    EXPECT_EQ(validate.exitCode, 1) << describe(validate);
    EXPECT_EQ(occurrences(validate.err, fault), 1u) << describe(validate);
    EXPECT_THAT(validate.err, Not(HasSubstr("invalid options")));
    const auto record = run({"--json", "config", "--validate"}).json();
    EXPECT_EQ(record.at("code").as_integer(), 1);
    EXPECT_THAT(record.at("message").as_string(), HasSubstr(fault));

    // Every other command says so once and goes on with the defaults.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "--list"}, std::vector<std::string>{"config", "--set", "server.port=9000"},
          std::vector<std::string>{"status"}}) {
        const CliResult result = run(args);
        SCOPED_TRACE(joinArgs(args));
        EXPECT_EQ(occurrences(result.err, fault), 1u) << describe(result);
        EXPECT_THAT(result.err, HasSubstr("warning: Invalid yaml config file: " + fault));
    }
    EXPECT_THAT(run({"config", "--list"}).out, HasSubstr("server.port           443\n"));

    // A save would replace the administrator's file with defaults and one
    // change: refused with the fault, the file left as it is.
    const CliResult save = run({"config", "--set", "server.port=9000", "--save"});
    EXPECT_EQ(save.exitCode, 1) << describe(save);
    if (privileged()) {
        EXPECT_EQ(occurrences(save.err, fault), 1u) << describe(save);
        EXPECT_EQ(occurrences(run({"config", "--save"}).err, fault), 1u);
    }
    EXPECT_EQ(m_root.read(CONFIG_FILE), broken);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root / "etc/orvel-subscription"), fs::directory_iterator()), 1);
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_saved(::umask(mask)) { }
    ~UmaskGuard() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

TEST_F(CliTest, FilesMadeUnderAnOpenUmaskAreNotWritableByOthers)
{
    if (!privileged()) {
        GTEST_SKIP() << "saving needs root privileges";
    }
    const UmaskGuard umask(0);
    ASSERT_EQ(run({"config", "--set", "logging.file=/var/log/orvel.log", "--save"}).exitCode, 0);
    fs::create_directories(m_root / "var/log");
    ASSERT_EQ(run({"config", "--set", "server.port=8443"}).exitCode, 0);

    const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
    using fs::perms;
    EXPECT_EQ(mode(m_root / "etc"),
              perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    EXPECT_EQ(mode(m_root / "etc/orvel-subscription"), mode(m_root / "etc"));
    EXPECT_EQ(mode(m_root / CONFIG_FILE),
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    EXPECT_EQ(mode(m_root / "var/log/orvel.log"), perms::owner_read | perms::owner_write | perms::group_read);
}

TEST_F(CliTest, LogFileLinkInTheRootIsRefusedWithItsPath)
{
    ScratchRoot host;
    host.write("host.log", "host\n");
    m_root.write(CONFIG_FILE, "logging:\n  file: /var/log/orvel.log\n");
    fs::create_directories(m_root / "var/log");
    fs::create_symlink(host / "host.log", m_root / "var/log/orvel.log");

    const CliResult result = run({"config", "--set", "server.port=8443"});
    EXPECT_EQ(result.exitCode, 0) << describe(result);
    const std::string refusal = "Refusing to write the log file " +
                                (fs::weakly_canonical(m_root.path()) / "var/log/orvel.log").string() +
                                ": it is a symbolic link";
    EXPECT_EQ(occurrences(result.err, refusal), 1u) << describe(result);
    EXPECT_EQ(host.read("host.log"), "host\n");
}

// ---------------------------------------------------------------- local certificates

class CliLocalFiles : public CliTest {
protected:
    static const certfactory::MintedCert& ca()
    {
        static const certfactory::MintedCert root = certfactory::mint([] {
            auto plan = certfactory::rootCaPlan("CLI Test CA");
            plan.key = certfactory::sharedKey();
            return plan;
        }());
        return root;
    }

    void installProduct(const std::string& id, const std::string& name) const
    {
        auto plan = certfactory::productPlan({id, name, "2.0", "x86_64", {}, {}}, ca());
        plan.key = certfactory::sharedKey();
        certfactory::writeFile(m_root / PRODUCT_DIR / (id + ".pem"), certfactory::mint(plan).certPem);
    }

    /// Returns the serial in hexadecimal.
    std::string installEntitlement(const std::string& entitlementId, const std::string& productId,
                                   const std::string& productName, std::time_t notBefore, std::time_t notAfter) const
    {
        auto plan = certfactory::entitlementPlan(entitlementId, {productId, productName, {}, {}, {}, {}}, ca());
        plan.key = certfactory::sharedKey();
        plan.notBefore = notBefore;
        plan.notAfter = notAfter;
        const auto cert = certfactory::mint(plan);
        certfactory::writeFile(m_root / ENTITLEMENT_DIR / (plan.serial.decimal() + ".pem"), cert.certPem);
        certfactory::writeFile(m_root / ENTITLEMENT_DIR / (plan.serial.decimal() + "-key.pem"), cert.keyPem, 0600);
        return plan.serial.hex();
    }
};

// A store that cannot be read is reported, never taken for an empty one.
TEST_F(CliLocalFiles, ListInstalledWithAnEntitlementDirectoryThatIsAFile)
{
    installProduct("7001", "QXSE base 2.0");
    std::filesystem::remove_all(m_root / ENTITLEMENT_DIR);
    certfactory::writeFile(m_root / ENTITLEMENT_DIR, "not a directory\n");

    const CliResult result = run({"list", "--installed"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr((m_root / ENTITLEMENT_DIR).string() + ": Not a directory"));
    EXPECT_THAT(result.out, Not(HasSubstr("No installed products were found.")));
}

TEST_F(CliLocalFiles, ListInstalledShowsTheRootsProducts)
{
    EXPECT_THAT(run({"list", "--installed"}).out, HasSubstr("No installed products were found."));

    installProduct("7001", "QXSE base 2.0");
    const CliResult text = run({"list", "--installed"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Product ID  Product name"));
    EXPECT_THAT(text.out, HasSubstr("7001        QXSE base 2.0  2.0      x86_64  Not subscribed"));

    const auto records = run({"--json", "list", "--installed"}).json();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("id").as_string(), "7001");
    EXPECT_EQ(records.at(0).at("code").as_integer(), 1);
}

TEST_F(CliLocalFiles, InstalledProductsAreListedById)
{
    // The system product directory is read after the other one: without
    // sorting, 0001 would come last.
    installProduct("7001", "QXSE base 2.0");
    auto plan = certfactory::productPlan({"0001", "QXOS core 1", "1", "x86_64", {}, {}}, ca());
    plan.key = certfactory::sharedKey();
    certfactory::writeFile(m_root / "usr/share/orvel-subscription/product-os/0001.pem",
                           certfactory::mint(plan).certPem);

    const auto records = run({"--json", "list", "--installed"}).json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(0).at("id").as_string(), "0001");
    EXPECT_EQ(records.at(1).at("id").as_string(), "7001");
    const std::string text = run({"list", "--installed"}).out;
    EXPECT_LT(text.find("0001"), text.find("7001"));
}

TEST_F(CliLocalFiles, ListInstalledIsSortedByProductId)
{
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"7001", "QXSE base 2.0"},
                                                                                   {"x-tool", "Tool"},
                                                                                   {"69", "Old product"},
                                                                                   {"479", "Middle"},
                                                                                   {"0700", "Padded"}}) {
        installProduct(id, name);
    }
    const auto records = run({"--json", "list", "--installed"}).json();
    std::vector<std::string> ids;
    for (const auto& record : records.as_array()) {
        ids.push_back(record.at("id").as_string());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"69", "479", "0700", "7001", "x-tool"}));

    const CliResult text = run({"list", "--installed"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_LT(text.out.find("\n69 "), text.out.find("\n479 "));
    EXPECT_LT(text.out.find("\n479 "), text.out.find("\n7001 "));
}

TEST_F(CliLocalFiles, ListConsumedSaysHowManyDaysAreLeftWithinThirty)
{
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 3600;
    const std::string soon = installEntitlement("ent-soon", "7001", "QXSE base 2.0", now - day, now + 10 * day + 3600);
    const std::string later = installEntitlement("ent-later", "7101", "QXDB standard 14", now - day, now + 40 * day);

    const CliResult text = run({"list", "--consumed"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    const auto line = [&](const std::string& serial) {
        const auto start = text.out.find(serial);
        return start == std::string::npos ? std::string() : text.out.substr(start, text.out.find('\n', start) - start);
    };
    EXPECT_THAT(line(soon), HasSubstr("Valid, expires in 10 days"));
    EXPECT_THAT(line(later), ::testing::EndsWith("Valid"));

    const auto records = run({"--json", "list", "--consumed"}).json();
    for (const auto& record : records.as_array()) {
        const bool isSoon = record.at("serial").as_string() == soon;
        EXPECT_EQ(record.at("details").has_field("expiresSoon"), isSoon) << record.serialize();
    }
}

TEST_F(CliLocalFiles, HostileNamesAreShownEscapedAndTheColumnsStayAligned)
{
    struct Case {
        const char* id;
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"7001", "clear\x1b[2J\x1b[H", "clear\\x1b[2J\\x1b[H"},
        {"7002",
         "csi\xc2\x9b"
         "31mred",
         "csi\\u009b31mred"},
        {"7003", "bell\x07", "bell\\x07"},
        {"7004", "over\rwrite", "over\\x0dwrite"},
        {"7005", "back\b\b\bspace", "back\\x08\\x08\\x08space"},
        {"7006", "tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"7007",
         "raw\x9b"
         "31m\xff\xfe",
         "raw\\x9b31m\\xff\\xfe"},
        {"7008", "cut\xe6\x97", "cut\\xe6\\x97"},
        // Printable text stays as it is; the wide characters take two columns each.
        {"7009", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const auto& c : cases) {
        installProduct(c.id, c.name);
    }

    const CliResult result = run({"list", "--installed"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_EQ(controlBytesIn(result.out, {"\xc3\xa9", "\xe6\x97\xa5", "\xe6\x9c\xac"}), "");

    // The version column starts where the widest escaped name ends, plus
    // two blanks, on every line.
    std::size_t widest = std::string("Product name").size();
    for (const auto& c : cases) {
        widest = std::max(widest, c.shown.size());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::size_t shownWidth = c.id == std::string("7009") ? 9 : c.shown.size();
        const std::string row =
            std::string(c.id) + "        " + c.shown + std::string(widest - shownWidth + 2, ' ') + "2.0  ";
        EXPECT_THAT(result.out, HasSubstr("\n" + row)) << result.out;
    }

    // The JSON form keeps valid text as it is (JSON escapes controls
    // itself); a byte that is not UTF-8 cannot be JSON text and becomes
    // U+FFFD.
    const auto records = run({"--json", "list", "--installed"}).json();
    ASSERT_EQ(records.size(), cases.size());
    EXPECT_EQ(records.at(0).at("name").as_string(), cases[0].name);
    EXPECT_EQ(records.at(6).at("name").as_string(), "raw\xef\xbf\xbd"
                                                    "31m\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(records.at(8).at("name").as_string(), cases[8].name);
}

TEST_F(CliTest, ControlCharactersInMessageLinesAreEscaped)
{
    // A value read from the file, quoted by the validation and by the
    // configuration's own message.
    m_root.write(CONFIG_FILE, "server:\n  port: \"44\\e]0;owned\\a\\x9b\"\n");
    const CliResult result = run({"config", "--validate"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("server.port = 44\\x1b]0;owned\\x07\\u009b"));
    EXPECT_EQ(controlBytesIn(result.err, {}), "");
    const CliResult get = run({"config", "--get", "server.port"});
    EXPECT_EQ(controlBytesIn(get.out + get.err, {}), "") << describe(get);
}

TEST_F(CliLocalFiles, ListConsumedShowsEveryEntitlementCertificate)
{
    EXPECT_THAT(run({"list", "--consumed"}).out, HasSubstr("No entitlement certificates are installed."));

    const std::time_t now = std::time(nullptr);
    const std::string valid = installEntitlement("ent-valid", "7001", "QXSE base 2.0", now - 3600, now + 86400);
    const std::string expired = installEntitlement("ent-old", "7101", "QXDB standard 14", now - 7200, now - 3600);

    const CliResult text = run({"list", "--consumed"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Serial"));
    EXPECT_THAT(text.out, HasSubstr(valid));
    EXPECT_THAT(text.out, HasSubstr("ent-valid"));
    EXPECT_THAT(text.out, HasSubstr("Expired"));

    const auto records = run({"--json", "list", "--consumed"}).json();
    ASSERT_EQ(records.size(), 2u);
    std::map<std::string, web::json::value> bySerial;
    for (const auto& record : records.as_array()) {
        bySerial[record.at("serial").as_string()] = record;
    }
    ASSERT_EQ(bySerial.count(valid), 1u);
    ASSERT_EQ(bySerial.count(expired), 1u);
    EXPECT_EQ(bySerial[valid].at("code").as_integer(), 0);
    EXPECT_EQ(bySerial[valid].at("id").as_string(), "ent-valid");
    EXPECT_EQ(bySerial[valid].at("details").at("productId").as_string(), "7001");
    EXPECT_EQ(bySerial[valid].at("lifeTime").at("notAfter").as_number().to_int64(), now + 86400);
    EXPECT_EQ(bySerial[expired].at("code").as_integer(), 2);
    EXPECT_EQ(bySerial[expired].at("name").as_string(), "QXDB standard 14");
}

// Entries of a .tar.gz archive, in order.
std::vector<std::string> archiveEntries(const fs::path& path)
{
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    std::vector<std::string> names;
    if (archive_read_open_filename(reader.get(), path.c_str(), 10240) != ARCHIVE_OK) {
        return names;
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        names.push_back(archive_entry_pathname(entry));
    }
    return names;
}

void writeTarGz(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : files) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_write_header(writer.get(), entry.get());
        archive_write_data(writer.get(), content.data(), content.size());
    }
    archive_write_close(writer.get());
}

TEST_F(CliLocalFiles, ExportWritesTheInstalledProductsAndWarnsAboutUnknownOnes)
{
    installProduct("7001", "QXSE base 2.0");
    installProduct("7101", "QXDB standard 14");
    m_root.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    const fs::path archive = m_root / "host.tar.gz";

    const CliResult result = run({"export", "--archive", archive.string(), "--product", "7101", "--product", "9"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("System information has been exported to " + archive.string()));
    EXPECT_THAT(result.err, HasSubstr("Product 9 is not installed"));
    const auto entries = archiveEntries(archive);
    ASSERT_EQ(entries.size(), 2u);
    // Named as on the managed host, not with the install root in front.
    EXPECT_EQ(entries.front(), "/usr/share/orvel-subscription/product/7101.pem");
    EXPECT_EQ(entries.back(), "data.json");

    const CliResult failed = run({"--json", "export", "--archive", (m_root / "no/such/dir/x.tar.gz").string()});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.json().at("code").as_integer(), 1);
    EXPECT_THAT(failed.err, HasSubstr("Cannot write the archive"));
}

TEST_F(CliLocalFiles, ImportInstallsABundleIntoTheRoot)
{
    const std::time_t now = std::time(nullptr);
    auto plan = certfactory::entitlementPlan("ent-1", {"7001", "QXSE base 2.0", {}, {}, {}, {}}, ca());
    plan.key = certfactory::sharedKey();
    plan.notBefore = now - 60;
    const auto cert = certfactory::mint(plan);
    const fs::path bundle = m_root / "bundle.tar.gz";
    writeTarGz(bundle, {{"entitlement/42.pem", cert.certPem},
                        {"entitlement/42-key.pem", cert.keyPem},
                        {"intermediate/chain.pem", ca().certPem}});

    const CliResult result = run({"import", "--archive", bundle.string()});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("1 valid entitlement certificate(s)"));
    EXPECT_THAT(result.out, HasSubstr("7001"));
    EXPECT_TRUE(fs::exists(m_root / ENTITLEMENT_DIR / "42.pem"));
    EXPECT_TRUE(fs::exists(m_root / "etc/pki/intermediate/chain.pem"));

    const CliResult missing = run({"--json", "import", "--archive", (m_root / "bundle.zip").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("The archive " + (m_root / "bundle.zip").string() + " does not exist"));
    EXPECT_EQ(missing.json().at(0).at("code").as_integer(), 5);
}

// A bundle of another consumer makes the host that consumer: only the
// bundle's entitlements stay, and the user hears, without --verbose, that
// the consumer before remains at the server and what to do about it.
TEST_F(CliLocalFiles, ImportOfAnotherConsumerReplacesItsEntitlementsAndNamesTheOldOne)
{
    const std::time_t now = std::time(nullptr);
    const std::string oldUuid = "5e1f0a9c-1d2e-4f30-8a41-0000000000a1";
    auto oldIdentity = certfactory::consumerPlan(oldUuid, "acme", ca());
    oldIdentity.key = certfactory::sharedKey();
    const auto installed = certfactory::mint(oldIdentity);
    certfactory::writeFile(m_root / "etc/pki/consumer/cert.pem", installed.certPem);
    certfactory::writeFile(m_root / "etc/pki/consumer/key.pem", installed.keyPem, 0600);
    installEntitlement("ent-old", "7001", "QXSE base 2.0", now - 60, now + 3600);
    ASSERT_FALSE(fs::is_empty(m_root / ENTITLEMENT_DIR));

    auto newIdentity = certfactory::consumerPlan("5e1f0a9c-1d2e-4f30-8a41-0000000000b2", "acme", ca());
    newIdentity.key = certfactory::sharedKey();
    const auto identity = certfactory::mint(newIdentity);
    auto plan = certfactory::entitlementPlan("ent-new", {"7101", "QXDB standard 14", {}, {}, {}, {}}, ca());
    plan.key = certfactory::sharedKey();
    plan.notBefore = now - 60;
    const auto cert = certfactory::mint(plan);
    const fs::path bundle = m_root / "bundle.tar.gz";
    writeTarGz(bundle, {{"entitlement/42.pem", cert.certPem},
                        {"entitlement/42-key.pem", cert.keyPem},
                        {"intermediate/chain.pem", ca().certPem},
                        {"consumer/cert.pem", identity.certPem},
                        {"consumer/key.pem", identity.keyPem}});

    const CliResult result = run({"import", "--archive", bundle.string()});

    ASSERT_EQ(result.exitCode, 0) << describe(result);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_root / ENTITLEMENT_DIR)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"42.pem", "42-key.pem"}));
    EXPECT_THAT(result.err, HasSubstr("warning: This host was consumer " + oldUuid));
    EXPECT_THAT(result.err, HasSubstr("Consumer " + oldUuid + " remains at the server"));
    EXPECT_THAT(result.err, HasSubstr("'orvel-subscription unregister'"));
    const CliResult consumed = run({"list", "--consumed"});
    EXPECT_THAT(consumed.out, HasSubstr("7101"));
    EXPECT_THAT(consumed.out, Not(HasSubstr("7001")));
}

TEST_F(CliLocalFiles, ImportListsProductsById)
{
    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<std::string, std::string>> files;
    // In the archive, and so on disk, in descending order.
    for (const char* id : {"7201", "7101", "7002", "7001"}) {
        auto plan = certfactory::entitlementPlan(std::string("ent-") + id, {id, "QXSE base 2.0", {}, {}, {}, {}}, ca());
        plan.key = certfactory::sharedKey();
        plan.notBefore = now - 60;
        const auto cert = certfactory::mint(plan);
        files.push_back({"entitlement/" + plan.serial.decimal() + ".pem", cert.certPem});
        files.push_back({"entitlement/" + plan.serial.decimal() + "-key.pem", cert.keyPem});
    }
    files.push_back({"intermediate/chain.pem", ca().certPem});
    const fs::path bundle = m_root / "bundle.tar.gz";
    writeTarGz(bundle, files);

    const CliResult result = run({"--json", "import", "--archive", bundle.string()});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    const auto records = result.json();
    std::vector<std::string> ids;
    for (const auto& record : records.as_array()) {
        ids.push_back(record.at("id").as_string());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"7001", "7002", "7101", "7201"}));
}

TEST_F(CliLocalFiles, ImportShowsProgressOnlyOnATerminal)
{
    const std::time_t now = std::time(nullptr);
    auto plan = certfactory::entitlementPlan("ent-1", {"7001", "QXSE base 2.0", {}, {}, {}, {}}, ca());
    plan.key = certfactory::sharedKey();
    plan.notBefore = now - 60;
    const auto cert = certfactory::mint(plan);
    const fs::path bundle = m_root / "bundle.tar.gz";
    writeTarGz(bundle, {{"entitlement/42.pem", cert.certPem},
                        {"entitlement/42-key.pem", cert.keyPem},
                        {"intermediate/chain.pem", ca().certPem}});
    const std::string progress = "Importing " + bundle.string() + "...";

    const CliResult watched = runWithTerminal({"import", "--archive", bundle.string()});
    ASSERT_EQ(watched.exitCode, 0) << describe(watched);
    EXPECT_THAT(watched.err, HasSubstr(progress));
    EXPECT_THAT(watched.out, Not(HasSubstr(progress)));
    // The steps say what happens when: files are read, the bundle checked,
    // and the install comes last.
    const auto read = watched.err.find("Reading entitlement/42.pem");
    const auto checked = watched.err.find("Checking the files read from " + bundle.string());
    const auto installed = watched.err.find("Installing 3 certificate and key file(s)");
    ASSERT_NE(installed, std::string::npos) << describe(watched);
    EXPECT_LT(read, checked) << describe(watched);
    EXPECT_LT(checked, installed) << describe(watched);
    EXPECT_EQ(watched.err.find("Checking", installed), std::string::npos) << describe(watched);

    const CliResult piped = run({"import", "--archive", bundle.string()});
    ASSERT_EQ(piped.exitCode, 0) << describe(piped);
    EXPECT_THAT(piped.err, Not(HasSubstr(progress)));

    const CliResult json = runWithTerminal({"--json", "import", "--archive", bundle.string()});
    ASSERT_EQ(json.exitCode, 0) << describe(json);
    EXPECT_THAT(json.err, Not(HasSubstr(progress)));
    EXPECT_EQ(json.json().size(), 1u);
}

TEST_F(CliLocalFiles, CleanDeletesTheRootsCertificates)
{
    if (!privileged()) {
        GTEST_SKIP() << "clearing needs root privileges";
    }
    const std::time_t now = std::time(nullptr);
    installEntitlement("ent-1", "7001", "QXSE base 2.0", now - 60, now + 60);
    const CliResult result = run({"clean"});
    EXPECT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("The system has been cleared"));
    EXPECT_TRUE(fs::is_empty(m_root / ENTITLEMENT_DIR));
}

// A host image prepared by someone else may hold links that lead out of
// the install root; nothing below it may be read or changed through them.
TEST_F(CliLocalFiles, LinksOutOfTheRootAreRefusedNamingThePath)
{
    const std::time_t now = std::time(nullptr);
    const ScratchRoot outside;
    outside.write("entitlement/1.pem", "the managing host's own entitlement\n");
    outside.write("common.yaml", "server:\n  hostname: outside.example\n");
    installEntitlement("ent-1", "7001", "QXSE base 2.0", now - 60, now + 60);

    // The entitlement directory, a product certificate and the configuration
    // file lead outside.
    fs::remove_all(m_root / ENTITLEMENT_DIR);
    fs::create_directory_symlink(outside / "entitlement", m_root / ENTITLEMENT_DIR);
    installProduct("7001", "QXSE base 2.0");
    auto plan = certfactory::productPlan({"7999", "Outside product", "1", "x86_64", {}, {}}, ca());
    plan.key = certfactory::sharedKey();
    outside.write("7999.pem", certfactory::mint(plan).certPem);
    fs::create_symlink(outside / "7999.pem", m_root / PRODUCT_DIR / "7999.pem");

    const CliResult cleaned = run({"clean"});
    EXPECT_EQ(cleaned.exitCode, 1) << describe(cleaned);
    EXPECT_THAT(cleaned.err, HasSubstr((m_root / ENTITLEMENT_DIR).string()));
    EXPECT_THAT(cleaned.err, HasSubstr("outside the install root"));
    EXPECT_EQ(outside.read("entitlement/1.pem"), "the managing host's own entitlement\n");

    // Reading commands refuse too, and never list what lies outside.
    const CliResult listed = run({"list", "--consumed"});
    EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("1.pem")));
    fs::remove(m_root / ENTITLEMENT_DIR);
    fs::create_directories(m_root / ENTITLEMENT_DIR);
    const CliResult products = run({"list", "--installed"});
    EXPECT_EQ(products.exitCode, 0) << describe(products);
    EXPECT_THAT(products.out, HasSubstr("7001"));
    EXPECT_THAT(products.out, ::testing::Not(HasSubstr("7999")));

    fs::create_directories(m_root / "etc/orvel-subscription");
    fs::create_symlink(outside / "common.yaml", m_root / "etc/orvel-subscription/common.yaml");
    const CliResult saved = run({"config", "--set", "server.port=8443", "--save"});
    EXPECT_EQ(saved.exitCode, 1) << describe(saved);
    EXPECT_THAT(saved.err, HasSubstr("common.yaml"));
    EXPECT_EQ(outside.read("common.yaml"), "server:\n  hostname: outside.example\n");
}

// The id of a process that has ended: what a killed run's files carry.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

// What killed runs left on a host: temporary files in consumer/ and
// intermediate/, an export's temporary file beside its archive, an
// unfinished import, a key whose certificate is gone and a certificate of an
// earlier consumer whose key is gone. status names the unfinished import;
// the next command that changes the host (here a configuration save, which
// needs no server) clears all of it and leaves everything else alone.
TEST_F(CliTest, LeftoversOfKilledRunsGoWithTheNextChange)
{
    if (!privileged()) {
        GTEST_SKIP() << "the sweep runs under the state lock, which needs root privileges";
    }
    const certfactory::MintedCert ca = certfactory::mint([] {
        auto plan = certfactory::rootCaPlan("Leftovers CA");
        plan.keyType = certfactory::KeyType::EcP256;
        return plan;
    }());
    auto consumerPlan = certfactory::consumerPlan("3c1e2f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6", "acme", ca);
    consumerPlan.keyType = certfactory::KeyType::EcP256;
    const certfactory::MintedCert consumer = certfactory::mint(consumerPlan);
    // Entitlement certificates without key files: one for this consumer's
    // key (an import may install it so), one for an earlier consumer's.
    auto ownPlan = certfactory::rootCaPlan("own entitlement");
    ownPlan.key = consumer.key;
    auto foreignPlan = certfactory::rootCaPlan("earlier consumer's entitlement");
    foreignPlan.keyType = certfactory::KeyType::EcP256;
    m_root.write("etc/pki/consumer/cert.pem", consumer.certPem);
    m_root.write("etc/pki/consumer/key.pem", consumer.keyPem);
    m_root.write("etc/pki/entitlement/9.pem", certfactory::mint(ownPlan).certPem);
    m_root.write("etc/pki/entitlement/6.pem", certfactory::mint(foreignPlan).certPem);

    const std::string pid = std::to_string(endedProcess());
    const std::string otherPid = std::to_string(endedProcess());
    const std::vector<std::string> swept{
        "etc/pki/consumer/.cert.pem.orvel-tmp.4b1d",
        "etc/pki/intermediate/.ca.pem.orvel-tmp.77e0",
        "etc/pki/entitlement/.orvel-import-" + pid + ".journal",
        "etc/pki/entitlement/6.pem",
        "etc/pki/entitlement/7-key.pem",
        "exports/.host.tar.gz.orvel-export-" + pid + ".tmp",
    };
    const std::vector<std::string> kept{
        "etc/pki/entitlement/5.pem",
        "etc/pki/entitlement/5-key.pem",
        "etc/pki/entitlement/8-key.pem.orig",
        "exports/host.tar.gz",
        // Another export's file under the same kind of name, not the one
        // the killed export noted.
        "exports/.other.tar.gz.orvel-export-" + otherPid + ".tmp",
    };
    for (const auto& name : swept) {
        if (!fs::exists(m_root / name)) {
            m_root.write(name, "left behind\n");
        }
    }
    for (const auto& name : kept) {
        m_root.write(name, "kept\n");
    }
    m_root.write("etc/pki/entitlement/.orvel-import-" + pid + ".journal", "orvel-import-journal 1\nend\n");
    struct stat noted { };
    ASSERT_EQ(::stat((m_root / swept.back()).c_str(), &noted), 0);
    m_root.write("var/lib/orvel-subscription/exports/" + pid, (m_root / swept.back()).string() + "\n" +
                                                                  std::to_string(noted.st_dev) + " " +
                                                                  std::to_string(noted.st_ino) + "\n");
    // A note whose file was replaced since: the file is not the noted one.
    m_root.write("var/lib/orvel-subscription/exports/" + otherPid, (m_root / kept.back()).string() + "\n1 1\n");

    const CliResult status = run({"--json", "status"});
    EXPECT_EQ(status.exitCode, 1) << describe(status);
    EXPECT_THAT(status.json().at("message").as_string(), HasSubstr("An import of certificates did not finish"));
    EXPECT_EQ(status.json().at("details").at("import").as_string(),
              (m_root / ("etc/pki/entitlement/.orvel-import-" + pid + ".journal")).string());

    const CliResult change = run({"config", "--save"});
    EXPECT_EQ(change.exitCode, 0) << describe(change);

    for (const auto& name : swept) {
        EXPECT_FALSE(fs::exists(m_root / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(m_root.read(name), "kept\n") << name;
    }
    EXPECT_TRUE(fs::exists(m_root / "etc/pki/entitlement/9.pem"));
    EXPECT_FALSE(fs::exists(m_root / ("var/lib/orvel-subscription/exports/" + pid)));
    EXPECT_FALSE(fs::exists(m_root / ("var/lib/orvel-subscription/exports/" + otherPid)));
    const CliResult after = run({"status"});
    EXPECT_EQ(after.exitCode, 0) << describe(after);
    EXPECT_THAT(after.out, HasSubstr("The consumer certificate is correct."));
}

} // namespace
} // namespace clitest
