// The unattended life of a host against the local subscription server: the
// identity renewed near its end and on request, the check-in of facts and
// installed products, what a timer run does on a deleted consumer and an
// overloaded server, and the health record that monitoring reads.

#include "clifixture.h"

#include "localserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FaultPlan;
using testsupport::LocalServer;
namespace endpoint = testsupport::endpoint;
namespace fs = std::filesystem;
using web::json::value;

// Pool id passed to every `attach --pool` below. Each of those attaches must exit 0, so the data
// set that s_server loads has to offer this pool.
const char* const POOL_UNLIMITED = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f04";

// Binary mode returns the bytes exactly as stored, so two reads of an unchanged file compare equal
// in the no-write check of the refresh test.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The demo data set with extra top-level members.
std::string demoDataWith(const fs::path& dir, const std::string& name, const std::string& extra)
{
    // The extra text goes on its own line after the whole demo data set, so it lands as a
    // top-level member. The temporary ofstream is flushed and closed at the end of this statement,
    // before the path is returned, so the server reads the complete file.
    const fs::path file = dir / name;
    std::ofstream(file) << readFile(LocalServer::demoDataFile()) << "\n" << extra << "\n";
    return file.string();
}

// Three local servers are shared by the whole suite and differ only in the data file they load.
// Each test starts pointed at s_server and switches with useServer before it registers.
class CliLifecycleServer : public CliTest {
protected:
    // Runs once before the first test. The scratch root is made first because the data files and
    // the product certificate output that the servers are given live inside it.
    static void SetUpTestSuite()
    {
        s_files = std::make_unique<ScratchRoot>();
        // Every server gets an EC key. Only the first one is given a productCertsOut directory,
        // and SetUp copies product certificates from there into each test's root.
        const auto start = [](std::unique_ptr<LocalServer>& server, const std::string& dataFile,
                              const std::string& productsOut) {
            server = std::make_unique<LocalServer>();
            testsupport::LocalServerOptions options;
            options.keyType = "ec";
            options.dataFile = dataFile;
            options.productCertsOut = productsOut;
            server->start(options);
        };
        // Empty data file for the default demo data. It writes the product certificates that SetUp
        // installs.
        start(s_server, {}, (s_files->path() / "products").string());
        // Identities issued with 30 days left: inside the default threshold of 90.
        start(s_renewing, demoDataWith(s_files->path(), "renewing.yaml", "identityValidityDays: 30"), {});
        // Identities issued already expired.
        start(s_expired, demoDataWith(s_files->path(), "expired.yaml", "identityValidityDays: -1"), {});
    }

