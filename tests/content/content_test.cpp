/*
 * Tests how an entitlement file's signed content block is read and checked. The fixture mints a
 * root CA and an intermediate, writes the root as the configured CA file and the intermediate as
 * the library's intermediate chain, and each test then writes a certificate followed by a content
 * block into the entitlement directory. `read` hands that file to `content::readGrantedContent`
 * with a key path of the same stem and the test root's configuration. Successful reads are checked
 * field by field. The refusal table checks that every bad file fails with a message that starts
 * with the file's path and names the cause.
 */
#include "certfactory.h"
#include "content/content.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace certfactory;

namespace {

// Two sets. The first gives every field and the second only a few, so the reading test can check
// both the parsed values and the defaults of absent fields.
const std::string SETS_JSON = R"([
  {"id": "1001", "type": "deb", "name": "QXSE base packages", "label": "qxse-2-base", "vendor": "ACME",
   "path": "/acme/qxse/2/deb", "suites": ["stable", "updates"], "components": ["main"],
   "gpgKeyPath": "/acme/keys/qxse.asc", "enabled": true, "metadataExpire": 3600,
   "requiredTags": ["qxse-2"], "arches": ["x86_64"]},
  {"id": "1002", "type": "rpm", "name": "QXSE sources", "label": "qxse-2-source",
   "path": "/acme/qxse/$releasever/$basearch/source", "enabled": false}
])";

