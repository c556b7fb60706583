// The command against the local subscription server: a user's session from
// registration to unregistration, the prompts without a terminal, and how
// server failures reach the user.

#include "clifixture.h"

#include "certfactory.h"
#include "localserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Tests that run the command-line tool as a child process against a local subscription server
// shared by a suite, each test on its own scratch host root. SetUpTestSuite starts the server once
// and has it write product certificates into a shared scratch directory. SetUp then resets the
// server and copies those certificates, the server's CA, a configuration and a machine id into the
// test's root, so each test starts from an unregistered host. Tests run commands through run, make
// the server delay, refuse or garble answers with FaultPlan, and then check exit codes, standard
// output and error, JSON records, files under the root and the server's request log. Parameterised
// suites cover failed registrations, unreadable or broken pool lists, and pairs of commands that
// race for the host's state lock.
const char* const POOL_7101 = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03";
const char* const POOL_UNLIMITED = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f04";
const char* const POOL_FUTURE = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f06";

class CliServer : public CliTest {
protected:
    // Runs once before a suite's tests. The scratch products root has to exist before start,
    // because the server writes its product certificates there through productCertsOut, and SetUp
    // copies them from there for every test. Derived fixtures inherit this, so each of their
    // suites starts its own server into the same statics.
    static void SetUpTestSuite()
    {
        s_products = std::make_unique<ScratchRoot>();
        s_server = std::make_unique<testsupport::LocalServer>();
        testsupport::LocalServerOptions options;
        options.keyType = "ec";
        options.productCertsOut = s_products->path().string();
        s_server->start(options);
    }

    static void TearDownTestSuite()
    {
        // Destroys the server before the scratch directory it wrote certificates into, the reverse
        // of the order in which they were made.
        s_server.reset();
        s_products.reset();
    }

    // A host image as an administrator would find it: the demo host's
    // product certificates, the server's CA, a configuration pointing at
    // the server and a machine id.
    void SetUp() override
    {
        // The server keeps running between tests but is reset here. Tests count requests in its
        // log and expect an unregistered host, so each test relies on starting from the server's
        // initial state.
        s_server->reset();
        // create_directories comes first, so the recursive copy fills an existing directory with
        // the contents of the scratch directory of the same name.
        for (const char* dir : {"product", "product-os"}) {
            const fs::path target = m_root / (std::string("usr/share/orvel-subscription/") + dir);
            fs::create_directories(target);
            fs::copy(s_products->path() / dir, target, fs::copy_options::recursive);
        }
        fs::create_directories(m_root / "usr/share/orvel-subscription/ca");
        // The tool reads this file as the server's CA. NetworkFailureIsOneLineNamingTheCause swaps
        // it for an unrelated CA and then puts it back.
        fs::copy_file(s_server->caFile(), m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
        // Only baseurl and port are written, with no prefix. status is still expected to report
        // the server's prefix (see server()).
        m_root.write("etc/orvel-subscription/common.yaml", "server:\n  baseurl: " + s_server->baseUrl() +
                                                               "\n  port: " + std::to_string(s_server->port()) + "\n");
        // Every test root gets the same fixed machine id. So do the two tests that start their own
        // server.
        m_root.write("etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");
    }

    /// The local server as status shows it.
    static std::string server()
    {
        return s_server->baseUrl() + ":" + std::to_string(s_server->port()) + s_server->prefix();
    }

    // A fatal assertion inside a helper returns only from the helper. If registration fails, the
    // calling test goes on, and its own later checks report the failure.
    void registerAlice() const
    {
        const CliResult result = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
        ASSERT_EQ(result.exitCode, 0) << describe(result);
    }

    /// Serial of the installed entitlement certificate for productId.
    std::string consumedSerial(const std::string& productId) const
    {
        const auto records = run({"--json", "list", "--consumed"}).json();
        for (const auto& record : records.as_array()) {
            if (record.at("details").at("productId").as_string() == productId) {
                return record.at("serial").as_string();
            }
        }
        return {};
    }

    // Static, so all tests of one suite share one server and one products directory.
    static std::unique_ptr<ScratchRoot> s_products;
    static std::unique_ptr<testsupport::LocalServer> s_server;
};

std::unique_ptr<ScratchRoot> CliServer::s_products;
std::unique_ptr<testsupport::LocalServer> CliServer::s_server;

TEST_F(CliServer, RegisterThenStatusShowTheNewConsumer)
{
    // The user belongs to one organisation only, so no --org is given and no prompt is expected.
    const CliResult registered = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    EXPECT_THAT(registered.out, HasSubstr("The system has been registered with ID: "));

    const CliResult status = run({"--json", "status"});
    EXPECT_EQ(status.exitCode, 0) << describe(status);
    // The UUID that status reads back from the host's files must be the ID that register printed.
    const std::string uuid = status.json().at("details").at("uuid").as_string();
    EXPECT_THAT(registered.out, HasSubstr(uuid));
    EXPECT_TRUE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));
    EXPECT_EQ(status.json().at("details").at("owner").as_string(), "acme");
    EXPECT_EQ(status.json().at("server").as_string(), server());

    // The text form says the same.
    const CliResult text = run({"status"});
    EXPECT_THAT(text.out, HasSubstr("Consumer UUID: " + uuid + "\n"));
    EXPECT_THAT(text.out, HasSubstr("Organization: acme\n"));
    EXPECT_THAT(text.out, HasSubstr("Server: " + server() + "\n"));
    // Without --serverurl the configuration is left alone.
    EXPECT_THAT(registered.out, Not(HasSubstr("saved")));

    // Exactly one registration request is sent, authenticated as the user. The organisation
    // appears in its query even though none was given on the command line.
    const auto requests = s_server->requestLog(testsupport::endpoint::REGISTER);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().user, "alice");
    EXPECT_THAT(requests.front().query, HasSubstr("owner=acme"));
}

TEST_F(CliServer, PasswordAndOrganisationAreReadFromStandardInput)
{
    // bob is in two organisations: without --org he is asked to choose.
    const CliResult result = run({"register", "--username", "bob"}, "bob-demo-pass\nglobex\n");
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("User bob is member of following organizations: acme, globex"));
    EXPECT_THAT(result.err, HasSubstr("Organization: "));
    // Prompts never mix with results.
    EXPECT_THAT(result.out, Not(HasSubstr("Organization")));

    const auto requests = s_server->requestLog(testsupport::endpoint::REGISTER);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().user, "bob");
    EXPECT_THAT(requests.front().query, HasSubstr("owner=globex"));
}

TEST_F(CliServer, PasswordGivenOnTheCommandLineIsBlankedInTheProcessList)
{
    // Registration waits for the server, so the command line can be read
    // meanwhile, once the first request shows the command is past start-up.
    testsupport::FaultPlan slow;
    // The 2 s delay keeps the registering process alive long enough for the probe to read its
    // command line while it waits for the answer.
    slow.endpoint = testsupport::endpoint::REGISTER;
    slow.kind = "delay";
    slow.delayMs = 2000;
    s_server->injectFault(slow);
    std::string cmdline;
    // The probe is called with the child's pid until it returns true. The arguments name the root
    // themselves here.
    const CliResult result = runCliProbing(
        {"--root", m_root.path().string(), "register", "--username", "alice", "--password", "alice-demo-pass"},
        [&](pid_t pid) {
            // Until the server has logged a request, the command may not yet have got past
            // start-up. Returning false makes the probe try again.
            if (s_server->requestLog().empty()) {
                return false;
            }
            // /proc/<pid>/cmdline holds the arguments separated by NUL bytes. It is read in binary
            // mode so the bytes come back as they are.
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            cmdline = text.str();
            return true;
        });
    EXPECT_EQ(result.exitCode, 0) << describe(result);
    // The option name is still there while its value is gone. This shows that the argument was
    // blanked in place rather than removed.
    EXPECT_THAT(cmdline, HasSubstr("--password"));
    EXPECT_THAT(cmdline, Not(HasSubstr("alice-demo-pass")));
}

TEST_F(CliServer, JsonOutputStaysParsableWhenThePromptIsShown)
{
    // The same two prompt answers as above, here with the organisation the user picks being the
    // other of the two.
    const CliResult result = run({"--json", "register", "--username", "bob"}, "bob-demo-pass\nacme\n");
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    // json() has to parse standard output as a whole. That only works if the prompts went to
    // standard error.
    const auto record = result.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_FALSE(record.at("details").at("uuid").as_string().empty());
}

// One failed registration: the arguments that follow "register", the text fed to standard input,
// and a substring the error output must contain.
struct RegisterFailure {
    std::vector<std::string> args;
    std::string input;
    std::string message;
};

// gtest prints the parameter with this, so a failing case is named by its expected message rather
// than by a byte dump.
void PrintTo(const RegisterFailure& c, std::ostream* os)
{
    *os << c.message;
}

