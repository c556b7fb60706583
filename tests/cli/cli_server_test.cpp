// The command against the local subscription server: a user's session from
// registration to unregistration, the prompts without a terminal, and how
// server failures reach the user.

#include "clifixture.h"

#include "localserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const char* const POOL_7101 = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03";
const char* const POOL_UNLIMITED = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f04";
const char* const POOL_FUTURE = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f06";

class CliServer : public CliTest {
protected:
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
        s_server.reset();
        s_products.reset();
    }

    // A host image as an administrator would find it: the demo host's
    // product certificates, the server's CA, a configuration pointing at
    // the server and a machine id.
    void SetUp() override
    {
        s_server->reset();
        for (const char* dir : {"product", "product-os"}) {
            const fs::path target = m_root / (std::string("usr/share/orvel-subscription/") + dir);
            fs::create_directories(target);
            fs::copy(s_products->path() / dir, target, fs::copy_options::recursive);
        }
        fs::create_directories(m_root / "usr/share/orvel-subscription/ca");
        fs::copy_file(s_server->caFile(), m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt");
        m_root.write("etc/orvel-subscription/common.yaml",
                     "server:\n  baseurl: " + s_server->baseUrl() + "\n  port: " + std::to_string(s_server->port()) +
                         "\n");
        m_root.write("etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");
    }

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

    static std::unique_ptr<ScratchRoot> s_products;
    static std::unique_ptr<testsupport::LocalServer> s_server;
};

std::unique_ptr<ScratchRoot> CliServer::s_products;
std::unique_ptr<testsupport::LocalServer> CliServer::s_server;

TEST_F(CliServer, RegisterThenStatusShowTheNewConsumer)
{
    const CliResult registered = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    EXPECT_THAT(registered.out, HasSubstr("The system has been registered with ID: "));

    const CliResult status = run({"--json", "status"});
    EXPECT_EQ(status.exitCode, 0) << describe(status);
    const std::string uuid = status.json().at("details").at("uuid").as_string();
    EXPECT_THAT(registered.out, HasSubstr(uuid));
    EXPECT_TRUE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));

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
    slow.endpoint = testsupport::endpoint::REGISTER;
    slow.kind = "delay";
    slow.delayMs = 2000;
    s_server->injectFault(slow);
    std::string cmdline;
    const CliResult result = runCliProbing(
        {"--root", m_root.path().string(), "register", "--username", "alice", "--password", "alice-demo-pass"},
        [&](pid_t pid) {
            if (s_server->requestLog().empty()) {
                return false;
            }
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            cmdline = text.str();
            return true;
        });
    EXPECT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(cmdline, HasSubstr("--password"));
    EXPECT_THAT(cmdline, Not(HasSubstr("alice-demo-pass")));
}

TEST_F(CliServer, JsonOutputStaysParsableWhenThePromptIsShown)
{
    const CliResult result = run({"--json", "register", "--username", "bob"}, "bob-demo-pass\nacme\n");
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    const auto record = result.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_FALSE(record.at("details").at("uuid").as_string().empty());
}

struct RegisterFailure {
    std::vector<std::string> args;
    std::string input;
    std::string message;
};

void PrintTo(const RegisterFailure& c, std::ostream* os)
{
    *os << c.message;
}

class CliServerRegisterFailure : public CliServer, public ::testing::WithParamInterface<RegisterFailure> {};

TEST_P(CliServerRegisterFailure, ExitsWith1AndLeavesTheHostUnregistered)
{
    std::vector<std::string> args{"register"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const CliResult result = run(args, GetParam().input);
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message)) << describe(result);
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliServerRegisterFailure,
    ::testing::Values(RegisterFailure{{"--username", "alice", "--password", "wrong"}, "", "Invalid Credentials"},
                      RegisterFailure{{"--username", "bob"}, "bob-demo-pass\nnope\n", "Not valid organization name."},
                      RegisterFailure{{"--username", "alice"}, "", "Empty password."},
                      RegisterFailure{{"--username", "alice", "--password", "alice-demo-pass", "--org", "globex"},
                                      "",
                                      "Insufficient permissions"},
                      RegisterFailure{{"--username", "alice", "--password", "alice-demo-pass", "--serverurl", "x"},
                                      "",
                                      "Error parsing 'server-url' argument."}));

TEST_F(CliServer, RegisteringAgainNeedsForce)
{
    registerAlice();
    const std::string first = run({"--json", "status"}).json().at("details").at("uuid").as_string();

    const CliResult again = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("already registered"));

    const CliResult forced = run({"register", "--username", "alice", "--password", "alice-demo-pass", "--force"});
    ASSERT_EQ(forced.exitCode, 0) << describe(forced);
    EXPECT_THAT(forced.out, Not(HasSubstr(first)));
}

