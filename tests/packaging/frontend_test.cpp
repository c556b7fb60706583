// The library as a front end sees it: linked as the shared library, with the
// namespaces in scope next to the C library and with helpers of its own
// whose names the library also uses.

#include "frontend_utils.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/frontend.h>
#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>
#include <orvel-subscription/version.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

using namespace OrvelSubscription;
using namespace InterfaceCandidates;

namespace {

namespace fs = std::filesystem;

// Every location of the library below a scratch directory, and the privilege
// test counting how often the library asks it.
class FrontEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "orvel-frontend-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_root = pattern;
        std::string error;
        ASSERT_TRUE(setRoot(s_root.string(), &error)) << error;
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    void SetUp() override
    {
        utils::frontEndIsRootCalls = 0;
        utils::setIsRoot([this] {
            ++m_libraryIsRootCalls;
            return false;
        });
    }

    void TearDown() override
    {
        utils::setIsRoot([] { return getuid() == 0; });
    }

    static fs::path s_root;
    int m_libraryIsRootCalls{0};
};

fs::path FrontEnd::s_root;

TEST_F(FrontEnd, RemoveOfAFileNameIsStillTheCLibrarys)
{
    const fs::path file = s_root / "scratch-file";
    std::ofstream(file) << "x";
    ASSERT_TRUE(fs::exists(file));

    // Unqualified, as C code is written: ::remove(const char*) wins over
    // OrvelSubscription::remove(const std::string&).
    EXPECT_EQ(remove(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(m_libraryIsRootCalls, 0);
}

TEST_F(FrontEnd, RemoveEntitlementIsRemoveUnderANameCCannotTake)
{
    const ProductStatus alias = removeEntitlement("A1");
    const ProductStatus original = OrvelSubscription::remove(std::string("A1"));

    EXPECT_EQ(m_libraryIsRootCalls, 2);
    EXPECT_EQ(alias.code, RemoveCode::Failed);
    EXPECT_EQ(alias.serial, "A1");
    EXPECT_FALSE(alias.message.empty());
    EXPECT_EQ(alias.code, original.code);
    EXPECT_EQ(alias.message, original.message);
    EXPECT_EQ(alias.serial, original.serial);
}

// The library's own calls of its exported functions are bound inside it: the
// program's utils::isRoot does not answer the library's privilege test.
TEST_F(FrontEnd, ProgramFunctionOfTheSameNameDoesNotReplaceTheLibrarys)
{
    ASSERT_TRUE(utils::isRoot());
    ASSERT_EQ(utils::frontEndIsRootCalls, 1);

    const ProductStatus result = removeEntitlement("A1");

    EXPECT_EQ(m_libraryIsRootCalls, 1);
    EXPECT_EQ(utils::frontEndIsRootCalls, 1);
    EXPECT_EQ(result.code, RemoveCode::Failed);
}

// The names are additions: the integers that front ends and the JSON output
// have always used stay what they were, and a code field still compares
// with a plain number.
static_assert(ClientCode::Registered == 0 && ClientCode::NotRegistered == 1 && ClientCode::Failed == 2);
static_assert(AttachCode::Attached == 0 && AttachCode::Failed == 2);
static_assert(AutoAttachCode::AllSubscribed == 0 && AutoAttachCode::SomeNotSubscribed == 1 &&
              AutoAttachCode::NoInstalledProducts == 2 && AutoAttachCode::NoPoolList == 3 &&
              AutoAttachCode::NotRegistered == 4 && AutoAttachCode::Failed == 5);
static_assert(RefreshCode::Done == 0 && RefreshCode::NotRegistered == 1 && RefreshCode::Failed == 2);
static_assert(ProductCode::Subscribed == 0 && ProductCode::NotSubscribed == 1 && ProductCode::Expired == 2 &&
              ProductCode::Future == 4 && ProductCode::Failed == 5);
static_assert(EntitlementCode::Valid == 0 && EntitlementCode::Expired == 2 && EntitlementCode::NotYetValid == 4 &&
              EntitlementCode::Unreadable == 5);
static_assert(RemoveCode::Removed == 1 && RemoveCode::UnknownAtServer == 3 && RemoveCode::Failed == 5);
static_assert(ActivationCode::Registered == 0 && ActivationCode::Failed == 2);
static_assert(IdentityCode::Registered == 0 && IdentityCode::NotRegistered == 1 && IdentityCode::Failed == 2 &&
              IdentityCode::DeletedAtServer == 3);
static_assert(RemoveAllCode::Removed == 0 && RemoveAllCode::NotRegistered == 1 && RemoveAllCode::Failed == 2);
static_assert(ServiceCode::Success == 0 && ServiceCode::Failure == 1);
static_assert(ConfigCode::Success == 0 && ConfigCode::Failure == 1);
static_assert(std::string_view(LOCAL_POOL) == "0" && std::string_view(ERROR_RESPONSE_STATUS).empty());

TEST_F(FrontEnd, NamedCodesAndNumbersDescribeTheSameRecord)
{
    // Not root here: the library refuses with the failure code.
    const ClientStatus refused = unregisterClient("");
    EXPECT_EQ(refused.code, 2u);
    EXPECT_EQ(refused.code, ClientCode::Failed);
    const uint32_t old = refused.code;
    EXPECT_TRUE(old == ClientCode::Failed);

    // The installed products sit under the "0" key, even when there are none.
    const PoolMap installed = pools(false);
    EXPECT_EQ(installed.count(LOCAL_POOL), 1u);
    EXPECT_EQ(installed.count("0"), 1u);
}

TEST(Version, HeaderMacrosAgreeWithTheProjectVersion)
{
    const std::string composed = std::to_string(ORVEL_SUBSCRIPTION_VERSION_MAJOR) + "." +
                                 std::to_string(ORVEL_SUBSCRIPTION_VERSION_MINOR) + "." +
                                 std::to_string(ORVEL_SUBSCRIPTION_VERSION_PATCH);
    EXPECT_EQ(composed, ORVEL_SUBSCRIPTION_VERSION_STRING);
    EXPECT_EQ(composed, ORVEL_TEST_PROJECT_VERSION);
}

TEST(Version, LibraryReportsTheReleaseItWasBuiltAs)
{
    ASSERT_NE(OrvelSubscription::version(), nullptr);
    EXPECT_EQ(std::string(OrvelSubscription::version()), ORVEL_TEST_PROJECT_VERSION);
}

} // namespace