class CliServerRegisterFailure : public CliServer, public ::testing::WithParamInterface<RegisterFailure> { };

TEST_P(CliServerRegisterFailure, ExitsWith1AndLeavesTheHostUnregistered)
{
    std::vector<std::string> args{"register"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const CliResult result = run(args, GetParam().input);
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message)) << describe(result);
    // status exits 1 on an unregistered host. This shows the failure left no consumer files
    // behind.
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliServerRegisterFailure,
    ::testing::Values(RegisterFailure{{"--username", "alice", "--password", "wrong"}, "", "Invalid Credentials"},
                      RegisterFailure{{"--username", "bob"},
                                      "bob-demo-pass\nnope\n",
                                      "\"nope\" is not one of the organizations of user bob: acme, globex."},
                      RegisterFailure{{"--username", "alice"}, "", "Empty password."},
                      RegisterFailure{{"--username", "alice", "--password", "alice-demo-pass", "--org", "globex"},
                                      "",
                                      "User alice is not a member of organization globex; the user's organizations: "
                                      "acme."},
                      RegisterFailure{{"--username", "alice", "--password", "alice-demo-pass", "--serverurl", "x"},
                                      "",
                                      "Cannot use the server URL 'x': it must start with https://"}));

TEST_F(CliServer, RegisteringAgainNeedsForce)
{
    registerAlice();
    const std::string first = run({"--json", "status"}).json().at("details").at("uuid").as_string();

    // Without --force, a second registration is refused and the host stays registered.
    const CliResult again = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("already registered"));

    const CliResult forced = run({"register", "--username", "alice", "--password", "alice-demo-pass", "--force"});
    ASSERT_EQ(forced.exitCode, 0) << describe(forced);
    // The forced registration prints a new consumer ID, different from the first one.
    EXPECT_THAT(forced.out, Not(HasSubstr(first)));
}

// A forced registration with a wrong input changes nothing on an attached
// host: the command fails, says so, and the host keeps its consumer and
// its entitlement.
TEST_F(CliServer, ForcedRegistrationWithAWrongInputKeepsTheHost)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_7101}).exitCode, 0);
    const std::string uuid = run({"--json", "status"}).json().at("details").at("uuid").as_string();
    const std::string serial = consumedSerial("7101");
    ASSERT_FALSE(serial.empty());
    // Three ways a forced registration can fail at the server before the host's current
    // registration would be replaced.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"wrong password",
         {"register", "--username", "alice", "--password", "wrong", "--force"},
         "Invalid Credentials"},
        {"wrong organisation",
         {"register", "--username", "alice", "--password", "alice-demo-pass", "--org", "globex", "--force"},
         "not a member of organization globex"},
        {"unknown key",
         {"register", "--org", "acme", "--activationkey", "no-such-key", "--force"},
         "None of the activation keys specified exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult forced = run(c.args);
        EXPECT_EQ(forced.exitCode, 1) << describe(forced);
        EXPECT_THAT(forced.err, HasSubstr(c.says));
        EXPECT_THAT(forced.err, HasSubstr("This host's registration is unchanged."));
        // After each failed case, the host still has the same consumer UUID and the same
        // entitlement serial.
        EXPECT_EQ(run({"--json", "status"}).json().at("details").at("uuid").as_string(), uuid);
        EXPECT_EQ(consumedSerial("7101"), serial);
    }
    // No unregister request was sent at any point, so the old consumer was never deleted at the
    // server.
    EXPECT_TRUE(s_server->requestLog(testsupport::endpoint::UNREGISTER).empty());
}

// A configuration that names no server this host can reach: only the URL
// given on the command line leads to the local server.
class CliServerUrl : public CliServer {
protected:
    // Runs the base SetUp, then overwrites its configuration with one naming port 1 and prefix
    // /old. Only a --serverurl can lead the tool to the local server.
    void SetUp() override
    {
        CliServer::SetUp();
        m_root.write("etc/orvel-subscription/common.yaml",
                     "# the old server\nserver:\n  baseurl: https://localhost\n  port: 1\n  prefix: /old\n");
    }

