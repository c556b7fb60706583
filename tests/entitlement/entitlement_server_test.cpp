// End-to-end runs of listing, attaching, automatic attach and removal
// against the local subscription server, with the data set
// entitlement-data.yaml and three installed products:
//   9001 "QXSE base 2.0" (the system product, edition SE: the host's grade),
//   9002 "QXDB standard 14" and 9003 "Office suite".

#include "store/installedproductmanager.h"
#include "entitlement/listservice.h"
#include "entitlement/poolrecords.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <orvel-subscription/orvelsubscription.h>

#include "certfactory.h"
#include "frontendrecorder.h"
#include "localserver.h"
#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace OrvelSubscription;
using testsupport::FaultPlan;
using testsupport::LocalServer;
using testsupport::LoggedRequest;

namespace {

// Pool ids from the server's data set; the tests below show what each offers. A1 and A2 are headed
// by 9001, and CB lists 9003 then 9002. SELF has only its own product 9004, USED_UP is refused
// with 403 at attach, and OTHER_ORG is not in this host's listing.
const std::string POOL_A1 = "00000000000000000000000000000a01";
const std::string POOL_A2 = "00000000000000000000000000000a02";
const std::string POOL_CB = "00000000000000000000000000000c03";
const std::string POOL_SELF = "00000000000000000000000000000d04";
const std::string POOL_USED_UP = "00000000000000000000000000000e05";
const std::string POOL_OTHER_ORG = "00000000000000000000000000000f06";
// The path prefix the server logs before each endpoint's own path.
const std::string PREFIX = "/api/integrations/candlepin/gateway";

// The downloading detail an attach gives when the server made the entitlement but its certificates
// did not reach the host.
std::string downloadNote(const std::string& poolId)
{
    return "Failed to download certificates during attaching to pool with id: " + poolId +
           " Cancel command The server holds the entitlement: run 'orvel-subscription refresh' to fetch its "
           "certificates.";
}

// Masks st_mode to permission, set-id and sticky bits, so the result compares directly with modes
// such as 0600. A failed stat is reported, and the zeroed struct then gives 0.
unsigned modeOf(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class EntitlementServerTest : public TestRootFixture {
protected:
    // One server for the whole suite, started only if not yet running. SetUp resets its state
    // before every test instead of restarting it.
    static void SetUpTestSuite()
    {
        if (!s_server) {
            s_server = std::make_unique<LocalServer>();
            testsupport::LocalServerOptions options;
            options.dataFile = ORVEL_ENTITLEMENT_DATA;
            options.keyType = "ec"; // fast under the sanitizers; the interface is the same
            s_server->start(options);
        }
    }

    static void TearDownTestSuite() { s_server.reset(); }

    // Each test starts with a reset server and a config that points the library at it and trusts
    // its CA. It also gets a machine id read from a known file.
    void SetUp() override
    {
        server().reset();
        Config* config = testRoot().config();
        ASSERT_TRUE(config->setBaseUrl(server().baseUrl()));
        ASSERT_TRUE(config->setPort(server().port()));
        ASSERT_TRUE(config->setCaCert(server().caFile()));

        const fs::path machineId = root() / "machine-id";
        certfactory::writeFile(machineId, "5d1c0e6a3b0f4c2a9e8d7c6b5a493827\n");
        HostIdentity::setMachineIdFiles({machineId.string()});

        installProducts();
        // Reload makes the consumer singleton read the current test root, not what an earlier test
        // left. A test that never calls registerHost sees the host as not registered.
        Singleton<Consumer>::instance()->reload();
    }

    // Clears the machine id override, so a later test does not read this test's file.
    void TearDown() override { HostIdentity::setMachineIdFiles({}); }

    // The installed-product store is read once per process; whichever test
    // comes first fills it from these certificates.
    void installProducts()
    {
        // A static, so it is minted once per process on first use; every product certificate
        // written below is signed by it.
        static const certfactory::MintedCert ca = [] {
            certfactory::CertPlan plan = certfactory::rootCaPlan("Product CA");
            plan.key = certfactory::sharedKey();
            return certfactory::mint(plan);
        }();
        const auto write = [&](const fs::path& dir, const certfactory::ProductInfo& info) {
            certfactory::CertPlan plan = certfactory::productPlan(info, ca);
            plan.key = certfactory::sharedKey();
            certfactory::writeFile(dir / (*info.id + ".pem"), certfactory::mint(plan).certPem);
        };
        // 9001 goes to the system product directory, the other two to the product directory. The
        // installed listing's order depends on which directory is read first.
        write(testRoot().systemProductDir(), {"9001", "QXSE base 2.0", "2.0", "x86_64", "base", "SE"});
        write(testRoot().productDir(), {"9002", "QXDB standard 14", "14", "x86_64", "standard", "DB"});
        write(testRoot().productDir(), {"9003", "Office suite", "5.1", "noarch", {}, {}});
        // Three products, whether this test wrote them first or an earlier test did, since the
        // store is read once.
        ASSERT_EQ(Singleton<InstalledProductManager>::instance()->getCount(), 3u);
    }

    static LocalServer& server() { return *s_server; }
    static OrvelLicense& facade() { return *Singleton<OrvelLicense>::instance(); }

    void registerHost()
    {
        // Registers as alice in organisation acme, the owner that later appears in the pools path.
        const ClientStatus status = registerClient("alice", "alice-test-pass", "", "acme", false);
        ASSERT_EQ(status.code, ClientCode::Registered) << status.message;
        // Keeps the consumer uuid. The server uses it in paths and as the client certificate's CN,
        // and serverEntitlements filters by it.
        m_uuid = status.details.at("uuid");
        // Clears the registration's requests, so each test's log starts with its own calls.
        server().clearLog();
    }

    // Endpoint names in request order, so a whole exchange can be compared as one vector.
    std::vector<std::string> endpoints() const
    {
        std::vector<std::string> names;
        for (const LoggedRequest& request : server().requestLog()) {
            names.push_back(request.endpoint);
        }
        return names;
    }

    /// Pool id -> (entitlement id, certificate serial in decimal) of our consumer.
    std::map<std::string, std::pair<std::string, std::string>> serverEntitlements() const
    {
        std::map<std::string, std::pair<std::string, std::string>> result;
        const web::json::value state = server().state();
        for (const auto& consumer : state.at("consumers").as_array()) {
            if (consumer.at("uuid").as_string() != m_uuid) {
                continue;
            }
            for (const auto& e : consumer.at("entitlements").as_array()) {
                result[e.at("pool").as_string()] = {e.at("id").as_string(), e.at("serial").as_string()};
            }
        }
        return result;
    }

    std::set<std::string> entitlementFiles()
    {
        std::set<std::string> names;
        // The directory may not exist before the first certificate is stored; a missing one counts
        // as empty.
        if (fs::exists(testRoot().entitlementDir())) {
            for (const auto& entry : fs::directory_iterator(testRoot().entitlementDir())) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    // Builds a fault that answers one endpoint with a JSON error body. The library reports its
    // displayMessage after "Server response: ".
    FaultPlan fault(const std::string& endpoint, unsigned status, const std::string& message = "refused")
    {
        FaultPlan plan;
        plan.endpoint = endpoint;
        plan.status = status;
        plan.body = R"({"displayMessage": ")" + message + R"(", "requestUuid": "t"})";
        plan.contentType = "application/json";
        return plan;
    }

    // An inline static member, so it needs no definition outside the class. It is shared by every
    // test of every alias below.
    static inline std::unique_ptr<LocalServer> s_server;
    std::string m_uuid;
};

using ListServer = EntitlementServerTest;
using AttachServer = EntitlementServerTest;
using AutoAttachServer = EntitlementServerTest;

// ---------------------------------------------------------------- listing

TEST_F(ListServer, OfferedPoolsFieldByField)
{
    // Registration plus one listing; registerHost clears its own requests, so the log checked
    // below holds exactly one entry.
    registerHost();
    // true asks for the pools offered by the server; false gives the installed listing.
    const PoolMap pools = facade().pools(true);

    std::set<std::string> ids;
    for (const auto& [id, products] : pools)
        ids.insert(id);
    // POOL_OTHER_ORG is not listed for this host.
    EXPECT_EQ(ids, (std::set<std::string>{POOL_A1, POOL_A2, POOL_CB, POOL_SELF, POOL_USED_UP}));

    const ProductStatus& a2 = pools.at(POOL_A2).front();
    EXPECT_EQ(a2.id, "9001");
    EXPECT_EQ(a2.name, "QXSE base 2.0");
    EXPECT_EQ(a2.code, ProductCode::NotSubscribed);
    EXPECT_EQ(a2.message, "Not subscribed");
    // The pool's dates as the server wrote them: by default from a day
    // before the server's start to a year after it.
    std::map<std::string, std::string> a2Details = a2.details;
    // The dates are the only details that are not fixed, so they are checked by range and erased
    // before the exact comparison.
    const auto start = entitlement::parseServerDate(a2Details["startDate"]);
    const auto end = entitlement::parseServerDate(a2Details["endDate"]);
    ASSERT_TRUE(start && end) << a2Details["startDate"] << " " << a2Details["endDate"];
    // A day before the start plus a year after is 366 days, 31,622,400 seconds, allowing 60
    // seconds of slack.
    EXPECT_NEAR(static_cast<double>(*end - *start), 366.0 * 24 * 3600, 60.0);
    EXPECT_LT(*start, std::time(nullptr));
    a2Details.erase("startDate");
    a2Details.erase("endDate");
    const std::map<std::string, std::string> expected{
        {"quantity", "10"}, {"consumed", "2"}, {"grade", "standard"}, {"architecture", "x86_64"},
        {"version", "2.0"}, {"edition", "SE"}, {"execution", "base"}, {"validity", "valid"}};
    EXPECT_EQ(a2Details, expected);

    std::vector<std::string> cb;
    for (const auto& p : pools.at(POOL_CB))
        cb.push_back(p.id);
    // Order as the pool lists them: the head product 9003 first, then 9002.
    EXPECT_EQ(cb, (std::vector<std::string>{"9003", "9002"}));
    // The installed product's edition and execution win over the name's.
    EXPECT_EQ(pools.at(POOL_CB).back().details.at("edition"), "DB");

    // No provided products: the pool's own product, whose null name and
    // licence values list as empty text.
    ASSERT_EQ(pools.at(POOL_SELF).size(), 1u);
    const ProductStatus& self = pools.at(POOL_SELF).front();
    EXPECT_EQ(self.id, "9004");
    EXPECT_EQ(self.name, "");
    EXPECT_EQ(self.details.at("quantity"), "-1");
    EXPECT_EQ(self.details.at("architecture"), "");
    EXPECT_EQ(self.details.at("version"), "");

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].endpoint, "pools");
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, PREFIX + "/owners/acme/pools");
    // The consumer uuid goes in the query, the owner key acme in the path.
    EXPECT_EQ(log[0].query, "consumer=" + m_uuid);
    // The consumer certificate authenticates; the registration's Basic
    // credentials stay with the shared client and are sent along.
    EXPECT_NE(log[0].auth.find("cert"), std::string::npos);
    // The TLS client certificate's common name is the consumer uuid, which shows the consumer
    // certificate was presented.
    EXPECT_EQ(log[0].certCn, m_uuid);
}

TEST_F(ListServer, PoolsMatchingAPattern)
{
    registerHost();
    const auto poolIds = [](const PoolMap& pools) {
        std::set<std::string> ids;
        for (const auto& [id, products] : pools)
            ids.insert(id);
        return ids;
    };
    struct Case {
        const char* pattern;
        std::set<std::string> pools;
    };
    // Matching is a shell-style glob over a product's name or id, ignoring case and covering the
    // whole text. An empty pattern matches every pool.
    const Case cases[] = {
        // Names in any case, the whole name.
        {"qxse*", {POOL_A1, POOL_A2}},
        {"QXSE", {}},
        {"*SUITE", {POOL_CB, POOL_USED_UP}},
        {"office?suite", {POOL_CB, POOL_USED_UP}},
        // A provided product that does not head its pool.
        {"9002", {POOL_CB}},
        {"qxdb standard 1[0-9]", {POOL_CB}},
        // The id of a product without a name.
        {"900[4]", {POOL_SELF}},
        {"nothing*", {}},
        {"", {POOL_A1, POOL_A2, POOL_CB, POOL_SELF, POOL_USED_UP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Each call makes its own listing request, which the count below relies on.
        const PoolMap pools = facade().matchingPools(c.pattern);
        EXPECT_EQ(poolIds(pools), c.pools);
    }
    // A matched pool lists all its products, not only the one that matched.
    EXPECT_EQ(facade().matchingPools("9002").at(POOL_CB).size(), 2u);
    // One request per case, plus one for the size check above.
    EXPECT_EQ(server().requestLog("pools").size(), std::size(cases) + 1);

    // The fault has no times limit, so every attempt fails and the listing ends in the error
    // record.
    server().injectFault(fault("pools", 503, "resting"));
    const PoolMap failed = facade().matchingPools("qx*");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.at(ListService::ERROR_RESPONSE_STATUS).front().message, "Server response: resting");
}

// The pools handed over one by one as the answer is read are the records of
// the pool map, pool by pool in the same order; a refused listing hands
// over nothing and returns the map's failure record.
TEST_F(ListServer, PoolsHandedOverAsTheyAreReadAreThoseOfTheMap)
{
    registerHost();
    for (const char* pattern : {"", "*suite", "nothing*"}) {
        SCOPED_TRACE(pattern);
        PoolMap visited;
        // The callback receives each product as it is read, moved in, together with its pool id.
        // The optional is empty on success.
        const auto failure =
            facade().eachMatchingPool(pattern, [&visited](const std::string& poolId, ProductStatus&& product) {
                visited[poolId].push_back(std::move(product));
            });
        EXPECT_FALSE(failure.has_value()) << failure->message;
        // A second listing with the same pattern is the reference; the server's data does not
        // change between the two.
        const PoolMap pools = facade().matchingPools(pattern);
        ASSERT_EQ(visited.size(), pools.size());
        for (const auto& [poolId, products] : pools) {
            ASSERT_EQ(visited.count(poolId), 1u) << poolId;
            ASSERT_EQ(visited.at(poolId).size(), products.size()) << poolId;
            // Product order within each pool must match, not only the set of products.
            auto seen = visited.at(poolId).begin();
            for (const ProductStatus& product : products) {
                EXPECT_EQ(seen->id, product.id);
                EXPECT_EQ(seen->name, product.name);
                EXPECT_EQ(seen->code, product.code);
                EXPECT_EQ(seen->details, product.details);
                ++seen;
            }
        }
    }

    // The fault stays in place, so the matchingPools call at the end fails the same way and its
    // message can be compared.
    server().injectFault(fault("pools", 403, "Insufficient permissions"));
    bool visitedAny = false;
    const auto failure =
        facade().eachMatchingPool("", [&visitedAny](const std::string&, ProductStatus&&) { visitedAny = true; });
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(visitedAny);
    EXPECT_EQ(failure->code, OrvelSubscription::ProductCode::Failed);
    EXPECT_EQ(failure->message, facade().matchingPools("").at(ListService::ERROR_RESPONSE_STATUS).front().message);
}

TEST_F(ListServer, InstalledProducts)
{
    // Installed products are read locally, so no request is made, as the last check shows.
    const PoolMap local = facade().pools(false);
    ASSERT_EQ(local.size(), 1u);
    const auto& products = local.at(ListService::LOCAL_POOL);
    ASSERT_EQ(products.size(), 3u);
    // The product directory comes before the system product directory.
    EXPECT_EQ(products.back().id, "9001");
    EXPECT_EQ(products.back().name, "QXSE base 2.0");
    EXPECT_EQ(products.back().code, ProductCode::NotSubscribed);
    // Installed details hold only version, architecture, edition and execution: no dates or
    // quantities.
    const std::map<std::string, std::string> details{
        {"version", "2.0"}, {"architecture", "x86_64"}, {"edition", "SE"}, {"execution", "base"}};
    EXPECT_EQ(products.back().details, details);
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(ListServer, Failures)
{
    {
        // Not registered: the listing fails before any request, carrying the client status
        // message.
        SCOPED_TRACE("not registered");
        const PoolMap pools = facade().pools(true);
        ASSERT_EQ(pools.size(), 1u);
        const ProductStatus& failure = pools.at(ListService::ERROR_RESPONSE_STATUS).front();
        EXPECT_EQ(failure.code, ProductCode::Failed);
        EXPECT_EQ(failure.message, "The system is not registered.");
        EXPECT_TRUE(server().requestLog().empty());
    }
    registerHost();
    {
        SCOPED_TRACE("server refusal");
        server().injectFault(fault("pools", 403, "Insufficient permissions"));
        const PoolMap pools = facade().pools(true);
        ASSERT_EQ(pools.size(), 1u);
        const ProductStatus& failure = pools.at(ListService::ERROR_RESPONSE_STATUS).front();
        EXPECT_EQ(failure.code, ProductCode::Failed);
        EXPECT_EQ(failure.message, "Server response: Insufficient permissions");
    }
}

// -------------------------------------------------------------- attaching

TEST_F(AttachServer, StoresCertificateAndKey)
{
    registerHost();
    const AttachStatus status = facade().attach(POOL_A2);

    EXPECT_EQ(status.code, AttachCode::Attached);
    EXPECT_EQ(status.message, "Successfully attached to pool: " + POOL_A2);
    EXPECT_EQ(status.productIds, std::set<std::string>{"9001"});
    EXPECT_TRUE(status.details.empty());

    // The serial is a random 63-bit number: the file name keeps every digit.
    const auto [entitlementId, serial] = serverEntitlements().at(POOL_A2);
    // Certificate and key are stored under the decimal serial, as .pem and -key.pem.
    EXPECT_EQ(entitlementFiles(), (std::set<std::string>{serial + ".pem", serial + "-key.pem"}));
    // The key is readable only by its owner; the certificate is readable by all.
    EXPECT_EQ(modeOf(testRoot().entitlementDir() / (serial + "-key.pem")), 0600u);
    EXPECT_EQ(modeOf(testRoot().entitlementDir() / (serial + ".pem")), 0644u);
    const pki::EntitlementCert cert((testRoot().entitlementDir() / (serial + ".pem")).string());
    // The certificate's id is the entitlement id the server holds for this pool.
    EXPECT_EQ(cert.getId(), entitlementId);

    // Attach first lists pools to check the pool is offered, then posts the entitlement. It then
    // reads the serial list and fetches the missing certificates.
    EXPECT_EQ(endpoints(), (std::vector<std::string>{"pools", "attach", "serials", "certificates"}));
    const auto log = server().requestLog();
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].path, PREFIX + "/consumers/" + m_uuid + "/entitlements");
    // grade=SE is the system product's edition, sent with the pool id.
    EXPECT_EQ(log[1].query, "pool=" + POOL_A2 + "&grade=SE");
    // The POST carries no body type and no Accept header.
    EXPECT_FALSE(log[1].contentType.has_value());
    EXPECT_FALSE(log[1].accept.has_value());
    // Only the new serial is fetched, since the host held no other certificate.
    EXPECT_EQ(log[3].query, "serials=" + serial);
    for (const auto& request : log) {
        // Every request, the listing included, presents the consumer certificate.
        EXPECT_EQ(request.certCn, m_uuid) << request.target;
    }
    EXPECT_NE(testRoot().readLog().find("Succesfully attached to pool with id: " + POOL_A2), std::string::npos);

    // The listing now tells the product is subscribed, by the same serial in
    // the hexadecimal form that removal takes.
    const ProductStatus installed = facade().pools(false).at(ListService::LOCAL_POOL).back();
    EXPECT_EQ(installed.code, ProductCode::Subscribed);
    EXPECT_EQ(installed.serial, cert.getSerialNumber());
    EXPECT_EQ(installed.lifeTime, cert.getLifeTime());
}

TEST_F(AttachServer, RefusedBeforeTheEntitlementExists)
{
    registerHost();
    const struct {
        const char* what;
        std::string pool;
        std::string message;
        std::vector<std::string> requests;
    } cases[] = {
        {"other organisation's pool",
         POOL_OTHER_ORG,
         "Pool " + POOL_OTHER_ORG +
             " is not offered to this host. Run 'orvel-subscription list --available' to see the pools it can attach.",
         {"pools"}},
        {"unknown pool",
         "ffff",
         "Pool ffff is not offered to this host. Run 'orvel-subscription list --available' to see the pools it can "
         "attach.",
         {"pools"}},
        // After a refusal the serial list tells whether the host lacks
        // certificates the server holds for it.
        {"server refusal", POOL_USED_UP, "", {"pools", "attach", "serials"}},
    };
    // The log is cleared per case, so endpoints() shows only that case's requests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clearLog();
        const AttachStatus status = facade().attach(c.pool);
        EXPECT_EQ(status.code, AttachCode::Failed);
        // A server refusal carries the server's own words, so only the prefix and the 403 are
        // checked.
        if (c.message.empty()) {
            EXPECT_EQ(status.message.rfind("Server response: ", 0), 0u) << status.message;
            EXPECT_EQ(server().requestLog("attach").at(0).status, 403u);
        } else {
            EXPECT_EQ(status.message, c.message);
        }
        EXPECT_TRUE(status.productIds.empty());
        EXPECT_EQ(endpoints(), c.requests);
    }
    // No case left files, since none reached a certificate download.
    EXPECT_TRUE(entitlementFiles().empty());
}

