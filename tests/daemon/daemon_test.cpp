// The D-Bus service against the local subscription server: every method as
// root, the same answers as the command's, the signals, who may call what,
// bad arguments, one call at a time, and the service's lifetime.

#include "daemonfixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace daemontest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pool ids of the local server's catalogue. The listing test expects exactly these five as
// available to alice's organisation.
const char* const POOL_7001 = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01";
const char* const POOL_7002 = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f02";
const char* const POOL_7101 = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03";
const char* const POOL_UNLIMITED = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f04";
const char* const POOL_FUTURE = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f06";
// The password test checks that this text never appears in the service's logs or state files.
const char* const ALICE_PASSWORD = "alice-demo-pass";

// Tests that call as another user or change file ownership skip themselves unless this is true.
bool privileged()
{
    return ::getuid() == 0;
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    // The stream buffer is copied whole, so binary content is read as it stands.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> productIdsOf(const std::vector<Dict>& products)
{
    // A set, so checks ignore order and duplicate ids count once.
    std::set<std::string> ids;
    for (const auto& product : products) {
        // Each record must have an "id" field of type string.
        ids.insert(field<std::string>(product, "id"));
    }
    return ids;
}

std::set<std::string> serialsOf(const std::vector<Dict>& products)
{
    // Serial sets let the test compare what a call returned with what `consumed()` lists, whatever
    // the order.
    std::set<std::string> serials;
    for (const auto& product : products) {
        serials.insert(field<std::string>(product, "serial"));
    }
    return serials;
}

/// A value of busctl's JSON output for an a{sv} result: {"type": "i", "data": 0}.
web::json::value member(const web::json::value& result, const std::string& name)
{
    // The reply's single a{sv} argument is element 0 of "data". Each of its entries is again a
    // {"type", "data"} pair, so the value sits under a second "data".
    return result.at("data").at(0).at(name).at("data");
}

#ifdef ORVEL_CLI_BINARY
ProcessResult runCli(const fs::path& root, std::vector<std::string> args)
{
    // The command runs on the same root as the service and prints JSON, so its answers can be
    // compared with the service's records.
    args.insert(args.begin(), {ORVEL_CLI_BINARY, "--root", root.string(), "--json"});
    return runProgram(args);
}
#endif

// Helpers shared by these tests, all built on the fixture's `call`, `records`, `details` and
// `signals`.
class Daemon : public DaemonTest {
protected:
    Dict registerAlice()
    {
        // The empty organisation string leaves the choice to the server. For alice the test
        // expects code 0.
        Dict result = call("Register", std::string("alice"), std::string(ALICE_PASSWORD), std::string(), Dict{});
        // `EXPECT` rather than `ASSERT`, so the caller gets the result even when registration
        // fails.
        EXPECT_EQ(code(result), 0) << message(result);
        return result;
    }

    std::vector<Dict> consumed()
    {
        // "consumed" with an empty pattern lists every entitlement the host holds.
        return records(call("ListPools", std::string("consumed"), std::string()), "products");
    }

    std::set<std::string> consumedProducts()
    {
        std::set<std::string> ids;
        for (const Dict& entitlement : consumed()) {
            // The product of an entitlement is read from its details, not from a top-level field.
            ids.insert(details(entitlement)["productId"]);
        }
        return ids;
    }

    std::size_t countSignals(const std::string& name) const
    {
        // Copies the signals once, then counts the matches by name.
        const auto all = signals();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Signal& s) { return s.name == name; }));
    }
};

// -- The interface ------------------------------------------------------------

struct Member {
    // Concatenated type codes of the input arguments, in order.
    std::string in;
    // Concatenated type codes of the output arguments. Signals leave this empty.
    std::string out;
};

