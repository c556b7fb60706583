/*
 * Builds X.509 test certificates and related data with OpenSSL and zlib. Plan helpers fill a
 * CertPlan with a kind, names, an issuer and lifetimes, and mint turns the plan into a signed
 * certificate with its PEM and key. Standard extensions are chosen by kind, and private ones come
 * from product data or from the zlib-compressed content prefix list that contentPrefixes reads
 * back. Serial numbers are validated to be positive and at most 20 bytes long. Every OpenSSL
 * failure goes through fail, which throws std::runtime_error carrying the first queued OpenSSL
 * error.
 */
#include "certfactory.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace certfactory {
namespace {

// Lets unique_ptr release each OpenSSL object through its matching free function.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using AsnIntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using AsnObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using AsnOctPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using AsnUtf8Ptr = std::unique_ptr<ASN1_UTF8STRING, Deleter<ASN1_UTF8STRING, ASN1_UTF8STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// checkedSerial refuses any serial whose magnitude needs more octets than this.
constexpr int MAX_SERIAL_BYTES = 20;

// Only the first queued OpenSSL error is added to the message; the queue is then cleared so that a
// later failure does not report stale errors.
[[noreturn]] void fail(const std::string& what)
{
    std::string text = "certfactory: " + what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Copies the contents of a memory BIO into a string that the caller owns, so the BIO can be freed
// afterwards.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

// Ownership is taken before any check, so bn is freed even when fail throws. A null bn means the
// parse failed; zero, negative and longer-than-20-byte values are rejected, so "0" fails as not
// positive.
std::shared_ptr<BIGNUM> checkedSerial(BIGNUM* bn, const std::string& source)
{
    std::shared_ptr<BIGNUM> owned(bn, BN_free);
    if (!bn) {
        fail("bad serial number \"" + source + "\"");
    }
    if (BN_is_negative(bn) || BN_is_zero(bn)) {
        fail("serial number must be positive: \"" + source + "\"");
    }
    if (BN_num_bytes(bn) > MAX_SERIAL_BYTES) {
        fail("serial number longer than 20 bytes: \"" + source + "\"");
    }
    return owned;
}

// Hex input may start with 0x, which is stripped only if digits follow; "0x1F" becomes "1F",
// consumes 2 characters and is accepted.
std::shared_ptr<BIGNUM> parseSerial(const std::string& digits, bool hex)
{
    BIGNUM* bn = nullptr;
    std::string text = digits;
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
    }
    int used = hex ? BN_hex2bn(&bn, text.c_str()) : BN_dec2bn(&bn, text.c_str());
    // BN_*2bn stop at the first foreign character; refuse partial parses.
    if (used == 0 || static_cast<size_t>(used) != text.size()) {
        // Empty input gives used == 0, and "12ab" in decimal stops after 2 of 4 characters; both
        // end up as null and fail in checkedSerial.
        BN_free(bn);
        bn = nullptr;
    }
    return checkedSerial(bn, digits);
}

// Empty values are skipped, so unset plan fields add no entry. Position -1 appends, and set 0
// starts a new RDN.
void addNameEntry(X509_NAME* name, const std::string& field, const std::string& value)
{
    if (value.empty()) {
        return;
    }
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0)) {
        fail("cannot add subject entry " + field);
    }
}

// value uses OpenSSL's configuration syntax, for example "critical,CA:TRUE". ctx supplies the
// issuer and subject that "hash" and "keyid" are derived from.
void addStandardExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) {
        fail(std::string("cannot add extension ") + OBJ_nid2sn(nid) + " = " + value);
    }
}