    // Stops the servers before dropping s_files, whose directory holds their data files and the
    // product certificates.
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_renewing.reset();
        s_expired.reset();
        s_files.reset();
    }

    // Resets all three servers so consumers and request logs from an earlier test are gone.
    // consumer() relies on this, since it only returns a record when exactly one consumer exists.
    void SetUp() override
    {
        for (auto* server : {s_server.get(), s_renewing.get(), s_expired.get()}) {
            server->reset();
        }
        // The products directory is filled by s_server at suite start; each test gets a fresh copy
        // in its own root.
        const fs::path products = s_files->path() / "products";
        fs::create_directories(m_root / "usr/share/orvel-subscription/product-os");
        fs::create_directories(m_root / "usr/share/orvel-subscription/product");
        // Recursive because the product-os tree is copied whole, subdirectories included.
        fs::copy(products / "product-os", m_root / "usr/share/orvel-subscription/product-os",
                 fs::copy_options::recursive);
        // One of the demo host's two products; a test installs the other.
        fs::copy_file(products / "product/7101.pem", m_root / "usr/share/orvel-subscription/product/7101.pem");
        // Fixed machine id and os-release values. The facts and check-in tests assert
        // distribution.name "Orvel Test Linux" and distribution.version "9.4" straight from this
        // text.
        m_root.write("etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");
        m_root.write("etc/os-release", "NAME=\"Orvel Test Linux\"\nVERSION_ID=\"9.4\"\n");
        // Default target; a test that needs another server calls useServer again before
        // registering.
        useServer(*s_server);
    }

    // Copies the server's CA into the host's CA directory, overwriting the one an earlier call
    // installed. It then rewrites common.yaml with baseurl and port. extraConfig is appended
    // verbatim after the server block, so it must be complete top-level YAML, like the health
    // block in the promtool test.
    void useServer(const LocalServer& server, const std::string& extraConfig = {}) const
    {
        fs::create_directories(m_root / "usr/share/orvel-subscription/ca");
        fs::copy_file(server.caFile(), m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt",
                      fs::copy_options::overwrite_existing);
        m_root.write("etc/orvel-subscription/common.yaml", "server:\n  baseurl: " + server.baseUrl() + "\n  port: " +
                                                               std::to_string(server.port()) + "\n" + extraConfig);
    }

    // A failing ASSERT here returns only from this helper. The calling test keeps running, but it
    // is already marked failed with the CLI output.
    void registerAlice() const
    {
        const CliResult result = run({"register", "--username", "alice", "--password", "alice-demo-pass"});
        ASSERT_EQ(result.exitCode, 0) << describe(result);
    }

    /// The server's record of the one consumer it has.
    static value consumer(const LocalServer& server)
    {
        // Null unless the server holds exactly one consumer. A later .at on null fails loudly
        // instead of reading some other consumer's record.
        const value state = server.state();
        return state.at("consumers").size() == 1 ? state.at("consumers").at(0) : value::null();
    }

    // Health record the CLI keeps under var/lib. Several tests read registered, lastFailure and
    // refreshFailures from it.
    value health() const { return value::parse(m_root.read("var/lib/orvel-subscription/health.json")); }

    // Static, so the servers and their files outlive each test; they are defined out of line just
    // below.
    static std::unique_ptr<ScratchRoot> s_files;
    static std::unique_ptr<LocalServer> s_server;
    static std::unique_ptr<LocalServer> s_renewing;
    static std::unique_ptr<LocalServer> s_expired;
};

std::unique_ptr<ScratchRoot> CliLifecycleServer::s_files;
std::unique_ptr<LocalServer> CliLifecycleServer::s_server;
std::unique_ptr<LocalServer> CliLifecycleServer::s_renewing;
std::unique_ptr<LocalServer> CliLifecycleServer::s_expired;