// Only 200 or 201 to the entitlement request is an attached pool: a 404
// (the pool gone between listing and attaching) leaves nothing behind.
TEST_F(AttachServer, NotFoundAnswerIsNoAttachment)
{
    registerHost();
    // The 404 comes from the fault, so the listing before it still offers the pool.
    server().injectFault(fault("attach", 404, "Pool with id " + POOL_A2 + " could not be found."));

    const AttachStatus status = facade().attach(POOL_A2);

    EXPECT_EQ(status.code, AttachCode::Failed);
    EXPECT_EQ(status.message, "Server response: Pool with id " + POOL_A2 + " could not be found.");
    EXPECT_TRUE(status.productIds.empty());
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(server().requestLog("attach").at(0).status, 404u);
    // No certificate is fetched after the refused attach.
    EXPECT_TRUE(server().requestLog("certificates").empty());
    EXPECT_TRUE(entitlementFiles().empty());
    // The whole log is searched: the success line must not appear after a 404.
    EXPECT_THAT(testRoot().readLog(), ::testing::Not(::testing::HasSubstr("Succesfully attached")));
}

TEST_F(AttachServer, NotRootOrNotRegistered)
{
    // Overrides the root check for this process; it is set back to true before the next part.
    utils::setIsRoot([] { return false; });
    AttachStatus status = facade().attach(POOL_A1);
    EXPECT_EQ(status.code, AttachCode::Failed);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    EXPECT_TRUE(server().requestLog().empty());

    // Unregistered: said as such, before any pool is looked for.
    utils::setIsRoot([] { return true; });
    status = facade().attach(POOL_A1);
    EXPECT_EQ(status.code, AttachCode::Failed);
    EXPECT_EQ(status.message, "Cannot attach pool " + POOL_A1 +
                                  ": the system is not registered. Run 'orvel-subscription register' first.");
    // Neither refusal sends a request.
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(AttachServer, PoolWithoutProvidedProducts)
{
    registerHost();
    const AttachStatus status = facade().attach(POOL_SELF);
    EXPECT_EQ(status.code, AttachCode::Attached);
    // With no provided products, the pool's own product is the one covered.
    EXPECT_EQ(status.productIds, std::set<std::string>{"9004"});
    EXPECT_EQ(entitlementFiles().size(), 2u);
}

TEST_F(AttachServer, FailedSerialListIsAFailedDownload)
{
    registerHost();
    // Without the serial list the host cannot tell what to fetch, so no certificate request
    // follows.
    server().injectFault(fault("serials", 500, "serials unavailable"));
    const AttachStatus status = facade().attach(POOL_A1);

    // The attach itself succeeded, so the code stays Attached; only the downloading detail tells
    // of the failure.
    EXPECT_EQ(status.code, AttachCode::Attached);
    EXPECT_EQ(status.message, "Successfully attached to pool: " + POOL_A1);
    EXPECT_EQ(status.details, (std::map<std::string, std::string>{{"downloading", downloadNote(POOL_A1)}}));
    EXPECT_TRUE(server().requestLog("certificates").empty());
    EXPECT_TRUE(entitlementFiles().empty());

    // The entitlement exists; the next attach fetches its certificate.
    server().clearFaults();
    // Attaching A2 reads the serials again and fetches both missing certificates: two pairs, four
    // files.
    EXPECT_TRUE(facade().attach(POOL_A2).details.empty());
    EXPECT_EQ(entitlementFiles().size(), 4u);
}

TEST_F(AttachServer, OneDownloadFailingAmongSeveral)
{
    registerHost();
    server().injectFault(fault("certificates", 500));
    // The first attach leaves one serial at the server with no files on the host.
    ASSERT_EQ(facade().attach(POOL_A1).details.count("downloading"), 1u);
    server().clearFaults();

    // Two serials are missing now; the first one asked for fails (500: an
    // overloaded server's 503 would be asked again).
    FaultPlan once = fault("certificates", 500, "broken");
    once.times = 1;
    server().injectFault(once);
    const AttachStatus status = facade().attach(POOL_A2);
    EXPECT_EQ(status.code, AttachCode::Attached);
    EXPECT_EQ(status.productIds, std::set<std::string>{"9001"});
    EXPECT_EQ(status.details, (std::map<std::string, std::string>{{"downloading", downloadNote(POOL_A2)}}));
    const auto requests = server().requestLog("certificates");
    // Three certificate requests: the failed one from the first attach, then one for each of the
    // two missing serials.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].status, 500u);
    EXPECT_EQ(requests[2].status, 200u);
    // Asked for in ascending text order.
    EXPECT_LT(requests[1].query, requests[2].query);
    // Only the pair fetched after the failure is stored.
    EXPECT_EQ(entitlementFiles().size(), 2u);

    // A later attach fetches the one that is still missing.
    EXPECT_TRUE(facade().attach(POOL_CB).details.empty());
    std::set<std::string> expected;
    // Every entitlement at the server must now have its certificate and key here.
    for (const auto& [pool, entitlement] : serverEntitlements()) {
        expected.insert(entitlement.second + ".pem");
        expected.insert(entitlement.second + "-key.pem");
    }
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(entitlementFiles(), expected);
}

TEST_F(AttachServer, EmptyCertificateAnswerIsAFailedDownload)
{
    registerHost();
    // A 200 with an empty list gives no certificate for the serial. It counts as a failed
    // download, not as success.
    FaultPlan empty;
    empty.endpoint = "certificates";
    empty.status = 200;
    empty.body = "[]";
    empty.contentType = "application/json";
    server().injectFault(empty);

    const AttachStatus status = facade().attach(POOL_A1);
    EXPECT_EQ(status.code, AttachCode::Attached);
    EXPECT_EQ(status.details.count("downloading"), 1u);
    EXPECT_TRUE(entitlementFiles().empty());
}

TEST_F(AttachServer, MissingKeyIsFetchedAgain)
{
    registerHost();
    {
        SCOPED_TRACE("key could not be written");
        // Fails every open of a key file with ENOSPC, so the certificate may be written but its
        // key cannot be.
        utils::fileCalls().open = [](const char* path, int flags, mode_t mode) {
            if (std::string(path).find("-key.pem") != std::string::npos) {
                errno = ENOSPC;
                return -1;
            }
            return utils::defaultFileCalls().open(path, flags, mode);
        };
        const AttachStatus status = facade().attach(POOL_A1);
        // Restored at once, so the checks and later tests use the real calls.
        utils::fileCalls() = utils::defaultFileCalls();
        EXPECT_EQ(status.code, AttachCode::Attached);
        EXPECT_EQ(status.details.count("downloading"), 1u);
        // No certificate without its key: the serial does not count as installed.
        EXPECT_TRUE(entitlementFiles().empty());
    }
    const std::string serial = serverEntitlements().at(POOL_A1).second;
    {
        SCOPED_TRACE("key removed after the attach");
        // A2's attach also fetches A1's certificate, whose serial was still incomplete.
        EXPECT_TRUE(facade().attach(POOL_A2).details.empty());
        EXPECT_EQ(entitlementFiles().count(serial + "-key.pem"), 1u);
        // Only the key goes; the certificate stays.
        fs::remove(testRoot().entitlementDir() / (serial + "-key.pem"));
        server().clearLog();
        EXPECT_TRUE(facade().attach(POOL_CB).details.empty());
        const auto requests = server().requestLog("certificates");
        ASSERT_EQ(requests.size(), 2u); // POOL_CB's and the incomplete one
        EXPECT_TRUE(requests[0].query == "serials=" + serial || requests[1].query == "serials=" + serial);
        // Three full pairs once the key is back.
        EXPECT_EQ(entitlementFiles().size(), 6u);
    }
}

TEST_F(AttachServer, SerialGivenAsString)
{
    registerHost();
    // Leaves A1's certificate unfetched, so the next attach must fetch it by the serial in the
    // list.
    server().injectFault(fault("serials", 500));
    facade().attach(POOL_A1);
    server().clearFaults();
    const std::string serial = serverEntitlements().at(POOL_A1).second;

    // The same serial as a JSON string of decimal digits.
    FaultPlan strings;
    strings.endpoint = "serials";
    strings.status = 200;
    // Only the serial is read; the null id and expiration are ignored.
    strings.body = R"([{"id": null, "serial": ")" + serial + R"(", "expiration": null}])";
    strings.contentType = "application/json";
    server().injectFault(strings);

    const AttachStatus status = facade().attach(POOL_A2);
    // The injected list names only A1's serial. So this attach stores only A1's pair and makes one
    // certificate request.
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(entitlementFiles(), (std::set<std::string>{serial + ".pem", serial + "-key.pem"}));
    const auto requests = server().requestLog("certificates");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "serials=" + serial);
}