// Uses two passes: the first i2d call with nullptr measures the encoding, and the second writes
// it. i2d advances the pointer it is given, hence the local out.
std::string derUtf8String(const std::string& text)
{
    AsnUtf8Ptr str(ASN1_UTF8STRING_new());
    if (!str || !ASN1_STRING_set(str.get(), text.data(), static_cast<int>(text.size()))) {
        fail("cannot build UTF8String");
    }
    int size = i2d_ASN1_UTF8STRING(str.get(), nullptr);
    if (size <= 0) {
        fail("cannot encode UTF8String");
    }
    std::string der(static_cast<size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ASN1_UTF8STRING(str.get(), &out);
    return der;
}

// no_name = 1 makes OBJ_txt2obj accept only dotted numeric OIDs. Raw values are taken as already
// encoded octets; other values are wrapped as a DER UTF8String.
void addPrivateExtension(X509* cert, const Extension& extension)
{
    AsnObjPtr object(OBJ_txt2obj(extension.oid.c_str(), 1));
    if (!object) {
        fail("bad object identifier \"" + extension.oid + "\"");
    }
    const std::string octets = extension.raw ? extension.value : derUtf8String(extension.value);
    AsnOctPtr data(ASN1_OCTET_STRING_new());
    if (!data || !ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(octets.data()),
                                        static_cast<int>(octets.size()))) {
        fail("cannot build extension value");
    }
    ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), extension.critical ? 1 : 0, data.get()));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) {
        fail("cannot add extension " + extension.oid);
    }
}

std::string subjectAltNames(const CertPlan& plan)
{
    std::vector<std::string> dns = plan.dnsNames;
    std::vector<std::string> ips = plan.ipAddresses;
    if (dns.empty() && ips.empty()) {
        dns = {"localhost"};
        ips = {"127.0.0.1"};
    }
    std::string text;
    for (const auto& name : dns) {
        text += (text.empty() ? "" : ",") + std::string("DNS:") + name;
    }
    for (const auto& ip : ips) {
        text += (text.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    return text;
}

// Plain certificates get no standard extensions at all. Product certificates get basic constraints
// and key identifiers but no key usage. For a self-signed root, issuerCert is the certificate
// itself.
void addKindExtensions(X509* cert, X509* issuerCert, const CertPlan& plan)
{
    if (plan.kind == Kind::Plain) {
        return;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);

    // Only RootCa and Intermediate may sign other certificates.
    const bool ca = plan.kind == Kind::RootCa || plan.kind == Kind::Intermediate;
    addStandardExtension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addStandardExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    addStandardExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    switch (plan.kind) {
    case Kind::RootCa:
    case Kind::Intermediate:
        addStandardExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Kind::Consumer:
    case Kind::Entitlement:
        addStandardExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment,dataEncipherment");
        addStandardExtension(cert, &ctx, NID_ext_key_usage, "clientAuth");
        break;
    case Kind::Server:
        addStandardExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addStandardExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        addStandardExtension(cert, &ctx, NID_subject_alt_name, subjectAltNames(plan));
        break;
    case Kind::Product:
    case Kind::Plain:
        break;
    }
}

std::string certToPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) {
        fail("cannot write certificate PEM");
    }
    return bioText(bio.get());
}

// ASN1_TIME_set picks UTCTime or GeneralizedTime from the year of when.
void setTime(ASN1_TIME* field, std::time_t when, const char* which)
{
    if (!ASN1_TIME_set(field, when)) {
        fail(std::string("cannot set ") + which);
    }
}

} // namespace

// --- Key ---------------------------------------------------------------------

Key Key::generate(KeyType type)
{
    // Any KeyType other than Rsa2048 produces an EC P-256 key.
    EVP_PKEY* key = type == KeyType::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) {
        fail("key generation failed");
    }
    return Key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Key Key::fromPem(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Reads the first private key in the text; text with no key, or a malformed key, throws.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
        fail("cannot read private key PEM");
    }
    return Key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string Key::pem() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Writes the key without a cipher. An empty Key throws instead of producing empty text.
    if (!m_key || !bio || !PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        fail("cannot write private key PEM");
    }
    return bioText(bio.get());
}

Key sharedKey(KeyType type)
{
    if (type == KeyType::Rsa2048) {
        // Generated once per type on first use, after which every caller shares that key, so
        // repeated plans avoid new key generation.
        static const Key rsa = Key::generate(KeyType::Rsa2048);
        return rsa;
    }
    static const Key ec = Key::generate(KeyType::EcP256);
    return ec;
}

// --- Serial ------------------------------------------------------------------

Serial::Serial() : Serial(fromUint(1))
{ }

Serial::Serial(std::shared_ptr<BIGNUM> bn) : m_bn(std::move(bn))
{ }