// Wraps a sets array in the single product of an entitlement block. Refusal cases pass their own
// array and leave the rest of the block unchanged.
std::string blockJson(const std::string& sets = SETS_JSON)
{
    // The sets text is spliced in as it stands, not parsed, so callers can pass oversized arrays
    // or text that is not JSON.
    return R"({"consumer": "8d8f0b4a-0000-4000-8000-000000000001", "type": "entitlement", "pool": "ff00aa",
               "products": [{"id": "7001", "name": "QXSE base 2.0", "providedTags": ["qxse-2"],
                             "content": )" +
           sets + "}]}";
}

/// The local server's CA layout: a root (the configured CA) and an
/// intermediate that issues and signs content, kept by the library in its
/// intermediate chain; and a second, unrelated pair.
class ContentTest : public TestRootFixture {
protected:
    // The root is minted before the issuer because `intermediatePlan` needs the root to sign it.
    // The chain file written here holds only `m_issuer`; tests that rewrite it start from that
    // state.
    void SetUp() override
    {
        // Each test gets fresh CAs. None is carried over from another test.
        m_root = mintCa(rootCaPlan("Content Test Root CA"));
        m_issuer = mintCa(intermediatePlan("Content Test Intermediate CA", m_root));
        m_otherRoot = mintCa(rootCaPlan("Other Root CA"));
        m_otherIssuer = mintCa(intermediatePlan("Other Intermediate CA", m_otherRoot));
        // The root alone is the configured CA. Chains must end here to be accepted.
        writeFile(testRoot().caCert(), m_root.certPem);
        // The library keeps this file as its intermediate chain. Issuers found here still have to
        // chain to the configured CA.
        writeFile(testRoot().intermediateDir() / "intermediate-chain.pem", m_issuer.certPem);
    }

    // Takes the plan by value so the key type can be forced to EC P-256 without changing the
    // caller's plan.
    static MintedCert mintCa(CertPlan plan)
    {
        plan.keyType = KeyType::EcP256;
        return mint(plan);
    }

    /// An entitlement certificate by `issuer` with the content extensions.
    MintedCert entitlement(const MintedCert& issuer, Serial serial = Serial::fromUint(0xABCDEF)) const
    {
        // Product 7001 is also the product id inside `blockJson`.
        ProductInfo product;
        product.id = "7001";
        CertPlan plan = entitlementPlan("ent-1", product, issuer);
        // Every entitlement shares one EC key, so minting many certificates in a test stays cheap.
        plan.key = sharedKey(KeyType::EcP256);
        // The default serial 0xABCDEF is read back as the hex text "ABCDEF" in the first test.
        plan.serial = std::move(serial);
        // These two prefixes come back as `authorisedPrefixes`, in the same order, in the first
        // test.
        const auto extensions = contentExtensions({"/acme/qxse/2/deb", "/acme/qxse/$releasever/$basearch/source"});
        plan.extensions.insert(plan.extensions.end(), extensions.begin(), extensions.end());
        return mint(plan);
    }

    std::filesystem::path write(const std::string& text, const std::string& name = "11259375.pem")
    {
        // Files go into the test root's entitlement directory. The default name has the same stem
        // as the key path that `read` passes.
        const auto path = testRoot().entitlementDir() / name;
        writeFile(path, text);
        return path;
    }

    utils::Result<content::GrantedContent> read(const std::filesystem::path& path)
    {
        // The key path is fixed. Whatever file `write` produced, the reader is given this one key
        // path.
        return content::readGrantedContent(path, testRoot().entitlementDir() / "11259375-key.pem",
                                           *testRoot().config());
    }

    MintedCert m_root;
    MintedCert m_issuer;
    MintedCert m_otherRoot;
    MintedCert m_otherIssuer;
};

TEST_F(ContentTest, SignedBlockGivesEverySetWithItsFields)
{
    // The certificate and the block signed with the issuer's key are concatenated into a single
    // file, the layout the reader parses.
    const auto file = write(entitlement(m_issuer).certPem + contentBlock(blockJson(), m_issuer.key));
    auto result = read(file);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const content::GrantedContent& granted = *result;
    // `certPath` is the path given, unchanged.
    EXPECT_EQ(granted.certPath, file.string());
    EXPECT_EQ(granted.serial, "ABCDEF");
    EXPECT_FALSE(granted.contentAccess);
    EXPECT_EQ(granted.pool, "ff00aa");
    // The minted certificate is still valid, so its end time lies ahead of now.
    EXPECT_GT(granted.notAfter, std::time(nullptr));
    EXPECT_EQ(granted.authorisedPrefixes,
              (std::vector<std::string>{"/acme/qxse/2/deb", "/acme/qxse/$releasever/$basearch/source"}));
    // Sets keep the order of the JSON array: index 0 is the "deb" set and index 1 the "rpm" set.
    ASSERT_EQ(granted.sets.size(), 2u);

    const content::ContentSet& deb = granted.sets[0];
    EXPECT_EQ(deb.id, "1001");
    EXPECT_EQ(deb.type, "deb");
    EXPECT_EQ(deb.name, "QXSE base packages");
    EXPECT_EQ(deb.label, "qxse-2-base");
    EXPECT_EQ(deb.vendor, "ACME");
    EXPECT_EQ(deb.path, "/acme/qxse/2/deb");
    EXPECT_EQ(deb.suites, (std::vector<std::string>{"stable", "updates"}));
    EXPECT_EQ(deb.components, (std::vector<std::string>{"main"}));
    EXPECT_EQ(deb.gpgKeyPath, "/acme/keys/qxse.asc");
    EXPECT_TRUE(deb.enabled);
    EXPECT_EQ(deb.metadataExpire, 3600);
    EXPECT_EQ(deb.requiredTags, (std::vector<std::string>{"qxse-2"}));
    EXPECT_EQ(deb.arches, (std::vector<std::string>{"x86_64"}));

    // Absent lists are empty, an absent expiry is 0, "enabled" is read.
    const content::ContentSet& rpm = granted.sets[1];
    EXPECT_EQ(rpm.path, "/acme/qxse/$releasever/$basearch/source");
    EXPECT_FALSE(rpm.enabled);
    EXPECT_TRUE(rpm.suites.empty());
    EXPECT_TRUE(rpm.arches.empty());
    EXPECT_TRUE(rpm.requiredTags.empty());
    EXPECT_EQ(rpm.metadataExpire, 0);
    EXPECT_EQ(rpm.gpgKeyPath, "");
}

TEST_F(ContentTest, ContentAccessBlockAndRsaSignerAreRead)
{
    // A second intermediate of the same root, with an RSA key, shows that the signature check is
    // not limited to EC signers.
    CertPlan rsaPlan = intermediatePlan("Content Test RSA Intermediate CA", m_root);
    rsaPlan.keyType = KeyType::Rsa2048;
    const MintedCert rsaIssuer = mint(rsaPlan);
    // The RSA issuer is the second certificate of the chain file, so the reader must look past the
    // first certificate to find it.
    writeFile(testRoot().intermediateDir() / "intermediate-chain.pem", bundle({m_issuer.certPem, rsaIssuer.certPem}));
    // The block's type is "contentAccess" and it has no "pool" key. The test expects
    // `contentAccess` to be true and `pool` to be empty.
    const std::string json = R"({"consumer": "u", "type": "contentAccess", "products": [{"id": "content-access",
        "name": "Content access", "content": [{"id": "1", "type": "deb", "label": "a", "path": "/a"}]}]})";
    auto result = read(write(entitlement(rsaIssuer).certPem + contentBlock(json, rsaIssuer.key)));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->contentAccess);
    EXPECT_EQ(result->pool, "");
    ASSERT_EQ(result->sets.size(), 1u);
    EXPECT_EQ(result->sets[0].label, "a");
}

