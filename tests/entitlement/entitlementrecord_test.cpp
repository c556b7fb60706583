// The record of one installed entitlement certificate, as list --consumed and
// a registration with activation keys show it.

#include "entitlement/entitlementrecord.h"
#include "pki/entitlementcert/entitlementcert.h"

#include "certfactory.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using OrvelSubscription::ProductStatus;

namespace {

// One day in seconds; each case places its certificate's start and end around the test's own now
// in whole days.
constexpr std::time_t DAY = 24 * 3600;

class EntitlementRecordTest : public TestRootFixture {
protected:
    /// An installed certificate for entitlement "ent-1" and product 7001.
    pki::EntitlementCert install(std::time_t notBefore, std::time_t notAfter)
    {
        // Static, so every install call in the process signs its certificate with this one CA
        // instead of minting a new one.
        static const certfactory::MintedCert ca = [] {
            certfactory::CertPlan plan = certfactory::rootCaPlan("Record CA");
            plan.key = certfactory::sharedKey();
            return certfactory::mint(plan);
        }();
        certfactory::CertPlan plan =
            certfactory::entitlementPlan("ent-1", {"7001", "QXSE base 2.0", {}, {}, {}, {}}, ca);
        plan.key = certfactory::sharedKey();
        plan.notBefore = notBefore;
        plan.notAfter = notAfter;
        // The file is named by the serial's decimal form, while the record is expected to report
        // the hexadecimal form kept in m_hex.
        const auto path = testRoot().entitlementDir() / (plan.serial.decimal() + ".pem");
        certfactory::writeFile(path, certfactory::mint(plan).certPem);
        // Each call overwrites this, so a case compares the record against the certificate it has
        // just installed.
        m_hex = plan.serial.hex();
        return pki::EntitlementCert(path.string());
    }

    std::string m_hex;
};

TEST_F(EntitlementRecordTest, CodesAndTheEndThatComesSoon)
{
    // The same now builds the bounds and is passed to describeEntitlement, so the passing of time
    // during the test cannot move a case across a threshold.
    const std::time_t now = std::time(nullptr);
    // Thirty days less a minute counts as ending soon and thirty-one days does not. An expired or
    // not-yet-valid certificate gets no expiresSoon, even one that ends two days from now.
    const struct {
        const char* what;
        std::time_t notBefore;
        std::time_t notAfter;
        int code;
        bool expiresSoon;
    } cases[] = {
        {"ends in ten days", now - DAY, now + 10 * DAY, OrvelSubscription::EntitlementCode::Valid, true},
        {"ends in thirty days less a minute", now - DAY, now + 30 * DAY - 60, OrvelSubscription::EntitlementCode::Valid,
         true},
        {"ends in thirty-one days", now - DAY, now + 31 * DAY, OrvelSubscription::EntitlementCode::Valid, false},
        {"ended yesterday", now - 10 * DAY, now - DAY, OrvelSubscription::EntitlementCode::Expired, false},
        {"starts tomorrow, ends soon after", now + DAY, now + 2 * DAY, OrvelSubscription::EntitlementCode::NotYetValid,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProductStatus record = entitlement::describeEntitlement(install(c.notBefore, c.notAfter), now);
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.serial, m_hex);
        EXPECT_EQ(record.id, "ent-1");
        EXPECT_EQ(record.name, "QXSE base 2.0");
        EXPECT_EQ(record.details.at("productId"), "7001");
        EXPECT_EQ(record.lifeTime, std::make_pair(c.notBefore, c.notAfter));
        // The expiresSoon detail is absent rather than "false" when the end is not near, so its
        // count is 1 or 0.
        EXPECT_EQ(record.details.count("expiresSoon"), c.expiresSoon ? 1u : 0u);
        if (c.expiresSoon) {
            EXPECT_EQ(record.details.at("expiresSoon"), "true");
        }
    }
}

TEST_F(EntitlementRecordTest, UnreadableFileIsNamedBySerial)
{
    // The content is not a certificate, so the serial can only come from the file name 12345.
    const auto path = testRoot().entitlementDir() / "12345.pem";
    certfactory::writeFile(path, "not a certificate");
    const ProductStatus record =
        entitlement::describeEntitlement(pki::EntitlementCert(path.string()), std::time(nullptr));
    EXPECT_EQ(record.code, OrvelSubscription::EntitlementCode::Unreadable);
    // The file name's decimal serial, in the hexadecimal form listings use.
    EXPECT_EQ(record.serial, "3039");
    EXPECT_EQ(record.message, "Cannot read entitlement certificate " + path.string());
    // A certificate that cannot be read has no end date, so no expiresSoon is expected.
    EXPECT_EQ(record.details.count("expiresSoon"), 0u);
}

} // namespace