/// The methods and signals of the interface in an introspection document:
/// name -> (input signature, output signature); signals under "signal:".
std::map<std::string, Member> interfaceMembers(const std::string& xml)
{
    // The map is keyed by member name, with signals under a "signal:" prefix so a method and a
    // signal of the same name cannot collide.
    std::map<std::string, Member> members;
    // Only the service's own interface is parsed. The standard interfaces in the same document are
    // ignored.
    const auto begin = xml.find(std::string("<interface name=\"") + INTERFACE + "\">");
    if (begin == std::string::npos) {
        // An absent interface yields an empty map, so the caller's size assertion fails and prints
        // the XML.
        return members;
    }
    // Cuts the text at the first closing interface tag after the opening one, so members of later
    // interfaces are not read.
    const std::string body = xml.substr(begin, xml.find("</interface>", begin) - begin);
    // `[\s\S]*?` spans newlines and stops at the first closing tag, so each match holds one
    // member's arguments.
    const std::regex element(R"re(<(method|signal) name="([^"]+)">([\s\S]*?)</(method|signal)>)re");
    const std::regex arg(R"re(<arg ([^>]*)/>)re");
    const std::regex type(R"re(type="([^"]+)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), element), end; it != end; ++it) {
        const std::string kind = (*it)[1];
        Member member;
        const std::string args = (*it)[3];
        // Arguments are read in document order, so the types join into the signature. For example,
        // "s", "s", "s" and "a{sv}" give "sssa{sv}" for Register.
        for (std::sregex_iterator a(args.begin(), args.end(), arg); a != end; ++a) {
            const std::string attributes = (*a)[1];
            std::smatch t;
            std::regex_search(attributes, t, type);
            (attributes.find("direction=\"out\"") != std::string::npos ? member.out : member.in) += t[1].str();
        }
        // A later member with the same key would overwrite an earlier one. The count check in the
        // test relies on names being distinct.
        members[(kind == "signal" ? "signal:" : "") + (*it)[2].str()] = member;
    }
    return members;
}

TEST_F(Daemon, IntrospectionShowsEveryMethodAndSignalWithItsSignature)
{
    // The service has to be running on the test bus before it can be introspected.
    startDaemon();
    std::string xml;
    // Uses the standard Introspectable interface on the same proxy, so the XML describes the
    // object the tests call.
    m_proxy->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);

    const std::map<std::string, Member> expected{
        {"Status", {"", "a{sv}"}},
        {"Identity", {"b", "a{sv}"}},
        {"Register", {"sssa{sv}", "a{sv}"}},
        {"RegisterWithActivationKeys", {"sasa{sv}", "a{sv}"}},
        {"Unregister", {"", "a{sv}"}},
        {"ListPools", {"ss", "a{sv}"}},
        {"Attach", {"s", "a{sv}"}},
        {"AutoAttach", {"", "a{sv}"}},
        {"Remove", {"s", "a{sv}"}},
        {"RemoveAll", {"", "a{sv}"}},
        {"Refresh", {"", "a{sv}"}},
        {"Import", {"s", "a{sv}"}},
        {"Export", {"sas", "a{sv}"}},
        {"ConfigGet", {"s", "a{sv}"}},
        {"ConfigList", {"", "a{sv}"}},
        {"ConfigSet", {"ss", "a{sv}"}},
        {"Clean", {"", "a{sv}"}},
        {"ListRepositories", {"", "a{sv}"}},
        {"SetRepositoriesEnabled", {"asb", "a{sv}"}},
        {"signal:Progress", {"suus", ""}},
        {"signal:EntitlementsChanged", {"", ""}},
        {"signal:RepositoriesChanged", {"", ""}},
    };
    const std::map<std::string, Member> found = interfaceMembers(xml);
    // Equal sizes plus a hit for every expected name means the interface has no extra members.
    ASSERT_EQ(found.size(), expected.size()) << xml;
    for (const auto& [name, member] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(found.count(name), 1u) << xml;
        EXPECT_EQ(found.at(name).in, member.in);
        EXPECT_EQ(found.at(name).out, member.out);
    }
}

// -- Registration ---------------------------------------------------------------

TEST_F(Daemon, RegisterStatusIdentityAndUnregisterAsRoot)
{
    // The service runs as the test's own user. The tests assume root here, which the polkit tests
    // check explicitly.
    startDaemon();
    // Before registration Status answers code 1. After registering it answers 0, and after
    // Unregister 1 again.
    EXPECT_EQ(code(call("Status")), 1);

    const Dict registered = registerAlice();
    const std::string uuid = details(registered)["uuid"];
    ASSERT_FALSE(uuid.empty());
    // Registration writes the consumer certificate under the service's root, not the real
    // system's.
    EXPECT_TRUE(fs::exists(root() / "etc/pki/consumer/cert.pem"));
    // Exactly one register request reached the server, sent with alice's user name.
    ASSERT_EQ(server().requestLog("register").size(), 1u);
    EXPECT_EQ(server().requestLog("register")[0].user, "alice");

    const Dict status = call("Status");
    EXPECT_EQ(code(status), 0);
    EXPECT_EQ(details(status)["uuid"], uuid);
    // The organisation comes from the server's data for alice.
    EXPECT_EQ(details(status)["owner"], "acme");

    // Identity with true asks the server. The result is flagged `fromServer` and includes the
    // certificate's validity window.
    const Dict identity = call("Identity", true);
    EXPECT_EQ(code(identity), 0) << message(identity);
    EXPECT_EQ(field<std::string>(identity, "uuid"), uuid);
    EXPECT_EQ(field<std::string>(identity, "organization"), "acme");
    EXPECT_TRUE(field<bool>(identity, "fromServer"));
    EXPECT_GT(field<std::int64_t>(identity, "notAfter"), field<std::int64_t>(identity, "notBefore"));

#ifdef ORVEL_CLI_BINARY
    // The command reads the same files and gives the same record.
    const ProcessResult cli = runCli(root(), {"status"});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    const web::json::value json = cli.json();
    // The command's code, message, uuid and server match those of the service's Status record.
    EXPECT_EQ(json.at("code").as_integer(), code(status));
    EXPECT_EQ(json.at("message").as_string(), message(status));
    EXPECT_EQ(json.at("details").at("uuid").as_string(), uuid);
    EXPECT_EQ(json.at("server").as_string(), field<std::string>(status, "server"));
#endif

    const Dict unregistered = call("Unregister");
    // After Unregister the test expects code 1 and exactly one unregister request at the server.
    EXPECT_EQ(code(unregistered), 1) << message(unregistered);
    EXPECT_EQ(server().requestLog("unregister").size(), 1u);
    EXPECT_EQ(code(call("Status")), 1);
}

TEST_F(Daemon, AnAccountInSeveralOrganisationsRegistersWithTheOneNamedInTheSecondCall)
{
    startDaemon();
    // bob belongs to two organisations. Without an organisation named, the call fails before any
    // register request or certificate.
    const Dict first = call("Register", std::string("bob"), std::string("bob-demo-pass"), std::string(), Dict{});
    EXPECT_NE(code(first), 0);
    EXPECT_FALSE(fs::exists(root() / "etc/pki/consumer/cert.pem"));
    EXPECT_TRUE(server().requestLog("register").empty());
    // The library hands the choice to the service's chooser, which lists
    // the organisations for the caller instead of choosing.
    ASSERT_EQ(first.count("organizations"), 1u) << message(first);
    std::set<std::string> keys;
    for (const Dict& organization : records(first, "organizations")) {
        keys.insert(field<std::string>(organization, "key"));
    }
    EXPECT_THAT(keys, UnorderedElementsAre("acme", "globex"));
    // The message names the choices, joined by ", ".
    EXPECT_THAT(message(first), HasSubstr("acme, globex"));

    const Dict second =
        call("Register", std::string("bob"), std::string("bob-demo-pass"), std::string("globex"), Dict{});
    ASSERT_EQ(code(second), 0) << message(second);
    EXPECT_EQ(details(call("Status"))["owner"], "globex");
}

TEST_F(Daemon, RegisteringWithActivationKeysInstallsTheirEntitlementsAndSaysSo)
{
    startDaemon();
    // One activation key and no options. For "web-servers" the test expects two entitlements.
    const Dict result =
        call("RegisterWithActivationKeys", std::string("acme"), std::vector<std::string>{"web-servers"}, Dict{});
    ASSERT_EQ(code(result), 0) << message(result);
    const std::vector<Dict> entitlements = records(result, "entitlements");
    EXPECT_EQ(entitlements.size(), 2u);
    // The entitlements returned are exactly those the host now consumes.
    EXPECT_EQ(serialsOf(entitlements), serialsOf(consumed()));
    // Activation keys register without a user name.
    EXPECT_TRUE(server().requestLog("register")[0].user.empty());

    // One EntitlementsChanged for the whole call, however many entitlements it installed.
    EXPECT_EQ(countSignals("EntitlementsChanged"), 1u);
    for (const Signal& signal : signals()) {
        // Every Progress signal from this call carries the operation's name.
        if (signal.name == "Progress") {
            EXPECT_EQ(signal.operation, "registerWithActivationKeys");
        }
    }
}

// The repositories follow the certificates and the caller's choices, and
// each change of the written definitions is announced once.
TEST_F(Daemon, RepositoriesAreListedChangedAndAnnounced)
{
    // The apt sources directory exists before the service starts, and the repository checks then
    // expect apt definitions there.
    std::filesystem::create_directories(root() / "etc/apt/sources.list.d");
    startDaemon();
    const Dict registered =
        call("RegisterWithActivationKeys", std::string("acme"), std::vector<std::string>{"web-servers"}, Dict{});
    ASSERT_EQ(code(registered), 0) << message(registered);
    // Registering with keys installs entitlements, and their repositories are announced once.
    EXPECT_EQ(countSignals("RepositoriesChanged"), 1u);

    const Dict listed = call("ListRepositories");
    // Any code but 2 is accepted, since only a failed record is ruled out here.
    ASSERT_NE(code(listed), 2) << message(listed);
    const std::vector<Dict> repositories = records(listed, "repositories");
    // Looks the repository up by label rather than by position in the list.
    const auto base = std::find_if(repositories.begin(), repositories.end(), [](const Dict& repo) {
        return repo.at("label").get<std::string>() == "qxse-2-base";
    });
    ASSERT_NE(base, repositories.end());
    EXPECT_TRUE(base->at("offered").get<bool>());
    EXPECT_TRUE(base->at("enabled").get<bool>());
    // The manager is "apt", and the definitions are written to the .sources file under
    // sources.list.d.
    EXPECT_EQ(base->at("manager").get<std::string>(), "apt");
    EXPECT_THAT(readFile(root() / "etc/apt/sources.list.d/orvel-subscription.sources"), HasSubstr("Enabled: yes"));

    // Signals are cleared so the counts below cover only the next call.
    clearSignals();
    // Disabling a repository rewrites the definitions and sends RepositoriesChanged, but not
    // EntitlementsChanged.
    const Dict disabled = call("SetRepositoriesEnabled", std::vector<std::string>{"qxse-2-base"}, false);
    ASSERT_NE(code(disabled), 2) << message(disabled);
    EXPECT_EQ(countSignals("RepositoriesChanged"), 1u);
    EXPECT_EQ(countSignals("EntitlementsChanged"), 0u);
    EXPECT_THAT(readFile(root() / "etc/apt/sources.list.d/orvel-subscription.sources"), HasSubstr("Enabled: no"));

    // A label this host is not offered is a failed record; a malformed one
    // is refused before anything runs.
    clearSignals();
    const Dict unknown = call("SetRepositoriesEnabled", std::vector<std::string>{"no-such-repo"}, true);
    // An unknown label is a failed record with code 2 that names it. Nothing is rewritten and
    // nothing is announced.
    EXPECT_EQ(code(unknown), 2);
    EXPECT_THAT(message(unknown), HasSubstr("no-such-repo"));
    EXPECT_EQ(countSignals("RepositoriesChanged"), 0u);
    // "Bad Label" contains a space and capitals. It is refused as a D-Bus InvalidArgument error
    // rather than as a result record.
    const sdbus::Error bad = callError("SetRepositoriesEnabled", std::vector<std::string>{"Bad Label"}, true);
    EXPECT_EQ(bad.getName(), INVALID_ARGUMENT);
    EXPECT_THAT(bad.getMessage(), HasSubstr("Bad Label"));
}

TEST_F(Daemon, RegisterWithAServerUrlKeepsItInTheConfiguration)
{
    // The configured server is not the one registered with.
    std::ofstream(root() / "etc/orvel-subscription/common.yaml")
        << "server:\n  baseurl: https://nowhere.invalid\n  port: 1\n";
    startDaemon();
    const std::string url = server().url() + server().prefix();
    // The server's address plus its prefix, passed as the `serverUrl` option.
    const Dict result = call("Register", std::string("alice"), std::string(ALICE_PASSWORD), std::string("acme"),
                             Dict{{"serverUrl", sdbus::Variant(url)}});
    ASSERT_EQ(code(result), 0) << message(result);
    // The result carries a `configSave` sub-record, with code 0 when the URL was written to the
    // configuration.
    ASSERT_EQ(result.count("configSave"), 1u);
    EXPECT_EQ(code(result.at("configSave").get<Dict>()), 0);
    // The saved file now names the test server's port.
    EXPECT_THAT(readFile(root() / "etc/orvel-subscription/common.yaml"), HasSubstr(std::to_string(server().port())));
    // The next call reads the file again and reaches the same server.
    EXPECT_EQ(code(call("ListPools", std::string("available"), std::string())), 0);
}

TEST_F(Daemon, EveryCallSeesWhatTheCommandChangedMeanwhile)
{
#ifndef ORVEL_CLI_BINARY
    // Without the command binary there is nothing to change the files behind the service's back.
    GTEST_SKIP() << "the command is not built";
#else
    startDaemon();
    EXPECT_EQ(code(call("Status")), 1);
    // The command registers while the service keeps running.
    const ProcessResult cli = runCli(root(), {"register", "--username", "alice", "--password", ALICE_PASSWORD});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    // The service's next Status sees the command's registration, with the same uuid, without a
    // restart.
    const Dict status = call("Status");
    EXPECT_EQ(code(status), 0);
    EXPECT_EQ(details(status)["uuid"], cli.json().at("details").at("uuid").as_string());
#endif
}

// -- Pools and entitlements ---------------------------------------------------

TEST_F(Daemon, ListPoolsAvailableInstalledAndConsumed)
{
    startDaemon();
    registerAlice();

    const Dict available = call("ListPools", std::string("available"), std::string());
    ASSERT_EQ(code(available), 0) << message(available);
    std::set<std::string> ids;
    // Each available pool has an id and at least one product.
    for (const Dict& pool : records(available, "pools")) {
        ids.insert(field<std::string>(pool, "id"));
        EXPECT_FALSE(records(pool, "products").empty());
    }
    EXPECT_THAT(ids, UnorderedElementsAre(POOL_7001, POOL_7002, POOL_7101, POOL_UNLIMITED, POOL_FUTURE));

    std::set<std::string> matching;
    // The pattern "qxdb*" narrows the available pools to two of the five.
    for (const Dict& pool : records(call("ListPools", std::string("available"), std::string("qxdb*")), "pools")) {
        matching.insert(field<std::string>(pool, "id"));
    }
    EXPECT_THAT(matching, UnorderedElementsAre(POOL_7101, POOL_FUTURE));

    const Dict installed = call("ListPools", std::string("installed"), std::string());
    ASSERT_EQ(code(installed), 0);
    // Installed products come from the host's product certificates, and nothing is consumed until
    // a pool is attached.
    EXPECT_THAT(productIdsOf(records(installed, "products")), UnorderedElementsAre("7001", "7101", "7201"));
    EXPECT_TRUE(consumed().empty());

#ifdef ORVEL_CLI_BINARY
    const ProcessResult cli = runCli(root(), {"list", "--available"});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    std::set<std::string> cliIds;
    const web::json::value listed = cli.json();
    // The command's JSON is an object keyed by pool id, so its keys are compared with the
    // service's ids.
    for (const auto& [id, products] : listed.as_object()) {
        cliIds.insert(id);
    }
    EXPECT_EQ(cliIds, ids);
#endif
}

TEST_F(Daemon, AttachAndRemoveChangeTheEntitlementsAndSaySo)
{
    startDaemon();
    registerAlice();
    // Signals from registration are cleared so only Attach's are counted.
    clearSignals();

    const Dict attached = call("Attach", std::string(POOL_7101));
    ASSERT_EQ(code(attached), 0) << message(attached);
    // Attach answers with the product ids of the attached pool.
    EXPECT_EQ(field<std::vector<std::string>>(attached, "productIds"), std::vector<std::string>{"7101"});
    ASSERT_EQ(countSignals("EntitlementsChanged"), 1u);
    // Sent before the reply, so a client that gets the reply has seen it.
    EXPECT_LT(signals().back().seq, lastCallSeq());

    const std::vector<Dict> entitlements = consumed();
    ASSERT_EQ(entitlements.size(), 1u);
    EXPECT_EQ(details(entitlements[0])["productId"], "7101");

    // A pool the server does not offer is a failed record, not an error.
    clearSignals();
    // A pool id of valid form that the server does not offer gives a failed record with code 2
    // that names it. Nothing changes.
    const Dict unknown = call("Attach", std::string("ffff0000"));
    EXPECT_EQ(code(unknown), 2);
    EXPECT_THAT(message(unknown), HasSubstr("ffff0000"));
    EXPECT_EQ(countSignals("EntitlementsChanged"), 0u);

    std::string serial = field<std::string>(entitlements[0], "serial");
    // The serial is lowercased before Remove, so the test covers hex serials given in lower case.
    std::transform(serial.begin(), serial.end(), serial.begin(), ::tolower);
    const Dict removed = call("Remove", serial);
    // The test expects code 1 from a successful Remove, one EntitlementsChanged, and no
    // entitlements left.
    EXPECT_EQ(code(removed), 1) << message(removed);
    EXPECT_EQ(countSignals("EntitlementsChanged"), 1u);
    EXPECT_TRUE(consumed().empty());
}

TEST_F(Daemon, AutoAttachReportsProgressThenOneChangeBeforeItsReply)
{
    startDaemon();
    registerAlice();
    clearSignals();

    const Dict result = call("AutoAttach");
    ASSERT_EQ(code(result), 0) << message(result);
    const std::vector<Dict> attached = records(result, "attached");
    // For alice's installed products the library attaches three pools.
    EXPECT_EQ(attached.size(), 3u);
    EXPECT_EQ(consumed().size(), 3u);

    // Whatever progress the library reports comes in order, before the
    // change and the reply.
    const std::vector<Signal> seen = signals();
    // At least one signal must arrive, so `seen.back()` below has something to return.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().name, "EntitlementsChanged");
    EXPECT_EQ(countSignals("EntitlementsChanged"), 1u);
    EXPECT_GE(countSignals("Progress"), 1u);
    // Step and total of the previous Progress signal. Both start at 0.
    std::uint32_t lastStep = 0;
    std::uint32_t lastTotal = 0;
    for (const Signal& signal : seen) {
        EXPECT_LT(signal.seq, lastCallSeq());
        if (signal.name != "Progress") {
            continue;
        }
        EXPECT_EQ(signal.operation, "autoAttach");
        EXPECT_FALSE(signal.text.empty());
        // Steps never go back.
        EXPECT_GE(signal.step, lastStep);
        // A total of 0 leaves the step unbounded. Otherwise the step stays within the total.
        if (signal.total != 0) {
            EXPECT_LE(signal.step, signal.total);
        }
        lastStep = signal.step;
        lastTotal = signal.total;
    }
    // The last Progress signal reaches its total, for example step 3 of total 3.
    EXPECT_EQ(lastStep, lastTotal);

    // Run again, nothing is attached and nothing changes.
    clearSignals();
    // A second AutoAttach finds nothing to attach, announces no change and sends no attach
    // request: the log still holds the first run's three.
    const Dict again = call("AutoAttach");
    EXPECT_EQ(code(again), 0) << message(again);
    EXPECT_EQ(countSignals("EntitlementsChanged"), 0u);
    EXPECT_EQ(server().requestLog("attach").size(), 3u);

#ifdef ORVEL_CLI_BINARY
    const ProcessResult cli = runCli(root(), {"list", "--consumed"});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    std::set<std::string> cliSerials;
    const web::json::value listed = cli.json();
    // `list --consumed` prints an array of records, each with a "serial".
    for (const auto& record : listed.as_array()) {
        cliSerials.insert(record.at("serial").as_string());
    }
    EXPECT_EQ(cliSerials, serialsOf(consumed()));
#endif
}

TEST_F(Daemon, RefreshFetchesTheCertificatesTheHostLacks)
{
    startDaemon();
    registerAlice();
    ASSERT_EQ(code(call("Attach", std::string(POOL_7101))), 0);
    const std::set<std::string> before = serialsOf(consumed());
    // Deletes every entitlement file locally while the server still records them as attached.
    for (const auto& entry : fs::directory_iterator(root() / "etc/pki/entitlement")) {
        fs::remove(entry.path());
    }
    ASSERT_TRUE(consumed().empty());
    clearSignals();

    // Refresh downloads the one missing certificate. The serials come back as before and one
    // change is announced.
    const Dict refreshed = call("Refresh");
    ASSERT_EQ(code(refreshed), 0) << message(refreshed);
    EXPECT_EQ(field<std::vector<std::string>>(refreshed, "added").size(), 1u);
    EXPECT_EQ(serialsOf(consumed()), before);
    EXPECT_EQ(countSignals("EntitlementsChanged"), 1u);
}

TEST_F(Daemon, RemoveAllGivesEveryEntitlementBack)
{
    startDaemon();
    registerAlice();
    ASSERT_EQ(code(call("AutoAttach")), 0);
    const Dict result = call("RemoveAll");
    EXPECT_EQ(code(result), 0) << message(result);
    // Three removed entitlements, all returned in one request to the server.
    EXPECT_EQ(records(result, "removed").size(), 3u);
    EXPECT_TRUE(consumed().empty());
    EXPECT_EQ(server().requestLog("remove-all").size(), 1u);
}

// -- Archives and local state ----------------------------------------------------

TEST_F(Daemon, ExportCleanAndImportABundle)
{
    startDaemon();
    registerAlice();
    ASSERT_EQ(code(call("Attach", std::string(POOL_7101))), 0);

    // The archive goes to the work directory, an absolute path.
    const std::string archive = m_workDir + "/export.tar.gz";
    // Product 9999 is not installed. It is reported under `notInstalled` and the export still
    // succeeds.
    const Dict exported = call("Export", archive, std::vector<std::string>{"7101", "9999"});
    EXPECT_EQ(code(exported), 0) << message(exported);
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_EQ(details(exported)["notInstalled"], "9999");

    // An offline bundle of what the host has now.
    const std::string bundle = m_workDir + "/bundle.tar.gz";
    // A bundle of the consumer, entitlement and intermediate directories, made with tar as an
    // offline bundle would be.
    const ProcessResult tar = runProgram(
        {"/bin/tar", "-czf", bundle, "-C", (root() / "etc/pki").string(), "consumer", "entitlement", "intermediate"});
    ASSERT_EQ(tar.exitCode, 0) << tar.err;

    clearSignals();
    // Clean removes the local registration and entitlements and announces one change. It does not
    // use the server.
    const Dict cleaned = call("Clean");
    EXPECT_EQ(code(cleaned), 0) << message(cleaned);
    EXPECT_EQ(code(call("Status")), 1);
    EXPECT_TRUE(consumed().empty());
    EXPECT_EQ(countSignals("EntitlementsChanged"), 1u);

    // Importing the bundle restores the registration and the 7101 entitlement. It is a second
    // change, so two signals since the clear.
    const Dict imported = call("Import", bundle);
    ASSERT_EQ(code(imported), 0) << message(imported);
    EXPECT_THAT(productIdsOf(records(imported, "products")), ::testing::Contains("7101"));
    EXPECT_EQ(consumed().size(), 1u);
    EXPECT_EQ(code(call("Status")), 0);
    EXPECT_EQ(countSignals("EntitlementsChanged"), 2u);

    // A bundle that does not exist gives a record with code 5 that names the path.
    const Dict missing = call("Import", m_workDir + "/no-such-bundle.tar.gz");
    EXPECT_EQ(code(missing), 5);
    EXPECT_THAT(message(missing), HasSubstr("no-such-bundle.tar.gz"));
}

// A bundle of another consumer, imported over a registered host with its
// own entitlements, leaves only the bundle's, and the result names the
// consumer that stays at the server.
TEST_F(Daemon, ImportOfAnotherConsumersBundleReplacesTheEntitlements)
{
    startDaemon();
    // The first consumer's uuid is the one the bundle will carry.
    const std::string bundled = details(registerAlice())["uuid"];
    ASSERT_EQ(code(call("Attach", std::string(POOL_7101))), 0);
    const std::string bundle = m_workDir + "/bundle.tar.gz";
    // Bundles the first consumer's state before it is cleaned away.
    const ProcessResult tar = runProgram(
        {"/bin/tar", "-czf", bundle, "-C", (root() / "etc/pki").string(), "consumer", "entitlement", "intermediate"});
    ASSERT_EQ(tar.exitCode, 0) << tar.err;
    // Clean leaves the first consumer at the server. Registering again creates a second one with
    // another uuid.
    ASSERT_EQ(code(call("Clean")), 0);
    const std::string replaced = details(registerAlice())["uuid"];
    ASSERT_NE(replaced, bundled);
    // The second consumer's entitlement differs from the bundle's, so the test can tell which set
    // survives.
    ASSERT_EQ(code(call("Attach", std::string(POOL_7001))), 0);
    ASSERT_EQ(consumedProducts(), (std::set<std::string>{"7001"}));

    // Importing over a registered host replaces that host's consumer and entitlements with the
    // bundle's.
    const Dict imported = call("Import", bundle);

    ASSERT_EQ(code(imported), 0) << message(imported);
    // Status now reports the bundled consumer, and only product 7101 is consumed.
    EXPECT_EQ(details(call("Status"))["uuid"], bundled);
    EXPECT_EQ(consumedProducts(), (std::set<std::string>{"7101"}));
    // A warning names the replaced consumer as still present at the server.
    EXPECT_THAT(details(imported)["warnings"], HasSubstr("Consumer " + replaced + " remains at the server"));
}

TEST_F(Daemon, ConfigurationIsReadAndChangedAndSaved)
{
    startDaemon();
    const Dict port = call("ConfigGet", std::string("server.port"));
    EXPECT_EQ(code(port), 0);
    // Values are returned as text, the port as its decimal string.
    EXPECT_EQ(field<std::string>(port, "value"), std::to_string(server().port()));

    const Dict list = call("ConfigList");
    // `ConfigList` answers with a map of options and a map of invalid entries, which is empty for
    // the fixture's file.
    const auto options = field<std::map<std::string, std::string>>(list, "options");
    for (const char* name : {"server.baseurl", "server.port", "server.prefix", "server.insecure", "logging.file",
                             "logging.syslog", "logging.format"}) {
        EXPECT_EQ(options.count(name), 1u) << name;
    }
    EXPECT_TRUE((field<std::map<std::string, std::string>>(list, "invalid").empty()));

    // Setting a known key writes the file, and a following `ConfigGet` reads the new value.
    const Dict set = call("ConfigSet", std::string("server.prefix"), std::string("/api/other"));
    EXPECT_EQ(code(set), 0) << message(set);
    EXPECT_THAT(readFile(root() / "etc/orvel-subscription/common.yaml"), HasSubstr("/api/other"));
    EXPECT_EQ(field<std::string>(call("ConfigGet", std::string("server.prefix")), "value"), "/api/other");

    // A value of the wrong form for a valid key is a failed record with code 1 that names the key,
    // not a D-Bus error.
    const Dict wrong = call("ConfigSet", std::string("server.port"), std::string("not-a-port"));
    EXPECT_EQ(code(wrong), 1);
    EXPECT_THAT(message(wrong), HasSubstr("server.port"));
}

// -- Bad arguments ---------------------------------------------------------------

TEST_F(Daemon, BadArgumentsAreRefusedWithAnErrorNamingThem)
{
    startDaemon();
    struct Case {
        const char* what;
        // Each case makes one call and returns the D-Bus error it got.
        std::function<sdbus::Error(Daemon&)> call;
        const char* named;
    };
    const std::vector<Case> cases{
        {"pool id", [](Daemon& t) { return t.callError("Attach", std::string("../pools/x")); }, "../pools/x"},
        {"empty pool id", [](Daemon& t) { return t.callError("Attach", std::string()); }, "pool id"},
        {"serial", [](Daemon& t) { return t.callError("Remove", std::string("12XZ")); }, "12XZ"},
        {"import path", [](Daemon& t) { return t.callError("Import", std::string("bundle.tar.gz")); }, "bundle.tar.gz"},
        {"export path",
         [](Daemon& t) { return t.callError("Export", std::string("out.tar.gz"), std::vector<std::string>{}); },
         "out.tar.gz"},
        {"export product",
         [](Daemon& t) {
             // A product id with "; " and a word in it is refused by its form.
             return t.callError("Export", std::string("/tmp/out.tar.gz"), std::vector<std::string>{"7001; rm"});
         },
         "7001; rm"},
        {"config key", [](Daemon& t) { return t.callError("ConfigGet", std::string("server.colour")); },
         "server.colour"},
        {"config key to set",
         [](Daemon& t) { return t.callError("ConfigSet", std::string("proxy"), std::string("x")); }, "proxy"},
        {"list kind", [](Daemon& t) { return t.callError("ListPools", std::string("everything"), std::string()); },
         "everything"},
        {"pattern of installed",
         [](Daemon& t) { return t.callError("ListPools", std::string("installed"), std::string("qx*")); }, "qx*"},
        {"register option",
         [](Daemon& t) {
             // "forceful" is an unknown option name. In the next case "force" is a known name
             // given an integer instead of its expected type.
             return t.callError("Register", std::string("alice"), std::string(ALICE_PASSWORD), std::string(),
                                Dict{{"forceful", sdbus::Variant(true)}});
         },
         "forceful"},
        {"register option type",
         [](Daemon& t) {
             return t.callError("RegisterWithActivationKeys", std::string("acme"),
                                std::vector<std::string>{"web-servers"}, Dict{{"force", sdbus::Variant(1)}});
         },
         "force"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must fail with InvalidArgument and name the rejected value or parameter.
        const sdbus::Error error = c.call(*this);
        EXPECT_EQ(error.getName(), INVALID_ARGUMENT);
        EXPECT_THAT(error.getMessage(), HasSubstr(c.named));
    }
    // Nothing reached the server and the service goes on serving.
    EXPECT_TRUE(server().requestLog().empty());
    EXPECT_EQ(code(call("Status")), 1);
}

// -- Who may call what -----------------------------------------------------------

struct StateChange {
    // busctl's argument syntax: arrays are preceded by their length and an empty a{sv} is "0". For
    // example "acme", "1", "web-servers", "0" is one key and no options.
    std::vector<std::string> call; ///< busctl method, signature and arguments
    // The polkit action that the refusal must name for this call.
    const char* action;
};

const std::vector<StateChange>& stateChanges()
{
    // Built once. The list covers every state-changing method of the interface.
    static const std::vector<StateChange> changes{
        {{"Register", "sssa{sv}", "alice", ALICE_PASSWORD, "acme", "0"}, "io.orvel.subscription.register"},
        {{"RegisterWithActivationKeys", "sasa{sv}", "acme", "1", "web-servers", "0"}, "io.orvel.subscription.register"},
        {{"Unregister"}, "io.orvel.subscription.register"},
        {{"Attach", "s", POOL_7101}, "io.orvel.subscription.attach"},
        {{"AutoAttach"}, "io.orvel.subscription.attach"},
        {{"Remove", "s", "1A2B"}, "io.orvel.subscription.remove"},
        {{"RemoveAll"}, "io.orvel.subscription.remove"},
        {{"Refresh"}, "io.orvel.subscription.refresh"},
        {{"Import", "s", "/tmp/bundle.tar.gz"}, "io.orvel.subscription.import"},
        {{"Export", "sas", "/tmp/export.tar.gz", "0"}, "io.orvel.subscription.export"},
        {{"ConfigSet", "ss", "server.port", "8443"}, "io.orvel.subscription.configure"},
        {{"Clean"}, "io.orvel.subscription.clean"},
        {{"SetRepositoriesEnabled", "asb", "1", "qxse-2-base", "false"}, "io.orvel.subscription.repos"},
    };
    return changes;
}

TEST_F(Daemon, OtherUsersReadButChangeNothingWithoutAuthorisation)
{
    if (!privileged()) {
        GTEST_SKIP() << "calling as another user needs root";
    }
    startDaemon();
    registerAlice();
    // The host is registered with one entitlement, so a change by the other user would show.
    ASSERT_EQ(code(call("Attach", std::string(POOL_7101))), 0);
    // The configuration's text is kept to prove later that it was not rewritten.
    const std::string config = readFile(root() / "etc/orvel-subscription/common.yaml");
    server().clearLog();
    // Calls by root produce no authoriser decisions.
    EXPECT_TRUE(decisions().empty()) << "root's calls are not put to the authoriser";

    for (const std::vector<std::string>& read :
         std::vector<std::vector<std::string>>{{"Status"},
                                               {"Identity", "b", "false"},
                                               {"ListPools", "ss", "installed", ""},
                                               {"ListPools", "ss", "consumed", ""},
                                               {"ConfigGet", "s", "server.port"},
                                               {"ConfigList"},
                                               {"ListRepositories"}}) {
        SCOPED_TRACE(read[0]);
        // Each read goes through busctl as the other user and must answer code 0.
        const ProcessResult result = busctl(read, true);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(member(result.json(), "code").as_integer(), 0);
    }
    EXPECT_TRUE(decisions().empty()) << "reading needs no authorisation";

    std::vector<std::string> expected;
    for (const StateChange& change : stateChanges()) {
        SCOPED_TRACE(change.call[0]);
        // Each change by the other user must fail, and its error names the method and its polkit
        // action.
        const ProcessResult result = busctl(change.call, true);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.err, HasSubstr(change.call[0] + " needs root or the polkit authorisation " + change.action));
        // One decision per call, in call order: the other user's uid, the action, "denied".
        expected.push_back(std::to_string(NOBODY) + " " + change.action + " denied");
    }
    // Comparing whole lists also checks that no call was put to the authoriser twice.
    EXPECT_EQ(decisions(), expected);

    // Nothing was sent and nothing changed here.
    EXPECT_TRUE(server().requestLog().empty());
    // The entitlement, the registration and the configuration file are as they were before the
    // loop.
    EXPECT_EQ(consumed().size(), 1u);
    EXPECT_EQ(code(call("Status")), 0);
    EXPECT_EQ(readFile(root() / "etc/orvel-subscription/common.yaml"), config);
}

TEST_F(Daemon, AUserTheAuthoriserAllowsChangesTheSystem)
{
    if (!privileged()) {
        GTEST_SKIP() << "calling as another user needs root";
    }
    // The service is started with the other user's uid in its allow list, so the authoriser grants
    // that uid's requests.
    startDaemon({NOBODY});
    // The other user registers and attaches through busctl, with the same arguments as the denied
    // calls.
    const ProcessResult registered = busctl({"Register", "sssa{sv}", "alice", ALICE_PASSWORD, "acme", "0"}, true);
    ASSERT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_EQ(member(registered.json(), "code").as_integer(), 0);

    const ProcessResult attached = busctl({"Attach", "s", POOL_7101}, true);
    ASSERT_EQ(attached.exitCode, 0) << attached.err;
    EXPECT_EQ(member(attached.json(), "code").as_integer(), 0);
    EXPECT_EQ(consumed().size(), 1u);

    const std::string uid = std::to_string(NOBODY);
    // Two allowed decisions, one per call, for that uid and the action of each call.
    EXPECT_EQ(decisions(), (std::vector<std::string>{uid + " io.orvel.subscription.register allowed",
                                                     uid + " io.orvel.subscription.attach allowed"}));
}

TEST_F(Daemon, TheInstalledServiceAsksPolkitAndHasNoTestAuthoriser)
{
    if (!privileged()) {
        GTEST_SKIP() << "calling as another user needs root";
    }
    // The test authoriser's options are unknown to the installed program.
    const ProcessResult refused =
        runProgram({ORVEL_DAEMON_BINARY, "--bus-address=" + m_bus.address(), "--allow-uids=" + std::to_string(NOBODY)});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.err, HasSubstr("--allow-uids"));

    // The installed program on the private bus, with no test authoriser.
    startProductionDaemon();
    // polkit cannot vouch for a caller on a private bus: refused.
    const ProcessResult attach = busctl({"Attach", "s", POOL_7101}, true);
    EXPECT_NE(attach.exitCode, 0);
    EXPECT_THAT(attach.err, HasSubstr("io.orvel.subscription.attach"));
    EXPECT_THAT(attach.err, HasSubstr("polkit"));
    // Reading is open, and root needs no polkit.
    const ProcessResult status = busctl({"Status"}, true);
    // A read by the other user succeeds, and root registers without being asked.
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(code(registerAlice()), 0);
}

// The installed service on its system bus asks polkit about every caller
// but root, for the caller's bus name, letting polkit ask the user. Only an
// authorisation lets the call through; every other answer, and an authority
// that fails, is a refusal that names the reason and sends the server
// nothing.
TEST_F(Daemon, PolkitsAnswerDecidesAndARefusalReachesNoServer)
{
    if (!privileged()) {
        GTEST_SKIP() << "calling as another user needs root";
    }
    const std::string action = "io.orvel.subscription.attach";
    // The fake polkit is started before the service, which asks it on the system bus.
    startFakePolkit();
    startProductionDaemonOnSystemBus();
    registerAlice();
    struct Row {
        const char* answer;
        bool allowed;
        std::string reason;
    };
    // Each polkit answer with the expected outcome. Every answer but "allowed" is a refusal whose
    // reason appears in the error.
    const Row rows[] = {
        {"challenge", false,
         "polkit needs the user to authenticate for " + action + ", and no authentication agent answered"},
        {"denied", false, "polkit does not authorise uid " + std::to_string(NOBODY) + " for " + action},
        {"fail", false, "polkit could not be asked about " + action + ": the test authority is failing"},
        {"allowed", true, ""},
    };
    // Counts the calls so far. polkit must be asked exactly once per call.
    std::size_t asked = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // Sets the answer for the next question about this action, and clears the server log so
        // only this call's requests count.
        setPolkitAnswer(action, row.answer);
        server().clearLog();

        const ProcessResult result = busctl({"Attach", "s", POOL_7101}, true);

        // Asked once, about the caller, with interaction allowed.
        const std::vector<std::string> questions = polkitQuestions();
        ASSERT_EQ(questions.size(), ++asked);
        // The question names the caller's uid, the action and, as the last field, 1 for
        // interaction allowed.
        EXPECT_EQ(questions.back(), std::to_string(NOBODY) + " " + action + " 1");
        if (row.allowed) {
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(member(result.json(), "code").as_integer(), 0);
            // Only an authorised call reaches the server, and it attaches exactly one entitlement.
            EXPECT_EQ(server().requestLog("attach").size(), 1u);
            EXPECT_EQ(consumed().size(), 1u);
        } else {
            EXPECT_NE(result.exitCode, 0);
            EXPECT_THAT(result.err,
                        HasSubstr("Attach needs root or the polkit authorisation " + action + ": " + row.reason));
            // A refused call sends nothing to the server and attaches nothing.
            EXPECT_TRUE(server().requestLog().empty());
            EXPECT_TRUE(consumed().empty());
        }
    }
    // Root is never put to polkit.
    EXPECT_EQ(code(call("Status")), 0);
    // Root's Status added no question.
    EXPECT_EQ(polkitQuestions().size(), asked);
}

// Export writes as root where the caller says: a link that another user
// planted there (in /tmp, say) is not followed to a file of root's.
TEST_F(Daemon, ExportDoesNotFollowALinkPlantedByAnotherUser)
{
    if (!privileged()) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    startDaemon();
    const fs::path shared = fs::path(m_workDir) / "tmp";
    fs::create_directory(shared);
    // Mode 01777: writable by all, with the sticky bit, like /tmp.
    fs::permissions(shared, fs::perms(01777));
    // A file of root's that the planted link points at.
    const fs::path victim = fs::path(m_workDir) / "shadow";
    std::ofstream(victim) << "root's own file\n";
    const fs::path link = shared / "export.tar.gz";
    fs::create_symlink(victim, link);
    // `lchown` changes the link itself, not its target, so the link belongs to the other user.
    ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);

    const Dict exported = call("Export", link.string(), std::vector<std::string>{});

    // Export through that link fails with code 1 and names the path.
    EXPECT_EQ(code(exported), 1);
    EXPECT_THAT(message(exported), HasSubstr(link.string()));
    EXPECT_EQ(readFile(victim), "root's own file\n");
    EXPECT_TRUE(fs::is_symlink(link));
    // The victim is unchanged, the link is still a link, and the shared directory holds only the
    // link, so no leftover file was created beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);

    // A link of root's own is followed.
    fs::remove(link);
    fs::create_symlink(victim, link);
    EXPECT_EQ(code(call("Export", link.string(), std::vector<std::string>{})), 0);
    EXPECT_NE(readFile(victim), "root's own file\n");
}

