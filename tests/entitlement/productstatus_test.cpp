/*
 * Tests how ProductStatusProvider picks a status for a product id. First it is built from Coverage
 * entries (serial, lifetime, covered ids, product name) and judged at a fixed time, with checks on
 * the code, message, chosen serial, lifetime and name. Then entitlement certificates are minted
 * into a test root directory and read back, while an installed product certificate supplies name
 * and details.
 */
#include "store/installedproductmanager.h"
#include "entitlement/productstatus.h"
#include "pki/entitlementcert/entitlementcert.h"

#include "certfactory.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <list>

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;
using Coverage = ProductStatusProvider::Coverage;

namespace {

// A fixed instant, so each coverage window below sits at known offsets from the judging time.
constexpr std::time_t NOW = 1'800'000'000;
constexpr std::time_t DAY = 24 * 3600;

// Fields are filled in Coverage's order: serial, {from, to}, covered ids (product "P" unless
// given), then a name derived from the serial.
Coverage cover(const std::string& serial, std::time_t from, std::time_t to, std::set<std::string> products = {"P"})
{
    return {serial, {from, to}, std::move(products), "Name " + serial};
}

// The cases expect these rules. A valid certificate beats expired and future ones. Among valid or
// expired certificates the latest end wins, and among future ones the earliest start wins. Future
// beats expired. The start instant counts as covered and the end instant does not.
TEST(ProductStatusJudge, CodesAndTheCoveringCertificate)
{
    const Coverage expiredOld = cover("E1", NOW - 30 * DAY, NOW - 20 * DAY);
    const Coverage expiredRecent = cover("E2", NOW - 30 * DAY, NOW - DAY);
    const Coverage validShort = cover("V1", NOW - DAY, NOW + DAY);
    const Coverage validLong = cover("V2", NOW - DAY, NOW + 9 * DAY);
    const Coverage futureLate = cover("F1", NOW + 5 * DAY, NOW + 50 * DAY);
    const Coverage futureSoon = cover("F2", NOW + DAY, NOW + 50 * DAY);
    const Coverage endsNow = cover("X", NOW - DAY, NOW);
    const Coverage startsNow = cover("S", NOW, NOW + DAY);
    const Coverage other = cover("O", NOW - DAY, NOW + DAY, {"Q"});

    const struct {
        const char* what;
        std::vector<Coverage> coverage;
        int code;
        const char* message;
        const char* serial;
    } cases[] = {
        {"nothing installed", {}, OrvelSubscription::ProductCode::NotSubscribed, "Not subscribed", ""},
        {"other product only", {other}, OrvelSubscription::ProductCode::NotSubscribed, "Not subscribed", ""},
        {"valid, latest end wins",
         {validShort, validLong, expiredRecent, futureSoon},
         OrvelSubscription::ProductCode::Subscribed,
         "Subscribed",
         "V2"},
        {"expired only, latest end wins",
         {expiredOld, expiredRecent},
         OrvelSubscription::ProductCode::Expired,
         "Expired",
         "E2"},
        {"future only, earliest start wins",
         {futureLate, futureSoon},
         OrvelSubscription::ProductCode::Future,
         "Future",
         "F2"},
        {"expired and future", {expiredRecent, futureLate}, OrvelSubscription::ProductCode::Future, "Future", "F1"},
        {"end is exclusive", {endsNow}, OrvelSubscription::ProductCode::Expired, "Expired", "X"},
        {"start is inclusive", {startsNow}, OrvelSubscription::ProductCode::Subscribed, "Subscribed", "S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProductStatus status = ProductStatusProvider(c.coverage).status("P", NOW);
        EXPECT_EQ(status.id, "P");
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.serial, c.serial);
        // An empty serial means no certificate covered P, so the lifetime is {0, 0} and the name
        // is empty.
        if (*c.serial) {
            const auto& chosen = *std::find_if(c.coverage.begin(), c.coverage.end(),
                                               [&](const Coverage& v) { return v.serial == c.serial; });
            EXPECT_EQ(status.lifeTime, chosen.lifeTime);
            EXPECT_EQ(status.name, chosen.productName);
        } else {
            EXPECT_EQ(status.lifeTime, (std::pair<time_t, time_t>{0, 0}));
            EXPECT_EQ(status.name, "");
        }
        // Coverage entries alone carry no details.
        EXPECT_TRUE(status.details.empty());
    }
}

// Certificates read from disk, the installed product supplying name and details.
class ProductStatusFiles : public TestRootFixture {
protected:
    // Mints an entitlement for productId signed by m_ca, with the given serial and validity
    // window, writes it to root()/<decimal serial>.pem and returns that path.
    std::string writeEntitlement(const std::string& productId, certfactory::Serial serial, std::time_t from,
                                 std::time_t to)
    {
        certfactory::CertPlan plan = certfactory::entitlementPlan(
            "ent-" + serial.decimal(), {productId, "Entitled " + productId, {}, {}, {}, {}}, m_ca);
        plan.serial = serial;
        plan.notBefore = from;
        plan.notAfter = to;
        plan.key = certfactory::sharedKey();
        const std::string path = (root() / (serial.decimal() + ".pem")).string();
        certfactory::writeFile(path, certfactory::mint(plan).certPem);
        return path;
    }