    // Lists the files in the configuration directory whose names start with "common.yaml." (rfind
    // at position 0 is a prefix test). The trailing dot leaves the configuration file itself out.
    std::vector<fs::path> backups() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_root / "etc/orvel-subscription")) {
            if (entry.path().filename().string().rfind("common.yaml.", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST_F(CliServerUrl, RegisteringWithAServerUrlSavesTheServer)
{
    // With a trailing slash, as copied from a browser.
    const std::string url = "https://localhost:" + std::to_string(s_server->port()) + s_server->prefix() + "/";
    const CliResult registered =
        run({"register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    EXPECT_THAT(registered.out, HasSubstr("Server " + server() + " saved in the configuration "));

    // The old file is kept, the new one names the server.
    const auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    // m_root.read takes a path relative to the root, so the backup's full path is made relative
    // first. "port: 1" shows the backup holds the old configuration.
    EXPECT_THAT(m_root.read(saved.front().lexically_relative(m_root.path()).string()), HasSubstr("port: 1"));
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, std::to_string(s_server->port()) + "\n");
    EXPECT_EQ(run({"config", "--get", "server.prefix"}).out, s_server->prefix() + "\n");

    // Later commands reach the server the host is registered with.
    EXPECT_THAT(run({"status"}).out, HasSubstr("Server: " + server()));
    // Listing pools after the save only succeeds if the saved port and prefix lead to the local
    // server.
    const CliResult pools = run({"list", "--available"});
    EXPECT_EQ(pools.exitCode, 0) << describe(pools);
    EXPECT_THAT(pools.out, HasSubstr(POOL_7101));
    const CliResult unregistered = run({"unregister"});
    EXPECT_EQ(unregistered.exitCode, 0) << describe(unregistered);
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::UNREGISTER).size(), 1u);
}

TEST_F(CliServerUrl, JsonTellsTheServerAndTheSave)
{
    const std::string url = "https://localhost:" + std::to_string(s_server->port()) + s_server->prefix();
    const CliResult registered =
        run({"--json", "register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    const auto record = registered.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("server").as_string(), server());
    // configSave is a separate record inside the JSON answer. Its code 0 says the configuration
    // was written.
    EXPECT_EQ(record.at("configSave").at("code").as_integer(), 0);

    // The same server again: nothing to save, no second backup.
    const CliResult again = run(
        {"--json", "register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url, "--force"});
    ASSERT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_FALSE(again.json().has_field("configSave"));
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(CliServerUrl, HttpUrlIsRefusedBeforeAnythingIsSent)
{
    const std::string url = "http://localhost:" + std::to_string(s_server->port()) + s_server->prefix();
    const CliResult result =
        run({"register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("Cannot use the server URL '" + url +
                                      "': the subscription server is reached over HTTPS only; write https://"));
    // The server's log is empty, so the URL was refused before any request went out. No backup was
    // made and the port stays 1.
    EXPECT_TRUE(s_server->requestLog().empty());
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, "1\n");
}

TEST_F(CliServerUrl, UnsavedServerIsAFailureThatSaysWhatToDo)
{
    // A file where the configuration directory belongs: the save cannot work.
    fs::remove_all(m_root / "etc/orvel-subscription");
    m_root.write("etc/orvel-subscription", "");
    const std::string url = "https://localhost:" + std::to_string(s_server->port()) + s_server->prefix();
    const CliResult result =
        run({"--json", "register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url});

    // The registration itself succeeded (code 0, and status works afterwards), but the command
    // exits 1 because the save failed (configSave code 1).
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    const auto record = result.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("configSave").at("code").as_integer(), 1);
    EXPECT_THAT(result.err, HasSubstr("This host is registered with " + server() + ", but the configuration "));
    EXPECT_THAT(result.err, HasSubstr("config --set SECTION.KEY=VALUE --save"));
    EXPECT_EQ(run({"status"}).exitCode, 0);
}

TEST_F(CliServerUrl, BracketedIpv6AddressIsAccepted)
{
    // The server's certificate names localhost and 127.0.0.1 only: this
    // shows the address is taken and reached, not that it is trusted.
    m_root.write("etc/orvel-subscription/common.yaml", "server:\n  port: 1\n  insecure: true\n");
    const std::string url = "https://[::1]:" + std::to_string(s_server->port()) + s_server->prefix();
    const CliResult registered =
        run({"register", "--username", "alice", "--password", "alice-demo-pass", "--serverurl", url});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    // The host is saved in the configuration together with its brackets.
    EXPECT_EQ(run({"config", "--get", "server.baseurl"}).out, "https://[::1]\n");
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REGISTER).size(), 1u);
}

TEST_F(CliServerUrl, ForcedRegistrationMovesTheHostToAnotherServer)
{
    // Two servers with their own CAs: trusting both is not what this is about.
    m_root.write("etc/orvel-subscription/common.yaml",
                 "server:\n  port: " + std::to_string(s_server->port()) + "\n  insecure: true\n");
    registerAlice();
    testsupport::LocalServer other;
    testsupport::LocalServerOptions options;
    options.keyType = "ec";
    other.start(options);
    // The log is cleared after the first registration, so only requests made while moving the host
    // are counted.
    s_server->clearLog();

    const std::string url = "https://localhost:" + std::to_string(other.port()) + other.prefix();
    const CliResult moved =
        run({"register", "--username", "alice", "--password", "alice-demo-pass", "--force", "--serverurl", url});
    ASSERT_EQ(moved.exitCode, 0) << describe(moved);

    // The old consumer is deleted where it lived, the new one made at the
    // other server, which later commands reach.
    const auto deleted = s_server->requestLog(testsupport::endpoint::UNREGISTER);
    ASSERT_EQ(deleted.size(), 1u);
    // The delete of the old consumer at the first server was answered with 204. The new consumer
    // was made only at the other server.
    EXPECT_EQ(deleted.front().status, 204u);
    EXPECT_TRUE(s_server->requestLog(testsupport::endpoint::REGISTER).empty());
    EXPECT_EQ(other.requestLog(testsupport::endpoint::REGISTER).size(), 1u);
    EXPECT_EQ(run({"config", "--get", "server.port"}).out, std::to_string(other.port()) + "\n");
    EXPECT_EQ(run({"list", "--available"}).exitCode, 0);
    // A later listing reaches the other server: exactly one pools request shows up in its log.
    EXPECT_EQ(other.requestLog(testsupport::endpoint::POOLS).size(), 1u);
}

TEST_F(CliServer, ListAvailableShowsTheOrganisationsPools)
{
    registerAlice();
    const CliResult text = run({"list", "--available"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Pool ID"));
    EXPECT_THAT(text.out, HasSubstr(POOL_7101));
    EXPECT_THAT(text.out, HasSubstr("Unlimited"));

    // The JSON listing is an object keyed by pool id. Each value is an array whose first element
    // is the pool's product record.
    const auto pools = run({"--json", "list", "--available"}).json();
    EXPECT_EQ(pools.size(), 5u); // acme's pools; globex's are not offered
    const auto& product = pools.at(POOL_7101).at(0);
    EXPECT_EQ(product.at("id").as_string(), "7101");
    EXPECT_EQ(product.at("details").at("quantity"), web::json::value::number(1));
    EXPECT_EQ(product.at("details").at("consumed"), web::json::value::number(0));
    // An unlimited pool has a quantity of -1 in the JSON, while the text table prints "Unlimited".
    EXPECT_EQ(pools.at(POOL_UNLIMITED).at(0).at("details").at("quantity"), web::json::value::number(-1));
}

// The pools as the demo organisation has them, one of them used up by this
// host: each pool is one line of a 120-column terminal, and what keeps a
// pool from entitling the host is told in its status, not in its dates.
TEST_F(CliServer, ListAvailableFitsATerminalAndMarksAUsedUpPool)
{
    registerAlice();
    const CliResult attached = run({"attach", "--pool", POOL_7101});
    ASSERT_EQ(attached.exitCode, 0) << describe(attached);

    const CliResult text = run({"list", "--available"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    // Each table line is keyed by its first word, which is the pool id for pool rows. The header
    // line gets a key of its own.
    std::map<std::string, std::string> rows;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 120u) << line;
        rows[line.substr(0, line.find(' '))] = line;
    }
    // The pool holds one entitlement, and this host has just taken it. The table shows 0 of 1 left
    // and the status "Used up".
    EXPECT_THAT(rows[POOL_7101], HasSubstr("  0 of 1 ")) << text.out;
    EXPECT_THAT(rows[POOL_7101], HasSubstr("  Used up  ")) << text.out;
    EXPECT_THAT(rows[POOL_FUTURE], HasSubstr("Not yet valid")) << text.out;
    EXPECT_THAT(rows[POOL_UNLIMITED], Not(HasSubstr("Used up"))) << text.out;
    EXPECT_THAT(rows[POOL_UNLIMITED], HasSubstr("Unlimited"));
    // The dates are plain days.
    EXPECT_THAT(text.out, Not(HasSubstr("(not yet valid)")));
    const auto future = run({"--json", "list", "--available"}).json().at(POOL_FUTURE).at(0).at("details");
    // The date column shows the first 10 characters of the ISO start date, which is the day alone.
    // The JSON keeps the full timestamp.
    EXPECT_THAT(rows[POOL_FUTURE], HasSubstr("  " + future.at("startDate").as_string().substr(0, 10) + "  "));

    // Scripts read the numbers the server sent.
    const auto used = run({"--json", "list", "--available"}).json().at(POOL_7101).at(0).at("details");
    EXPECT_EQ(used.at("quantity"), web::json::value::number(1));
    // The JSON keeps the server's raw quantity and consumed counts rather than what the table
    // shows as left.
    EXPECT_EQ(used.at("consumed"), web::json::value::number(1));
}

TEST_F(CliServer, AttachListAndRemoveOneEntitlement)
{
    registerAlice();
    const CliResult attached = run({"attach", "--pool", POOL_7101});
    ASSERT_EQ(attached.exitCode, 0) << describe(attached);
    EXPECT_THAT(attached.out, HasSubstr(std::string("Successfully attached to pool: ") + POOL_7101));
    EXPECT_THAT(attached.out, HasSubstr("(products: 7101)"));

    const std::string serial = consumedSerial("7101");
    ASSERT_FALSE(serial.empty());
    const CliResult consumed = run({"list", "--consumed"});
    EXPECT_THAT(consumed.out, HasSubstr(serial));
    EXPECT_THAT(consumed.out, HasSubstr("QXDB standard 14"));
    EXPECT_THAT(run({"list", "--installed"}).out, HasSubstr("QXDB standard 14  14       x86_64  Subscribed"));

    // Attaching it again changes nothing and says so.
    const CliResult again = run({"attach", "--pool", POOL_7101});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_THAT(again.out, HasSubstr("is already attached to this host"));

    const CliResult removed = run({"remove", "--serial", serial});
    ASSERT_EQ(removed.exitCode, 0) << describe(removed);
    EXPECT_THAT(removed.out, HasSubstr("Activation removed"));
    EXPECT_TRUE(consumedSerial("7101").empty());
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REMOVE).size(), 1u);

    // Once it is removed, the same serial is unknown. JSON reports that with code 5 and the
    // command exits 1.
    const CliResult unknown = run({"--json", "remove", "--serial", serial});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.json().at("code").as_integer(), 5);
}

TEST_F(CliServer, AutoAttachReportsOneLinePerInstalledProduct)
{
    registerAlice();
    // runWithTerminal gives the command a terminal. Progress lines such as "Looking for pools" are
    // written only then, to standard error.
    const CliResult result = runWithTerminal({"attach", "--auto"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("Looking for pools"));
    // Each installed product gets its own numbered result line, "[i/3]", for the three installed
    // products.
    EXPECT_THAT(result.out, HasSubstr("[1/3] Successfully attached to pool: "));
    EXPECT_THAT(result.out, HasSubstr("[3/3] "));
    EXPECT_THAT(result.out, HasSubstr("Auto attach was completed successfully"));
    EXPECT_EQ(run({"--json", "list", "--consumed"}).json().size(), 3u);
    // The attach request count is saved so the later runs can be shown to send none.
    const auto attaches = s_server->requestLog(testsupport::endpoint::ATTACH).size();

    // Again: every product is covered, nothing is consumed, and that is a
    // success. No progress line without a terminal.
    const CliResult again = run({"attach", "--auto"});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_THAT(again.out, HasSubstr("[1/3] Product "));
    EXPECT_THAT(again.out, HasSubstr(" is already subscribed\n"));
    EXPECT_THAT(again.out, HasSubstr("Auto attach was completed successfully"));
    EXPECT_THAT(again.err, Not(HasSubstr("Looking for pools")));

    const CliResult json = run({"--json", "attach", "--auto"});
    EXPECT_EQ(json.exitCode, 0) << describe(json);
    const auto record = json.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("message").as_string(), "Auto attach was completed successfully");
    ASSERT_EQ(record.at("attached").size(), 3u);
    for (const auto& attempt : record.at("attached").as_array()) {
        EXPECT_EQ(attempt.at("code").as_integer(), 0);
        // On the third run every product is already covered. Each attempt is code 0 and marked
        // skipped.
        EXPECT_EQ(attempt.at("details").at("skipped"), web::json::value::boolean(true));
    }
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::ATTACH).size(), attaches);
    EXPECT_EQ(run({"--json", "list", "--consumed"}).json().size(), 3u);
}

TEST_F(CliServer, AutoAttachMessageFollowsItsCode)
{
    registerAlice();
    // The first attach request is refused.
    testsupport::FaultPlan refused;
    // The fault applies once only (times = 1), so one of the three product attaches is refused and
    // the other two succeed.
    refused.endpoint = testsupport::endpoint::ATTACH;
    refused.status = 403;
    refused.body = R"({"displayMessage":"No more for you","requestUuid":"1"})";
    refused.times = 1;
    s_server->injectFault(refused);

    const CliResult result = run({"--json", "attach", "--auto"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    const auto record = result.json();
    EXPECT_EQ(record.at("code").as_integer(), 1);
    const std::string message = record.at("message").as_string();
    // One refused product out of three makes the whole command code 1. The count shows up in the
    // message.
    EXPECT_EQ(message, "Auto attach was not completed: 1 of 3 installed products are not subscribed");
    EXPECT_THAT(result.err, HasSubstr(message));

    // The text form ends with the same message, as an error.
    s_server->injectFault(refused);
    const CliResult text = run({"attach", "--auto"});
    EXPECT_EQ(text.exitCode, 1) << describe(text);
    EXPECT_THAT(text.err, HasSubstr("orvel-subscription: " + message));
    EXPECT_THAT(text.out, Not(HasSubstr("completed successfully")));
    // The first run already attached the other products, so they are reported as already
    // subscribed here.
    EXPECT_THAT(text.out, HasSubstr("is already subscribed"));
}

// The server deleted the consumer behind the host's back: every command that
// asks it with the certificate gets 410 and says what to do.
TEST_F(CliServer, DeletedConsumerIsReportedWithTheWayOut)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    const std::string serial = consumedSerial("7201");
    // Unregister from a copy of the host, so that this one keeps its files.
    ScratchRoot copy;
    fs::copy(m_root.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(runCli({"--root", copy.path().string(), "unregister"}).exitCode, 0);

    const std::vector<std::vector<std::string>> commands{{"list", "--available"},
                                                         {"attach", "--pool", POOL_7101},
                                                         {"attach", "--auto"},
                                                         {"remove", "--serial", serial},
                                                         {"refresh"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const CliResult text = run(command);
        EXPECT_EQ(text.exitCode, 1) << describe(text);
        // The way out, given once.
        const auto advice = text.err.find("'orvel-subscription register --force'");
        ASSERT_NE(advice, std::string::npos) << describe(text);
        // The quoted advice is 37 characters long. Searching again from 40 past its start skips
        // it, so any second "register --force" would be a repeat.
        EXPECT_EQ(text.err.find("register --force", advice + 40), std::string::npos) << describe(text);
        EXPECT_THAT(text.err, HasSubstr("'orvel-subscription clean'")) << describe(text);

        std::vector<std::string> json{"--json"};
        json.insert(json.end(), command.begin(), command.end());
        const auto record = run(json).json();
        // Some commands wrap their failure in an object under the empty key holding an array,
        // while others answer with a plain record. This picks the failure record from either
        // shape.
        const auto& failed = record.is_object() && record.has_field("") ? record.at("").at(0) : record;
        EXPECT_EQ(failed.at("details").at("deleted"), web::json::value::boolean(true)) << record.serialize();
    }
    // The files stay until the user decides.
    EXPECT_TRUE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));
    // Nothing was deleted on the host: the consumer certificate and the entitlement are still
    // there until the user runs register or clean.
    EXPECT_FALSE(consumedSerial("7201").empty());
    const CliResult forced = run({"register", "--username", "alice", "--password", "alice-demo-pass", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << describe(forced);
}

TEST_F(CliServer, RefreshShowsProgressOnATerminal)
{
    registerAlice();
    const std::string progress = "Asking the server for this host's entitlement certificates...";
    // The same refresh is run with and without a terminal. Only the terminal run may print the
    // progress line.
    const CliResult watched = runWithTerminal({"refresh"});
    EXPECT_EQ(watched.exitCode, 0) << describe(watched);
    EXPECT_THAT(watched.err, HasSubstr(progress));
    const CliResult piped = run({"refresh"});
    EXPECT_EQ(piped.exitCode, 0) << describe(piped);
    EXPECT_THAT(piped.err, Not(HasSubstr(progress)));
}

TEST_F(CliServer, UnregisterRemovesTheIdentityAndEntitlements)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    const CliResult result = run({"unregister"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("System has been unregistered."));
    EXPECT_FALSE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));
    // The entitlement directory stays, but empty.
    EXPECT_TRUE(fs::is_empty(m_root / "etc/pki/entitlement"));
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

TEST_F(CliServer, RootsAreIndependentHosts)
{
    // Records whether the real /etc holds a consumer certificate, so the test can show that
    // registering a scratch root left it as it was.
    const bool hostRegistered = fs::exists("/etc/pki/consumer/cert.pem");
    registerAlice();
    ScratchRoot other;
    // A fresh root has no consumer, so status exits 1 there while this test's root is registered.
    const CliResult otherStatus = runCli({"--root", other.path().string(), "status"});
    EXPECT_EQ(otherStatus.exitCode, 1);
    EXPECT_EQ(fs::exists("/etc/pki/consumer/cert.pem"), hostRegistered);
}

TEST_F(CliServer, ServerRefusalIsReportedWithItsText)
{
    registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::POOLS;
    fault.status = 503;
    // The 503 answer carries a displayMessage. The tool is expected to show that text and report
    // code 5 in the JSON failure under the empty key.
    fault.body = R"({"displayMessage":"Pools are resting","requestUuid":"1"})";
    s_server->injectFault(fault);

    const CliResult result = run({"--json", "list", "--available"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("Pools are resting"));
    EXPECT_EQ(result.json().at("").at(0).at("code").as_integer(), 5);
}

TEST_F(CliServer, ListAvailableMatchesAPatternAndMarksPoolsNotYetValid)
{
    registerAlice();
    // Collects the pool ids, the keys of the JSON listing, that match a --matches pattern.
    const auto poolIds = [&](const std::string& pattern) {
        std::set<std::string> ids;
        const CliResult result = run({"--json", "list", "--available", "--matches", pattern});
        EXPECT_EQ(result.exitCode, 0) << describe(result);
        const auto pools = result.json();
        for (const auto& [id, products] : pools.as_object()) {
            ids.insert(id);
        }
        return ids;
    };
    // The pattern "qxdb*" matches upper-case names and "*SUITE" matches a lower-case one, so the
    // matching ignores case.
    EXPECT_EQ(poolIds("qxdb*"), (std::set<std::string>{POOL_7101, POOL_FUTURE}));
    EXPECT_EQ(poolIds("*SUITE"), (std::set<std::string>{POOL_UNLIMITED}));

    // A pattern without wildcards matches a whole product name only. This one selects the
    // not-yet-valid pool and not the other pool of the same family.
    const CliResult text = run({"list", "--available", "--matches", "QXDB cluster 14"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Starts"));
    EXPECT_THAT(text.out, HasSubstr("Ends"));
    EXPECT_THAT(text.out, HasSubstr("Not yet valid"));
    EXPECT_THAT(text.out, HasSubstr(POOL_FUTURE));
    EXPECT_THAT(text.out, Not(HasSubstr(POOL_7101)));
    const auto future = run({"--json", "list", "--available"}).json().at(POOL_FUTURE).at(0).at("details");
    // In JSON, the pool's validity is "future", and its startDate is filled in.
    EXPECT_EQ(future.at("validity").as_string(), "future");
    EXPECT_FALSE(future.at("startDate").as_string().empty());

    // Attaching it says from when it entitles the host.
    const CliResult attached = run({"attach", "--pool", POOL_FUTURE});
    EXPECT_EQ(attached.exitCode, 0) << describe(attached);
    // The attach message names the day (the first 10 characters of startDate) from which the
    // entitlement starts.
    EXPECT_THAT(attached.out,
                HasSubstr("(its entitlement starts on " + future.at("startDate").as_string().substr(0, 10) + ")"));

    const CliResult none = run({"list", "--available", "--matches", "nothing*"});
    EXPECT_EQ(none.exitCode, 0) << describe(none);
    EXPECT_THAT(none.out, HasSubstr("No subscription pools available to this host match nothing*."));
    // The hint to wrap the pattern in '*' appears only when the pattern has no wildcard of its
    // own.
    EXPECT_THAT(none.out, Not(HasSubstr("try '*")));
    // Without a wildcard only whole names match: the hint says how to search inside them.
    const CliResult plain = run({"list", "--available", "--matches", "nothing"});
    EXPECT_EQ(plain.exitCode, 0) << describe(plain);
    EXPECT_THAT(plain.out, HasSubstr("try '*nothing*'"));
}

TEST_F(CliServer, RegisterWithAnActivationKeyListsWhatTheKeyAttached)
{
    // An activation key registers without user credentials: the request's auth is "none".
    const CliResult result = run({"register", "--org", "acme", "--activationkey", "web-servers"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("The system has been registered with ID: "));
    EXPECT_THAT(result.out, HasSubstr("Attached by the activation keys:"));
    EXPECT_THAT(result.out, HasSubstr("QXSE base 2.0"));
    EXPECT_THAT(result.out, HasSubstr("Office suite"));
    const auto requests = s_server->requestLog(testsupport::endpoint::REGISTER);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().auth, "none");
    EXPECT_EQ(requests.front().query, "owner=acme&activation_keys=web-servers");
    // What it listed is what is installed.
    const auto consumed = run({"--json", "list", "--consumed"}).json();
    ASSERT_EQ(consumed.size(), 2u);
    // Every serial that ended up installed is named in the registration's output, so what was
    // listed is what was attached.
    for (const auto& record : consumed.as_array()) {
        EXPECT_THAT(result.out, HasSubstr(record.at("serial").as_string()));
    }

    // A key the organisation does not have refuses the registration and
    // names the key, rather than leaving the host without its pools.
    const CliResult again = run({"--json", "register", "--org", "acme", "--activationkey", "web-servers",
                                 "--activationkey", "no-such-key", "--force"});
    EXPECT_EQ(again.exitCode, 1) << describe(again);
    const auto record = again.json();
    EXPECT_NE(record.at("code").as_integer(), 0);
    EXPECT_THAT(record.at("message").as_string(), HasSubstr("no-such-key"));
    EXPECT_THAT(again.err, HasSubstr("no-such-key"));
    // The keys are sent in the query comma-joined, in the order they were given. The unknown key
    // fails the whole registration.
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REGISTER).back().query,
              "owner=acme&activation_keys=web-servers,no-such-key");
}

TEST_F(CliServer, RegisterWithAnUnknownActivationKeyFails)
{
    const CliResult result = run({"register", "--org", "acme", "--activationkey", "nope"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("None of the activation keys specified exist for this org."));
    // On failure standard output stays empty, and the host is left unregistered.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

TEST_F(CliServer, IdentityFromTheFilesAndFromTheServer)
{
    registerAlice();
    const std::string uuid = run({"--json", "status"}).json().at("details").at("uuid").as_string();
    // The log is cleared so that the plain identity command can be shown to make no request at
    // all.
    s_server->clearLog();

    const CliResult local = run({"identity"});
    ASSERT_EQ(local.exitCode, 0) << describe(local);
    EXPECT_THAT(local.out, HasSubstr("Consumer UUID: " + uuid + "\n"));
    EXPECT_THAT(local.out, HasSubstr("Host name: "));
    EXPECT_THAT(local.out, HasSubstr("Organization: acme\n"));
    EXPECT_THAT(local.out, HasSubstr("Server: https://localhost:" + std::to_string(s_server->port()) +
                                     "/api/integrations/candlepin/gateway\n"));
    EXPECT_THAT(local.out, HasSubstr("Identity certificate valid from "));
    // Without --server, identity is built from the host's files alone.
    EXPECT_TRUE(s_server->requestLog().empty());

    const CliResult asked = run({"identity", "--server"});
    ASSERT_EQ(asked.exitCode, 0) << describe(asked);
    EXPECT_THAT(asked.out, HasSubstr("Name: "));
    EXPECT_THAT(asked.out, HasSubstr("Organization: acme (ACME Corporation)\n"));
    EXPECT_THAT(asked.out, HasSubstr("The server confirms that this system is registered"));
    EXPECT_THAT(local.out, Not(HasSubstr("The server confirms")));
    // With --server, the command asks the consumer endpoint exactly once and prints what the
    // server knows.
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::CONSUMER).size(), 1u);

    const auto record = run({"--json", "identity", "--server"}).json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("uuid").as_string(), uuid);
    EXPECT_TRUE(record.at("fromServer").as_bool());
    EXPECT_EQ(record.at("organizationName").as_string(), "ACME Corporation");
    // notAfter is in seconds since the epoch. It is compared with the current time to show the
    // identity certificate has not expired.
    EXPECT_GT(record.at("lifeTime").at("notAfter").as_number().to_int64(), std::time(nullptr));
}

TEST_F(CliServer, IdentityOfAConsumerTheServerDeleted)
{
    registerAlice();
    const fs::path saved = m_root / "saved-consumer";
    // The consumer files are copied aside before unregistering and then put back. The host again
    // has files for a consumer that the server has deleted.
    fs::copy(m_root / "etc/pki/consumer", saved);
    ASSERT_EQ(run({"unregister"}).exitCode, 0);
    fs::copy(saved, m_root / "etc/pki/consumer");

    const CliResult result = run({"identity", "--server"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("The server has deleted consumer "));
    EXPECT_THAT(result.out, HasSubstr("Consumer UUID: "));
    // Asking the server about a deleted consumer gives code 3 in JSON. The local part of the
    // identity is still printed on standard output.
    EXPECT_EQ(run({"--json", "identity", "--server"}).json().at("code").as_integer(), 3);
    // Without asking, the files still look fine.
    EXPECT_EQ(run({"identity"}).exitCode, 0);
}

TEST_F(CliServer, RemoveAllGivesEveryEntitlementBack)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_7101}).exitCode, 0);
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    const std::string serial7101 = consumedSerial("7101");

    // remove --all is expected to make one request for all entitlements, not one request per
    // serial.
    const CliResult result = run({"remove", "--all"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("Activation removed: serial " + serial7101));
    EXPECT_THAT(result.out, HasSubstr("product Office suite"));
    EXPECT_THAT(result.out, HasSubstr("All entitlements have been removed: 2 at the server, 2 certificate(s) "
                                      "deleted on this host."));
    EXPECT_EQ(run({"--json", "list", "--consumed"}).json().size(), 0u);
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REMOVE_ALL).size(), 1u);
    EXPECT_TRUE(s_server->requestLog(testsupport::endpoint::REMOVE).empty());

    // Running it again with nothing attached is still a success, with no removals and zero deleted
    // at the server.
    const auto again = run({"--json", "remove", "--all"}).json();
    EXPECT_EQ(again.at("code").as_integer(), 0);
    EXPECT_EQ(again.at("removed").size(), 0u);
    EXPECT_EQ(again.at("details").at("deletedAtServer"), web::json::value::number(0));
}