TEST_F(Daemon, PasswordsNeverReachTheLogs)
{
    // Verbose logging, so that call arguments would show up in the log if anything printed them.
    startDaemon({}, {"--verbose"});
    // A wrong password gives code 2 with the server's message. The correct one then registers.
    const Dict wrong =
        call("Register", std::string("alice"), std::string("wrong-secret-4711"), std::string("acme"), Dict{});
    EXPECT_EQ(code(wrong), 2);
    EXPECT_THAT(message(wrong), HasSubstr("Wrong user name or password"));
    registerAlice();

    // The service is stopped first and must exit with 0 before its log is read.
    ASSERT_EQ(stopDaemon(), 0);
    std::string logs = daemonLog();
    EXPECT_THAT(logs, HasSubstr("Register")) << "the verbose service logs its calls";
    // Files under var/ in the service's root are searched as well as the service's own log.
    for (const auto& entry : fs::recursive_directory_iterator(root() / "var")) {
        if (entry.is_regular_file()) {
            logs += readFile(entry.path());
        }
    }
    // Neither the wrong password nor the right one appears anywhere.
    EXPECT_THAT(logs, Not(HasSubstr("wrong-secret-4711")));
    EXPECT_THAT(logs, Not(HasSubstr(ALICE_PASSWORD)));
}