TEST_F(CliServer, ListAvailableShowsTheOrganisationsPools)
{
    registerAlice();
    const CliResult text = run({"list", "--available"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Pool ID"));
    EXPECT_THAT(text.out, HasSubstr(POOL_7101));
    EXPECT_THAT(text.out, HasSubstr("Unlimited"));

    const auto pools = run({"--json", "list", "--available"}).json();
    EXPECT_EQ(pools.size(), 5u);  // acme's pools; globex's are not offered
    const auto& product = pools.at(POOL_7101).at(0);
    EXPECT_EQ(product.at("id").as_string(), "7101");
    EXPECT_EQ(product.at("details").at("quantity").as_string(), "1");
    EXPECT_EQ(pools.at(POOL_UNLIMITED).at(0).at("details").at("quantity").as_string(), "-1");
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

    const CliResult again = run({"attach", "--pool", POOL_7101});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_FALSE(again.err.empty());

    const CliResult removed = run({"remove", "--serial", serial});
    ASSERT_EQ(removed.exitCode, 0) << describe(removed);
    EXPECT_THAT(removed.out, HasSubstr("Activation removed"));
    EXPECT_TRUE(consumedSerial("7101").empty());
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REMOVE).size(), 1u);

    const CliResult unknown = run({"--json", "remove", "--serial", serial});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.json().at("code").as_integer(), 5);
}

TEST_F(CliServer, AutoAttachReportsOneLinePerInstalledProduct)
{
    registerAlice();
    const CliResult result = run({"attach", "--auto"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("Looking for pools"));
    EXPECT_THAT(result.out, HasSubstr("[1/3] Successfully attached to pool: "));
    EXPECT_THAT(result.out, HasSubstr("[3/3] "));
    EXPECT_THAT(result.out, HasSubstr("Auto attach was completed successfully"));
    EXPECT_EQ(run({"--json", "list", "--consumed"}).json().size(), 3u);

    // Attaching the same pools again fails for each product: exit code 1,
    // the record tells which.
    const CliResult again = run({"--json", "attach", "--auto"});
    EXPECT_EQ(again.exitCode, 1);
    const auto record = again.json();
    EXPECT_EQ(record.at("code").as_integer(), 1);
    EXPECT_EQ(record.at("attached").size(), 3u);
}

TEST_F(CliServer, UnregisterRemovesTheIdentityAndEntitlements)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    const CliResult result = run({"unregister"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("System has been unregistered."));
    EXPECT_FALSE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));
    EXPECT_TRUE(fs::is_empty(m_root / "etc/pki/entitlement"));
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

TEST_F(CliServer, RootsAreIndependentHosts)
{
    const bool hostRegistered = fs::exists("/etc/pki/consumer/cert.pem");
    registerAlice();
    ScratchRoot other;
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
    EXPECT_EQ(poolIds("qxdb*"), (std::set<std::string>{POOL_7101, POOL_FUTURE}));
    EXPECT_EQ(poolIds("*SUITE"), (std::set<std::string>{POOL_UNLIMITED}));

    const CliResult text = run({"list", "--available", "--matches", "QXDB cluster 14"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_THAT(text.out, HasSubstr("Starts"));
    EXPECT_THAT(text.out, HasSubstr("Ends"));
    EXPECT_THAT(text.out, HasSubstr("(not yet valid)"));
    EXPECT_THAT(text.out, HasSubstr(POOL_FUTURE));
    EXPECT_THAT(text.out, Not(HasSubstr(POOL_7101)));
    const auto future = run({"--json", "list", "--available"}).json().at(POOL_FUTURE).at(0).at("details");
    EXPECT_EQ(future.at("validity").as_string(), "future");
    EXPECT_FALSE(future.at("startDate").as_string().empty());

    const CliResult none = run({"list", "--available", "--matches", "nothing*"});
    EXPECT_EQ(none.exitCode, 0) << describe(none);
    EXPECT_THAT(none.out, HasSubstr("No subscription pools available to this host match nothing*."));
}

TEST_F(CliServer, RegisterWithAnActivationKeyListsWhatTheKeyAttached)
{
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
    for (const auto& record : consumed.as_array()) {
        EXPECT_THAT(result.out, HasSubstr(record.at("serial").as_string()));
    }

    const CliResult again = run({"--json", "register", "--org", "acme", "--activationkey", "web-servers",
                                 "--activationkey", "no-such-key", "--force"});
    ASSERT_EQ(again.exitCode, 0) << describe(again);
    const auto record = again.json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_FALSE(record.at("details").at("uuid").as_string().empty());
    EXPECT_EQ(record.at("entitlements").size(), 2u);
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REGISTER).back().query,
              "owner=acme&activation_keys=web-servers,no-such-key");
}