TEST_F(ContentTest, BlockSignedByTheConfiguredCaItselfIsRead)
{
    // No intermediate at all: the root both issues and signs.
    std::filesystem::remove(testRoot().intermediateDir() / "intermediate-chain.pem");
    // With the chain file removed, the configured root is both the certificate's issuer and the
    // block's signer.
    auto result = read(write(entitlement(m_root).certPem + contentBlock(blockJson(), m_root.key)));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->sets.size(), 2u);
}

TEST_F(ContentTest, CertificateWithoutBlockGrantsNothingWithoutError)
{
    // A plain entitlement certificate with its key appended, as older files are.
    ProductInfo product;
    product.id = "7001";
    // An entitlement plan without `contentExtensions`, so the certificate carries no content
    // prefixes.
    const MintedCert plain = mint(entitlementPlan("ent-2", product, m_issuer));
    // The certificate with its key appended and no content block. The read still succeeds, grants
    // no sets and still reports a serial.
    auto result = read(write(plain.certPem + plain.keyPem));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->sets.empty());
    EXPECT_TRUE(result->authorisedPrefixes.empty());
    EXPECT_FALSE(result->serial.empty());
}

// Replaces the body of the first PEM section named `label` with what `edit` returns. The body runs
// from just after the BEGIN line's newline up to the END marker, so it includes the final newline
// of the base64 text. Precondition: both markers of `label` occur in `text`.
std::string replaceBody(std::string text, const std::string& label, const std::function<std::string(std::string)>& edit)
{
    const std::string begin = "-----BEGIN " + label + "-----\n";
    const std::size_t start = text.find(begin) + begin.size();
    const std::size_t stop = text.find("-----END " + label + "-----");
    return text.replace(start, stop - start, edit(text.substr(start, stop - start)));
}

