// The import reads entitlement certificates from their DER without
// OpenSSL's X509 parser; what it reads must be what pki::EntitlementCert
// reads from the same certificate, however odd the certificate.

#include "archive/entitlementsummary.h"

#include "certfactory.h"

#include "pki/entitlementcert/entitlementcert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using certfactory::Extension;

// The root CA is minted only once, on the first call, as a function-local static with the shared
// key, so every entitlement plan in this file is signed by the same issuer.
const certfactory::MintedCert& issuer()
{
    static const certfactory::MintedCert ca = [] {
        auto plan = certfactory::rootCaPlan("Summary CA");
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
    return ca;
}

// Returns a plan that has not been minted yet, with the shared key; each case changes one field of
// it before minting.
certfactory::CertPlan entitlement(const std::string& id = "69", const std::string& name = "Product 69")
{
    certfactory::ProductInfo product;
    product.id = id;
    product.name = name;
    auto plan = certfactory::entitlementPlan("ent-" + id, product, issuer());
    plan.key = certfactory::sharedKey();
    return plan;
}

// A DER UTF8String holding text, as the server stores extension values.
std::string utf8(const std::string& text)
{
    // The single length byte is the short DER form, so this encoding covers only texts of up to
    // 127 bytes; for example, "700" becomes 0x0c 0x03 '7' '0' '0'.
    return std::string(1, '\x0c') + static_cast<char>(text.size()) + text;
}

// name becomes the test name through the generator passed to INSTANTIATE_TEST_SUITE_P, so it must
// be usable in a gtest name; plan is called inside the test, so each run mints its own
// certificate.
struct SummaryCase {
    const char* name;
    std::function<certfactory::CertPlan()> plan;
    // Where the case is about which value is found, that value.
    std::string productId = {};
};

// gtest calls this to show the parameter in failure output; without it, the struct would be
// printed as raw bytes.
void PrintTo(const SummaryCase& c, std::ostream* out)
{
    *out << c.name;
}

// This is read once, at static initialisation; the date windows below sit at least a day away from
// it, so they stay on their side of the present while the tests run.
const std::time_t NOW = std::time(nullptr);

const SummaryCase CASES[] = {
    {"Typical", [] { return entitlement(); }},
    {"SerialWithHighBit",
     [] {
         auto p = entitlement();
         // The leading octet 0x80 has its high bit set, so DER needs an extra zero octet in front
         // to keep the serial positive.
         p.serial = certfactory::Serial::fromHex("80FF00000000000001");
         return p;
     }},
    {"TwentyByteSerial",
     [] {
         auto p = entitlement();
         // Forty hex digits make twenty octets, with the top bit clear, so no padding octet is
         // added.
         p.serial = certfactory::Serial::fromHex("7FEDCBA9876543210FEDCBA9876543210FEDCBA9");
         return p;
     }},
    {"SerialOne",
     [] {
         auto p = entitlement();
         p.serial = certfactory::Serial::fromUint(1);
         return p;
     }},
    {"Expired",
     [] {
         auto p = entitlement();
         // The window runs from ten days ago to one day ago, so both readers must report the
         // certificate as not valid.
         p.notBefore = NOW - 10 * 86400;
         p.notAfter = NOW - 86400;
         return p;
     }},
    {"NotYetValid",
     [] {
         auto p = entitlement();
         p.notBefore = NOW + 86400;
         p.notAfter = NOW + 10 * 86400;
         return p;
     }},
    // Dates from 2050 on are GeneralizedTime, before that UTCTime.
    {"GeneralizedTime",
     [] {
         auto p = entitlement();
         // notAfter lies past 2049 while notBefore stays near the present, so one certificate
         // carries both time encodings.
         p.notAfter = 2840140800; // 2060-01-01
         return p;
     }},
    {"NoProductExtensions",
     [] {
         auto p = entitlement();
         // Neither product id nor product name is present, so the summary must report for them
         // exactly what the certificate class reports.
         p.extensions.clear();
         return p;
     }},
    // A 65-character name: its length byte reads as 'A'.
    {"LengthByteThatIsALetter", [] { return entitlement("65", std::string(65, 'n')); }},
    {"ValueThatIsNoDerString",
     [] {
         auto p = entitlement();
         // These values are raw bytes with no UTF8String tag or length in front of them.
         p.extensions = {{certfactory::oid::PRODUCT_ID, "--1234", true},
                         {certfactory::oid::PRODUCT_NAME, "plain text", true}};
         return p;
     }},
    // The first extension with a non-empty value wins.
    {"RepeatedExtensions",
     [] {
         auto p = entitlement();
         // The first product id is an empty string, so "700" is expected, and "800" after it is
         // ignored; likewise "first" is the name.
         p.extensions = {{certfactory::oid::PRODUCT_ID, utf8(""), true},
                         {certfactory::oid::PRODUCT_ID, utf8("700"), true},
                         {certfactory::oid::PRODUCT_ID, utf8("800"), true},
                         {certfactory::oid::PRODUCT_NAME, utf8("first"), true},
                         {certfactory::oid::PRODUCT_NAME, utf8("second"), true}};
         return p;
     },
     "700"},
    {"CriticalExtension",
     [] {
         auto p = entitlement();
         p.extensions = {{certfactory::oid::PRODUCT_ID, "42", false, true}};
         return p;
     },
     "42"},
    {"RsaKey",
     [] {
         auto p = entitlement();
         // A larger key lengthens the public key field, so the extensions that follow it start at
         // a different offset.
         p.key = certfactory::sharedKey(certfactory::KeyType::Rsa2048);
         return p;
     }},
};

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvel-summary-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside pattern's own buffer, so pattern holds the created
        // path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_P(SummaryTest, ReadsWhatTheEntitlementCertificateReads)
{
    // A single PEM feeds both readers: the certificate class is given a file, and
    // summarizeEntitlement is given the string.
    const std::string pem = certfactory::mint(GetParam().plan()).certPem;
    certfactory::writeFile(m_dir / "cert.pem", pem);
    const pki::EntitlementCert reference((m_dir / "cert.pem").string());
    ASSERT_TRUE(reference.isLoaded());

    const auto summary = summarizeEntitlement(pem);

    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->serial, reference.getSerialNumber());
    EXPECT_EQ(summary->notBefore, reference.getLifeTime().first);
    EXPECT_EQ(summary->notAfter, reference.getLifeTime().second);
    EXPECT_EQ(summary->valid, reference.isValid());
    EXPECT_EQ(summary->productId, *reference.getProductList().begin());
    EXPECT_EQ(summary->productName, reference.getName());
    // When a case names a productId, agreement alone is not enough, because both readers could
    // agree on a wrong value.
    if (!GetParam().productId.empty()) {
        EXPECT_EQ(summary->productId, GetParam().productId);
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, SummaryTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What the certificate class cannot load, the summary does not read either.
TEST_F(SummaryTest, NothingFromWhatIsNoCertificate)
{
    const std::string good = certfactory::mint(entitlement()).certPem;
    // body is the offset of the first base64 character after the BEGIN line.
    const size_t body = good.find('\n') + 1;
    // Only 200 base64 characters of the body are kept, about 150 DER bytes, so the structure is
    // cut off part way through.
    std::string truncated = good.substr(0, body + 200) + "\n-----END CERTIFICATE-----\n";
    std::string flipped = good;
    // Base64 character 4 carries the top six bits of DER byte 3; swapping A and B changes that
    // byte by 4.
    flipped[body + 4] = flipped[body + 4] == 'A' ? 'B' : 'A'; // the outer length
    const std::pair<const char*, std::string> inputs[] = {
        {"empty", ""},
        {"text", "not a certificate\n"},
        {"key only", certfactory::sharedKey().pem()},
        {"truncated", truncated},
        {"damaged length", flipped},
        {"random body",
         "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END CERTIFICATE-----\n"},
    };
    for (const auto& [label, text] : inputs) {
        SCOPED_TRACE(label);
        certfactory::writeFile(m_dir / "bad.pem", text);
        EXPECT_FALSE(pki::EntitlementCert((m_dir / "bad.pem").string()).isLoaded());
        EXPECT_FALSE(summarizeEntitlement(text).has_value());
    }
    // A key before the certificate is passed over, as PEM_read_X509 does.
    const auto behindKey = summarizeEntitlement(certfactory::sharedKey().pem() + good);
    ASSERT_TRUE(behindKey.has_value());
    EXPECT_EQ(behindKey->productId, "69");
}

} // namespace