TEST_F(CliServer, RemoveTakesTheSerialInAnyCaseAndNamesOneItCannotFind)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_7101}).exitCode, 0);
    std::string serial = consumedSerial("7101");
    ASSERT_FALSE(serial.empty());

    // An unknown serial is named in the error, and the command exits 1.
    const CliResult unknown = run({"remove", "--serial", "abc123"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_THAT(unknown.err, HasSubstr("No entitlement certificate with serial abc123 is installed"));

    // The cast to unsigned char keeps tolower defined for every byte value. The lower-case serial
    // must still find the installed certificate.
    for (char& c : serial) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const CliResult removed = run({"remove", "--serial", serial});
    ASSERT_EQ(removed.exitCode, 0) << describe(removed);
    EXPECT_THAT(removed.out, HasSubstr("Activation removed"));
    EXPECT_TRUE(consumedSerial("7101").empty());
}

// One unreadable pool answer. kind is the server's fault kind, body (if any) is sent with status
// 200 as JSON, and reason must appear in the error.
struct UnreadablePools {
    const char* name;
    const char* kind;
    const char* body; ///< nullptr: the kind's own body
    const char* reason;
};

void PrintTo(const UnreadablePools& c, std::ostream* os)
{
    *os << c.name;
}

class CliUnreadablePools : public CliServer, public ::testing::WithParamInterface<UnreadablePools> { };

// An answer the library cannot read (a pool without licences included) ends
// as a failed listing or attach that says so, with its JSON document, not as
// a bare exception text.
TEST_P(CliUnreadablePools, EndWithAFailedListingNotACrash)
{
    registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::POOLS;
    fault.kind = GetParam().kind;
    // With a null body, status, body and content type are left at the fault's own defaults.
    if (GetParam().body) {
        fault.status = 200;
        fault.body = GetParam().body;
        fault.contentType = "application/json";
    }
    s_server->injectFault(fault);

    const CliResult text = run({"list", "--available"});
    EXPECT_EQ(text.exitCode, 1) << describe(text);
    // The failure has to name the pool list as the thing that could not be read, in addition to
    // the reason, and print nothing on standard output.
    EXPECT_THAT(text.err, HasSubstr("Cannot read the server's pool list: ")) << describe(text);
    EXPECT_THAT(text.err, HasSubstr(GetParam().reason)) << describe(text);
    EXPECT_EQ(text.out, "");

    const CliResult json = run({"--json", "list", "--available"});
    EXPECT_EQ(json.exitCode, 1) << describe(json);
    const auto failed = json.json().at("").at(0);
    EXPECT_EQ(failed.at("code").as_integer(), 5);
    EXPECT_THAT(failed.at("message").as_string(), HasSubstr("Cannot read the server's pool list"));

    // Attaching reads the same list first.
    const CliResult attach = run({"--json", "attach", "--pool", POOL_7101});
    EXPECT_EQ(attach.exitCode, 1) << describe(attach);
    // Attach reads the pool list first, so the same failure reaches it. It reports code 2, where
    // the listing reports 5.
    EXPECT_EQ(attach.json().at("code").as_integer(), 2);
    EXPECT_THAT(attach.err, HasSubstr("Cannot read the server's pool list: ")) << describe(attach);
}

INSTANTIATE_TEST_SUITE_P(Answers, CliUnreadablePools,
                         ::testing::Values(UnreadablePools{"JsonTypeOnText", "json-not-json", nullptr, ""},
                                           UnreadablePools{
                                               "PoolWithoutLicences", "status",
                                               R"([{"id":"a1","providedProducts":[],"productId":"9","productName":"P",)"
                                               R"("quantity":1,"consumed":0,"licenses":[]}])",
                                               "index out of bounds"}),
                         [](const auto& info) { return std::string(info.param.name); });

/// A pool list of count pools as the server writes them, each about a
/// kilobyte (the local server takes a fault of at most a megabyte), in descending order of their ids (the listing sorts them).
std::string largePoolList(int count)
{
    std::string text = "[";
    for (int i = count - 1; i >= 0; --i) {
        // Ids and product ids run from 100000 + count - 1 down to 100000. Their fixed width of six
        // digits lets the listing's string sort match the numeric order.
        const std::string n = std::to_string(100000 + i);
        text += R"({"id":"pool)" + n + R"(","productId":")" + n + R"(","productName":"QXSE base )" + n +
                R"(","quantity":10,"consumed":)" + std::to_string(i % 11) +
                R"(,"startDate":"2026-01-01T00:00:00+0000","endDate":"2099-01-01T00:00:00+0000",)"
                R"("licenses":[{"grade":"standard","architecture":"x86_64","version":"2.0"}],"providedProducts":[],)"
                R"("attributes":[{"name":"support_level","value":"Standard"},{"name":"note","value":")" +
                std::string(600, 'x') + R"("}],"owner":{"key":"acme","displayName":"ACME"}})";
        // A comma follows each record except the last one written (i == 0), which closes the
        // array.
        text += i ? "," : "]";
    }
    return text;
}

