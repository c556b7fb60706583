#include "pkitest.h"

#include "config/config.h"
#include "pki/certificate/certificate.h"
#include "pki/trustedroot.h"

#include <memory>

using namespace certfactory;

namespace {

constexpr const char* MISSING_ISSUER = "unable to get local issuer certificate";

// root -> intermediate -> leaf, plus a root that signed none of them; all
// written to files so that warnings name real paths.
class ChainTest : public PkiTest {
protected:
    void SetUp() override
    {
        PkiTest::SetUp();
        m_rootMinted = mintCa(rootCaPlan("Test Root CA"));
        m_intermediateMinted = mintCa(intermediatePlan("Test Intermediate CA", m_rootMinted));
        m_leafMinted = mintFast(consumerPlan("uuid", "org", m_intermediateMinted));
        m_root = put("root.pem", m_rootMinted.certPem);
        m_intermediate = put("intermediate.pem", m_intermediateMinted.certPem);
        m_leaf = put("leaf.pem", m_leafMinted.certPem);
        m_unrelated = put("unrelated.pem", mintCa(rootCaPlan("Test Root CA")).certPem);
    }

    std::string warningFor(const std::string& root, const std::string& cert, const std::string& error) const
    {
        return "WARNING Failed to verify certificate. Root certificate: " + root + ". Verifying certificate: " + cert +
               ". Error: " + error;
    }

    MintedCert m_rootMinted;
    MintedCert m_intermediateMinted;
    MintedCert m_leafMinted;
    std::string m_root;
    std::string m_intermediate;
    std::string m_leaf;
    std::string m_unrelated;
};

TEST_F(ChainTest, FromChainReadsEveryCertificateInFileOrder)
{
    const std::string file =
        put("chain.pem", bundle({m_leafMinted.certPem, m_intermediateMinted.certPem, m_rootMinted.certPem}) +
                             "trailing text that is no certificate\n");
    const auto chain = pki::Certificate::fromChain(file);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].getSubject(), "CN=uuid,O=org");
    EXPECT_EQ(chain[1].getSubject(), "CN=Test Intermediate CA");
    EXPECT_EQ(chain[2].getSubject(), "CN=Test Root CA");
    for (const auto& cert : chain) {
        EXPECT_EQ(cert.path(), file);
        EXPECT_TRUE(cert.isValid());
    }
    EXPECT_TRUE(pki::Certificate::fromChain(path("missing.pem")).empty());
    EXPECT_TRUE(pki::Certificate::fromChain(put("empty.pem", "")).empty());
}

TEST_F(ChainTest, LeafWithIntermediateVerifiesAgainstItsRoot)
{
    const pki::Certificate root(m_root);
    EXPECT_TRUE(pki::verifyChain(root, {pki::Certificate(m_leaf), pki::Certificate(m_intermediate)}));
    EXPECT_EQ(readLog().find("Failed to verify"), std::string::npos) << readLog();
}

TEST_F(ChainTest, ChainFileVerifiesAgainstItsRoot)
{
    const std::string file = put("chain.pem", bundle({m_leafMinted.certPem, m_intermediateMinted.certPem}));
    EXPECT_TRUE(pki::verifyChain(pki::Certificate(m_root), pki::Certificate::fromChain(file)));
}

TEST_F(ChainTest, UnrelatedRootFailsWithMissingIssuerWarning)
{
    EXPECT_FALSE(
        pki::verifyChain(pki::Certificate(m_unrelated), {pki::Certificate(m_leaf), pki::Certificate(m_intermediate)}));
    EXPECT_NE(readLog().find(warningFor(m_unrelated, m_leaf, MISSING_ISSUER)), std::string::npos) << readLog();
}

TEST_F(ChainTest, LeafWithoutItsIntermediateFails)
{
    EXPECT_FALSE(pki::verifyChain(pki::Certificate(m_root), {pki::Certificate(m_leaf)}));
    EXPECT_NE(readLog().find(warningFor(m_root, m_leaf, MISSING_ISSUER)), std::string::npos) << readLog();
}

TEST_F(ChainTest, IntermediateServesAsTrustAnchor)
{
    EXPECT_TRUE(pki::verifyChain(pki::Certificate(m_intermediate), {pki::Certificate(m_leaf)}));
}

