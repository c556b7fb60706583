#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pki {

/// One X.509 certificate, read from the first PEM block of a file or taken
/// over from an OpenSSL object. A certificate that could not be read is
/// "not loaded": every getter then answers with an empty value. Copies share
/// the parsed object, so they may be read on several threads but changed on
/// none.
class Certificate {
public:
    /// Loads the first certificate of the PEM file at path. Never throws for
    /// a missing or bad file: the result is then not loaded and a warning is
    /// logged.
    explicit Certificate(const std::string& path);
    virtual ~Certificate();

    Certificate(const Certificate&) = default;
    Certificate& operator=(const Certificate&) = default;
    Certificate(Certificate&&) = default;
    Certificate& operator=(Certificate&&) = default;

    /// Serial number in decimal, any length.
    virtual std::string getSerialNumber() const;

    /// Frees an X509 object; accepts null.
    static void deleter(X509* x509);

    /// Takes ownership of x509 (may be null); the path stays empty.
    static Certificate fromX509(X509* x509);

    /// Every certificate of a PEM bundle, in file order, each reporting the
    /// bundle as its path(). Empty when the file cannot be opened; anything
    /// after the last readable certificate is ignored.
    static std::vector<Certificate> fromChain(const std::string& path);

    bool isLoaded() const;
    /// A file system entry of any type (a dangling link included) is at path().
    bool isExists() const;
    /// Outside the validity period, or a validity time that cannot be read.
    /// A certificate that is not loaded has no validity period and counts as
    /// expired, so that isExpired() and isValid() never both say "usable".
    bool isExpired() const;
    /// Loaded and not expired.
    bool isValid() const;
    /// (not before, not after) in seconds since the epoch; (0, 0) when not loaded.
    std::pair<std::time_t, std::time_t> getLifeTime() const;

    /// Names in RFC 2253 form, most specific component first ("CN=...,O=...").
    std::string getSubject() const;
    std::string getIssuer() const;
    /// Times as OpenSSL prints them ("Mar  5 10:00:00 2027 GMT").
    std::string getNotBefore() const;
    std::string getNotAfter() const;
    /// OpenSSL long names; "UNKNOWN" when there is no known algorithm.
    std::string getSignatureAlgorithm() const;
    std::string getPublicKeyAlgorithm() const;
    /// The raw version field: 0 for version 1, 2 for version 3.
    std::optional<long> getCertificateVersion() const;
    std::string path() const;
    std::shared_ptr<X509> getX509() const;

    /// Text of the first extension with the dotted identifier oid whose value
    /// is not empty; empty when there is none.
    std::string getCustomField(std::string_view oid) const;
    /// Identifier -> text of every extension with a non-empty value; for a
    /// repeated identifier the later extension wins.
    std::map<std::string, std::string> getCustomFields() const;

    /// Text of a private extension value. The server stores short DER
    /// strings; the tag and length bytes are skipped by starting at the first
    /// ASCII letter or digit, which also drops leading punctuation.
    static std::string parseExtensionValue(const ASN1_OCTET_STRING* value);

    /// Certificates are the same when they come from the same file; the
    /// contents are not compared.
    bool operator==(const Certificate& other) const;
    bool operator!=(const Certificate& other) const { return !(*this == other); }

    /// Unloads the certificate and deletes its file. True when a file was
    /// deleted, false when there was none; other file-system errors throw
    /// std::filesystem::filesystem_error.
    bool remove();

protected:
    Certificate() = default;

    std::string m_path;
    std::shared_ptr<X509> m_x509;
};

/// RFC 2253 text of a name; empty for null.
std::string X509NameToString(X509_NAME* name);
/// The object of a dotted identifier ("1.3.6.1..."), made once per
/// identifier and kept for the process; null when the text is not one.
/// Comparing objects (OBJ_cmp) is far cheaper than printing each
/// extension's identifier to compare texts.
const ASN1_OBJECT* objectOf(std::string_view oid);

/// ASN1_TIME_print form ("Mar  5 10:00:00 2027 GMT"); empty for null.
std::string ASN1TimeToString(const ASN1_TIME* time);
/// An ASN.1 integer (a serial number) in the form toText gives (BN_bn2dec,
/// BN_bn2hex), any length; empty for null or when it cannot be converted.
std::string ASN1IntegerToString(const ASN1_INTEGER* number, char* (*toText)(const BIGNUM*));
/// A serial as files are named by it (decimal) in the form listings show
/// and removal takes (hexadecimal, as BN_bn2hex writes it); a text that is
/// not a decimal number is returned as it is.
std::string decimalSerialToHex(const std::string& decimal);
/// The inverse: the decimal form of a hexadecimal serial; a text that is
/// not a hexadecimal number is returned as it is.
std::string hexSerialToDecimal(const std::string& hex);
/// Seconds since the epoch (the time is UTC); 0 for null.
std::time_t ASN1TimeToCTime(const ASN1_TIME* time);
/// Splits "CN=abc, O=Org" into attributes. White space is removed
/// everywhere in keys and values; escaped commas are not recognised.
std::unordered_map<std::string, std::string> parseString(const std::string& text);
/// Turns every literal backslash-n pair into a newline, for display.
std::string format(const std::string& text);

/// Replaces the file at path with text, atomically: readers see the old or
/// the new content, never a part, and a failed write leaves the old file in
/// place. Missing parent directories are created. Certificate files get mode
/// 0644 (public data, read by unprivileged tools). False, with a logged
/// reason, on any failure.
bool writeCert(const std::string& text, const std::string& path);
/// writeCert for private keys: the file is created with mode 0600 and never
/// readable by others, not even while it is being written.
bool writeKey(const std::string& text, const std::string& path);

/// Verifies cert against root as the only trust anchor (which need not be
/// self-signed, so an intermediate CA can serve), with intermediates as
/// untrusted helpers. Any participant that is not valid (not loaded, expired
/// or not yet valid) fails the check without a message; a failed
/// verification logs OpenSSL's reason.
bool verifyCertificate(const Certificate& root, const Certificate& cert,
                       const std::vector<std::reference_wrapper<const Certificate>>& intermediates);
/// chain[0] verified with chain[1..] as intermediates.
bool verifyChain(const Certificate& root, const std::vector<Certificate>& chain);
/// The candidates (valid ones only) that verify directly against root.
std::vector<Certificate> verifyCertificates(const Certificate& root, const std::vector<Certificate>& candidates);

} // namespace pki