// ------------------------------------------------------ automatic attach

TEST_F(AutoAttachServer, LowestPoolForTheHeadProduct)
{
    registerHost();
    const AutoAttachStatus result = facade().autoAttach();

    EXPECT_EQ(result.code, AutoAttachCode::SomeNotSubscribed);
    EXPECT_EQ(result.message, "Auto attach was not completed: 1 of 3 installed products are not subscribed");
    ASSERT_EQ(result.attached.size(), 3u);
    // One record per installed product, in the store's order.
    const PoolMap local = facade().pools(false);
    const auto& installed = local.at(ListService::LOCAL_POOL);
    // Records follow the installed listing one for one, so a single iterator walks both.
    auto record = result.attached.begin();
    for (const ProductStatus& product : installed) {
        SCOPED_TRACE(product.id);
        if (product.id == "9001") {
            EXPECT_EQ(record->code, AttachCode::Attached);
            EXPECT_EQ(record->message, "Successfully attached to pool: " + POOL_A1);
        } else if (product.id == "9003") {
            EXPECT_EQ(record->code, AttachCode::Attached);
            // The CB pool attached for 9003 also lists 9002.
            EXPECT_EQ(record->productIds, (std::set<std::string>{"9002", "9003"}));
        } else {
            // 9002 is provided by a pool, but not at the head of its list.
            EXPECT_EQ(record->code, AttachCode::Failed);
            EXPECT_EQ(record->message, "Could not find a suitable pool for product 9002 QXDB standard 14");
        }
        ++record;
    }
    std::set<std::string> attachedPools;
    for (const auto& request : server().requestLog("attach")) {
        // The query is "pool=" followed by the 32-character id; skipping those 5 characters leaves
        // the id.
        attachedPools.insert(request.query.substr(5, 32));
    }
    EXPECT_EQ(attachedPools, (std::set<std::string>{POOL_A1, POOL_CB}));
    // Two attaches give two pairs of files.
    EXPECT_EQ(entitlementFiles().size(), 4u);
}