Serial Serial::fromUint(std::uint64_t value)
{
    BnPtr bn(BN_new());
    if (!bn || !BN_set_word(bn.get(), value)) {
        fail("cannot build serial number");
    }
    // The value 0 is rejected by checkedSerial as not positive; release hands ownership over
    // before that check.
    return Serial(checkedSerial(bn.release(), std::to_string(value)));
}

Serial Serial::fromDecimal(const std::string& digits)
{
    return Serial(parseSerial(digits, false));
}

Serial Serial::fromHex(const std::string& digits)
{
    return Serial(parseSerial(digits, true));
}

Serial Serial::fromBignum(const BIGNUM* value)
{
    // Duplicates the value so the caller keeps its own BIGNUM; a null value fails as a bad serial.
    BIGNUM* copy = value ? BN_dup(value) : nullptr;
    return Serial(checkedSerial(copy, "BIGNUM"));
}

Serial Serial::random63()
{
    std::uint64_t value = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
            fail("no random bytes for a serial number");
        }
        // Clearing the top bit keeps the value below 2^63, so it is positive even when read as a
        // signed 64-bit number; zero is drawn again.
        value &= 0x7fffffffffffffffULL;
    } while (value == 0);
    return fromUint(value);
}

std::string Serial::decimal() const
{
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2dec(m_bn.get()), [](char* p) { OPENSSL_free(p); });
    // An empty string means the conversion failed.
    return text ? std::string(text.get()) : std::string();
}

std::string Serial::hex() const
{
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2hex(m_bn.get()), [](char* p) { OPENSSL_free(p); });
    return text ? std::string(text.get()) : std::string();
}

// --- Extensions and plans ----------------------------------------------------

std::vector<Extension> productExtensions(const ProductInfo& product)
{
    // Emits only the fields that are set, in this fixed order.
    std::vector<Extension> list;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {oid::PRODUCT_ID, &product.id},
        {oid::PRODUCT_NAME, &product.name},
        {oid::PRODUCT_VERSION, &product.version},
        {oid::PRODUCT_ARCH, &product.arch},
        {oid::PRODUCT_EXECUTION, &product.execution},
        {oid::PRODUCT_EDITION, &product.edition},
    };
    for (const auto& [identifier, value] : fields) {
        if (value->has_value()) {
            list.push_back(Extension{identifier, **value});
        }
    }
    if (!product.providedTags.empty()) {
        std::string tags;
        for (const auto& tag : product.providedTags) {
            // Tags are joined with commas, so {"a","b"} becomes "a,b".
            tags += (tags.empty() ? "" : ",") + tag;
        }
        list.push_back(Extension{oid::PRODUCT_PROVIDED_TAGS, tags});
    }
    return list;
}

// --- Content -------------------------------------------------------------------

std::string zlibCompress(const std::string& data)
{
    // compressBound gives the worst-case size; compress2 then overwrites size with the real
    // length, which the resize keeps.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("certfactory: zlib compression failed");
    }
    out.resize(size);
    return out;
}

// Feeds the whole input at once and drains the output in 16 KiB chunks. The limit is checked after
// each chunk, so at most limit plus one chunk is held before the throw.
std::string zlibInflate(const std::string& data, std::size_t limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw std::runtime_error("certfactory: zlib initialisation failed");
    }
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            break;
        }
        out.append(buffer, sizeof(buffer) - stream.avail_out);
        if (out.size() > limit) {
            inflateEnd(&stream);
            throw std::runtime_error("certfactory: zlib data inflates past " + std::to_string(limit) + " bytes");
        }
        // Input used up while the output buffer still has room means inflate cannot progress, so
        // the input is treated as truncated and the loop ends.
        if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            rc = Z_BUF_ERROR; // truncated input
        }
    }
    inflateEnd(&stream);
    // Any inflate error, or truncation, ends up here after inflateEnd has released the stream.
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("certfactory: not complete zlib data");
    }
    return out;
}