// Every way a content block is refused; each message names the file and the cause.
TEST_F(ContentTest, UntrustedOrHostileBlocksAreRefusedNamingFileAndCause)
{
    // Each case builds its file text lazily. A case that rewrites the chain file therefore does so
    // only when its turn comes in the loop.
    struct Case {
        const char* name;
        std::function<std::string()> file;
        const char* reason;
    };
    // One certificate issued by `m_issuer` is reused by the cases that change only the block.
    const MintedCert cert = entitlement(m_issuer);
    const std::string good = cert.certPem + contentBlock(blockJson(), m_issuer.key);
    const Case cases[] = {
        {"tampered block",
         [&] {
             // Tampers with the signed content block and leaves the certificate untouched.
             return replaceBody(good, "ENTITLEMENT CONTENT", [](std::string body) {
                 // Swaps one base64 character for another valid one, so the block still decodes
                 // but its bytes no longer match the signature. Any character other than 'A'
                 // becomes 'A', and 'A' becomes 'B', so the text always changes.
                 body[10] = body[10] == 'A' ? 'B' : 'A';
                 return body;
             });
         },
         "its content signature does not verify against the issuer \"CN=Content Test Intermediate CA\""},
        {"block signed by another CA's key",
         [&] { return cert.certPem + contentBlock(blockJson(), m_otherIssuer.key); },
         "its content signature does not verify"},
        {"certificate and block of a CA that does not chain to the configured one",
         [&] {
             // The other CA's intermediate is among those the library keeps,
             // yet leads to a root that is not the configured CA.
             writeFile(testRoot().intermediateDir() / "intermediate-chain.pem",
                       bundle({m_issuer.certPem, m_otherIssuer.certPem}));
             // The other intermediate is in the chain file, so the issuer is found. Its root,
             // however, is not the configured CA.
             return entitlement(m_otherIssuer).certPem + contentBlock(blockJson(), m_otherIssuer.key);
         },
         "its issuer \"CN=Other Intermediate CA\" does not chain to the configured CA"},
        {"issuer unknown to the library",
         [&] { return entitlement(m_otherIssuer).certPem + contentBlock(blockJson(), m_otherIssuer.key); },
         "its issuer \"CN=Other Intermediate CA\" is neither in the configured CA file"},
        {"unsigned block",
         [&] {
             // A correctly signed block is cut at the start of its signature section, leaving the
             // content without a signature.
             const std::string block = contentBlock(blockJson(), m_issuer.key);
             // `find` locates the signature's BEGIN line, and `substr(0, …)` keeps everything
             // before it.
             return cert.certPem + block.substr(0, block.find("-----BEGIN CONTENT SIGNATURE"));
         },
         "its content block is not signed"},
        {"inflation bomb",
         [&] {
             // 65u << 20 spaces is 65 MiB of padding. It compresses to a small block but inflates
             // past the 64 MiB limit.
             return cert.certPem +
                    contentBlock("{\"products\": [], \"pad\": \"" + std::string(65u << 20, ' ') + "\"}", m_issuer.key);
         },
         "the content block inflates past 64 MiB"},
        {"compressed block over 8 MiB",
         [&] { return cert.certPem + contentBlockOfCompressed(std::string((8u << 20) + 16, 'x'), m_issuer.key); },
         "the compressed content block is larger than 8 MiB"},
        {"too many sets",
         [&] {
             // Builds a JSON array of sets by hand so that its size can pass the limit.
             std::string sets = "[";
             // `i` runs from 0 to 50000 inclusive, which gives 50001 sets, one more than the
             // limit.
             for (int i = 0; i <= 50000; ++i) {
                 // Only the first element has no leading comma. Each label ends in its index, so
                 // labels differ.
                 sets += (i ? ",{" : "{") + std::string(R"("id":"1","type":"deb","label":"l)") + std::to_string(i) +
                         R"(","path":"/p"})";
             }
             // The oversized array goes into an otherwise normal block.
             return cert.certPem + contentBlock(blockJson(sets + "]"), m_issuer.key);
         },
         "it lists more than 50000 content sets"},
        {"malformed JSON", [&] { return cert.certPem + contentBlock(blockJson().substr(1), m_issuer.key); },
         "the content block is not valid JSON"},
        {"signed bytes that are not zlib data",
         [&] { return cert.certPem + contentBlockOfCompressed("plain text", m_issuer.key); },
         "the content block is not valid zlib data"},
        {"label with characters a repository file cannot take",
         [&] {
             // The label holds "]", a newline and "[", characters that would break a repository
             // file line.
             return cert.certPem +
                    contentBlock(blockJson(R"([{"id":"1","type":"deb","label":"a]\n[b","path":"/p"}])"), m_issuer.key);
         },
         "is not a single-line text"},
        {"path leaving the content base",
         [&] {
             // "/p/../../x" climbs above the root with "..", so it is not accepted as an absolute
             // URL path.
             return cert.certPem +
                    contentBlock(blockJson(R"([{"id":"1","type":"deb","label":"a","path":"/p/../../x"}])"),
                                 m_issuer.key);
         },
         "has a path that is not an absolute URL path"},
    };
    // Every case runs in the same fixture. Each one has to undo what an earlier case changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the chain file to `m_issuer` alone before each case. The case that adds the other
        // intermediate would otherwise make the "unknown issuer" case find it.
        writeFile(testRoot().intermediateDir() / "intermediate-chain.pem", m_issuer.certPem);
        // The file is written only now, after the reset, so any chain file a case writes is the
        // one in effect.
        const auto file = write(c.file());
        auto result = read(file);
        // `ASSERT` rather than `EXPECT`: reading `error()` of a result that succeeded would not be
        // meaningful.
        ASSERT_FALSE(result.ok());
        // `rfind(prefix, 0) == 0` is true only when the message starts with the prefix, which
        // names the file.
        EXPECT_EQ(result.error().message.rfind("The content of " + file.string() + " is not used: ", 0), 0u)
            << result.error().message;
        // The cause only needs to appear somewhere in the message, so the cases list key phrases
        // rather than full texts.
        EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
    }
}

} // namespace