TEST_F(AutoAttachServer, SecondRunSkipsWhatIsSubscribed)
{
    registerHost();
    facade().autoAttach();
    // Counts attaches after the first run, so the second run can be shown to add none.
    const std::size_t attaches = server().requestLog("attach").size();
    const std::set<std::string> files = entitlementFiles();

    const AutoAttachStatus again = facade().autoAttach();

    EXPECT_EQ(server().requestLog("attach").size(), attaches);
    EXPECT_EQ(entitlementFiles(), files);
    // 9002 still has no pool of its own; the other two are covered.
    EXPECT_EQ(again.code, AutoAttachCode::SomeNotSubscribed);
    EXPECT_EQ(again.message, "Auto attach was not completed: 1 of 3 installed products are not subscribed");
    const auto installed = facade().pools(false).at(ListService::LOCAL_POOL);
    auto record = again.attached.begin();
    for (const ProductStatus& product : installed) {
        SCOPED_TRACE(product.id);
        if (product.id == "9002") {
            EXPECT_EQ(record->code, AttachCode::Failed);
        } else {
            EXPECT_EQ(record->code, AttachCode::Attached);
            EXPECT_EQ(record->message, "Product " + product.id + " " + product.name + " is already subscribed");
            // The skip names the serial the installed listing reports, in its hexadecimal form.
            EXPECT_EQ(record->details.at("serial"), product.serial);
        }
        ++record;
    }
}

