/*
 * Unit tests of AutoAttachService, driven through three callbacks instead of the library: the
 * client status, a pool listing (available or installed) and a single-pool attach. The fixture
 * keeps the installed listing as mutable state. Its attach callback marks installed products
 * Subscribed with a serial built from the pool id, so later reads of the installed listing see
 * what earlier attaches covered. Tests check which pools were attached and in what order, the
 * per-product records, the overall code and message, and how often each listing was read.
 */
#include "entitlement/autoattachservice.h"
#include "entitlement/listservice.h"

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

using namespace OrvelSubscription;

namespace {

// A listed product; installed products are not subscribed unless
// a test says otherwise.
ProductStatus product(const std::string& id, const std::string& name = "", int32_t code = ProductCode::NotSubscribed)
{
    // Only id, name and code are set. Serial, lifeTime, message and details keep their defaults.
    ProductStatus status;
    status.id = id;
    status.name = name;
    status.code = code;
    return status;
}

// Stands in for the facade: answers from fixed data and records attaches. A
// successful attach covers the pool's products in the installed listing, as
// the certificates it stores do.
class AutoAttachTest : public ::testing::Test {
protected:
    // Builds a fresh service on each call, so two runs in one test share only the fixture's data,
    // such as products marked subscribed by the first run.
    AutoAttachStatus run()
    {
        // Every callback captures this, so it reads the fixture's members at call time, not when
        // the service is built.
        AutoAttachService service({
            [this] { return m_client; },
            [this](bool available) {
                // Counts listings by kind. This lets a test check that the available pools are
                // read once per run rather than once per product.
                ++(available ? m_availableCalls : m_installedCalls);
                return available ? m_available : m_installed;
            },
            [this](const std::string& poolId) {
                m_attached.push_back(poolId);
                AttachStatus status;
                // A pool named in m_failingPool reports Failed but still carries the pool's
                // product ids. It marks nothing in the installed listing.
                status.code = m_failingPool == poolId ? AttachCode::Failed : AttachCode::Attached;
                // at() throws for a pool not in m_available, so every pool the service attaches
                // must come from the listing it was given.
                for (const ProductStatus& provided : m_available.at(poolId)) {
                    status.productIds.insert(provided.id);
                }
                // An undownloaded pool reports its code with a downloading detail but covers
                // nothing, like an entitlement whose certificates never reached the host.
                if (m_undownloadedPool == poolId) {
                    status.details["downloading"] = "no certificates";
                } else if (status.code == AttachCode::Attached) {
                    // Marks every installed copy of a provided product, so a product listed twice
                    // is covered by one attach. The serial is 5E followed by the pool id, for
                    // example 5Epa.
                    for (ProductStatus& installed : m_installed[ListService::LOCAL_POOL]) {
                        if (status.productIds.count(installed.id)) {
                            installed.code = ProductCode::Subscribed;
                            installed.serial = "5E" + poolId;
                        }
                    }
                }
                return status;
            },
        });
        return service.autoAttach();
    }