TEST_F(CliLifecycleServer, IdentityInsideTheThresholdIsRenewedAndTheNextRequestUsesIt)
{
    // Registering against the renewing server gives an identity with 30 days left. That is already
    // inside the 90-day threshold, so the first refresh must renew it.
    useServer(*s_renewing);
    registerAlice();
    const std::string oldSerial = consumer(*s_renewing).at("serial").as_string();
    const std::string oldCert = m_root.read("etc/pki/consumer/cert.pem");
    const std::string oldKey = m_root.read("etc/pki/consumer/key.pem");

    // An ordinary refresh does the renewal by itself and reports details.identity as "renewed".
    const CliResult renewed = run({"--json", "refresh"});
    ASSERT_EQ(renewed.exitCode, 0) << describe(renewed);
    EXPECT_EQ(renewed.json().at("details").at("identity").as_string(), "renewed") << renewed.out;
    const value after = consumer(*s_renewing);
    const std::string newSerial = after.at("serial").as_string();
    EXPECT_NE(newSerial, oldSerial);
    // Two identities: the one from registration plus one renewal.
    EXPECT_EQ(after.at("identitiesIssued").as_integer(), 2);
    // Certificate and key replaced as one pair, the key still private.
    EXPECT_NE(m_root.read("etc/pki/consumer/cert.pem"), oldCert);
    EXPECT_NE(m_root.read("etc/pki/consumer/key.pem"), oldKey);
    // Zero-initialised stat buffer. Masking with 0777 drops the file-type bits, so 0600 means
    // owner read and write only.
    struct stat key { };
    ASSERT_EQ(::stat((m_root / "etc/pki/consumer/key.pem").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_TRUE(health().at("lastIdentityRenewal").is_integer());

    // The renewed identity now has five years: the next refresh presents it
    // and renews nothing.
    s_renewing->clearLog();
    const CliResult next = run({"--json", "refresh"});
    ASSERT_EQ(next.exitCode, 0) << describe(next);
    EXPECT_FALSE(next.json().at("details").has_field("identity")) << next.out;
    const auto log = s_renewing->requestLog();
    ASSERT_FALSE(log.empty());
    // Every request must present the renewed serial and get 200, so the old certificate is no
    // longer used anywhere.
    for (const auto& request : log) {
        EXPECT_EQ(request.certSerial, newSerial) << request.target;
        EXPECT_EQ(request.status, 200u) << request.target;
    }
    // Still two, so the second refresh issued nothing.
    EXPECT_EQ(consumer(*s_renewing).at("identitiesIssued").as_integer(), 2);
    // The renewal was logged as an event the administrator can find.
    EXPECT_THAT(renewed.err + renewed.out, HasSubstr("was renewed"));
}

TEST_F(CliLifecycleServer, RegenerateIssuesANewIdentityAndAPostIsNeverRetried)
{
    registerAlice();
    const std::string oldSerial = consumer(*s_server).at("serial").as_string();

    // --regenerate replaces an identity that is nowhere near expiry, unlike the threshold-driven
    // renewal above.
    const CliResult regenerated = run({"identity", "--regenerate"});
    ASSERT_EQ(regenerated.exitCode, 0) << describe(regenerated);
    EXPECT_THAT(regenerated.out, HasSubstr("was renewed"));
    const std::string newSerial = consumer(*s_server).at("serial").as_string();
    EXPECT_NE(newSerial, oldSerial);
    // After clearing, identity --server makes exactly one consumer request, and its client
    // certificate serial proves the new identity is the one in use.
    s_server->clearLog();
    EXPECT_EQ(run({"identity", "--server"}).exitCode, 0);
    ASSERT_EQ(s_server->requestLog(endpoint::CONSUMER).size(), 1u);
    EXPECT_EQ(s_server->requestLog(endpoint::CONSUMER)[0].certSerial, newSerial);

    // An overloaded server's 503 is not asked again for a POST: the server
    // may have issued the identity already.
    FaultPlan busy;
    // The next single regenerate request is answered 503 with Retry-After 1; times limits the
    // fault to one request.
    busy.endpoint = endpoint::REGENERATE;
    busy.status = 503;
    busy.headers = {{"Retry-After", "1"}};
    busy.times = 1;
    s_server->injectFault(busy);
    s_server->clearLog();
    // Exactly one regenerate request despite Retry-After, exit 1, and the serial unchanged. The
    // identity already on disk must then still serve a refresh.
    const CliResult refused = run({"identity", "--regenerate"});
    EXPECT_EQ(refused.exitCode, 1) << describe(refused);
    EXPECT_EQ(s_server->requestLog(endpoint::REGENERATE).size(), 1u);
    EXPECT_EQ(consumer(*s_server).at("serial").as_string(), newSerial);
    EXPECT_EQ(run({"refresh"}).exitCode, 0) << "the identity in place still works";
}

TEST_F(CliLifecycleServer, OverloadedServerIsAskedAgainAfterRetryAfter)
{
    registerAlice();
    ASSERT_EQ(run({"refresh"}).exitCode, 0);
    // Two 503s on the consumer endpoint and then one 429 on the serials endpoint. The refresh must
    // wait out Retry-After and still exit 0.
    FaultPlan busy;
    busy.endpoint = endpoint::CONSUMER;
    busy.status = 503;
    busy.headers = {{"Retry-After", "1"}};
    busy.times = 2;
    s_server->injectFault(busy);
    // Copied from busy so the 429 carries the same Retry-After header.
    FaultPlan tooMany = busy;
    tooMany.endpoint = endpoint::SERIALS;
    tooMany.status = 429;
    tooMany.times = 1;
    s_server->injectFault(tooMany);
    s_server->clearLog();

    const CliResult result = run({"refresh"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    std::vector<unsigned> statuses;
    for (const auto& request : s_server->requestLog(endpoint::CONSUMER)) {
        statuses.push_back(request.status);
    }
    // Two injected 503s followed by success gives three consumer requests in this order.
    EXPECT_EQ(statuses, (std::vector<unsigned>{503, 503, 200}));
    // One 429 and one successful retry make two serials requests, the second with status 200.
    ASSERT_EQ(s_server->requestLog(endpoint::SERIALS).size(), 2u);
    EXPECT_EQ(s_server->requestLog(endpoint::SERIALS)[1].status, 200u);
    EXPECT_THAT(result.err, HasSubstr("overloaded"));

    // Past the few retries the run fails and says why.
    busy.times = 0;
    s_server->injectFault(busy);
    s_server->clearLog();
    const CliResult givenUp = run({"refresh"});
    EXPECT_EQ(givenUp.exitCode, 1) << describe(givenUp);
    EXPECT_EQ(s_server->requestLog(endpoint::CONSUMER).size(), 4u);
}

TEST_F(CliLifecycleServer, CheckInOnceThenOnlyWhenSomethingChanged)
{
    registerAlice();
    // Registration already uploads facts, so the server has them before any check-in happens.
    const value registered = consumer(*s_server);
    EXPECT_EQ(registered.at("facts").at("distribution.name").as_string(), "Orvel Test Linux")
        << "registration sends the facts";

    s_server->clearLog();
    // The first refresh after registering checks in exactly once, with facts and the installed
    // products SetUp copied in.
    ASSERT_EQ(run({"refresh"}).exitCode, 0);
    ASSERT_EQ(s_server->requestLog(endpoint::CHECKIN).size(), 1u);
    const value checkedIn = consumer(*s_server);
    EXPECT_EQ(checkedIn.at("facts").at("distribution.version").as_string(), "9.4");
    // The uploaded cpu count must equal what `facts` collects locally, so the check-in sends the
    // same collected facts.
    EXPECT_EQ(checkedIn.at("facts").at("cpu.cpu(s)").as_string(),
              run({"--json", "facts"}).json().at("facts").at("cpu.cpu(s)").as_string());
    EXPECT_EQ(checkedIn.at("installedProducts").size(), 2u) << checkedIn.serialize();

    // Two more refreshes with nothing changed must not check in again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(run({"refresh"}).exitCode, 0);
    }
    EXPECT_EQ(s_server->requestLog(endpoint::CHECKIN).size(), 1u) << "nothing changed";

    // Installing another product certificate changes the installed products. The next refresh then
    // reports checkin "sent", and the server's list grows from 2 to 3.
    fs::copy_file(s_files->path() / "products/product/7201.pem",
                  m_root / "usr/share/orvel-subscription/product/7201.pem");
    const CliResult installed = run({"--json", "refresh"});
    ASSERT_EQ(installed.exitCode, 0) << describe(installed);
    EXPECT_EQ(installed.json().at("details").at("checkin").as_string(), "sent");
    EXPECT_EQ(s_server->requestLog(endpoint::CHECKIN).size(), 2u);
    EXPECT_EQ(consumer(*s_server).at("installedProducts").size(), 3u);

    // facts --update sends now, changed or not.
    EXPECT_EQ(run({"facts", "--update"}).exitCode, 0);
    EXPECT_EQ(s_server->requestLog(endpoint::CHECKIN).size(), 3u);
}

TEST_F(CliLifecycleServer, UnchangedRefreshMakesAtMostThreeRequestsAndWritesNoFile)
{
    registerAlice();
    // Attach and one refresh first, so entitlement certificates and the check-in are already done
    // before the measured refresh.
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    ASSERT_EQ(run({"refresh"}).exitCode, 0);

    // Modification times, and contents, of everything below the root.
    std::map<std::string, std::pair<fs::file_time_type, std::string>> before;
    for (const auto& entry : fs::recursive_directory_iterator(m_root.path())) {
        if (entry.is_regular_file()) {
            before[entry.path().string()] = {entry.last_write_time(), readFile(entry.path())};
        }
    }
    s_server->clearLog();
    const CliResult unchanged = run({"refresh"});
    ASSERT_EQ(unchanged.exitCode, 0) << describe(unchanged);
    const auto log = s_server->requestLog();
    // At most three requests, none of them a PUT and none to the certificates endpoint. An
    // unchanged refresh neither uploads facts nor downloads certificates.
    EXPECT_LE(log.size(), 3u);
    std::size_t bytes = 0;
    for (const auto& request : log) {
        bytes += request.bodySize + request.replySize;
        EXPECT_NE(request.method, "PUT");
        EXPECT_NE(request.endpoint, endpoint::CERTIFICATES);
    }
    // RecordProperty puts the counts in the gtest XML report; the cout line shows them in plain
    // test output too.
    RecordProperty("requests", static_cast<int>(log.size()));
    RecordProperty("bodyBytes", static_cast<int>(bytes));
    std::cout << "unchanged refresh: " << log.size() << " requests, " << bytes << " body bytes" << std::endl;

    // Two files every refresh writes: the health record, which says when the
    // last refresh ran, and the state lock, which says who holds it.
    const std::set<std::string> alwaysWritten{(m_root / "var/lib/orvel-subscription/health.json").string(),
                                              (m_root / "var/lib/orvel-subscription/lock").string()};
    for (const auto& entry : fs::recursive_directory_iterator(m_root.path())) {
        if (!entry.is_regular_file() || alwaysWritten.count(entry.path().string())) {
            continue;
        }
        // A file missing from the snapshot fails the test as newly created.
        const auto found = before.find(entry.path().string());
        ASSERT_NE(found, before.end()) << "new file " << entry.path();
        EXPECT_EQ(entry.last_write_time(), found->second.first) << entry.path();
        EXPECT_EQ(readFile(entry.path()), found->second.second) << entry.path();
    }
}

TEST_F(CliLifecycleServer, TimerRunOnADeletedConsumerLeavesACleanHostAndSaysWhy)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    const std::string uuid = consumer(*s_server).at("uuid").as_string();
    // Deleted elsewhere: unregister from a copy of the host.
    ScratchRoot copy;
    fs::copy(m_root.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(runCli({"--root", copy.path().string(), "unregister"}).exitCode, 0);

    // An unattended run against a deleted consumer exits 1 and names the uuid. It removes the
    // consumer certificate, key and entitlements, and records the cause and one failure in the
    // health record.
    const CliResult timer = run({"refresh", "--unattended"});
    EXPECT_EQ(timer.exitCode, 1) << describe(timer);
    EXPECT_THAT(timer.err, HasSubstr("deleted consumer " + uuid));
    EXPECT_FALSE(fs::exists(m_root / "etc/pki/consumer/cert.pem"));
    EXPECT_FALSE(fs::exists(m_root / "etc/pki/consumer/key.pem"));
    EXPECT_TRUE(fs::is_empty(m_root / "etc/pki/entitlement"));
    const value record = health();
    EXPECT_FALSE(record.at("registered").as_bool());
    EXPECT_THAT(record.at("lastFailure").at("cause").as_string(), HasSubstr("deleted consumer " + uuid));
    EXPECT_EQ(record.at("refreshFailures").as_integer(), 1);

    // From then on the host is simply not registered: the timer succeeds.
    s_server->clearLog();
    // Once the host is no longer registered, the timer run exits 0 without sending any request.
    // status still exits 1 because nothing is registered.
    const CliResult again = run({"refresh", "--unattended"});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_TRUE(s_server->requestLog().empty());
    EXPECT_EQ(run({"status"}).exitCode, 1);
}

TEST_F(CliLifecycleServer, ExpiredIdentityNamesTheDateAndWhatToRun)
{
    // This server issues identities that are already expired, so registration succeeds but every
    // later use must be refused locally.
    useServer(*s_expired);
    registerAlice();
    s_expired->clearLog();
    // Each command that needs the identity fails with the expiry date and the exact register
    // --force command, never a TLS message. SCOPED_TRACE labels a failure with the command's last
    // argument.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"refresh"},
                                                    {"refresh", "--unattended"},
                                                    {"identity", "--regenerate"},
                                                    {"attach", "--pool", POOL_UNLIMITED},
                                                    {"list", "--available"}}) {
        SCOPED_TRACE(command.back());
        const CliResult result = run(command);
        EXPECT_EQ(result.exitCode, 1) << describe(result);
        EXPECT_THAT(result.err, HasSubstr("expired on "));
        EXPECT_THAT(result.err, HasSubstr("'orvel-subscription register --force'"));
        EXPECT_THAT(result.err, Not(HasSubstr("TLS")));
    }
    // The log was cleared after registering, so empty here means none of the five commands sent a
    // request.
    EXPECT_TRUE(s_expired->requestLog().empty()) << "nothing is sent with an identity the server refuses";
}

TEST_F(CliLifecycleServer, ClockSkewIsWarnedAboutAndRecorded)
{
    registerAlice();
    // Server clock 900 s ahead. The skew reported by status is accepted within 895 to 905 to allow
    // for request latency.
    s_server->setClockOffset(900);
    const CliResult result = run({"refresh"});
    ASSERT_EQ(result.exitCode, 0) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("This host's clock says"));
    EXPECT_THAT(result.err, HasSubstr("but the server"));
    const value status = run({"--json", "status"}).json();
    ASSERT_TRUE(status.at("clockSkewSeconds").is_integer()) << status.serialize();
    EXPECT_GE(status.at("clockSkewSeconds").as_integer(), 895);
    EXPECT_LE(status.at("clockSkewSeconds").as_integer(), 905);

    // A 30 s offset produces no warning, so the warning threshold lies above 30 s and at or below
    // 900 s.
    s_server->setClockOffset(30);
    const CliResult close = run({"refresh"});
    EXPECT_THAT(close.err, Not(HasSubstr("This host's clock says")));
}