// -- One call at a time ------------------------------------------------------------

TEST_F(Daemon, CallsRunOneAtATimeInTheOrderTheyArrive)
{
    startDaemon();
    registerAlice();
    // One delayed attach request at the server: 1500 ms, once.
    testsupport::FaultPlan slow;
    slow.endpoint = "attach";
    slow.kind = "delay";
    slow.delayMs = 1500;
    slow.times = 1;
    server().injectFault(slow);

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> order;
    // Reply callbacks record the order in which replies arrive. The mutex guards `order` against
    // the test thread.
    const auto note = [&](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
        done.notify_all();
    };
    // The slow Attach is sent first, then two quick listings, all without waiting for replies.
    m_proxy->callMethodAsync("Attach")
        .onInterface(INTERFACE)
        .withTimeout(CALL_TIMEOUT)
        .withArguments(std::string(POOL_7101))
        .uponReplyInvoke([&](const sdbus::Error* error, Dict) { note(error ? "error" : "Attach"); });
    for (const char* kind : {"installed", "consumed"}) {
        m_proxy->callMethodAsync("ListPools")
            .onInterface(INTERFACE)
            .withTimeout(CALL_TIMEOUT)
            .withArguments(std::string(kind), std::string())
            .uponReplyInvoke([&, kind](const sdbus::Error* error, Dict) { note(error ? "error" : kind); });
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for all three replies. A timeout fails the test instead of hanging.
    ASSERT_TRUE(done.wait_for(lock, CALL_TIMEOUT, [&] { return order.size() == 3; }));
    // The quick listings waited for the slow attach.
    EXPECT_EQ(order, (std::vector<std::string>{"Attach", "installed", "consumed"}));
}

TEST_F(Daemon, CallsBeyondTheWaitingLimitAreRefusedAsBusy)
{
    startDaemon();
    registerAlice();
    testsupport::FaultPlan slow;
    slow.endpoint = "attach";
    slow.kind = "delay";
    // 3000 ms keeps the first call running while the others arrive.
    slow.delayMs = 3000;
    slow.times = 1;
    server().injectFault(slow);

    const int calls = 20;
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    int busy = 0;
    int ok = 0;
    // Counts every reply. Busy errors are counted apart, and any other error counts as answered
    // but neither ok nor busy.
    const auto note = [&](const sdbus::Error* error) {
        std::lock_guard<std::mutex> lock(mutex);
        ++answered;
        if (error && error->getName() == BUSY) {
            ++busy;
        } else if (!error) {
            ++ok;
        }
        done.notify_all();
    };
    m_proxy->callMethodAsync("Attach")
        .onInterface(INTERFACE)
        .withTimeout(CALL_TIMEOUT)
        .withArguments(std::string(POOL_7101))
        .uponReplyInvoke([&](const sdbus::Error* error, Dict) { note(error); });
    // Twenty Status calls follow the slow Attach, 21 calls in all.
    for (int i = 0; i < calls; ++i) {
        m_proxy->callMethodAsync("Status")
            .onInterface(INTERFACE)
            .withTimeout(CALL_TIMEOUT)
            .uponReplyInvoke([&](const sdbus::Error* error, Dict) { note(error); });
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until all 21 have an answer.
    ASSERT_TRUE(done.wait_for(lock, CALL_TIMEOUT, [&] { return answered == calls + 1; }));
    // One runs, sixteen wait, the rest are turned away; every other call is served.
    EXPECT_GE(busy, calls + 1 - 17);
    // Every call either succeeded or was refused as busy. No other error occurred.
    EXPECT_EQ(ok + busy, calls + 1);
}

// -- Lifetime ------------------------------------------------------------------------

TEST_F(Daemon, AnIdleServiceReleasesItsNameAndExits)
{
    // An idle timeout of 1 lets the service exit shortly after its last call.
    startDaemon({}, {"--idle-timeout=1"});
    EXPECT_EQ(code(call("Status")), 1);
    // Waits up to a minute for the process to end.
    const std::optional<int> exited = m_daemon.waitForExit(60s);
    ASSERT_TRUE(exited.has_value()) << "still running after a minute idle";
    EXPECT_EQ(*exited, 0) << daemonLog();
    // After the exit, no one owns the service's bus name.
    EXPECT_FALSE(busHasOwner(BUS_NAME));
}

TEST_F(Daemon, TheBusStartsTheServiceOnDemand)
{
    // A bus that knows how to start the service, and no service running.
    m_connection->leaveEventLoop();
    m_proxy.reset();
    m_connection.reset();
    m_bus.stop();
    const fs::path services = fs::path(m_workDir) / "services";
    fs::create_directories(services);
    // The activation file names the bus name and runs the test service with the bus's starter
    // address, this root and a 1 second idle timeout, appending its output to the daemon log.
    std::ofstream(services / "io.orvel.Subscription1.service")
        << "[D-BUS Service]\nName=io.orvel.Subscription1\n"
        << "Exec=/bin/sh -c 'exec " ORVEL_TEST_DAEMON_BINARY " --bus-address=\"$DBUS_STARTER_ADDRESS\" --root="
        << root().string() << " --idle-timeout=1 >>" << m_workDir << "/daemon.log 2>&1'\n";
    // The restarted bus reads the service directory.
    m_bus.start(services.string());
    connectClient();

    // Nothing owns the name until a call arrives.
    ASSERT_FALSE(busHasOwner(BUS_NAME));
    // The call makes the bus start the service, and the service answers it.
    EXPECT_EQ(code(call("Status")), 1) << daemonLog();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 50 ms, up to a minute, until the idle service releases its name.
    while (busHasOwner(BUS_NAME) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(busHasOwner(BUS_NAME)) << "the activated service did not exit when idle";
    // And once more: started again.
    EXPECT_EQ(code(call("Status")), 1) << daemonLog();
}

// -- Health --------------------------------------------------------------------

/// The PropertiesChanged signals of the service's object, seen by a client
/// of its own.
class PropertyWatch {
public:
    // Uses a connection of its own to the same bus, so property announcements are received apart
    // from the fixture's client.
    explicit PropertyWatch(const std::string& busAddress)
        : m_proxy(sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(busAddress), BUS_NAME, OBJECT_PATH))
    {
        m_proxy->uponSignal("PropertiesChanged")
            .onInterface("org.freedesktop.DBus.Properties")
            .call([this](const std::string& interface, const std::map<std::string, sdbus::Variant>& changed,
                         const std::vector<std::string>&) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Only the service's interface is recorded. Each property keeps its latest
                // announced value.
                if (interface == INTERFACE) {
                    for (const auto& [name, value] : changed) {
                        m_changed[name] = value;
                    }
                }
                // Waiters are woken on every signal and check again for their name.
                m_cond.notify_all();
            });
        // Signal handlers of this proxy take effect only after registration is finished.
        m_proxy->finishRegistration();
    }

    /// The last value announced for name, waiting for one up to a minute.
    std::optional<sdbus::Variant> waitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns as soon as the name has been announced, or after 60 s with nothing.
        m_cond.wait_for(lock, 60s, [&] { return m_changed.count(name) != 0; });
        auto found = m_changed.find(name);
        // `nullopt` when the wait timed out without the name.
        return found == m_changed.end() ? std::nullopt : std::optional<sdbus::Variant>(found->second);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Forgets earlier announcements, so the next wait sees only new ones.
        m_changed.clear();
    }

private:
    std::unique_ptr<sdbus::IProxy> m_proxy;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, sdbus::Variant> m_changed;
};