TEST_F(ChainTest, ForgedIssuerNameDoesNotVerify)
{
    // Same issuer name as the real root, different key.
    const MintedCert impostor = mintCa(rootCaPlan("Test Root CA"));
    CertPlan plan = fast(consumerPlan("forged", "org", impostor));
    plan.kind = Kind::Plain; // no key identifiers to steer the issuer lookup
    const std::string forged = put("forged.pem", mint(plan).certPem);
    EXPECT_FALSE(pki::verifyChain(pki::Certificate(m_root), {pki::Certificate(forged)}));
    EXPECT_NE(readLog().find(warningFor(m_root, forged, "certificate signature failure")), std::string::npos)
        << readLog();
}

TEST_F(ChainTest, InvalidParticipantFailsWithoutWarning)
{
    const std::time_t now = std::time(nullptr);
    CertPlan expiredPlan = intermediatePlan("Test Intermediate CA", m_rootMinted);
    expiredPlan.notBefore = now - 7200;
    expiredPlan.notAfter = now - 3600;
    const MintedCert expiredIntermediate = mintCa(expiredPlan);
    const std::string expiredFile = put("expired-intermediate.pem", expiredIntermediate.certPem);
    const std::string leafOfExpired =
        put("leaf2.pem", mintFast(consumerPlan("uuid", "org", expiredIntermediate)).certPem);

    CertPlan futurePlan = fast(consumerPlan("uuid", "org", m_intermediateMinted));
    futurePlan.notBefore = now + 3600;
    const std::string futureLeaf = put("future.pem", mint(futurePlan).certPem);

    const pki::Certificate root(m_root);
    const struct {
        const char* name;
        pki::Certificate root;
        std::vector<pki::Certificate> chain;
    } cases[] = {
        {"expired intermediate", root, {pki::Certificate(leafOfExpired), pki::Certificate(expiredFile)}},
        {"leaf not yet valid", root, {pki::Certificate(futureLeaf), pki::Certificate(m_intermediate)}},
        {"leaf not loaded", root, {pki::Certificate(path("missing.pem")), pki::Certificate(m_intermediate)}},
        {"root not loaded", pki::Certificate(path("missing.pem")), {pki::Certificate(m_leaf)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pki::verifyChain(c.root, c.chain));
    }
    EXPECT_EQ(readLog().find("Failed to verify"), std::string::npos) << readLog();
}

TEST_F(ChainTest, EmptyChainIsLoggedAndFails)
{
    EXPECT_FALSE(pki::verifyChain(pki::Certificate(m_root), {}));
    EXPECT_NE(readLog().find("INFO Try to verify empty chain"), std::string::npos) << readLog();
}

TEST_F(ChainTest, VerifyCertificatesKeepsDirectlySignedValidCandidates)
{
    const std::time_t now = std::time(nullptr);
    const std::string direct = put("direct.pem", mintFast(consumerPlan("direct", "org", m_rootMinted)).certPem);
    CertPlan expiredPlan = fast(consumerPlan("expired", "org", m_rootMinted));
    expiredPlan.notBefore = now - 7200;
    expiredPlan.notAfter = now - 3600;
    const std::string expired = put("expired.pem", mint(expiredPlan).certPem);

    const std::vector<pki::Certificate> candidates{pki::Certificate(m_leaf), pki::Certificate(direct),
                                                   pki::Certificate(expired), pki::Certificate(m_intermediate)};
    const auto verified = pki::verifyCertificates(pki::Certificate(m_root), candidates);
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[0].path(), direct);
    EXPECT_EQ(verified[1].path(), m_intermediate);
    EXPECT_NE(readLog().find(warningFor(m_root, m_leaf, MISSING_ISSUER)), std::string::npos) << readLog();

    EXPECT_TRUE(pki::verifyCertificates(pki::Certificate(path("missing.pem")), candidates).empty());
}

} // namespace

namespace {

// The configured CA is the root that chains are verified against.
TEST_F(ChainTest, ConfiguredCaIsTheTrustedRoot)
{
    Config config(path("common.yaml"));
    ASSERT_TRUE(config.setCaCert(m_root));
    const pki::Certificate ca = utils::getCA(config);
    ASSERT_TRUE(ca.isLoaded());
    EXPECT_TRUE(pki::verifyChain(ca, {pki::Certificate(m_leaf), pki::Certificate(m_intermediate)}));
    EXPECT_EQ(pki::verifyCertificates(ca, {pki::Certificate(m_intermediate)}).size(), 1u);

    ASSERT_TRUE(config.setCaCert(m_unrelated));
    EXPECT_FALSE(pki::verifyChain(utils::getCA(config), {pki::Certificate(m_leaf), pki::Certificate(m_intermediate)}));

    ASSERT_TRUE(config.setCaCert(path("missing.pem")));
    EXPECT_FALSE(utils::getCA(config).isLoaded());
}

} // namespace