// A front end's progress handler hears of each installed product in turn,
// and its message sink takes every message the console would have shown:
// with verbose output on, nothing reaches standard output or error.
TEST_F(AutoAttachServer, ProgressPerProductAndMessagesToTheSinkOnly)
{
    registerHost();
    testsupport::FrontEndRecorder frontEnd;
    // Verbose output marks messages as shown, and the captures then show that none of them reached
    // the console.
    setVerbose(true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        // Scoped, so the recorder's callbacks apply to this run only.
        testsupport::InstalledCallbacks installed(frontEnd.callbacks());
        autoAttach();
    }
    setVerbose(false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto installed = facade().pools(false).at(ListService::LOCAL_POOL);
    // One progress report per installed product, numbered from 1 up to the total.
    ASSERT_EQ(frontEnd.progress.size(), installed.size());
    std::size_t step = 0;
    for (const ProductStatus& product : installed) {
        const Progress& reported = frontEnd.progress[step++];
        SCOPED_TRACE(product.id);
        EXPECT_EQ(reported.operation, Operation::AutoAttach);
        // step has already been incremented, so it equals the 1-based step number.
        EXPECT_EQ(reported.step, step);
        EXPECT_EQ(reported.total, installed.size());
        // 9002 heads no pool (see LowestPoolForTheHeadProduct).
        EXPECT_EQ(reported.text, (product.id == "9002" ? "No pool offers " : "Attaching ") + product.name);
    }
    EXPECT_THAT(frontEnd.texts(MessageLevel::Info),
                ::testing::Contains("Succesfully attached to pool with id: " + POOL_A1));
    EXPECT_THAT(frontEnd.texts(MessageLevel::Warning),
                ::testing::Contains("Could not find a suitable pool for product 9002 QXDB standard 14"));
    for (const auto& message : frontEnd.messages) {
        // With verbose on, every message is marked shown.
        EXPECT_TRUE(message.shown) << message.text;
    }

    // Without verbose output the sink still hears everything, told that the
    // console would have shown none of it.
    frontEnd.messages.clear();
    {
        testsupport::InstalledCallbacks installed(frontEnd.callbacks());
        autoAttach();
    }
    // The second run, with nothing new to attach, still sends messages.
    ASSERT_FALSE(frontEnd.messages.empty());
    for (const auto& message : frontEnd.messages) {
        EXPECT_FALSE(message.shown) << message.text;
    }
}

TEST_F(AutoAttachServer, EarlyReturns)
{
    {
        SCOPED_TRACE("not registered");
        const AutoAttachStatus result = facade().autoAttach();
        EXPECT_EQ(result.code, AutoAttachCode::NotRegistered);
        // The result passes on the client status message unchanged.
        EXPECT_EQ(result.message, clientStatus().message);
        EXPECT_TRUE(result.attached.empty());
    }
    registerHost();
    {
        SCOPED_TRACE("listing refused");
        server().injectFault(fault("pools", 403, "Insufficient permissions"));
        const AutoAttachStatus result = facade().autoAttach();
        EXPECT_EQ(result.code, AutoAttachCode::NoPoolList);
        EXPECT_EQ(result.message, "Server response: Insufficient permissions");
        EXPECT_TRUE(result.attached.empty());
    }
    // Neither case attached anything.
    EXPECT_TRUE(server().requestLog("attach").empty());
}

// ---------------------------------------------------------------- removal

class RemoveServerTest : public EntitlementServerTest {
protected:
    // Attaches A2 and keeps its entitlement id, its decimal serial and the hexadecimal serial read
    // from the stored certificate, then clears the log.
    void attachOne()
    {
        registerHost();
        ASSERT_TRUE(facade().attach(POOL_A2).details.empty());
        std::tie(m_entitlementId, m_decimal) = serverEntitlements().at(POOL_A2);
        m_hex = pki::EntitlementCert(certPath().string()).getSerialNumber();
        server().clearLog();
    }

    // Files are named by the decimal serial, although removal takes the hexadecimal one.
    fs::path certPath() { return testRoot().entitlementDir() / (m_decimal + ".pem"); }
    fs::path keyPath() { return testRoot().entitlementDir() / (m_decimal + "-key.pem"); }

    std::string m_entitlementId, m_decimal, m_hex;
};

using RemovalServer = RemoveServerTest;

TEST_F(RemovalServer, RemovesByHexadecimalSerial)
{
    attachOne();
    const ProductStatus status = facade().remove(m_hex);

    EXPECT_EQ(status.code, RemoveCode::Removed);
    EXPECT_EQ(status.message, "Activation removed");
    EXPECT_EQ(status.id, m_entitlementId);
    // The name is that of the product the certificate covers.
    EXPECT_EQ(status.name, "QXSE base 2.0");
    EXPECT_EQ(status.serial, m_hex);
    EXPECT_TRUE(entitlementFiles().empty());

    const auto log = server().requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[0].path, PREFIX + "/consumers/" + m_uuid + "/entitlements/" + m_entitlementId);
    // The server answers the DELETE with 204.
    EXPECT_EQ(log[0].status, 204u);
    // Nothing is left at the server either.
    EXPECT_TRUE(serverEntitlements().empty());
}

TEST_F(RemovalServer, SerialInAnyCaseWithLeadingZeros)
{
    // Round 0 uses the lowercase serial, round 1 adds two leading zeros; both must name the same
    // certificate.
    for (int round = 0; round < 2; ++round) {
        attachOne();
        std::string lower = m_hex;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string serial = round == 0 ? lower : "00" + lower;
        SCOPED_TRACE(serial);
        const ProductStatus status = facade().remove(serial);
        EXPECT_EQ(status.code, RemoveCode::Removed) << status.message;
        EXPECT_EQ(status.serial, serial);
        EXPECT_EQ(status.id, m_entitlementId);
        EXPECT_TRUE(entitlementFiles().empty());
        EXPECT_TRUE(serverEntitlements().empty());
        // Attached again by the next round, on a fresh server.
        EXPECT_TRUE(Singleton<Consumer>::instance()->removeKeyCertFiles());
        Singleton<Consumer>::instance()->reload();
        server().reset();
    }
}

TEST_F(RemovalServer, SerialNotInstalledIsNamed)
{
    attachOne();
    // The decimal form is another hexadecimal number.
    for (const std::string& serial : {m_decimal, std::string("F") + m_hex}) {
        SCOPED_TRACE(serial);
        const ProductStatus status = facade().remove(serial);
        EXPECT_EQ(status.code, RemoveCode::Failed);
        EXPECT_EQ(status.message, "No entitlement certificate with serial " + serial +
                                      " is installed. Run 'orvel-subscription list --consumed' to see the serials.");
        EXPECT_EQ(status.serial, serial);
    }
    // Neither serial gets as far as the server, and both files stay.
    EXPECT_TRUE(server().requestLog().empty());
    EXPECT_EQ(entitlementFiles().size(), 2u);
}

TEST_F(RemovalServer, UnknownAtTheServerKeepsTheFiles)
{
    attachOne();
    // Remove once, put the files back: the server no longer knows it.
    std::ifstream in(certPath());
    const std::string certPem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(facade().remove(m_hex).code, RemoveCode::Removed);
    certfactory::writeFile(certPath(), certPem);
    // The key is written back as placeholder text with owner-only mode; it only has to exist.
    certfactory::writeFile(keyPath(), "key", 0600);

    const ProductStatus status = facade().remove(m_hex);
    // A 404 to the DELETE gives UnknownAtServer and keeps both files.
    EXPECT_EQ(status.code, RemoveCode::UnknownAtServer);
    EXPECT_EQ(status.message.rfind("Server response: ", 0), 0u) << status.message;
    EXPECT_EQ(server().requestLog("remove").back().status, 404u);
    EXPECT_EQ(entitlementFiles().size(), 2u);
}

