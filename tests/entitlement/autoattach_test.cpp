#include "entitlement/autoattachservice.h"
#include "entitlement/listservice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OrvelSubscription;

namespace {

ProductStatus product(const std::string& id, const std::string& name = "")
{
    ProductStatus status;
    status.id = id;
    status.name = name;
    return status;
}

// Stands in for the facade: answers from fixed data and records attaches.
class AutoAttachTest : public ::testing::Test {
protected:
    AutoAttachStatus run()
    {
        AutoAttachService service({
            [this] { return m_client; },
            [this](bool available) {
                ++(available ? m_availableCalls : m_installedCalls);
                return available ? m_available : m_installed;
            },
            [this](const std::string& poolId) {
                m_attached.push_back(poolId);
                AttachStatus status;
                status.code = m_failingPool == poolId ? 2 : 0;
                status.productIds = {"from-" + poolId};
                return status;
            },
        });
        return service.autoAttach();
    }

    ClientStatus m_client{0, "The consumer certificate is correct.", {}};
    PoolMap m_available;
    PoolMap m_installed{{ListService::LOCAL_POOL, {}}};
    std::string m_failingPool;
    std::vector<std::string> m_attached;
    int m_availableCalls = 0;
    int m_installedCalls = 0;
};

TEST_F(AutoAttachTest, LowestPoolHeadedByTheProduct)
{
    m_installed[ListService::LOCAL_POOL] = {product("A", "Product A"), product("B", "Product B")};
    m_available = {{"p2", {product("A")}}, {"p1", {product("A")}},
                   {"p3", {product("C"), product("B")}}, {"p0", {}}};

    const AutoAttachStatus result = run();

    EXPECT_EQ(m_attached, std::vector<std::string>{"p1"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "Auto attach was completed successfully");
    EXPECT_TRUE(result.details.empty());
    ASSERT_EQ(result.attached.size(), 2u);
    EXPECT_EQ(result.attached[0].code, 0);
    EXPECT_EQ(result.attached[0].productIds, std::set<std::string>{"from-p1"});
    EXPECT_EQ(result.attached[1].code, 2);
    EXPECT_EQ(result.attached[1].message, "Could not find a suitable pool for product B Product B");
    EXPECT_TRUE(result.attached[1].productIds.empty());
}

TEST_F(AutoAttachTest, AllAttachedAndRepeatedProducts)
{
    // The same product from both product directories is attached twice;
    // the pool map is read once for all products.
    m_installed[ListService::LOCAL_POOL] = {product("A"), product("B"), product("A")};
    m_available = {{"pa", {product("A")}}, {"pb", {product("B"), product("X")}}};

    const AutoAttachStatus result = run();

    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(m_attached, (std::vector<std::string>{"pa", "pb", "pa"}));
    EXPECT_EQ(result.attached.size(), 3u);
    EXPECT_EQ(m_availableCalls, 1);
    EXPECT_EQ(m_installedCalls, 1);
}

TEST_F(AutoAttachTest, FailedAttachTurnsCodeToOne)
{
    m_installed[ListService::LOCAL_POOL] = {product("A"), product("B")};
    m_available = {{"pa", {product("A")}}, {"pb", {product("B")}}};
    m_failingPool = "pa";

    const AutoAttachStatus result = run();

    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(m_attached, (std::vector<std::string>{"pa", "pb"}));
    EXPECT_EQ(result.message, "Auto attach was completed successfully");
}

TEST_F(AutoAttachTest, EarlyReturns)
{
    ProductStatus refusal;
    refusal.code = 5;
    refusal.message = "Server response: forbidden";

    struct Case {
        const char* what;
        ClientStatus client;
        PoolMap available;
        PoolMap installed;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"not registered", {1, "The system is not registered.", {}}, {}, {}, 4,
         "The system is not registered."},
        {"status failed", {2, "broken", {}}, {}, {}, 4, "broken"},
        {"listing refused", {0, "ok", {}}, {{ListService::ERROR_RESPONSE_STATUS, {refusal}}},
         {{ListService::LOCAL_POOL, {product("A")}}}, 3, "Server response: forbidden"},
        {"no installed products", {0, "ok", {}}, {{"p", {product("A")}}},
         {{ListService::LOCAL_POOL, {}}}, 2, "Could not find installed products"},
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
        EXPECT_TRUE(m_attached.empty());
    }
}

TEST(AutoAttachFindPool, OnlyTheHeadOfAListCounts)
{
    const PoolMap pools{{"b", {product("X"), product("Y")}}, {"a", {}}, {"c", {product("Y")}}};
    EXPECT_EQ(AutoAttachService::findPool(pools, "X"), std::optional<std::string>("b"));
    EXPECT_EQ(AutoAttachService::findPool(pools, "Y"), std::optional<std::string>("c"));
    EXPECT_EQ(AutoAttachService::findPool(pools, "Z"), std::nullopt);
}

} // namespace