TEST_F(CliLifecycleServer, StatusJsonCarriesTheHealthRecord)
{
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    // Taken before the refresh, so the refresh times below must not be earlier. The identity's
    // notAfter must lie more than four years past it.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(run({"refresh"}).exitCode, 0);
    const value status = run({"--json", "status"}).json();
    EXPECT_GT(status.at("identityNotAfter").as_integer(), before + 4LL * 365 * 24 * 3600);
    EXPECT_TRUE(status.at("earliestNotAfter").at("notAfter").is_integer()) << status.serialize();
    EXPECT_FALSE(status.at("earliestNotAfter").at("serial").as_string().empty());
    EXPECT_GE(status.at("lastSuccessfulRefresh").as_integer(), before);
    EXPECT_TRUE(status.at("lastFailure").is_null());
    EXPECT_TRUE(status.has_field("contentAccessMode"));
    EXPECT_TRUE(status.at("clockSkewSeconds").is_integer());

    // A failure is kept with its cause beside the last success.
    FaultPlan down;
    down.endpoint = endpoint::CONSUMER;
    down.status = 500;
    s_server->injectFault(down);
    EXPECT_EQ(run({"refresh"}).exitCode, 1);
    const value failed = run({"--json", "status"}).json();
    EXPECT_GE(failed.at("lastFailure").at("time").as_integer(), before);
    EXPECT_FALSE(failed.at("lastFailure").at("cause").as_string().empty());
    EXPECT_EQ(failed.at("lastSuccessfulRefresh"), status.at("lastSuccessfulRefresh"));
    EXPECT_EQ(health().at("refreshFailures").as_integer(), 1);
}