TEST_F(RemovalServer, OtherFailures)
{
    attachOne();
    {
        SCOPED_TRACE("not root");
        // Restored before the assertions, so a failing check cannot leave the override in place.
        utils::setIsRoot([] { return false; });
        const ProductStatus status = facade().remove(m_hex);
        utils::setIsRoot([] { return true; });
        EXPECT_EQ(status.code, RemoveCode::Failed);
        EXPECT_EQ(status.message, "No permissions to remove certificate");
    }
    {
        SCOPED_TRACE("server error");
        server().injectFault(fault("remove", 500, "try later"));
        const ProductStatus status = facade().remove(m_hex);
        // Faults are cleared at once, so the next part's DELETE reaches the server.
        server().clearFaults();
        EXPECT_EQ(status.code, RemoveCode::Failed);
        EXPECT_EQ(status.message, "Server response: try later");
        EXPECT_EQ(entitlementFiles().size(), 2u);
    }
    {
        SCOPED_TRACE("key already missing");
        // With the key gone, the server's entitlement is still deleted, but the local removal
        // reports failure, and the certificate goes too.
        fs::remove(keyPath());
        const ProductStatus status = facade().remove(m_hex);
        EXPECT_EQ(status.code, RemoveCode::Failed);
        EXPECT_EQ(status.message, "Cannot remove certificate file");
        EXPECT_TRUE(serverEntitlements().empty());
        EXPECT_TRUE(entitlementFiles().empty());
    }
    {
        SCOPED_TRACE("not registered");
        // Deleting the consumer files makes the host unregistered without asking the server.
        EXPECT_TRUE(Singleton<Consumer>::instance()->removeKeyCertFiles());
        Singleton<Consumer>::instance()->reload();
        const ProductStatus status = facade().remove(m_hex);
        EXPECT_EQ(status.code, RemoveCode::Failed);
        EXPECT_EQ(status.message, "The system is not registered.");
    }
}

// Once registered, every request on behalf of the host still checks the
// server's certificate: trusting an unrelated CA instead makes each one a
// transport failure that changes nothing, here or at the server.
TEST_F(RemovalServer, CertificateRequestsRefuseAnUntrustedServer)
{
    attachOne();
    // A CA that did not sign the server's certificate, written into the test root.
    const fs::path unrelated = root() / "unrelated-ca.pem";
    certfactory::writeFile(unrelated, certfactory::mint(certfactory::rootCaPlan("Unrelated CA")).certPem);
    ASSERT_TRUE(testRoot().config()->setCaCert(unrelated.string()));
    const auto filesBefore = entitlementFiles();
    // The consumer certificate's text, compared after each operation to show that none replaced
    // it.
    const std::string certPem = [] {
        std::ifstream in(Singleton<Consumer>::instance()->getCertFile());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Text of the transport error that each operation's message must contain.
    const std::string untrusted = "The server certificate of localhost:" + std::to_string(server().port()) +
                                  " is not trusted (unable to get local issuer certificate)";

    const struct {
        const char* what;
        std::function<std::string()> run;
    } operations[] = {
        {"attach",
         [] {
             // Free functions rather than the facade, so the library's own entry points are the
             // ones checked.
             const AttachStatus status = OrvelSubscription::attach(POOL_A1);
             EXPECT_EQ(status.code, AttachCode::Failed);
             return status.message;
         }},
        {"remove",
         [this] {
             const ProductStatus status = OrvelSubscription::remove(m_hex);
             EXPECT_EQ(status.code, RemoveCode::Failed);
             return status.message;
         }},
        {"pools",
         [] {
             const PoolMap pools = OrvelSubscription::pools(true);
             EXPECT_EQ(pools.count(ListService::ERROR_RESPONSE_STATUS), 1u);
             return pools.at(ListService::ERROR_RESPONSE_STATUS).front().message;
         }},
        {"unregister",
         [] {
             const ClientStatus status = OrvelSubscription::unregisterClient("");
             // Unregister fails too, so the host does not report itself as unregistered.
             EXPECT_NE(status.code, ClientCode::NotRegistered);
             return status.message;
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.what);
        server().clearLog();
        // Attach puts its own words in front of the listing's reason.
        EXPECT_THAT(operation.run(), ::testing::HasSubstr(untrusted));
        for (const LoggedRequest& request : server().requestLog()) {
            // A request that failed the TLS check reached no endpoint, so every logged entry has
            // an empty endpoint name.
            EXPECT_TRUE(request.endpoint.empty()) << request.target;
        }
        EXPECT_EQ(entitlementFiles(), filesBefore);
        // The consumer stays valid after each failure.
        ASSERT_TRUE(Singleton<Consumer>::instance()->isValid());
        std::ifstream in(Singleton<Consumer>::instance()->getCertFile());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), certPem);
    }
    // The single entitlement from attachOne is still at the server.
    EXPECT_EQ(serverEntitlements().size(), 1u);
}

} // namespace

// ------------------------------------------- a consumer deleted at the server

using DeletedConsumerServer = EntitlementServerTest;

// Unregistered from elsewhere: the server deleted the consumer, the host
// still holds its identity and entitlement. Every record of a request made
// with the certificate says so.
TEST_F(DeletedConsumerServer, EveryRecordCarriesTheMark)
{
    registerHost();
    // Attaches first, so there is a certificate whose removal can be tried later.
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    // The system product lists last; its serial is the hexadecimal one that removal takes.
    const std::string hex = facade().pools(false).at(ListService::LOCAL_POOL).back().serial;
    const fs::path saved = root() / "saved";
    // Copies etc before unregistering and copies it back after. The host then holds its identity
    // and entitlement files while the server has deleted the consumer.
    fs::copy(root() / "etc", saved, fs::copy_options::recursive);
    ASSERT_EQ(facade().unregister("").code, ClientCode::NotRegistered);
    fs::copy(saved, root() / "etc", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Singleton<Consumer>::instance()->reload();
    // The restored files make the host registered again in its own view.
    ASSERT_EQ(clientStatus().code, ClientCode::Registered);
    server().clearLog();

    const std::map<std::string, std::string> deleted{{"deleted", "true"}};
    const PoolMap pools = facade().pools(true);
    EXPECT_EQ(pools.at(ListService::ERROR_RESPONSE_STATUS).front().details, deleted);
    const AttachStatus attached = facade().attach(POOL_A1);
    EXPECT_EQ(attached.code, AttachCode::Failed);
    // Attach fails at its pool listing, so its message begins with that step's prefix.
    EXPECT_THAT(attached.message, ::testing::StartsWith("Cannot get the pools offered to this host: "));
    EXPECT_EQ(attached.details, deleted);
    const AutoAttachStatus automatic = facade().autoAttach();
    EXPECT_EQ(automatic.code, AutoAttachCode::NoPoolList);
    EXPECT_EQ(automatic.details, deleted);
    const ProductStatus removed = facade().remove(hex);
    EXPECT_EQ(removed.code, RemoveCode::Failed);
    EXPECT_EQ(removed.details, deleted);
    const RefreshStatus refreshed = facade().refresh();
    EXPECT_EQ(refreshed.code, RefreshCode::Failed);
    EXPECT_EQ(refreshed.details, deleted);

    for (const LoggedRequest& request : server().requestLog()) {
        // The server answers every request for the deleted consumer with 410.
        EXPECT_EQ(request.status, 410u) << request.target;
    }
    // Nothing local was touched.
    EXPECT_EQ(entitlementFiles().size(), 2u);

    // Another refusal is not taken for a deletion.
    server().injectFault(fault("pools", 403, "Insufficient permissions"));
    // A 403 leaves the details empty.
    EXPECT_TRUE(facade().pools(true).at(ListService::ERROR_RESPONSE_STATUS).front().details.empty());
}

// ------------------------------------------- lost answers and refresh

using RecoveryServer = EntitlementServerTest;

namespace {

// Lets the handler run, then drops the answer, once. The server changes its state but the client
// gets no reply.
FaultPlan lostAnswer(const std::string& endpoint)
{
    FaultPlan plan;
    plan.endpoint = endpoint;
    plan.kind = "drop";
    plan.afterHandler = true;
    plan.times = 1;
    return plan;
}

// Turns file names into hexadecimal serials. It skips names of four characters or fewer and key
// files, strips .pem and converts the decimal rest, so 999.pem gives 03E7.
std::set<std::string> certificateSerials(const std::set<std::string>& files)
{
    std::set<std::string> serials;
    for (const std::string& name : files) {
        if (name.size() > 4 && name.find("-key") == std::string::npos) {
            // As the library reports serials: hexadecimal.
            serials.insert(pki::decimalSerialToHex(name.substr(0, name.size() - 4)));
        }
    }
    return serials;
}

} // namespace

TEST_F(RecoveryServer, LostAttachAnswerIsNotSentAgainAndRefreshFetchesTheCertificate)
{
    registerHost();
    server().injectFault(lostAnswer("attach"));

    const AttachStatus status = facade().attach(POOL_A2);

    // The lost answer is reported as a failure pointing to refresh, and the POST is not sent
    // again.
    EXPECT_EQ(status.code, AttachCode::Failed);
    EXPECT_THAT(status.message, ::testing::HasSubstr("orvel-subscription refresh"));
    EXPECT_EQ(server().requestLog("attach").size(), 1u);
    // The server made the entitlement although the host heard nothing.
    ASSERT_EQ(serverEntitlements().size(), 1u);
    EXPECT_TRUE(entitlementFiles().empty());

    // Refresh reads the serial list and fetches what the host lacks.
    const RefreshStatus refreshed = facade().refresh();

    EXPECT_EQ(refreshed.code, RefreshCode::Done) << refreshed.message;
    const std::string serial = serverEntitlements().at(POOL_A2).second;
    // Reported in the listing's hexadecimal form; the files keep the decimal name.
    EXPECT_EQ(refreshed.added, std::set<std::string>{pki::decimalSerialToHex(serial)});
    // Shows the two forms differ, so the comparison above really checks the hexadecimal one.
    EXPECT_NE(pki::decimalSerialToHex(serial), serial);
    EXPECT_TRUE(refreshed.removed.empty());
    EXPECT_EQ(entitlementFiles(), (std::set<std::string>{serial + ".pem", serial + "-key.pem"}));
    // Refresh stores the key with the same owner-only mode as attach.
    EXPECT_EQ(modeOf(testRoot().entitlementDir() / (serial + "-key.pem")), 0600u);
    // Still one entitlement: nothing was attached twice.
    EXPECT_EQ(server().requestLog("attach").size(), 1u);
    // What refresh printed is what removal takes.
    EXPECT_EQ(facade().remove(*refreshed.added.begin()).code, RemoveCode::Removed);
    EXPECT_TRUE(entitlementFiles().empty());
}

TEST_F(RecoveryServer, PoolAttachedAgainIsReportedAsAttachedAlready)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::set<std::string> files = entitlementFiles();

    // With the pool's certificate already on the host, a second attach is reported Attached with
    // alreadyAttached and changes nothing.
    const AttachStatus again = facade().attach(POOL_A2);

    EXPECT_EQ(again.code, AttachCode::Attached) << again.message;
    EXPECT_EQ(again.details.at("alreadyAttached"), "true");
    EXPECT_EQ(again.message, "Pool " + POOL_A2 + " is already attached to this host");
    // Still one entitlement at the server, and the same files on the host.
    EXPECT_EQ(serverEntitlements().size(), 1u);
    EXPECT_EQ(entitlementFiles(), files);
}

