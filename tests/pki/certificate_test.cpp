/*
 * Tests the certificate readers against certificates minted on the fly. One root CA, made once per
 * suite, signs consumer, product and entitlement certificates built from plans; these are written
 * into the fixture's directory and loaded through the pki classes. Other cases call the parsing
 * helpers directly on hand-built inputs: extension values, distinguished names, escaped newlines
 * and product names, the last also on very long names run on a small stack. The closing cases
 * cover equality, ownership of a handed-in X509, removing the file, and a FIFO or directory where
 * a certificate is expected.
 */
#include "pkitest.h"

#include "pki/certificate/certificate.h"
#include "pki/consumercert.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "pki/keys.h"
#include "pki/productcert.h"
#include "pki/productname.h"
#include "smallstack.h"

#include <openssl/asn1.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

using namespace certfactory;

namespace {

class CertificateTest : public PkiTest {
protected:
    // Every plan below names this CA as issuer, so it is minted once and shared; ca() dereferences
    // it and is only valid between SetUpTestSuite and TearDownTestSuite.
    static void SetUpTestSuite() { s_ca = std::make_unique<MintedCert>(mintCa(rootCaPlan("Test CA"))); }
    static void TearDownTestSuite() { s_ca.reset(); }

    static const MintedCert& ca() { return *s_ca; }