TEST_F(CliLifecycleServer, HealthTextfileIsAcceptedByPromtool)
{
    // ORVEL_PROMTOOL overrides the tool name. The test is skipped when the shell's command -v
    // cannot find it.
    const char* promtool = std::getenv("ORVEL_PROMTOOL");
    const std::string tool = promtool ? promtool : "promtool";
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    }
    // The textfile path in the config is absolute, yet it is read under m_root, so the CLI places
    // it inside the root. Its directory is created beforehand.
    useServer(*s_server, "health:\n  textfile: /var/lib/node-exporter/orvel-subscription.prom\n");
    fs::create_directories(m_root / "var/lib/node-exporter");
    registerAlice();
    ASSERT_EQ(run({"attach", "--pool", POOL_UNLIMITED}).exitCode, 0);
    ASSERT_EQ(run({"refresh"}).exitCode, 0);
    const fs::path textfile = m_root / "var/lib/node-exporter/orvel-subscription.prom";
    const std::string metrics = readFile(textfile);
    // Each expected metric line or prefix must appear. The failure counter must be 0 and declared
    // as a counter.
    for (const char* name :
         {"orvel_subscription_registered 1", "orvel_subscription_identity_expiry_timestamp_seconds ",
          "orvel_subscription_entitlement_expiry_timestamp_seconds{serial=\"",
          "orvel_subscription_last_refresh_success_timestamp_seconds ", "orvel_subscription_refresh_failures_total 0",
          "orvel_subscription_clock_skew_seconds ", "# TYPE orvel_subscription_refresh_failures_total counter"}) {
        EXPECT_THAT(metrics, HasSubstr(name));
    }
    // promtool check metrics reads the file on stdin. Its combined output goes to a file under the
    // root and is printed with the metrics if the check fails.
    const int status = std::system(
        (tool + " check metrics < '" + textfile.string() + "' >'" + (m_root / "promtool.out").string() + "' 2>&1")
            .c_str());
    EXPECT_EQ(status, 0) << m_root.read("promtool.out") << metrics;
}