// A large answer read as it arrives, in many pieces: every pool is listed,
// by pool id, whatever order the server wrote them in.
TEST_F(CliServer, ALargeListIsReadAsItArrives)
{
    registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::POOLS;
    fault.status = 200;
    // 700 pools of about a kilobyte each stay under the server's one-megabyte limit for a fault
    // body.
    fault.body = largePoolList(700);
    s_server->injectFault(fault);

    const CliResult text = run({"list", "--available"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    std::vector<std::string> ids;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        ids.push_back(line.substr(0, line.find(' ')));
    }
    // One header line plus 700 pool lines. ids[1] is the lowest id even though the server wrote it
    // last.
    ASSERT_EQ(ids.size(), 701u);
    EXPECT_EQ(ids[1], "pool100000");
    EXPECT_EQ(ids.back(), "pool100699");
    EXPECT_TRUE(std::is_sorted(ids.begin() + 1, ids.end()));

    const auto pools = run({"--json", "list", "--available"}).json();
    EXPECT_EQ(pools.size(), 700u);
    // Spot-checks one pool's consumed value in the JSON against the formula: 234 % 11 = 3.
    EXPECT_EQ(pools.at("pool100234").at(0).at("details").at("consumed"), web::json::value::number(234 % 11));
}

// Like UnreadablePools, but the body is a std::string because it is built at run time from
// largePoolList.
struct BrokenLargeList {
    const char* name;
    const char* kind;
    std::string body;
    const char* reason; ///< what the error says besides the server's name
};

void PrintTo(const BrokenLargeList& c, std::ostream* os)
{
    *os << c.name;
}

class CliBrokenLargeList : public CliServer, public ::testing::WithParamInterface<BrokenLargeList> { };

// A large answer that goes wrong part-way, after many pools were read: the
// command fails and says why, and prints no part of the list as if it were
// the whole (the table and --json come only after the last pool).
TEST_P(CliBrokenLargeList, FailsWithoutAPartialList)
{
    registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::POOLS;
    fault.kind = GetParam().kind;
    fault.status = 200;
    fault.body = GetParam().body;
    s_server->injectFault(fault);

    const CliResult text = run({"list", "--available"});
    EXPECT_EQ(text.exitCode, 1) << describe(text);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr(GetParam().reason)) << describe(text);

    const CliResult json = run({"--json", "list", "--available"});
    EXPECT_EQ(json.exitCode, 1) << describe(json);
    const auto document = json.json();
    // The JSON document holds only the empty key with its failure record, and no pools.
    EXPECT_EQ(document.size(), 1u);
    EXPECT_EQ(document.at("").at(0).at("code").as_integer(), 5);
    EXPECT_THAT(document.at("").at(0).at("message").as_string(), HasSubstr(GetParam().reason));
}