    // Registered by default; EarlyReturns replaces it to test refusals that come before any
    // listing.
    ClientStatus m_client{ClientCode::Registered, "The consumer certificate is correct.", {}};
    PoolMap m_available;
    // Starts with an empty LOCAL_POOL entry, the key the installed listing is read under.
    PoolMap m_installed{{ListService::LOCAL_POOL, {}}};
    // Empty names no pool, since no pool id in these tests is empty.
    std::string m_failingPool;
    std::string m_undownloadedPool;
    std::vector<std::string> m_attached;
    int m_availableCalls = 0;
    int m_installedCalls = 0;
};

// The details the service gives a product it skipped because a certificate already covers it,
// naming that certificate's serial.
std::map<std::string, std::string> skippedDetails(const std::string& productId, const std::string& serial)
{
    return {{"skipped", "true"}, {"productId", productId}, {"serial", serial}};
}

TEST_F(AutoAttachTest, LowestPoolHeadedByTheProduct)
{
    m_installed[ListService::LOCAL_POOL] = {product("A", "Product A"), product("B", "Product B")};
    // Pools are looked up by their head product in map order, so p1 is chosen for A over p2. p3
    // lists B only second, and p0 is empty, so B gets no pool.
    m_available = {{"p2", {product("A")}}, {"p1", {product("A")}}, {"p3", {product("C"), product("B")}}, {"p0", {}}};

    const AutoAttachStatus result = run();

    // Only one attach, because no pool is headed by B.
    EXPECT_EQ(m_attached, std::vector<std::string>{"p1"});
    EXPECT_EQ(result.code, AutoAttachCode::SomeNotSubscribed);
    // The 1 of 2 is B, still not subscribed after every attach.
    EXPECT_EQ(result.message, "Auto attach was not completed: 1 of 2 installed products are not subscribed");
    EXPECT_TRUE(result.details.empty());
    ASSERT_EQ(result.attached.size(), 2u);
    EXPECT_EQ(result.attached[0].code, AttachCode::Attached);
    EXPECT_EQ(result.attached[0].productIds, std::set<std::string>{"A"});
    EXPECT_EQ(result.attached[1].code, AttachCode::Failed);
    // The failure message names the product id, then its name.
    EXPECT_EQ(result.attached[1].message, "Could not find a suitable pool for product B Product B");
    EXPECT_TRUE(result.attached[1].productIds.empty());
}

TEST_F(AutoAttachTest, AllAttachedAndRepeatedProducts)
{
    // The same product from both product directories: the first attach
    // covers the second. The pool map is read once for all products.
    m_installed[ListService::LOCAL_POOL] = {product("A", "Product A"), product("B"), product("A", "Product A")};
    // pb also provides X, which is not installed; it changes none of the counts.
    m_available = {{"pa", {product("A")}}, {"pb", {product("B"), product("X")}}};

    const AutoAttachStatus result = run();

    EXPECT_EQ(result.code, AutoAttachCode::AllSubscribed);
    EXPECT_EQ(result.message, "Auto attach was completed successfully");
    // Only two attaches for three listed products, because the repeat of A is already covered by
    // pa.
    EXPECT_EQ(m_attached, (std::vector<std::string>{"pa", "pb"}));
    ASSERT_EQ(result.attached.size(), 3u);
    EXPECT_EQ(result.attached[2].message, "Product A Product A is already subscribed");
    // The skipped record names the serial that pa's attach wrote, 5Epa.
    EXPECT_EQ(result.attached[2].details, skippedDetails("A", "5Epa"));
    // The available pools are read once for the whole run.
    EXPECT_EQ(m_availableCalls, 1);
}

TEST_F(AutoAttachTest, SecondRunConsumesNothing)
{
    m_installed[ListService::LOCAL_POOL] = {product("A", "Product A"), product("B", "Product B")};
    m_available = {{"pa", {product("A")}}, {"pb", {product("B")}}};
    ASSERT_EQ(run().code, AutoAttachCode::AllSubscribed);
    // Clears only the attach record. The installed listing keeps the Subscribed marks and serials
    // from the first run, which is what the second run must see.
    m_attached.clear();

    const AutoAttachStatus again = run();

    EXPECT_TRUE(m_attached.empty());
    EXPECT_EQ(again.code, AutoAttachCode::AllSubscribed);
    EXPECT_EQ(again.message, "Auto attach was completed successfully");
    ASSERT_EQ(again.attached.size(), 2u);
    // A covered product is still reported Attached, but with no productIds and with the skipped
    // details.
    EXPECT_EQ(again.attached[0].code, AttachCode::Attached);
    EXPECT_EQ(again.attached[0].message, "Product A Product A is already subscribed");
    EXPECT_TRUE(again.attached[0].productIds.empty());
    EXPECT_EQ(again.attached[1].details, skippedDetails("B", "5Epb"));
}

TEST_F(AutoAttachTest, ExpiredCoverageIsAttachedAgainFutureCoverageIsNot)
{
    // An expired certificate entitles nothing; one that starts later does,
    // from its start: attaching for it again on every run would consume a
    // pool each time and never succeed.
    ProductStatus future = product("B", "Product B", ProductCode::Future);
    // A Future product needs a serial and a start time for its message and details.
    future.serial = "5F";
    future.lifeTime = {1893456000, 1924992000}; // 2030-01-01 to 2031-01-01
    m_installed[ListService::LOCAL_POOL] = {product("A", "", ProductCode::Expired), future,
                                            product("C", "", ProductCode::Subscribed)};
    m_available = {{"pa", {product("A")}}, {"pb", {product("B")}}, {"pc", {product("C")}}};

    const AutoAttachStatus result = run();

    // Only the expired A is attached. C is already Subscribed, and B counts as covered from its
    // start.
    EXPECT_EQ(m_attached, (std::vector<std::string>{"pa"}));
    EXPECT_EQ(result.code, AutoAttachCode::AllSubscribed);
    ASSERT_EQ(result.attached.size(), 3u);
    EXPECT_EQ(result.attached[1].code, AttachCode::Attached);
    EXPECT_EQ(result.attached[1].message, "Product B Product B is already subscribed from 2030-01-01");
    // The start is given as Unix seconds in text, while the message shows it as a date.
    EXPECT_EQ(result.attached[1].details.at("starts"), "1893456000");
    EXPECT_EQ(result.attached[1].details.at("serial"), "5F");
    // C is skipped because its code is Subscribed.
    EXPECT_EQ(result.attached[2].details.at("skipped"), "true");
}

TEST_F(AutoAttachTest, ProductWithoutPoolCoveredByAnotherProductsPool)
{
    // No pool is headed by B, but the pool attached for C, listed after it,
    // provides B: B is judged after every attach and counts as subscribed.
    m_installed[ListService::LOCAL_POOL] = {product("B", "Product B"), product("C")};
    m_available = {{"pc", {product("C"), product("B")}}};

    const AutoAttachStatus result = run();

    // pc is attached for C, the only product heading a pool; B is then found covered by it.
    EXPECT_EQ(m_attached, std::vector<std::string>{"pc"});
    EXPECT_EQ(result.code, AutoAttachCode::AllSubscribed);
    ASSERT_EQ(result.attached.size(), 2u);
    EXPECT_EQ(result.attached[0].message, "Product B Product B is already subscribed");
    // The record for C lists every product the pool provides.
    EXPECT_EQ(result.attached[1].productIds, (std::set<std::string>{"B", "C"}));
}

TEST_F(AutoAttachTest, FailuresTurnCodeAndMessage)
{
    struct Case {
        const char* what;
        std::string failing;
        std::string undownloaded;
    };
    // Both cases leave A uncovered: a refused attach marks nothing, and an attach without
    // certificates marks nothing either. pb is still tried after pa.
    const Case cases[] = {
        {"attach refused", "pa", ""},
        // Attached at the server, but the host lacks the certificates.
        {"certificates not fetched", "", "pa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the installed listing each time removes the marks the previous case left.
        m_installed[ListService::LOCAL_POOL] = {product("A"), product("B")};
        m_available = {{"pa", {product("A")}}, {"pb", {product("B")}}};
        m_failingPool = c.failing;
        m_undownloadedPool = c.undownloaded;
        m_attached.clear();

        const AutoAttachStatus result = run();

        EXPECT_EQ(result.code, AutoAttachCode::SomeNotSubscribed);
        EXPECT_EQ(m_attached, (std::vector<std::string>{"pa", "pb"}));
        EXPECT_EQ(result.message, "Auto attach was not completed: 1 of 2 installed products are not subscribed");
    }
}

TEST_F(AutoAttachTest, RefusedListingPassesItsDetailsOn)
{
    ProductStatus refusal;
    refusal.code = ProductCode::Failed;
    refusal.message = "Server response: Unit u1 has been deleted";
    refusal.details = {{"deleted", "true"}};
    // A listing failure comes back as a map with one ERROR_RESPONSE_STATUS entry, whose single
    // record carries the message and details.
    m_available = {{ListService::ERROR_RESPONSE_STATUS, {refusal}}};
    m_installed[ListService::LOCAL_POOL] = {product("A")};

    const AutoAttachStatus result = run();

    EXPECT_EQ(result.code, AutoAttachCode::NoPoolList);
    EXPECT_EQ(result.message, refusal.message);
    // Details such as the deleted mark are passed on unchanged, so callers can tell a deleted
    // consumer from other refusals.
    EXPECT_EQ(result.details, refusal.details);
}

TEST_F(AutoAttachTest, EarlyReturns)
{
    ProductStatus refusal;
    refusal.code = ProductCode::Failed;
    refusal.message = "Server response: forbidden";

    struct Case {
        const char* what;
        ClientStatus client;
        PoolMap available;
        PoolMap installed;
        int code;
        const char* message;
    };
    // A ClientCode::Failed status ends the run like an unregistered one, with its own message
    // passed through.
    const Case cases[] = {
        {"not registered",
         {ClientCode::NotRegistered, "The system is not registered.", {}},
         {},
         {},
         AutoAttachCode::NotRegistered,
         "The system is not registered."},
        {"status failed", {ClientCode::Failed, "broken", {}}, {}, {}, AutoAttachCode::NotRegistered, "broken"},
        {"listing refused",
         {ClientCode::Registered, "ok", {}},
         {{ListService::ERROR_RESPONSE_STATUS, {refusal}}},
         {{ListService::LOCAL_POOL, {product("A")}}},
         AutoAttachCode::NoPoolList,
         "Server response: forbidden"},
        {"no installed products",
         {ClientCode::Registered, "ok", {}},
         {{"p", {product("A")}}},
         {{ListService::LOCAL_POOL, {}}},
         AutoAttachCode::NoInstalledProducts,
         "Could not find installed products"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_client = c.client;
        m_available = c.available;
        m_installed = c.installed;
        m_attached.clear();

        const AutoAttachStatus result = run();

        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.attached.empty());
        // No case reaches an attach: each returns before the first pool is tried.
        EXPECT_TRUE(m_attached.empty());
    }
}

TEST(AutoAttachFindPool, OnlyTheHeadOfAListCounts)
{
    // findPool looks only at the first product of each pool's list and returns the first matching
    // key in map order. X heads b, Y heads only c, and the empty a is ignored.
    const PoolMap pools{{"b", {product("X"), product("Y")}}, {"a", {}}, {"c", {product("Y")}}};
    EXPECT_EQ(AutoAttachService::findPool(pools, "X"), std::optional<std::string>("b"));
    EXPECT_EQ(AutoAttachService::findPool(pools, "Y"), std::optional<std::string>("c"));
    // No pool is headed by Z, so the result is empty rather than an error.
    EXPECT_EQ(AutoAttachService::findPool(pools, "Z"), std::nullopt);
}

} // namespace
