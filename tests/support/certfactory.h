#pragma once

// Certificate factory for the test suites, the benchmarks and the local
// subscription server: mints X.509 certificates and keys at run time with
// exactly the subject, serial, validity, issuer and private extensions a case
// needs, so that no opaque certificate files have to be checked in.
//
// Usage:
//   using namespace certfactory;
//   MintedCert root = mint(rootCaPlan("Test Root CA"));
//   MintedCert ca = mint(intermediatePlan("Test Intermediate", root));
//   CertPlan plan = consumerPlan("b5f1...-uuid", "admin-org", ca);
//   plan.key = sharedKey();                 // fast: no new key per certificate
//   MintedCert consumer = mint(plan);
//   writeFile(dir / "cert.pem", consumer.certPem);
//   writeFile(dir / "key.pem", consumer.keyPem, 0600);
//
// Every function builds its objects locally and keeps no mutable global
// state, so it may be called from several threads at once. Failures (a bad
// serial text, an OpenSSL error) throw std::runtime_error: this is test
// tooling, and a broken fixture should stop the test loudly.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace certfactory {

/// Private extension arc of the subscription data carried in certificates.
namespace oid {
inline constexpr const char* PRODUCT_ID = "1.3.6.1.4.1.99917.1.2.1";
inline constexpr const char* PRODUCT_NAME = "1.3.6.1.4.1.99917.1.2.2";
inline constexpr const char* PRODUCT_VERSION = "1.3.6.1.4.1.99917.1.2.3";
inline constexpr const char* PRODUCT_ARCH = "1.3.6.1.4.1.99917.1.2.4";
/// Comma-separated tags the product provides ("qxse-2,qxse-2-x86_64").
inline constexpr const char* PRODUCT_PROVIDED_TAGS = "1.3.6.1.4.1.99917.1.2.5";
inline constexpr const char* PRODUCT_EXECUTION = "1.3.6.1.4.1.99917.1.2.6";
inline constexpr const char* PRODUCT_EDITION = "1.3.6.1.4.1.99917.1.2.7";
/// Version of a certificate that grants content: UTF8String "3.0".
inline constexpr const char* CONTENT_VERSION = "1.3.6.1.4.1.99917.6";
/// The URL path prefixes a content certificate authorises: a DER OCTET
/// STRING of zlib-compressed text, one prefix per line.
inline constexpr const char* CONTENT_PREFIXES = "1.3.6.1.4.1.99917.7";
} // namespace oid

/// The certificate version written to CONTENT_VERSION.
inline constexpr const char* CONTENT_CERT_VERSION = "3.0";

enum class KeyType {
    Rsa2048, ///< what the server issues (smaller than its 4096 default, still realistic)
    EcP256,  ///< much faster to generate, handy under the sanitizers
};

/// A private key (with its public half). Copies share the OpenSSL object,
/// which is never modified after creation.
class Key {
public:
    Key() = default;
    explicit Key(std::shared_ptr<EVP_PKEY> key) : m_key(std::move(key)) { }

    static Key generate(KeyType type = KeyType::Rsa2048);
    /// Reads a PEM private key (PKCS#8 or traditional).
    static Key fromPem(const std::string& pem);

    /// The key as unencrypted PKCS#8 PEM ("BEGIN PRIVATE KEY").
    std::string pem() const;
    EVP_PKEY* get() const { return m_key.get(); }
    explicit operator bool() const { return static_cast<bool>(m_key); }

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

/// One key per type, generated on first use and shared by every caller
/// afterwards (thread-safe static initialisation, never changed later).
/// Reusing it keeps fixtures fast; each certificate still differs.
Key sharedKey(KeyType type = KeyType::EcP256);

/// A certificate serial number, positive, at most 20 bytes.
class Serial {
public:
    Serial(); ///< 1
    static Serial fromUint(std::uint64_t value);
    static Serial fromDecimal(const std::string& digits);
    /// Hexadecimal digits, either case, with or without a "0x" prefix.
    static Serial fromHex(const std::string& digits);
    static Serial fromBignum(const BIGNUM* value);
    /// A random positive 63-bit number, as the server gives its certificates.
    static Serial random63();

