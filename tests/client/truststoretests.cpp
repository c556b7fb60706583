// The shared trust store trusts what the HTTP library's default paths plus
// the configured CA trust: a chain anchored by the configured CA verifies
// without the system bundle, one anchored only in the bundle verifies
// through it (also when the server sends its intermediate, the case where
// the issuer of the first certificate is nowhere in the store), and one
// anchored in neither fails.

#include "client/truststore.h"

#include "certfactory.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct CtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

/// Points SSL_CERT_FILE (and the command's hand-over variable) at a file
/// for the test's life and lets the store read the bundle anew.
class BundleFile {
public:
    explicit BundleFile(const std::string& path)
    {
        for (const char* name : {"SSL_CERT_FILE", "ORVEL_SUBSCRIPTION_SSL_CERT_FILE"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
        ::unsetenv("ORVEL_SUBSCRIPTION_SSL_CERT_FILE");
        transport::forgetSystemBundle();
    }
    ~BundleFile()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        transport::forgetSystemBundle();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class TrustStoreTest : public ::testing::Test {
protected:
    TrustStoreTest()
        : m_root(mintCa("Trust Root")),
          m_intermediate(certfactory::mint(intermediatePlan())),
          m_leaf(certfactory::mint(leafPlan())),
          m_other(mintCa("Other Root"))
    { }

    static certfactory::MintedCert mintCa(const std::string& name)
    {
        auto plan = certfactory::rootCaPlan(name);
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }
    certfactory::CertPlan intermediatePlan() const
    {
        auto plan = certfactory::intermediatePlan("Trust Intermediate", m_root);
        plan.key = certfactory::sharedKey();
        return plan;
    }
    certfactory::CertPlan leafPlan() const
    {
        auto plan = certfactory::serverPlan(m_intermediate);
        plan.key = certfactory::sharedKey();
        return plan;
    }

    std::string writeBundle(const std::string& name, const std::vector<std::string>& pems)
    {
        const auto path = m_dir.root() / name;
        certfactory::writeFile(path, certfactory::bundle(pems));
        return path.string();
    }

    /// Verifies the leaf, with the intermediate sent along, against the
    /// store for a configured CA file holding caPem.
    bool verifies(const std::string& caPem) { return verifies(caPem, m_intermediate); }
    bool verifies(const std::string& caPem, const certfactory::MintedCert& sent)
    {
        bool loaded = false;
        const transport::StorePtr store = transport::trustStore(caPem, loaded);
        std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, sent.cert.get());
        X509_STORE_CTX_init(ctx.get(), store.get(), m_leaf.cert.get(), untrusted);
        const bool ok = X509_verify_cert(ctx.get()) == 1;
        sk_X509_free(untrusted);
        return ok;
    }

    TestRoot m_dir;
    certfactory::MintedCert m_root;
    certfactory::MintedCert m_intermediate;
    certfactory::MintedCert m_leaf;
    certfactory::MintedCert m_other;
};

TEST_F(TrustStoreTest, AnchorsFromTheConfiguredCaOrTheBundle)
{
    const struct {
        const char* what;
        bool bundleHasRoot;
        bool configuredIsRoot;
        bool expected;
    } cases[] = {
        {"configured CA only", false, true, true},
        {"bundle only", true, false, true},
        {"both", true, true, true},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BundleFile bundle(writeBundle(std::string("bundle-") + c.what + ".pem",
                                            {m_other.certPem, c.bundleHasRoot ? m_root.certPem : m_other.certPem}));
        EXPECT_EQ(verifies(c.configuredIsRoot ? m_root.certPem : m_other.certPem), c.expected);
    }
}

TEST_F(TrustStoreTest, ConfiguredCaNeedsNoBundle)
{
    // A bundle that cannot be read at all does not matter when the
    // configured CA anchors the chain; without the configured CA nothing does.
    const BundleFile bundle((m_dir.root() / "no-such-bundle.pem").string());
    EXPECT_TRUE(verifies(m_root.certPem));
    EXPECT_FALSE(verifies(""));
}

TEST_F(TrustStoreTest, BundleIsReadOnlyWhenTheSentChainDoesNotReachTheStore)
{
    // The configured CA issued the valid intermediate the server sent: the
    // bundle is not needed, and not read.
    {
        const BundleFile bundle(writeBundle("bundle-root.pem", {m_other.certPem, m_root.certPem}));
        EXPECT_TRUE(verifies(m_root.certPem));
        EXPECT_FALSE(transport::systemBundleRead());
    }
    // The intermediate sent has expired, and the bundle holds a valid one
    // with the same name and key: OpenSSL takes the trusted one, as it does
    // with the bundle loaded whole.
    auto expiredPlan = intermediatePlan();
    expiredPlan.notBefore = std::time(nullptr) - 30 * 24 * 3600;
    expiredPlan.notAfter = std::time(nullptr) - 24 * 3600;
    const certfactory::MintedCert expired = certfactory::mint(expiredPlan);
    const BundleFile bundle(writeBundle("bundle-intermediate.pem", {m_other.certPem, m_intermediate.certPem}));
    EXPECT_TRUE(verifies(m_root.certPem, expired));
    EXPECT_TRUE(transport::systemBundleRead());
    // Without the valid one in the bundle, the expired intermediate fails.
    const BundleFile other(writeBundle("bundle-other.pem", {m_other.certPem}));
    EXPECT_FALSE(verifies(m_root.certPem, expired));
}

TEST_F(TrustStoreTest, TellsWhetherTheCaFileHeldACertificate)
{
    bool loaded = true;
    transport::trustStore("not a certificate", loaded);
    EXPECT_FALSE(loaded);
    transport::trustStore(m_root.certPem, loaded);
    EXPECT_TRUE(loaded);
}

} // namespace