    // Minted once per fixture with the shared key, and used as the issuer of every certificate in
    // the test.
    certfactory::MintedCert m_ca = [] {
        certfactory::CertPlan plan = certfactory::rootCaPlan("Test CA");
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
};

TEST_F(ProductStatusFiles, ReadsCertificatesAndInstalledProduct)
{
    // Real time, because status("P") below is called without a time and the certificates must be
    // valid relative to it.
    const std::time_t now = std::time(nullptr);
    std::list<pki::EntitlementCert> certificates;
    certificates.emplace_back(
        writeEntitlement("P", certfactory::Serial::fromUint(1136728618843292596ULL), now - DAY, now + DAY));
    certificates.emplace_back(writeEntitlement("Q", certfactory::Serial::fromUint(255), now - 9 * DAY, now - DAY));
    // The unreadable file is listed among the certificates; P and Q must still be judged
    // correctly.
    certfactory::writeFile(root() / "broken.pem", "not a certificate");
    certificates.emplace_back((root() / "broken.pem").string());

    auto installed = std::make_shared<Product>();
    certfactory::CertPlan plan =
        certfactory::productPlan({"P", "QXSE base 2.0", "2.0", "x86_64", std::nullopt, "SE"}, m_ca);
    plan.key = certfactory::sharedKey();
    certfactory::writeFile(root() / "product.pem", certfactory::mint(plan).certPem);
    ASSERT_TRUE(installed->loadCertificate((root() / "product.pem").string()));

    // The lookup returns the installed product only for "P". Q therefore takes its name from its
    // entitlement ("Entitled Q") and has no details.
    const ProductStatusProvider provider(certificates,
                                         [&](const std::string& id) { return id == "P" ? installed : nullptr; });

    const ProductStatus p = provider.status("P");
    EXPECT_EQ(p.code, OrvelSubscription::ProductCode::Subscribed);
    EXPECT_EQ(p.serial, "0FC678A7FC2CC3B4"); // 1136728618843292596 in hexadecimal
    EXPECT_EQ(p.lifeTime, (std::pair<time_t, time_t>{now - DAY, now + DAY}));
    EXPECT_EQ(p.name, "QXSE base 2.0");
    // Version, architecture and edition come from the installed product certificate, not from the
    // entitlement.
    const std::map<std::string, std::string> details{{"version", "2.0"}, {"architecture", "x86_64"}, {"edition", "SE"}};
    EXPECT_EQ(p.details, details);

    const ProductStatus q = provider.status("Q");
    EXPECT_EQ(q.code, OrvelSubscription::ProductCode::Expired);
    EXPECT_EQ(q.serial, "FF");
    EXPECT_EQ(q.name, "Entitled Q");
    EXPECT_TRUE(q.details.empty());
}

} // namespace