// Prefixes are joined with newlines ({"/a","/b"} becomes "/a\n/b") and compressed. The result is
// DER-encoded as an OCTET STRING and marked raw, so it is not wrapped again as UTF8.
std::vector<Extension> contentExtensions(const std::vector<std::string>& prefixes)
{
    std::string joined;
    for (const auto& prefix : prefixes) {
        joined += (joined.empty() ? "" : "\n") + prefix;
    }
    const std::string compressed = zlibCompress(joined);
    AsnOctPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || !ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(compressed.data()),
                                          static_cast<int>(compressed.size()))) {
        fail("cannot build the prefix extension");
    }
    const int size = i2d_ASN1_OCTET_STRING(octets.get(), nullptr);
    if (size <= 0) {
        fail("cannot encode the prefix extension");
    }
    std::string der(static_cast<size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ASN1_OCTET_STRING(octets.get(), &out);
    return {Extension{oid::CONTENT_VERSION, CONTENT_CERT_VERSION}, Extension{oid::CONTENT_PREFIXES, der, true}};
}

// Returns nullopt for a null certificate, a missing extension, a bad inner encoding or inflate
// failure; only the first matching extension is read.
std::optional<std::vector<std::string>> contentPrefixes(X509* cert)
{
    // A prefix list inflates to a few kilobytes; anything far beyond is no
    // certificate of ours.
    constexpr std::size_t MAX_PREFIX_TEXT = 1 << 20;
    AsnObjPtr object(OBJ_txt2obj(oid::CONTENT_PREFIXES, 1));
    const int index = cert && object ? X509_get_ext_by_OBJ(cert, object.get(), -1) : -1;
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* in = ASN1_STRING_get0_data(value);
    AsnOctPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &in, ASN1_STRING_length(value)));
    if (!inner) {
        // Keeps the failed decode from appearing in a later fail message.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string text;
    try {
        text = zlibInflate(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                                       static_cast<size_t>(ASN1_STRING_length(inner.get()))),
                           MAX_PREFIX_TEXT);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    std::vector<std::string> prefixes;
    std::size_t start = 0;
    // <= makes the loop also take the piece after the last newline. Empty pieces are dropped, so
    // "/a\n\n/b" gives {"/a","/b"} and empty text gives an empty vector rather than nullopt.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            prefixes.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return prefixes;
}

std::string pemBlock(const std::string& label, const std::string& bytes)
{
    // The extra byte leaves room for the NUL that EVP_EncodeBlock writes. 100 bytes encode to 136
    // characters, which become lines of 64, 64 and 8; empty input yields no body lines.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<size_t>(size));
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        text += encoded.substr(i, 64) + "\n";
    }
    return text + "-----END " + label + "-----\n";
}

std::string signSha256(const std::string& data, const Key& signer)
{
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    // The first EVP_DigestSign with a null buffer only reports the maximum size; the final resize
    // trims it because signature lengths can vary, as with ECDSA.
    if (!ctx || !signer || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signer.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1) {
        fail("cannot sign content");
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        fail("cannot sign content");
    }
    signature.resize(size);
    return signature;
}

std::string contentBlockOfCompressed(const std::string& compressed, const Key& signer)
{
    // The signature covers the compressed bytes, not the JSON.
    return pemBlock("ENTITLEMENT CONTENT", compressed) + pemBlock("CONTENT SIGNATURE", signSha256(compressed, signer));
}

std::string contentBlock(const std::string& json, const Key& signer)
{
    return contentBlockOfCompressed(zlibCompress(json), signer);
}

CertPlan rootCaPlan(const std::string& commonName)
{
    CertPlan plan;
    plan.kind = Kind::RootCa;
    plan.commonName = commonName;
    // 10 years of 365 days, ignoring leap days. With no issuer, mint makes the certificate
    // self-signed.
    plan.notAfter = std::time(nullptr) + 10L * 365 * 24 * 3600;
    return plan;
}

CertPlan intermediatePlan(const std::string& commonName, const MintedCert& issuer)
{
    CertPlan plan;
    plan.kind = Kind::Intermediate;
    plan.commonName = commonName;
    // Only a pointer is stored, so issuer must outlive the plan until mint has run.
    plan.issuer = &issuer;
    plan.notAfter = std::time(nullptr) + 5L * 365 * 24 * 3600;
    return plan;
}