TEST_F(CliServer, RegisterWithAnUnknownActivationKeyFails)
{
    const CliResult result = run({"register", "--org", "acme", "--activationkey", "nope"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("None of the activation keys specified exist for this org."));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

TEST_F(CliServer, IdentityFromTheFilesAndFromTheServer)
{
    registerAlice();
    const std::string uuid = run({"--json", "status"}).json().at("details").at("uuid").as_string();
    s_server->clearLog();

    const CliResult local = run({"identity"});
    ASSERT_EQ(local.exitCode, 0) << describe(local);
    EXPECT_THAT(local.out, HasSubstr("Consumer UUID: " + uuid + "\n"));
    EXPECT_THAT(local.out, HasSubstr("Host name: "));
    EXPECT_THAT(local.out, HasSubstr("Organization: acme\n"));
    EXPECT_THAT(local.out, HasSubstr("Server: https://localhost:" + std::to_string(s_server->port()) +
                                     "/api/integrations/candlepin/gateway\n"));
    EXPECT_THAT(local.out, HasSubstr("Identity certificate valid from "));
    EXPECT_TRUE(s_server->requestLog().empty());

    const CliResult asked = run({"identity", "--server"});
    ASSERT_EQ(asked.exitCode, 0) << describe(asked);
    EXPECT_THAT(asked.out, HasSubstr("Name: "));
    EXPECT_THAT(asked.out, HasSubstr("Organization: acme (ACME Corporation)\n"));
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::CONSUMER).size(), 1u);

    const auto record = run({"--json", "identity", "--server"}).json();
    EXPECT_EQ(record.at("code").as_integer(), 0);
    EXPECT_EQ(record.at("uuid").as_string(), uuid);
    EXPECT_TRUE(record.at("fromServer").as_bool());
    EXPECT_EQ(record.at("organizationName").as_string(), "ACME Corporation");
    EXPECT_GT(record.at("lifeTime").at("notAfter").as_number().to_int64(), std::time(nullptr));
}

TEST_F(CliServer, IdentityOfAConsumerTheServerDeleted)
{
    registerAlice();
    const fs::path saved = m_root / "saved-consumer";
    fs::copy(m_root / "etc/pki/consumer", saved);
    ASSERT_EQ(run({"unregister"}).exitCode, 0);
    fs::copy(saved, m_root / "etc/pki/consumer");

    const CliResult result = run({"identity", "--server"});
    EXPECT_EQ(result.exitCode, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("The server has deleted consumer "));
    EXPECT_THAT(result.out, HasSubstr("Consumer UUID: "));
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

    const CliResult result = run({"remove", "--all"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("Activation removed: serial " + serial7101));
    EXPECT_THAT(result.out, HasSubstr("product Office suite"));
    EXPECT_THAT(result.out, HasSubstr("All entitlements have been removed: 2 at the server, 2 certificate(s) "
                                      "deleted on this host."));
    EXPECT_EQ(run({"--json", "list", "--consumed"}).json().size(), 0u);
    EXPECT_EQ(s_server->requestLog(testsupport::endpoint::REMOVE_ALL).size(), 1u);
    EXPECT_TRUE(s_server->requestLog(testsupport::endpoint::REMOVE).empty());

    const auto again = run({"--json", "remove", "--all"}).json();
    EXPECT_EQ(again.at("code").as_integer(), 0);
    EXPECT_EQ(again.at("removed").size(), 0u);
    EXPECT_EQ(again.at("details").at("deletedAtServer").as_string(), "0");
}

TEST_F(CliServer, RemoveTakesTheSerialInAnyCaseAndNamesOneItCannotFind)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_7101}).exitCode, 0);
    std::string serial = consumedSerial("7101");
    ASSERT_FALSE(serial.empty());

    const CliResult unknown = run({"remove", "--serial", "abc123"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_THAT(unknown.err, HasSubstr("No entitlement certificate with serial abc123 is installed"));

    for (char& c : serial) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const CliResult removed = run({"remove", "--serial", serial});
    ASSERT_EQ(removed.exitCode, 0) << describe(removed);
    EXPECT_THAT(removed.out, HasSubstr("Activation removed"));
    EXPECT_TRUE(consumedSerial("7101").empty());
}

struct UnreadablePools {
    const char* name;
    const char* kind;
    const char* body;  ///< nullptr: the kind's own body
    const char* reason;
};

void PrintTo(const UnreadablePools& c, std::ostream* os)
{
    *os << c.name;
}

class CliUnreadablePools : public CliServer, public ::testing::WithParamInterface<UnreadablePools> {};

// An answer the library cannot read (a pool without licences included) ends
// as a failed listing or attach that says so, with its JSON document, not as
// a bare exception text.
TEST_P(CliUnreadablePools, EndWithAFailedListingNotACrash)
{
    registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::POOLS;
    fault.kind = GetParam().kind;
    if (GetParam().body) {
        fault.status = 200;
        fault.body = GetParam().body;
        fault.contentType = "application/json";
    }
    s_server->injectFault(fault);

    const CliResult text = run({"list", "--available"});
    EXPECT_EQ(text.exitCode, 1) << describe(text);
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
    EXPECT_EQ(attach.json().at("code").as_integer(), 2);
    EXPECT_THAT(attach.err, HasSubstr("Cannot read the server's answer: ")) << describe(attach);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CliUnreadablePools,
    ::testing::Values(UnreadablePools{"JsonTypeOnText", "json-not-json", nullptr, ""},
                      UnreadablePools{"PoolWithoutLicences", "status",
                                      R"([{"id":"a1","providedProducts":[],"productId":"9","productName":"P",)"
                                      R"("quantity":1,"consumed":0,"licenses":[]}])",
                                      "index out of bounds"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace clitest