TEST_F(CliLifecycleServer, FactsDescribeTheImageAndTheMachine)
{
    // facts needs no registration and no server; the values come from this root's os-release and
    // the machine.
    const value shown = run({"--json", "facts"}).json();
    const value& facts = shown.at("facts");
    EXPECT_EQ(facts.at("distribution.name").as_string(), "Orvel Test Linux");
    EXPECT_EQ(facts.at("distribution.version").as_string(), "9.4");
    for (const char* name : {"cpu.cpu_socket(s)", "cpu.core(s)_per_socket", "cpu.cpu(s)", "memory.memtotal",
                             "uname.machine", "uname.release", "virt.is_guest", "virt.host_type"}) {
        EXPECT_TRUE(facts.has_field(name)) << name << " in " << facts.serialize();
    }
    // No fact may start with net.interface.
    for (const auto& [name, fact] : facts.as_object()) {
        EXPECT_EQ(name.rfind("net.interface.", 0), std::string::npos) << name;
    }
    const CliResult text = run({"facts"});
    EXPECT_THAT(text.out, HasSubstr("distribution.name: Orvel Test Linux\n"));
    // facts --update on an unregistered host exits 1 and points at the register command.
    const CliResult notRegistered = run({"facts", "--update"});
    EXPECT_EQ(notRegistered.exitCode, 1);
    EXPECT_THAT(notRegistered.err, HasSubstr("orvel-subscription register"));
}

} // namespace
} // namespace clitest