    std::string decimal() const;
    /// Upper case, two digits per byte, no prefix (OpenSSL's BN_bn2hex form).
    std::string hex() const;
    const BIGNUM* get() const { return m_bn.get(); }

private:
    explicit Serial(std::shared_ptr<BIGNUM> bn);
    std::shared_ptr<BIGNUM> m_bn;
};

/// A private extension: the value is stored as a DER UTF8String (tag 0x0C,
/// length, text) unless `raw` is set, in which case `value` is the
/// extension's octets verbatim (to build odd encodings on purpose).
struct Extension {
    std::string oid;
    std::string value;
    bool raw = false;
    bool critical = false;
};

/// Product fields carried in entitlement and product certificates; only the
/// fields that are set become extensions.
struct ProductInfo {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> arch;
    std::optional<std::string> execution;
    std::optional<std::string> edition;
    /// Written comma-separated; no extension when empty. The initializer
    /// keeps positional initialisations of the fields above warning-free.
    std::vector<std::string> providedTags{};
};

std::vector<Extension> productExtensions(const ProductInfo& product);

// --- Content ------------------------------------------------------------------
// A certificate that grants content carries two small extensions (the
// version and the compressed list of authorised path prefixes, which the
// content server checks on every request) and, after the certificate in the
// same PEM file, the signed content block:
//   -----BEGIN ENTITLEMENT CONTENT-----  base64 of zlib-compressed JSON
//   -----BEGIN CONTENT SIGNATURE-----    SHA-256 signature of exactly those
//                                        compressed bytes by the issuing CA

/// zlib (RFC 1950) compression at the default level.
std::string zlibCompress(const std::string& data);
/// Inflates zlib data; throws when it is not zlib data or inflates past `limit` bytes.
std::string zlibInflate(const std::string& data, std::size_t limit);

/// The version and prefix extensions of a certificate that grants content.
std::vector<Extension> contentExtensions(const std::vector<std::string>& prefixes);
/// The authorised prefixes of a certificate; nullopt when it has no prefix
/// extension or the extension cannot be read (too big, not zlib, not DER).
std::optional<std::vector<std::string>> contentPrefixes(X509* cert);

/// A PEM block: "-----BEGIN label-----", base64 of bytes in 64-column lines, "-----END label-----".
std::string pemBlock(const std::string& label, const std::string& bytes);
/// EVP_DigestSign with SHA-256 (PKCS#1 v1.5 for RSA keys, ECDSA for EC keys).
std::string signSha256(const std::string& data, const Key& signer);
/// Both content blocks for JSON text: compressed, encoded and signed by `signer`.
std::string contentBlock(const std::string& json, const Key& signer);
/// Both content blocks for bytes already compressed (or deliberately not), for hostile fixtures.
std::string contentBlockOfCompressed(const std::string& compressed, const Key& signer);

/// Decides the standard extensions (basic constraints, key usage, ...).
enum class Kind {
    RootCa,       ///< self-signed CA
    Intermediate, ///< CA signed by its issuer
    Consumer,     ///< identity: client authentication
    Entitlement,  ///< client authentication, product extensions
    Product,      ///< product extensions only
    Server,       ///< TLS server: SAN DNS:localhost and IP:127.0.0.1 unless set
    Plain,        ///< no standard extensions at all
};

struct MintedCert;

struct CertPlan {
    Kind kind = Kind::Plain;
    /// Subject: `extraSubject` entries first, then O, then CN, so that the
    /// RFC 2253 form reads "CN=...,O=...,...". Empty fields are left out.
    std::string commonName;
    std::string organization;
    std::vector<std::pair<std::string, std::string>> extraSubject;

    Serial serial = Serial::random63();
    std::time_t notBefore = std::time(nullptr) - 3600;
    std::time_t notAfter = std::time(nullptr) + 365 * 24 * 3600;

    /// The certificate's key; generated with `keyType` when empty.
    Key key;
    KeyType keyType = KeyType::Rsa2048;

    /// Signer; self-signed when null. Must outlive the call to mint().
    const MintedCert* issuer = nullptr;

    std::vector<Extension> extensions;
    /// Subject alternative names for Kind::Server (defaults when both empty).
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

/// A minted certificate with its key, as OpenSSL objects and as PEM text.
struct MintedCert {
    std::shared_ptr<X509> cert;
    Key key;
    std::string certPem;
    std::string keyPem; ///< PKCS#8
};

MintedCert mint(const CertPlan& plan);

// Plans for the usual kinds; adjust fields before calling mint().
CertPlan rootCaPlan(const std::string& commonName);
CertPlan intermediatePlan(const std::string& commonName, const MintedCert& issuer);
/// Subject CN = consumer uuid, O = owner key.
CertPlan consumerPlan(const std::string& uuid, const std::string& owner, const MintedCert& issuer);
/// Subject CN = entitlement id; product extensions from `product`.
CertPlan entitlementPlan(const std::string& entitlementId, const ProductInfo& product, const MintedCert& issuer);
CertPlan productPlan(const ProductInfo& product, const MintedCert& issuer);
/// Subject CN = localhost, SAN DNS:localhost, IP:127.0.0.1.
CertPlan serverPlan(const MintedCert& issuer);

/// Concatenates PEM texts into one bundle (each ends with a newline).
std::string bundle(const std::vector<std::string>& pems);

/// Writes text to path, creating parent directories; the file is created
/// with `mode` (use 0600 for keys). Throws std::runtime_error on failure.
void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);

} // namespace certfactory