// Finds where poolId's record starts, then the first full licences array after it, which is that
// pool's own, and replaces it with an empty array.
std::string withoutLicencesAt(std::string list, const std::string& poolId)
{
    const std::size_t pool = list.find(R"({"id":")" + poolId + '"');
    const std::string licences = R"("licenses":[{"grade":"standard","architecture":"x86_64","version":"2.0"}])";
    list.replace(list.find(licences, pool), licences.size(), R"("licenses":[])");
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CliBrokenLargeList,
    ::testing::Values(
        BrokenLargeList{"CutShort", "status", largePoolList(700).substr(0, 400000),
                        "Cannot read the server's pool list: the answer ends after 400000 bytes, before the list "
                        "does: it was cut short"},
        BrokenLargeList{"GarbageHalfway", "status",
                        largePoolList(700).insert(largePoolList(700).find(R"({"id":"pool100350")") - 1, " x"),
                        "where a ',' or ']' belongs after a pool"},
        BrokenLargeList{"PoolWithoutLicencesHalfway", "status", withoutLicencesAt(largePoolList(700), "pool100350"),
                        "Cannot read the server's pool list: index out of bounds"},
        BrokenLargeList{"ConnectionClosedHalfway", "close", largePoolList(700), "localhost:"}),
    [](const auto& info) { return std::string(info.param.name); });