TEST_F(RecoveryServer, FailedDownloadAndRefusedSecondAttachPointToRefresh)
{
    registerHost();
    FaultPlan broken = fault("certificates", 500, "certificate store down");
    // Only the first certificate fetch fails, so the later refresh succeeds.
    broken.times = 1;
    server().injectFault(broken);

    const AttachStatus first = facade().attach(POOL_A2);
    ASSERT_EQ(first.code, AttachCode::Attached);
    EXPECT_THAT(first.details.at("downloading"), ::testing::HasSubstr("orvel-subscription refresh"));
    EXPECT_TRUE(entitlementFiles().empty());

    // The server refuses the same pool again; the host is told how to get
    // what it already holds.
    const AttachStatus second = facade().attach(POOL_A2);
    // Here the host lacks the certificate, so the repeated attach fails with a message pointing to
    // refresh.
    EXPECT_EQ(second.code, AttachCode::Failed);
    EXPECT_THAT(second.message, ::testing::HasSubstr("orvel-subscription refresh"));

    const RefreshStatus refreshed = facade().refresh();
    EXPECT_EQ(refreshed.code, RefreshCode::Done) << refreshed.message;
    EXPECT_EQ(refreshed.added.size(), 1u);
    // The serial refresh added is the one whose files now exist.
    EXPECT_EQ(certificateSerials(entitlementFiles()), refreshed.added);
}

TEST_F(RecoveryServer, RefreshRemovesWhatTheServerNoLongerLists)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::string kept = serverEntitlements().at(POOL_A2).second;
    const fs::path dir = testRoot().entitlementDir();
    // 999 is a serial the server does not list; a copy of a real pair stands for an entitlement
    // the server no longer holds.
    fs::copy_file(dir / (kept + ".pem"), dir / "999.pem");
    fs::copy_file(dir / (kept + "-key.pem"), dir / "999-key.pem");
    // A key whose certificate never arrived: it goes before the refresh
    // runs, with what killed runs left.
    fs::copy_file(dir / (kept + "-key.pem"), dir / "555-key.pem");

    const RefreshStatus refreshed = facade().refresh();

    EXPECT_EQ(refreshed.code, RefreshCode::Done) << refreshed.message;
    EXPECT_TRUE(refreshed.added.empty());
    // 999 in hexadecimal is 3E7, reported with a leading zero as 03E7.
    EXPECT_EQ(refreshed.removed, (std::set<std::string>{"03E7"}));
    // The lone key is removed and logged, and is not counted in removed.
    EXPECT_THAT(testRoot().readLog(), ::testing::HasSubstr("Removed the key " + (dir / "555-key.pem").string() +
                                                           ": its certificate is gone"));
    EXPECT_EQ(entitlementFiles(), (std::set<std::string>{kept + ".pem", kept + "-key.pem"}));
    EXPECT_EQ(serverEntitlements().size(), 1u);
}

TEST_F(RecoveryServer, RefreshReportsEachCertificateFetchedThenRemoved)
{
    registerHost();
    server().injectFault(lostAnswer("attach"));
    ASSERT_EQ(facade().attach(POOL_A2).code, 2);
    const fs::path dir = testRoot().entitlementDir();
    // Created here because the lost attach stored nothing in it.
    fs::create_directories(dir);
    // Placeholder text is enough, since refresh removes 999 without needing a valid certificate.
    certfactory::writeFile(dir / "999.pem", "not needed\n");
    certfactory::writeFile(dir / "999-key.pem", "not needed\n");

    testsupport::FrontEndRecorder frontEnd;
    RefreshStatus refreshed;
    {
        testsupport::InstalledCallbacks installed(frontEnd.callbacks());
        refreshed = refresh();
    }

    ASSERT_EQ(refreshed.code, 0) << refreshed.message;
    const std::string serial = serverEntitlements().at(POOL_A2).second;
    // Two steps, the fetch before the removal.
    ASSERT_EQ(frontEnd.progress.size(), 2u);
    const std::vector<std::string> texts{"Fetching entitlement certificate " + pki::decimalSerialToHex(serial),
                                         "Removing entitlement certificate 03E7"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(frontEnd.progress[i].operation, Operation::Refresh);
        EXPECT_EQ(frontEnd.progress[i].step, i + 1);
        EXPECT_EQ(frontEnd.progress[i].total, 2u);
        EXPECT_EQ(frontEnd.progress[i].text, texts[i]);
    }
}

TEST_F(RecoveryServer, RefreshChangesNothingWithoutTheServersList)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::set<std::string> before = entitlementFiles();
    // Without the server's list refresh cannot tell what to keep, so it changes nothing.
    server().injectFault(fault("serials", 500, "database down"));

    const RefreshStatus refreshed = facade().refresh();

    EXPECT_EQ(refreshed.code, RefreshCode::Failed);
    EXPECT_THAT(refreshed.message, ::testing::HasSubstr("database down"));
    EXPECT_EQ(entitlementFiles(), before);
}

// A serial list with an item that is no serial is no list at all: refresh
// removes what the list leaves out, so reading it in part would cost files.
TEST_F(RecoveryServer, RefreshRefusesAWrongShapedSerialList)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::set<std::string> before = entitlementFiles();
    // The server lists serials as decimal numbers.
    const std::string serial = pki::hexSerialToDecimal(*certificateSerials(before).begin());
    struct Case {
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {R"([{"serial": null}])", R"(item 1 ({"serial":null}) has no serial that is a whole number)"},
        {"[5]", "item 1 (5) has no serial that is a whole number"},
        {R"([{"serial": "x"}])", R"(item 1 ({"serial":"x"}) has no serial that is a whole number)"},
        {R"([{"serial": )" + serial + R"(}, {"id": 3}])", R"(item 2 ({"id":3}) has no serial that is a whole number)"},
        {R"([{"serial": 1.5}])", R"(item 1 ({"serial":1.5}) has no serial that is a whole number)"},
        {R"({"serial": 1})", R"(the answer is not a list but {"serial":1})"},
        {"null", "the answer is not a list but null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FaultPlan plan;
        plan.endpoint = "serials";
        plan.status = 200;
        plan.body = c.body;
        plan.contentType = "application/json";
        // times = 1, so each refresh sees only its own case's answer.
        plan.times = 1;
        server().injectFault(plan);

        const RefreshStatus refreshed = facade().refresh();

        EXPECT_EQ(refreshed.code, RefreshCode::Failed);
        // The reason is the serial reader's own text, preceded by refresh's words.
        EXPECT_THAT(refreshed.message, ::testing::HasSubstr("not usable, so nothing was changed: " + c.reason));
        EXPECT_TRUE(refreshed.removed.empty());
        EXPECT_EQ(entitlementFiles(), before);
    }
}