TEST_F(Daemon, TheHealthRecordIsReadAsPropertiesAndEveryChangeIsAnnounced)
{
    startDaemon();
    PropertyWatch watch(m_bus.address());
    // Reads a property of the service's interface directly through the fixture's proxy.
    const auto property = [this](const char* name) { return m_proxy->getProperty(name).onInterface(INTERFACE); };
    // Before registration the record says "not registered", with an identity end time of 0.
    EXPECT_FALSE(property("Registered").get<bool>());
    EXPECT_EQ(property("IdentityNotAfter").get<std::int64_t>(), 0);

    registerAlice();
    // Registering announces `Registered` and `IdentityNotAfter`. The new end time lies in the
    // future.
    const auto registered = watch.waitFor("Registered");
    ASSERT_TRUE(registered) << daemonLog();
    EXPECT_TRUE(registered->get<bool>());
    ASSERT_TRUE(watch.waitFor("IdentityNotAfter"));
    EXPECT_GT(property("IdentityNotAfter").get<std::int64_t>(), static_cast<std::int64_t>(std::time(nullptr)));

    watch.clear();
    // A successful refresh announces its time, within the last minute, and the clock skew is then
    // known.
    ASSERT_EQ(code(call("Refresh")), 0);
    const auto success = watch.waitFor("LastSuccessfulRefresh");
    ASSERT_TRUE(success) << daemonLog();
    EXPECT_GE(success->get<std::int64_t>(), static_cast<std::int64_t>(std::time(nullptr)) - 60);
    EXPECT_TRUE(property("ClockSkewKnown").get<bool>());

#ifdef ORVEL_CLI_BINARY
    // A refresh of another process (the timer's) that fails: the service
    // sees the record rewritten and announces it.
    watch.clear();
    testsupport::FaultPlan down;
    // The consumer endpoint answers 500 with a message once, so the command's refresh fails.
    down.endpoint = testsupport::endpoint::CONSUMER;
    down.status = 500;
    down.body = R"({"displayMessage": "Database offline", "requestUuid": "r1"})";
    server().injectFault(down);
    // The command runs as another process would. The service learns of the failure only from the
    // rewritten record.
    const ProcessResult timer = runCli(root(), {"refresh", "--unattended"});
    EXPECT_EQ(timer.exitCode, 1) << timer.err;
    const auto cause = watch.waitFor("LastFailureCause");
    ASSERT_TRUE(cause) << daemonLog();
    // The announced failure cause carries the server's message.
    EXPECT_THAT(cause->get<std::string>(), HasSubstr("Database offline"));
    ASSERT_TRUE(watch.waitFor("RefreshFailures"));
    // One failure so far.
    EXPECT_EQ(property("RefreshFailures").get<std::uint64_t>(), 1u);
#endif

    // Every user reads them, as a console does.
    const ProcessResult asked =
        runProgram({which("busctl"), "--address=" + m_bus.address(), "--json=short", "get-property", BUS_NAME,
                    OBJECT_PATH, INTERFACE, "Registered", "IdentityNotAfter"},
                   true);
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    // busctl's short JSON shows `Registered` as a boolean that is true.
    EXPECT_THAT(asked.out, HasSubstr("\"type\":\"b\",\"data\":true"));
}

} // namespace
} // namespace daemontest