CertPlan consumerPlan(const std::string& uuid, const std::string& owner, const MintedCert& issuer)
{
    CertPlan plan;
    plan.kind = Kind::Consumer;
    plan.commonName = uuid;
    plan.organization = owner;
    plan.issuer = &issuer;
    plan.notAfter = std::time(nullptr) + 5L * 365 * 24 * 3600;
    return plan;
}

CertPlan entitlementPlan(const std::string& entitlementId, const ProductInfo& product, const MintedCert& issuer)
{
    CertPlan plan;
    plan.kind = Kind::Entitlement;
    plan.commonName = entitlementId;
    plan.issuer = &issuer;
    // Keeps the default lifetime, unlike the CA and consumer plans.
    plan.extensions = productExtensions(product);
    return plan;
}

CertPlan productPlan(const ProductInfo& product, const MintedCert& issuer)
{
    CertPlan plan;
    plan.kind = Kind::Product;
    plan.commonName = product.id.value_or("product");
    plan.issuer = &issuer;
    plan.extensions = productExtensions(product);
    return plan;
}

CertPlan serverPlan(const MintedCert& issuer)
{
    CertPlan plan;
    plan.kind = Kind::Server;
    // Matches the host name that the test client verifies, and subjectAltNames adds the localhost
    // defaults.
    plan.commonName = "localhost";
    plan.issuer = &issuer;
    return plan;
}

// --- Minting -----------------------------------------------------------------

MintedCert mint(const CertPlan& plan)
{
    // An issuer must carry both a certificate and a key, because mint signs with that key.
    if (plan.issuer && (!plan.issuer->cert || !plan.issuer->key)) {
        fail("issuer without certificate or key");
    }
    // A preset key, for example from sharedKey, is used as is; otherwise a new key of keyType is
    // generated.
    Key key = plan.key ? plan.key : Key::generate(plan.keyType);

    std::shared_ptr<X509> cert(X509_new(), X509_free);
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
        fail("cannot create certificate");
    }
    AsnIntPtr serial(BN_to_ASN1_INTEGER(plan.serial.get(), nullptr));
    if (!serial || !X509_set_serialNumber(cert.get(), serial.get())) {
        fail("cannot set serial number");
    }
    setTime(X509_getm_notBefore(cert.get()), plan.notBefore, "notBefore");
    setTime(X509_getm_notAfter(cert.get()), plan.notAfter, "notAfter");

    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Extra subject entries come first, and the common name is added last.
    for (const auto& [field, value] : plan.extraSubject) {
        addNameEntry(subject, field, value);
    }
    addNameEntry(subject, "O", plan.organization);
    addNameEntry(subject, "CN", plan.commonName);

    // Without an issuer the certificate names its own subject as issuer and signs with its own
    // key, so the subject must be complete before this step.
    X509* issuerCert = plan.issuer ? plan.issuer->cert.get() : cert.get();
    EVP_PKEY* signingKey = plan.issuer ? plan.issuer->key.get() : key.get();
    if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) ||
        !X509_set_pubkey(cert.get(), key.get())) {
        fail("cannot set issuer or public key");
    }

    addKindExtensions(cert.get(), issuerCert, plan);
    for (const auto& extension : plan.extensions) {
        addPrivateExtension(cert.get(), extension);
    }

    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) {
        fail("cannot sign certificate");
    }

    MintedCert minted;
    minted.certPem = certToPem(cert.get());
    minted.keyPem = key.pem();
    minted.cert = std::move(cert);
    minted.key = std::move(key);
    return minted;
}

// Adds a newline to any PEM lacking one so that the next BEGIN line starts on its own line; empty
// strings add nothing.
std::string bundle(const std::vector<std::string>& pems)
{
    std::string text;
    for (const auto& pem : pems) {
        text += pem;
        if (!pem.empty() && pem.back() != '\n') {
            text += '\n';
        }
    }
    return text;
}

void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode)
{
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // Create with the final mode so that a key is never readable by others,
    // not even for a moment; fchmod also covers an existing file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        throw std::runtime_error("certfactory: cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // O_CREAT's mode is reduced by the umask, so fchmod sets the exact mode.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried, while a write that returns 0 counts as
        // failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // Saved before close, which may change errno.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("certfactory: cannot write " + path.string() + ": " + std::strerror(savedErrno));
    }
}

} // namespace certfactory