    static std::unique_ptr<MintedCert> s_ca;
};

std::unique_ptr<MintedCert> CertificateTest::s_ca;

TEST_F(CertificateTest, ReadsSubjectIssuerValidityAndAlgorithms)
{
    CertPlan plan = fast(consumerPlan("2d4e56f0-1b2c-4d5e-8f90-a1b2c3d4e5f6", "admin-org", ca()));
    plan.notBefore = utc(2021, 3, 5, 10, 0, 0);
    plan.notAfter = utc(2061, 11, 25, 23, 59, 58);
    const pki::Certificate cert(put("cert.pem", mint(plan).certPem));

    ASSERT_TRUE(cert.isLoaded());
    EXPECT_EQ(cert.getSubject(), "CN=2d4e56f0-1b2c-4d5e-8f90-a1b2c3d4e5f6,O=admin-org");
    EXPECT_EQ(cert.getIssuer(), "CN=Test CA");
    // A single-digit day is padded with a space, giving "Mar  5".
    EXPECT_EQ(cert.getNotBefore(), "Mar  5 10:00:00 2021 GMT");
    EXPECT_EQ(cert.getNotAfter(), "Nov 25 23:59:58 2061 GMT");
    EXPECT_EQ(cert.getLifeTime(), std::make_pair(plan.notBefore, plan.notAfter));
    // The version field reads 2, which encodes an X.509 v3 certificate.
    EXPECT_EQ(cert.getCertificateVersion(), std::optional<long>(2));
    EXPECT_EQ(cert.getSignatureAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(cert.getPublicKeyAlgorithm(), "id-ecPublicKey");
    EXPECT_EQ(cert.path(), path("cert.pem"));
    EXPECT_TRUE(cert.isValid());
}

TEST_F(CertificateTest, NamesRsaAlgorithms)
{
    CertPlan plan = consumerPlan("uuid", "org", ca());
    plan.key = sharedKey(KeyType::Rsa2048);
    // Both the subject key and the issuing CA are RSA, since plan.issuer swaps out the shared CA,
    // so both algorithm names come out RSA.
    const MintedCert rsaCa = [] {
        CertPlan root = rootCaPlan("RSA CA");
        root.key = sharedKey(KeyType::Rsa2048);
        return mint(root);
    }();
    plan.issuer = &rsaCa;
    const pki::Certificate cert(put("rsa.pem", mint(plan).certPem));
    EXPECT_EQ(cert.getSignatureAlgorithm(), "sha256WithRSAEncryption");
    EXPECT_EQ(cert.getPublicKeyAlgorithm(), "rsaEncryption");
}

TEST_F(CertificateTest, SubjectIsEscapedRfc2253)
{
    // The comma in the common name and the plus in the organisation must come out
    // backslash-escaped, with the extra C attribute last.
    CertPlan plan = fast(consumerPlan("a,b", "Org+Name", ca()));
    plan.extraSubject = {{"C", "DE"}};
    const pki::Certificate cert(put("cert.pem", mint(plan).certPem));
    EXPECT_EQ(cert.getSubject(), "CN=a\\,b,O=Org\\+Name,C=DE");
}

TEST_F(CertificateTest, FileWithTwoCertificatesLoadsTheFirst)
{
    const MintedCert first = mintFast(consumerPlan("first", "org", ca()));
    const MintedCert second = mintFast(consumerPlan("second", "org", ca()));
    // bundle joins the two PEM blocks into one file; only the first is read, so the uuid is
    // "first".
    const pki::ConsumerCert cert(put("two.pem", bundle({first.certPem, second.certPem})));
    ASSERT_TRUE(cert.isLoaded());
    EXPECT_EQ(cert.getUuid(), "first");
}

TEST_F(CertificateTest, MissingFileIsNotLoadedAndLogged)
{
    const std::string missing = path("missing.pem");
    const pki::Certificate cert(missing);

    // A missing file loads nothing. Every getter falls back to an empty string, nullopt, a zero
    // life time or null, and isExpired is true while isValid is false.
    EXPECT_FALSE(cert.isLoaded());
    EXPECT_FALSE(cert.isExists());
    EXPECT_FALSE(cert.isValid());
    EXPECT_TRUE(cert.isExpired());
    EXPECT_EQ(cert.getSubject(), "");
    EXPECT_EQ(cert.getIssuer(), "");
    EXPECT_EQ(cert.getNotBefore(), "");
    EXPECT_EQ(cert.getSerialNumber(), "");
    EXPECT_EQ(cert.getSignatureAlgorithm(), "");
    EXPECT_EQ(cert.getPublicKeyAlgorithm(), "");
    EXPECT_EQ(cert.getCertificateVersion(), std::nullopt);
    EXPECT_EQ(cert.getLifeTime(), std::make_pair(std::time_t{0}, std::time_t{0}));
    EXPECT_EQ(cert.getX509(), nullptr);
    EXPECT_EQ(cert.getCustomField(pki::keys::product::id), "");
    EXPECT_TRUE(cert.getCustomFields().empty());
    EXPECT_NE(readLog().find("WARNING File: " + missing + " does not exists"), std::string::npos) << readLog();
}

TEST_F(CertificateTest, FileWithoutPemIsNotLoadedAndLogged)
{
    const std::string file = put("garbage.pem", "not a certificate\n");
    const pki::Certificate cert(file);
    EXPECT_FALSE(cert.isLoaded());
    // The file exists but holds no PEM block, so isExists and isLoaded differ here.
    EXPECT_TRUE(cert.isExists());
    EXPECT_NE(readLog().find("WARNING Failed to read X509 certificate from file: " + file), std::string::npos)
        << readLog();
}

TEST_F(CertificateTest, ValidityPeriodDecidesExpiry)
{
    const std::time_t now = std::time(nullptr);
    // A certificate not yet valid counts as expired, like one past its end. The last case ends
    // after 2049, where X.509 switches from UTCTime to GeneralizedTime.
    const struct {
        const char* name;
        std::time_t notBefore;
        std::time_t notAfter;
        bool expired;
    } cases[] = {
        {"current", now - 3600, now + 3600, false},
        {"past", now - 7200, now - 3600, true},
        {"future", now + 3600, now + 7200, true},
        {"beyond 2050", now - 3600, utc(2070, 1, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertPlan plan = fast(consumerPlan("uuid", "org", ca()));
        plan.notBefore = c.notBefore;
        plan.notAfter = c.notAfter;
        const pki::Certificate cert(put("validity.pem", mint(plan).certPem));
        ASSERT_TRUE(cert.isLoaded());
        EXPECT_EQ(cert.isExpired(), c.expired);
        EXPECT_EQ(cert.isValid(), !c.expired);
        EXPECT_EQ(cert.getLifeTime(), std::make_pair(c.notBefore, c.notAfter));
    }
}

TEST_F(CertificateTest, SerialIsDecimalForCertificatesAndHexForEntitlements)
{
    const Serial random = Serial::random63();
    const struct {
        Serial serial;
        const char* decimal;
        const char* hex;
    } cases[] = {
        {Serial::fromUint(1), "1", "01"},
        {Serial::fromUint(15), "15", "0F"},
        {Serial::fromUint(255), "255", "FF"},
        {Serial::fromUint(256), "256", "0100"},
        {Serial::fromDecimal("9223372036854775807"), "9223372036854775807", "7FFFFFFFFFFFFFFF"},
        {Serial::fromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
         "730750818665451459101842416358141509827966271487", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        CertPlan plan = fast(entitlementPlan("ent", {}, ca()));
        plan.serial = c.serial;
        const std::string file = put("serial.pem", mint(plan).certPem);
        // The same file is read through two classes. Certificate prints the serial in decimal,
        // while EntitlementCert prints upper-case hex padded to whole bytes, so 15 gives "0F" and
        // 256 gives "0100".
        const pki::Certificate plain(file);
        const pki::EntitlementCert entitlement(file);
        // Read through a Certificate reference, the entitlement still answers in hex, so the
        // format follows the object and not the static type.
        const pki::Certificate& throughBase = entitlement;
        EXPECT_EQ(plain.getSerialNumber(), c.decimal);
        EXPECT_EQ(entitlement.getSerialNumber(), c.hex);
        EXPECT_EQ(throughBase.getSerialNumber(), c.hex);
    }

    // A serial as the server gives them: random, 63 bits.
    CertPlan plan = fast(entitlementPlan("ent", {}, ca()));
    // The random serial is checked against Serial's own decimal and hex forms rather than fixed
    // strings.
    plan.serial = random;
    const std::string file = put("random.pem", mint(plan).certPem);
    EXPECT_EQ(pki::Certificate(file).getSerialNumber(), random.decimal());
    EXPECT_EQ(pki::EntitlementCert(file).getSerialNumber(), random.hex());
}

TEST_F(CertificateTest, ConsumerCertReadsUuidAndOwner)
{
    const std::string uuid = "2d4e56f0-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    const pki::ConsumerCert cert(put("cert.pem", mintFast(consumerPlan(uuid, "Admin Org", ca())).certPem));
    EXPECT_EQ(cert.getUuid(), uuid);
    // Blanks inside the organisation are dropped, so "Admin Org" reads "AdminOrg"; an empty
    // organisation, or a missing file, gives an empty owner.
    EXPECT_EQ(cert.getOwner(), "AdminOrg");

    const pki::ConsumerCert noOwner(put("cn.pem", mintFast(consumerPlan(uuid, "", ca())).certPem));
    EXPECT_EQ(noOwner.getUuid(), uuid);
    EXPECT_EQ(noOwner.getOwner(), "");

    const pki::ConsumerCert missing(path("missing.pem"));
    EXPECT_EQ(missing.getUuid(), "");
    EXPECT_EQ(missing.getOwner(), "");
}

TEST_F(CertificateTest, ProductCertReadsEveryExtension)
{
    ProductInfo product;
    product.id = "69";
    product.name = "QXSE base 2.0";
    product.version = "2.0";
    product.arch = "x86_64";
    product.execution = "base";
    product.edition = "SE";
    const pki::ProductCert cert(put("69.pem", mintFast(productPlan(product, ca())).certPem));
    EXPECT_EQ(cert.getId(), "69");
    EXPECT_EQ(cert.getName(), "QXSE base 2.0");
    EXPECT_EQ(cert.getVersion(), "2.0");
    EXPECT_EQ(cert.getArch(), "x86_64");
    EXPECT_EQ(cert.getExecution(), "base");
    EXPECT_EQ(cert.getEdition(), "SE");
    const auto fields = cert.getCustomFields();
    EXPECT_EQ(fields.at(std::string(pki::keys::product::version)), "2.0");

    // With the edition unset, getEdition returns empty while the other fields read as before.
    product.edition.reset();
    const pki::ProductCert noEdition(put("70.pem", mintFast(productPlan(product, ca())).certPem));
    EXPECT_EQ(noEdition.getEdition(), "");
    EXPECT_EQ(noEdition.getId(), "69");
    EXPECT_EQ(noEdition.getExecution(), "base");
}

TEST_F(CertificateTest, ProductCertReadsProvidedTags)
{
    ProductInfo product;
    product.id = "7001";
    product.providedTags = {"qxse-2", "qxse-2-x86_64"};
    const pki::ProductCert tagged(put("7001.pem", mintFast(productPlan(product, ca())).certPem));
    EXPECT_EQ(tagged.getProvidedTags(), (std::vector<std::string>{"qxse-2", "qxse-2-x86_64"}));

    // Blanks around items and empty items, as a hand-made certificate may have them.
    product.providedTags = {" qxse-2 ", "", "qxse-2-x86_64,"};
    // Blanks around tags are trimmed and empty items dropped, so three untidy items still give the
    // two tags.
    const pki::ProductCert untidy(put("7002.pem", mintFast(productPlan(product, ca())).certPem));
    EXPECT_EQ(untidy.getProvidedTags(), (std::vector<std::string>{"qxse-2", "qxse-2-x86_64"}));

    product.providedTags.clear();
    const pki::ProductCert none(put("7003.pem", mintFast(productPlan(product, ca())).certPem));
    EXPECT_TRUE(none.getProvidedTags().empty());
}

TEST_F(CertificateTest, EntitlementCertReadsIdNameAndProducts)
{
    ProductInfo product;
    product.id = "69";
    product.name = "QXSE base 2.0";
    const pki::EntitlementCert cert(
        put("ent.pem", mintFast(entitlementPlan("8a8d01f5a1b2c3d4e5f60718293a4b5c", product, ca())).certPem));
    EXPECT_EQ(cert.getId(), "8a8d01f5a1b2c3d4e5f60718293a4b5c");
    EXPECT_EQ(cert.getName(), "QXSE base 2.0");
    EXPECT_EQ(cert.getProductList(), std::set<std::string>{"69"});

    const pki::EntitlementCert noProduct(put("none.pem", mintFast(entitlementPlan("e", {}, ca())).certPem));
    // With no product, or no file, the list is not empty but holds one empty string.
    EXPECT_EQ(noProduct.getProductList(), std::set<std::string>{""});
    const pki::EntitlementCert missing(path("missing.pem"));
    EXPECT_EQ(missing.getProductList(), std::set<std::string>{""});
    EXPECT_EQ(missing.getId(), "");
}

TEST_F(CertificateTest, ExtensionLookupSkipsEmptyValuesAndLaterDuplicateWins)
{
    const std::string oid = "1.3.6.1.4.1.99917.1.2.9";
    CertPlan plan = fast(productPlan({}, ca()));
    plan.extensions = {
        {oid, std::string("\x0c\x02--", 4), true}, // no letter or digit: empty
        {oid, "first"},
        {oid, "second"},
        {std::string(pki::keys::product::arch), std::string("\x0c\x05hello", 7), true},
        {std::string(pki::keys::product::name), "-leading-hyphen"},
    };
    const pki::Certificate cert(put("dup.pem", mint(plan).certPem));
    ASSERT_TRUE(cert.isLoaded());
    // getCustomField skips the first entry, whose value has no letter or digit and so parses
    // empty, and returns the first non-empty one; getCustomFields keeps the later duplicate,
    // "second".
    EXPECT_EQ(cert.getCustomField(oid), "first");
    EXPECT_EQ(cert.getCustomField(pki::keys::product::arch), "hello");
    // The leading hyphen is dropped because a value starts at its first letter or digit.
    EXPECT_EQ(cert.getCustomField(pki::keys::product::name), "leading-hyphen");
    // An OID the certificate lacks reads as empty.
    EXPECT_EQ(cert.getCustomField("1.3.6.1.4.1.99917.1.2.1"), "");
    const auto fields = cert.getCustomFields();
    EXPECT_EQ(fields.at(oid), "second");
}

TEST(ParseExtensionValue, StartsAtFirstLetterOrDigit)
{
    const std::string longText(200, 'x');
    // Each raw string is the whole extension value, set as an octet string; the expected text is
    // what remains once the header is skipped and the value is cut to start at its first letter or
    // digit.
    const struct {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"short UTF8String", std::string("\x0c\x05hello", 7), "hello"},
        {"IA5String",
         std::string("\x16\x03"
                     "1.0",
                     5),
         "1.0"},
        {"leading punctuation dropped", std::string("\x0c\x04-abc", 6), "abc"},
        {"long form length", std::string("\x0c\x81\xc8", 3) + longText, longText},
        {"no letter or digit", std::string("\x0c\x03-_.", 5), ""},
        {"empty", "", ""},
        {"high bytes are not letters", std::string("\x0c\x03\xc3\xa4z", 5), "z"},
        // Length bytes that read as a letter or a digit are still header.
        {"length byte 'A' (65 characters)", std::string("\x0c\x41", 2) + std::string(65, 'n'), std::string(65, 'n')},
        {"length byte '0' (48 characters)", std::string("\x0c\x30", 2) + std::string(47, '-') + "v", "v"},
        {"length byte 'z' with leading punctuation", std::string("\x0c\x7a-", 3) + std::string(121, 'q'),
         std::string(121, 'q')},
        {"not a DER element: scanned whole", std::string("A1.0", 4), "A1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                                    ASN1_OCTET_STRING_free);
        ASSERT_TRUE(ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(c.raw.data()),
                                          static_cast<int>(c.raw.size())));
        EXPECT_EQ(pki::Certificate::parseExtensionValue(value.get()), c.expected);
    }
    // A null value reads as empty.
    EXPECT_EQ(pki::Certificate::parseExtensionValue(nullptr), "");
}

TEST(ParseString, SplitsDistinguishedNames)
{
    using Map = std::unordered_map<std::string, std::string>;
    // The cases pin down parseString. Entries split at every comma, escaped or not, and key and
    // value split at the first '='. All whitespace is removed, entries without '=' are dropped,
    // and a repeated key keeps its last value.
    const struct {
        const char* text;
        Map expected;
    } cases[] = {
        {"CN=abc, O=Org Name", {{"CN", "abc"}, {"O", "OrgName"}}},
        {"CN", {}},
        {"CN,O=org", {{"O", "org"}}},
        {"CN=a,CN=b", {{"CN", "b"}}},
        {"CN=a=b", {{"CN", "a=b"}}},
        {"CN=a\\,b,O=o", {{"CN", "a\\"}, {"O", "o"}}},
        {" C N \t= x\ny ", {{"CN", "xy"}}},
        {"CN=", {{"CN", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pki::parseString(c.text), c.expected);
    }
}

TEST(Format, TurnsBackslashNIntoNewline)
{
    // Only a backslash followed by n becomes a newline; a lone trailing backslash and other
    // escapes such as \t stay as written.
    EXPECT_EQ(pki::format("a\\nb\\n"), "a\nb\n");
    EXPECT_EQ(pki::format("a\\"), "a\\");
    // Of two backslashes before n, the first stays and the second, with the n, becomes the
    // newline.
    EXPECT_EQ(pki::format("\\\\n"), "\\\n");
    EXPECT_EQ(pki::format("a\\tb"), "a\\tb");
}

TEST(ProductName, SplitsEditionAndExecution)
{
    // Both parts are filled only when the name is the prefix followed directly by the edition,
    // then exactly two more whitespace-separated words. Any other shape gives empty strings for
    // both: a leading blank, a missing edition, too few or too many words, or a hyphen in the
    // execution word.
    const struct {
        const char* name;
        const char* edition;
        const char* execution;
    } cases[] = {
        {"QXSE base 2.0", "SE", "base"},
        {"QXEnterprise_2 server x86-64/2.0", "Enterprise_2", "server"},
        {"QXSE\tbase  2.0", "SE", "base"},
        {"QXSE", "", ""},
        {"QXSE base", "", ""},
        {"QXSE base 2.0 extra", "", ""},
        {"XQSE base 2.0", "", ""},
        {" QXSE base 2.0", "", ""},
        {"QX base 2.0", "", ""},
        {"QXSE ba-se 2.0", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::getProductEdition(c.name), c.edition);
        EXPECT_EQ(utils::getProductExecution(c.name), c.execution);
    }
}

TEST(ProductName, LongNamesFromTheServerAreSplitOnASmallStack)
{
    // Names come from the server: their length must cost time in proportion
    // and no stack at all.
    const std::string words(100000, 'A');
    const std::string spaces(100000, ' ');
    // Each part may be 100000 characters long; blanks after the third word, or a fourth word,
    // still reject the whole name.
    const struct {
        std::string name;
        std::string edition;
        std::string execution;
    } cases[] = {
        {"QX" + words, "", ""},
        {"QX" + words + " base 2.0", words, "base"},
        {"QXSE " + words + " 2.0", "SE", words},
        {"QXSE base " + std::string(100000, '9'), "SE", "base"},
        {"QXSE" + spaces + "base" + spaces + "2.0", "SE", "base"},
        {"QXSE base 2.0" + spaces, "", ""},
        {"QX" + words + " base", "", ""},
        {"QX" + std::string(100000, '_') + "\t" + words + "\n" + std::string(100000, '.'), std::string(100000, '_'),
         words},
        {"QXSE base 2.0 " + words, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        // Both start as "unset", so a body that never ran would show as a mismatch.
        std::string edition = "unset";
        std::string execution = "unset";
        testsupport::runOnSmallStack([&] {
            edition = utils::getProductEdition(c.name);
            execution = utils::getProductExecution(c.name);
        });
        EXPECT_EQ(edition, c.edition);
        EXPECT_EQ(execution, c.execution);
    }
}

TEST_F(CertificateTest, EqualityComparesPathsOnly)
{
    const std::string file = put("cert.pem", mintFast(consumerPlan("one", "org", ca())).certPem);
    const pki::Certificate before(file);
    // Overwriting the file changes what a new load reads, yet the two objects still compare equal
    // because only their paths are compared.
    put("cert.pem", mintFast(consumerPlan("two", "org", ca())).certPem);
    const pki::Certificate after(file);
    EXPECT_TRUE(before == after);
    EXPECT_NE(before.getSubject(), after.getSubject());

    const pki::Certificate other(put("other.pem", mintFast(consumerPlan("one", "org", ca())).certPem));
    EXPECT_FALSE(before == other);
}

TEST_F(CertificateTest, FromX509TakesOwnershipWithEmptyPath)
{
    const MintedCert minted = mintFast(consumerPlan("uuid", "org", ca()));
    // X509_dup hands fromX509 a separate object, so minted keeps its own. Copies of the result
    // share one X509 pointer, and the outer copy stays loaded after the inner one is destroyed.
    pki::Certificate copy = pki::Certificate::fromX509(X509_dup(minted.cert.get()));
    {
        const pki::Certificate cert = copy;
        EXPECT_EQ(cert.getX509(), copy.getX509());
    }
    EXPECT_TRUE(copy.isLoaded());
    EXPECT_EQ(copy.path(), "");
    EXPECT_EQ(copy.getSubject(), "CN=uuid,O=org");
    // A null pointer gives a certificate that is not loaded.
    EXPECT_FALSE(pki::Certificate::fromX509(nullptr).isLoaded());
}

TEST_F(CertificateTest, RemoveDeletesFileAndUnloads)
{
    const std::string file = put("cert.pem", mintFast(consumerPlan("uuid", "org", ca())).certPem);
    pki::Certificate cert(file);
    pki::Certificate copy = cert;
    ASSERT_TRUE(cert.isLoaded());
    // remove deletes the file and unloads only this object; the copy keeps its parsed certificate,
    // and a second remove, with the file gone, returns false.
    EXPECT_TRUE(cert.remove());
    EXPECT_FALSE(cert.isLoaded());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(copy.isLoaded()) << "other copies keep the parsed certificate";
    EXPECT_FALSE(cert.remove());
}

} // namespace

TEST_F(CertificateTest, FifoOrDirectoryWhereACertificateBelongsIsSkippedWithoutBlocking)
{
    const std::string fifo = path("planted.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO for reading waits for a writer, so both reads run on another thread and the
    // test waits at most ten seconds instead of hanging.
    auto reading = std::async(std::launch::async, [&] {
        return std::make_pair(pki::Certificate(fifo).isLoaded(), pki::Certificate::fromChain(fifo).size());
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked reader go before failing.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
        // Waiting lets the reading thread finish before the test fails.
        reading.wait();
        FAIL() << "reading a FIFO blocked";
    }
    // Both the single load and fromChain must give up on the FIFO: not loaded, and no
    // certificates.
    EXPECT_EQ(reading.get(), std::make_pair(false, std::size_t{0}));

    const std::string directory = path("directory.pem");
    std::filesystem::create_directories(directory);
    // A directory named like a certificate is not loaded either.
    EXPECT_FALSE(pki::Certificate(directory).isLoaded());
}