/// The lines of standard error that the command wrote (the sanitizers may
/// add a report of their own).
std::vector<std::string> commandLines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("-----", 0) == 0) {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

// Without --verbose, a failed network operation is one line that names the
// cause and what to do; the HTTP library's own text stays in the log.
TEST_F(CliServer, NetworkFailureIsOneLineNamingTheCause)
{
    const std::string server = "localhost:" + std::to_string(s_server->port());
    const std::string ca = (m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt").string();
    // Sends the tool's log to a file inside the root, so that the HTTP library's own text can be
    // looked for there.
    m_root.write("etc/orvel-subscription/common.yaml", "server:\n  baseurl: " + s_server->baseUrl() +
                                                           "\n  port: " + std::to_string(s_server->port()) +
                                                           "\nlogging:\n  file: /var/log/orvel-subscription.log\n");
    m_root.write("var/log/orvel-subscription.log", "");
    {
        SCOPED_TRACE("wrong password");
        const CliResult result = run({"register", "--username", "alice", "--password", "wrong"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(commandLines(result.err),
                    ElementsAre("orvel-subscription: Cannot get owner: Wrong user name or password. Server "
                                "response: Invalid Credentials"));
    }
    {
        SCOPED_TRACE("server certificate not trusted");
        // The server's CA is kept aside, replaced by a freshly minted unrelated root, and written
        // back after this case, so the registration below can succeed.
        const std::string serverCa = m_root.read("usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
        m_root.write("usr/share/orvel-subscription/ca/ca-candlepin-root.crt",
                     certfactory::mint(certfactory::rootCaPlan("Unrelated CA")).certPem);
        const CliResult result = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(commandLines(result.err),
                    ElementsAre("orvel-subscription: Could not download intermediate certificates: The server "
                                "certificate of " +
                                server +
                                " is not trusted (unable to get local issuer certificate): neither the CA "
                                "certificate in " +
                                ca +
                                " nor a CA certificate of the system issued it. Put the server's CA certificate "
                                "in " +
                                ca + "."));
        m_root.write("usr/share/orvel-subscription/ca/ca-candlepin-root.crt", serverCa);
    }
    registerAlice();
    {
        SCOPED_TRACE("connection refused");
        // Saving port 1 into the configuration points every later command at a port where nothing
        // listens.
        const CliResult stopped = run({"config", "--set", "server.port=1", "--save"});
        ASSERT_EQ(stopped.exitCode, 0) << describe(stopped);
        const CliResult result = run({"list", "--available"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(commandLines(result.err),
                    ElementsAre("orvel-subscription: Cannot connect to the server localhost:1: the connection was "
                                "refused or the host is unreachable. Check that the server is running and that "
                                "server.baseurl and server.port are right."));
        // The library's exception text is absent from the one error line but shows up in the log
        // file.
        EXPECT_THAT(m_root.read("var/log/orvel-subscription.log"), HasSubstr("HTTP EXCEPTION:"));
    }
}

// What is left of each pool and what keeps it from entitling the host,
// one case per pool of a small organisation.
TEST_F(CliTest, ListAvailableTellsWhatIsLeftOfEachPool)
{
    ScratchRoot data;
    // Seven pools of one product cover what is left and what blocks each one: open, full,
    // over-consumed, zero quantity, unlimited (-1), not yet started and expired.
    data.write("data.yaml", R"(owners:
  - {key: acme}
users:
  - {name: alice, password: alice-pass, owners: [acme]}
products:
  - {id: "7001", name: QXSE base 2.0, version: "2.0", arch: x86_64}
licenses: &x86 [{grade: standard, architecture: x86_64, version: "2.0"}]
pools:
  - {id: pool-open, owner: acme, product: "7001", licenses: *x86, quantity: 10, consumed: 2}
  - {id: pool-full, owner: acme, product: "7001", licenses: *x86, quantity: 3, consumed: 3}
  - {id: pool-over, owner: acme, product: "7001", licenses: *x86, quantity: 2, consumed: 5}
  - {id: pool-none, owner: acme, product: "7001", licenses: *x86, quantity: 0}
  - {id: pool-free, owner: acme, product: "7001", licenses: *x86, quantity: -1, consumed: 7}
  - {id: pool-late, owner: acme, product: "7001", licenses: *x86, quantity: 5, startDate: 10, endDate: 20}
  - {id: pool-gone, owner: acme, product: "7001", licenses: *x86, quantity: 5, consumed: 5, startDate: -20, endDate: -10}
)");
    // This test has its own server loaded from the data file, so it sets up the host root itself
    // instead of using CliServer.
    testsupport::LocalServer server;
    testsupport::LocalServerOptions options;
    options.dataFile = (data / "data.yaml").string();
    options.keyType = "ec";
    server.start(options);
    fs::create_directories(m_root / "usr/share/orvel-subscription/ca");
    fs::copy_file(server.caFile(), m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
    m_root.write("etc/orvel-subscription/common.yaml",
                 "server:\n  baseurl: " + server.baseUrl() + "\n  port: " + std::to_string(server.port()) + "\n");
    m_root.write("etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");
    const CliResult registered = run({"register", "--username", "alice", "--password", "alice-pass"});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);

    const CliResult listed = run({"list", "--available"});
    ASSERT_EQ(listed.exitCode, 0) << describe(listed);
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // Cells are parted by two spaces or more.
        std::vector<std::string> cells;
        // Splits a line on runs of two or more spaces, while single spaces inside a cell are kept.
        // Each cell ends at the next "  ", and the next cell starts at the first non-space after
        // it.
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t end = line.find("  ", at);
            cells.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? line.size() : line.find_first_not_of(' ', end);
        }
        rows[cells.front()] = cells;
    }
    struct Case {
        const char* pool;
        const char* available;
        const char* status;
    };
    // What is left is quantity minus consumed, shown as 0 when that is negative: 10 - 2 gives "8
    // of 10", and 2 - 5 gives "0 of 2".
    const Case cases[] = {
        {"pool-open", "8 of 10", "Not subscribed"},   {"pool-full", "0 of 3", "Used up"},
        {"pool-over", "0 of 2", "Used up"},           {"pool-none", "0 of 0", "Used up"},
        {"pool-free", "Unlimited", "Not subscribed"}, {"pool-late", "5 of 5", "Not yet valid"},
        {"pool-gone", "0 of 5", "Expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pool);
        // A pool row has seven cells, with what is left in cell 3, the status in cell 4 and the
        // two dates in cells 5 and 6.
        ASSERT_EQ(rows[c.pool].size(), 7u) << listed.out;
        EXPECT_EQ(rows[c.pool][3], c.available) << listed.out;
        EXPECT_EQ(rows[c.pool][4], c.status) << listed.out;
        for (std::size_t date : {5u, 6u}) {
            // Each date cell is exactly 10 characters, a day without a time.
            EXPECT_EQ(rows[c.pool][date].size(), 10u) << rows[c.pool][date];
        }
    }
}

// ---------------------------------------------------------------- hostile names

TEST_F(CliTest, NamesFromTheServerReachTheTerminalEscaped)
{
    // Organisation, product, architecture and pool id each carry what would
    // clear the screen, set the window title, ring, recolour or overwrite.
    ScratchRoot data;
    data.write("data.yaml", R"(owners:
  - {key: "evil\e[2J\e[H"}
  - {key: acme}
users:
  - {name: mallory, password: mallory-pass, owners: ["evil\e[2J\e[H", acme]}
products:
  - {id: "7001", name: "QX\e]0;owned\a base \x9b31m", version: "2.0", arch: x86_64}
pools:
  - {id: "pool\r1", owner: acme, product: "7001", quantity: 3,
     licenses: [{grade: gold, architecture: "x86\b\b\b64", version: "2.0"}]}
)");
    testsupport::LocalServer server;
    testsupport::LocalServerOptions options;
    options.dataFile = (data / "data.yaml").string();
    options.keyType = "ec";
    server.start(options);
    fs::create_directories(m_root / "usr/share/orvel-subscription/ca");
    fs::copy_file(server.caFile(), m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
    m_root.write("etc/orvel-subscription/common.yaml",
                 "server:\n  baseurl: " + server.baseUrl() + "\n  port: " + std::to_string(server.port()) + "\n");
    m_root.write("etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");

    // The library's own prompt lists the organisations.
    const CliResult registered = run({"register", "--username", "mallory"}, "mallory-pass\nacme\n");
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    // Control bytes in names are printed as \xNN escapes, including in the organisation list that
    // the prompt shows.
    EXPECT_THAT(registered.err, HasSubstr("organizations: evil\\x1b[2J\\x1b[H, acme\n"));
    EXPECT_EQ(controlBytesIn(registered.err), "");

    const CliResult listed = run({"list", "--available"});
    ASSERT_EQ(listed.exitCode, 0) << describe(listed);
    EXPECT_THAT(listed.out, HasSubstr("pool\\x0d1  7001 QX\\x1b]0;owned\\x07 base \\u009b31m  x86\\x08\\x08\\x0864"));
    EXPECT_EQ(controlBytesIn(listed.out), "");
    // Scripts get the names as the server sent them.
    const auto pools = run({"--json", "list", "--available"}).json();
    // JSON keeps the raw bytes. The literal is split after \x9b because a \x escape would also
    // take the hex digits "31" that follow it.
    EXPECT_EQ(pools.at("pool\r1").at(0).at("name").as_string(), "QX\x1b]0;owned\x07 base \xc2\x9b"
                                                                "31m");
}

// ---------------------------------------------------------------------------
// Two state-changing commands on one host, the second started while the
// server holds the first one's request: the first has the state lock and has
// changed nothing yet, so what the second read when it started is stale by
// the time it gets the lock. Each pair must end as if run one after the
// other: one live consumer (or none), the host holding its identity, and
// the host's entitlements those the server lists for it.

struct RacingPair {
    // name labels the case in test names. before lists the commands that run alone first.
    const char* name;
    std::vector<std::vector<std::string>> before; // run alone first
    std::vector<std::string> first;
    // The first command's request to this endpoint is held by the server, so the second command
    // starts while the first holds the state lock.
    const char* held; // the endpoint of the first's request that the server holds
    std::vector<std::string> second;
    // secondExit and secondSays are what the second command must end with and print on standard
    // output or error.
    int secondExit;
    const char* secondSays; // in the second's output
    // The number of consumers at the server that are not marked deleted once both commands have
    // finished.
    std::size_t liveConsumers;
};

void PrintTo(const RacingPair& pair, std::ostream* os)
{
    *os << pair.name;
}

const std::vector<std::string> REGISTER_ALICE{"register", "--username", "alice", "--password", "alice-demo-pass"};
const std::vector<std::string> FORCE_ALICE{"register",   "--username",      "alice",
                                           "--password", "alice-demo-pass", "--force"};
const std::vector<std::string> REGISTER_KEY{"register", "--org", "acme", "--activationkey", "web-servers"};
// Text that a second registration must print when it finds the host already registered by the
// first.
const char* const ALREADY = "This system is already registered";

const RacingPair RACING_PAIRS[] = {
    {"TwoRegistrations", {}, REGISTER_ALICE, testsupport::endpoint::REGISTER, REGISTER_ALICE, 1, ALREADY, 1},
    {"TwoKeyRegistrations", {}, REGISTER_KEY, testsupport::endpoint::REGISTER, REGISTER_KEY, 1, ALREADY, 1},
    {"KeyThenUserRegistration", {}, REGISTER_KEY, testsupport::endpoint::REGISTER, REGISTER_ALICE, 1, ALREADY, 1},
    {"TwoForcedRegistrations",
     {REGISTER_ALICE},
     FORCE_ALICE,
     testsupport::endpoint::REGISTER,
     FORCE_ALICE,
     0,
     "The system has been registered with ID: ",
     1},
    {"ForcedRegistrationThenAttach",
     {REGISTER_ALICE},
     FORCE_ALICE,
     testsupport::endpoint::REGISTER,
     {"attach", "--pool", POOL_UNLIMITED},
     0,
     "",
     1},
    {"ForcedRegistrationThenRemoveAll",
     {REGISTER_ALICE, {"attach", "--pool", POOL_UNLIMITED}},
     {"register", "--org", "acme", "--activationkey", "web-servers", "--force"},
     testsupport::endpoint::REGISTER,
     {"remove", "--all"},
     0,
     "All entitlements have been removed: 2 at the server, 2 certificate(s) deleted on this host.",
     1},
    {"TwoUnregistrations",
     {REGISTER_ALICE},
     {"unregister"},
     testsupport::endpoint::UNREGISTER,
     {"unregister"},
     0,
     "The system is not registered.",
     0},
};

class CliServerRace : public CliServer, public ::testing::WithParamInterface<RacingPair> {
protected:
    // The second starts once the first's request has reached the server
    // (its fault is used up), and the server answers it 2.5 s later.
    std::pair<CliResult, CliResult> race(const RacingPair& pair) const
    {
        // A single-use 2.5 s delay on the held endpoint. pendingFaults drops to 0 once the first
        // command's request has reached it.
        testsupport::FaultPlan hold;
        hold.endpoint = pair.held;
        hold.kind = "delay";
        hold.delayMs = 2500;
        hold.times = 1;
        s_server->injectFault(hold);
        auto first = std::async(std::launch::async, [&] { return run(pair.first); });
        // Polls every 20 ms until the fault is used up, or until the first command has already
        // finished, so the loop also ends if the held request never comes.
        while (s_server->pendingFaults() != 0 &&
               first.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) { }
        auto second = std::async(std::launch::async, [&] { return run(pair.second); });
        // Waits for both commands. The lambdas capture pair and this by reference, which stay
        // valid until the futures have been collected here.
        return {first.get(), second.get()};
    }

    // Serials of the entitlement certificates on the host, each with its key.
    std::set<std::string> hostSerials() const
    {
        // A certificate named "<serial>.pem" and a key named "<serial>-key.pem" both give the same
        // serial. For example, "123.pem" and "123-key.pem" both add 123.
        std::set<std::string> serials;
        const fs::path dir = m_root / "etc/pki/entitlement";
        if (!fs::exists(dir)) {
            return serials;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            const auto key = name.find("-key.pem");
            const std::string serial =
                key == std::string::npos ? name.substr(0, name.find(".pem")) : name.substr(0, key);
            serials.insert(serial);
            // Each serial must have both files. A lone certificate or a lone key fails the test.
            EXPECT_TRUE(fs::exists(dir / (serial + ".pem"))) << "a key without its certificate: " << name;
            EXPECT_TRUE(fs::exists(dir / (serial + "-key.pem"))) << "a certificate without its key: " << name;
        }
        return serials;
    }
};

TEST_P(CliServerRace, SecondActsOnWhatTheFirstLeft)
{
    const RacingPair& pair = GetParam();
    for (const auto& command : pair.before) {
        const CliResult result = run(command);
        ASSERT_EQ(result.exitCode, 0) << describe(result);
    }

    // Runs the pair, then checks the result against the server's state rather than the order of
    // events.
    const auto [first, second] = race(pair);

    EXPECT_EQ(first.exitCode, 0) << describe(first);
    EXPECT_EQ(second.exitCode, pair.secondExit) << describe(second);
    EXPECT_THAT(second.out + second.err, HasSubstr(pair.secondSays)) << describe(second);
    // The second command must not take the first one's changes for a consumer deleted at the
    // server.
    EXPECT_THAT(second.err, Not(HasSubstr("was deleted at the server"))) << describe(second);

    const auto state = s_server->state();
    std::vector<web::json::value> live;
    for (const auto& consumer : state.at("consumers").as_array()) {
        if (!consumer.at("deleted").as_bool()) {
            live.push_back(consumer);
        }
    }
    ASSERT_EQ(live.size(), pair.liveConsumers) << state.serialize();
    const CliResult status = run({"--json", "status"});
    // With no live consumer, the host must be unregistered and hold no entitlement files.
    if (live.empty()) {
        EXPECT_EQ(status.exitCode, 1) << describe(status);
        EXPECT_TRUE(hostSerials().empty());
        return;
    }
    ASSERT_EQ(status.exitCode, 0) << describe(status);
    EXPECT_EQ(status.json().at("details").at("uuid").as_string(), live.front().at("uuid").as_string());
    std::set<std::string> atServer;
    for (const auto& entitlement : live.front().at("entitlements").as_array()) {
        atServer.insert(entitlement.at("serial").as_string());
    }
    // The host's entitlement files must match the serials the server lists for the live consumer,
    // no more and no fewer.
    EXPECT_EQ(hostSerials(), atServer) << state.serialize();
}

INSTANTIATE_TEST_SUITE_P(Pairs, CliServerRace, ::testing::ValuesIn(RACING_PAIRS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- repositories

// Organisation-wide content access through the command: registering with the
// key is all it takes; repos lists and changes, attach says it is not
// needed, status names the mode.
TEST_F(CliServer, ReposInAnOrganisationWithContentAccess)
{
    // Adds the content base URL to the configuration, so repos can check whether each repository
    // is reachable at the server.
    m_root.write("etc/orvel-subscription/common.yaml", "server:\n  baseurl: " + s_server->baseUrl() +
                                                           "\n  port: " + std::to_string(s_server->port()) +
                                                           "\ncontent:\n  base_url: " + s_server->url() + "/content\n");
    // The apt sources directory is created first, so that registering can write the sources file
    // into it.
    fs::create_directories(m_root / "etc/apt/sources.list.d");
    const CliResult registered = run({"register", "--org", "initech", "--activationkey", "all-content"});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    const fs::path sources = m_root / "etc/apt/sources.list.d/orvel-subscription.sources";
    ASSERT_TRUE(fs::exists(sources));

    const CliResult listed = run({"repos", "--list"});
    ASSERT_EQ(listed.exitCode, 0) << describe(listed);
    EXPECT_THAT(listed.out, HasSubstr("qxse-2-base\n  Name:"));
    EXPECT_THAT(listed.out, HasSubstr("Enabled:     yes (server default)"));
    EXPECT_THAT(listed.out, HasSubstr("Reachable:   yes"));
    // The demo's arm64 set is for another architecture, and says so.
    EXPECT_THAT(listed.out, HasSubstr("qxse-2-arm\n  Offered:     no: it is not for this host's architecture"));

    const auto json = run({"--json", "repos", "--list"}).json();
    bool sawBase = false;
    for (const auto& repo : json.at("repositories").as_array()) {
        if (repo.at("label").as_string() == "qxse-2-base") {
            sawBase = true;
            EXPECT_TRUE(repo.at("contentAccess").as_bool());
            EXPECT_EQ(repo.at("manager").as_string(), "apt");
            EXPECT_THAT(repo.at("certificate").as_string(), HasSubstr("/etc/pki/entitlement/"));
        }
    }
    EXPECT_TRUE(sawBase);

    const CliResult disabled = run({"repos", "--disable", "qxse-2-base"});
    ASSERT_EQ(disabled.exitCode, 0) << describe(disabled);
    EXPECT_THAT(disabled.out, HasSubstr("Repository qxse-2-base is disabled."));
    // The local choice to disable the repository survives a refresh from the server.
    ASSERT_EQ(run({"refresh"}).exitCode, 0);
    EXPECT_THAT(run({"repos", "--list"}).out, HasSubstr("Enabled:     no (local choice)"));
    const CliResult unknown = run({"repos", "--enable", "no-such-repo"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_THAT(unknown.err, HasSubstr("No repository no-such-repo is offered to this system"));

    // In content-access mode, attaching a pool exits 0 with a note that it is not needed, and no
    // attach request is sent.
    const CliResult attached = run({"attach", "--pool", "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f07"});
    EXPECT_EQ(attached.exitCode, 0) << describe(attached);
    EXPECT_THAT(attached.out, HasSubstr("attaching is not needed"));
    EXPECT_TRUE(s_server->requestLog("attach").empty());
    EXPECT_THAT(run({"status"}).out, HasSubstr("Content access: organization-wide"));

    ASSERT_EQ(run({"unregister"}).exitCode, 0);
    // Unregistering removes the sources file that registration wrote.
    EXPECT_FALSE(fs::exists(sources));
}

} // namespace
} // namespace clitest