TEST_F(RecoveryServer, RefreshOfAnUnregisteredHost)
{
    // No request is sent for an unregistered host.
    const RefreshStatus refreshed = facade().refresh();
    EXPECT_EQ(refreshed.code, RefreshCode::NotRegistered);
    EXPECT_EQ(refreshed.message, "The system is not registered.");
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(RecoveryServer, LostRemoveAnswerIsAskedAgainAndCountsAsDone)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::string hexSerial = *certificateSerials(entitlementFiles()).begin();
    server().clearLog();
    server().injectFault(lostAnswer("remove"));

    const ProductStatus removed = facade().remove(hexSerial);

    // The lost DELETE is sent again; its 404 means the first one took effect, so the removal
    // counts as done.
    EXPECT_EQ(removed.code, RemoveCode::Removed) << removed.message;
    EXPECT_TRUE(entitlementFiles().empty());
    EXPECT_TRUE(serverEntitlements().empty());
    const auto log = server().requestLog("remove");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].status, 404u);
    // Different connection ids show that the retry opened a new connection.
    EXPECT_NE(log[0].connection, log[1].connection);
}

// ------------------------------------------------- removing everything

using RemoveAllServer = EntitlementServerTest;

TEST_F(RemoveAllServer, OneRequestGivesBackEverythingAndEveryLocalCertificateGoes)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    ASSERT_EQ(facade().attach(POOL_CB).code, AttachCode::Attached);
    // An entitlement whose attach answer was lost: the server has it, the
    // host has no certificate for it.
    server().injectFault(lostAnswer("attach"));
    ASSERT_EQ(facade().attach(POOL_A1).code, AttachCode::Failed);
    ASSERT_EQ(serverEntitlements().size(), 3u);
    // A key whose certificate never arrived.
    certfactory::writeFile(testRoot().entitlementDir() / "555-key.pem", "key", 0600);
    // Only entitlements with a certificate on the host appear among the removed records; the lost
    // one has none.
    std::map<std::string, std::string> expected; // hexadecimal serial -> entitlement id
    for (const auto& [pool, entitlement] : serverEntitlements()) {
        const fs::path cert = testRoot().entitlementDir() / (entitlement.second + ".pem");
        if (fs::exists(cert)) {
            expected[pki::EntitlementCert(cert.string()).getSerialNumber()] = entitlement.first;
        }
    }
    ASSERT_EQ(expected.size(), 2u);
    server().clearLog();

    const RemoveAllStatus status = facade().removeAll();

    EXPECT_EQ(status.code, RemoveAllCode::Removed) << status.message;
    // The 3 is the server's count of deleted entitlements; the 2 is the certificates deleted here.
    EXPECT_EQ(status.message, "All entitlements have been removed: 3 at the server, 2 certificate(s) deleted on "
                              "this host.");
    EXPECT_EQ(status.details.at("deletedAtServer"), "3");
    std::map<std::string, std::string> removed;
    for (const ProductStatus& record : status.removed) {
        EXPECT_EQ(record.code, RemoveCode::Removed);
        EXPECT_EQ(record.message, "Activation removed");
        removed[record.serial] = record.id;
    }
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(entitlementFiles().empty());
    EXPECT_TRUE(serverEntitlements().empty());
    const auto log = server().requestLog();
    // A single DELETE for all entitlements, not one per certificate.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].endpoint, "remove-all");
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[0].path, PREFIX + "/consumers/" + m_uuid + "/entitlements");
    EXPECT_EQ(log[0].certCn, m_uuid);
}

TEST_F(RemoveAllServer, RefusalsLeaveTheFilesAndALostAnswerIsAskedAgain)
{
    {
        SCOPED_TRACE("not registered");
        const RemoveAllStatus status = facade().removeAll();
        EXPECT_EQ(status.code, RemoveAllCode::NotRegistered);
        EXPECT_EQ(status.message, "The system is not registered.");
        EXPECT_TRUE(server().requestLog().empty());
    }
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::set<std::string> files = entitlementFiles();
    {
        SCOPED_TRACE("not root");
        // The root check is restored right after the call, before any assertion.
        utils::setIsRoot([] { return false; });
        const RemoveAllStatus status = facade().removeAll();
        utils::setIsRoot([] { return true; });
        EXPECT_EQ(status.code, RemoveAllCode::Failed);
        EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    }
    {
        SCOPED_TRACE("server refusal");
        server().injectFault(fault("remove-all", 500, "try later"));
        const RemoveAllStatus status = facade().removeAll();
        server().clearFaults();
        EXPECT_EQ(status.code, RemoveAllCode::Failed);
        // A refusal deletes nothing locally, and the message says so.
        EXPECT_EQ(status.message,
                  "The server did not remove the entitlements, nothing was deleted here: Server response: try later");
        EXPECT_TRUE(status.removed.empty());
        EXPECT_EQ(entitlementFiles(), files);
        EXPECT_EQ(serverEntitlements().size(), 1u);
    }
    {
        SCOPED_TRACE("lost answer");
        server().clearLog();
        server().injectFault(lostAnswer("remove-all"));
        const RemoveAllStatus status = facade().removeAll();
        EXPECT_EQ(status.code, RemoveAllCode::Removed) << status.message;
        EXPECT_EQ(status.removed.size(), 1u);
        EXPECT_TRUE(entitlementFiles().empty());
        EXPECT_TRUE(serverEntitlements().empty());
        const auto log = server().requestLog("remove-all");
        // Asked once more, on a new connection.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].connection, log[1].connection);
    }
}

// A 2xx that does not say what was removed is an uncertain result: the
// files stay, and the message says how to find out.
TEST_F(RemoveAllServer, AnAnswerThatDoesNotReadKeepsTheFiles)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::set<std::string> files = entitlementFiles();
    struct Case {
        const char* kind;
        std::string body;
        std::string shown;
    };
    // json-not-json sends text that does not parse. The status cases send JSON without a numeric
    // deletedRecords, which the message shows in parentheses.
    const Case cases[] = {
        {"json-not-json", "{deleted", ""},
        {"status", "{}", "({})"},
        {"status", "null", "(null)"},
        {"status", R"({"deletedRecords": "1"})", R"(({"deletedRecords":"1"}))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FaultPlan plan;
        plan.endpoint = "remove-all";
        plan.kind = c.kind;
        plan.status = 200;
        plan.body = c.body;
        plan.contentType = "application/json";
        plan.times = 1;
        server().injectFault(plan);

        const RemoveAllStatus status = facade().removeAll();

        EXPECT_EQ(status.code, RemoveAllCode::Failed);
        EXPECT_THAT(status.message, ::testing::StartsWith("The server's answer to removing every entitlement could not "
                                                          "be read ("));
        EXPECT_THAT(status.message, ::testing::HasSubstr(c.shown));
        EXPECT_THAT(status.message, ::testing::HasSubstr("so it is uncertain whether it removed them; nothing was "
                                                         "deleted here. Run 'orvel-subscription refresh'"));
        EXPECT_TRUE(status.removed.empty());
        EXPECT_EQ(entitlementFiles(), files);
    }
}

TEST_F(RemoveAllServer, AFileThatStaysIsReported)
{
    registerHost();
    ASSERT_EQ(facade().attach(POOL_A2).code, AttachCode::Attached);
    const std::string serial = serverEntitlements().at(POOL_A2).second;
    const fs::path key = testRoot().entitlementDir() / (serial + "-key.pem");
    // Replaces the key file with a directory holding a file, so deleting the key path fails.
    fs::remove(key);
    certfactory::writeFile(key / "blocker", "x");

    const RemoveAllStatus status = facade().removeAll();

    EXPECT_EQ(status.code, RemoveAllCode::Failed);
    EXPECT_THAT(status.message, ::testing::HasSubstr("some files in " + testRoot().entitlementDir().string() +
                                                     " could not be deleted"));
    ASSERT_EQ(status.removed.size(), 1u);
    EXPECT_EQ(status.removed.front().code, RemoveCode::Failed);
    EXPECT_THAT(status.removed.front().message, ::testing::HasSubstr("Cannot remove certificate "));
    // The server side succeeded even though a local file stayed.
    EXPECT_TRUE(serverEntitlements().empty());
}
