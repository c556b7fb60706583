/*
 * Reads the serial number, validity period, whether that period covers now, and two product
 * extensions from the first CERTIFICATE block of PEM text without building an X509 object.
 * summarizeEntitlement takes the DER bytes out of the PEM, checks the outer three-part certificate
 * shape and hands the to-be-signed part to readTbs. readTbs walks its fields in order with next
 * and expect and passes the extension list to readExtensions. Each step either fills the one
 * shared summary or returns false, and any false leaves the whole result empty.
 */
#include "archive/entitlementsummary.h"

#include "pki/certificate/certificate.h"
#include "pki/keys.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace {

// One DER element: where it starts, where its content starts and ends.
struct Element {
    // Points at the first header byte, so decode can hand the whole element, header included, to
    // an OpenSSL d2i function.
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    long length = 0;
    int tag = 0;
    int tagClass = 0;
    bool constructed = false;

    // One past the last content byte. next moves the cursor here, which steps over any nested
    // content and lands on the following sibling.
    const unsigned char* end() const { return content + length; }
    long size() const { return static_cast<long>(end() - start); }
};

// Reads the element at `at`, which must end by `end`; advances `at` past it.
bool next(const unsigned char*& at, const unsigned char* end, Element& element)
{
    if (at >= end) {
        return false;
    }
    element.start = at;
    const unsigned char* content = at;
    // ASN1_get_object moves `content` past the tag and length bytes and writes the content length,
    // tag and class. `at` is left on the header, so start keeps it.
    const int flags = ASN1_get_object(&content, &element.length, &element.tag, &element.tagClass, end - at);
    // 0x80: an error, or a length running past `end`; indefinite lengths
    // (0x21 with a zero length) are not DER.
    if ((flags & 0x80) || (flags == 0x21 && element.length == 0)) {
        ERR_clear_error();
        return false;
    }
    element.content = content;
    element.constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
    at = element.end();
    return true;
}

// Reads one element and requires its tag, class and constructed bit. On a mismatch `at` has still
// advanced, but every caller returns false at once and never reuses it.
bool expect(const unsigned char*& at, const unsigned char* end, Element& element, int tag, int tagClass,
            bool constructed)
{
    return next(at, end, element) && element.tag == tag && element.tagClass == tagClass &&
           element.constructed == constructed;
}

// Matches a constructed context-specific [tag], the explicitly tagged form the version [0] field
// takes.
bool isContext(const Element& element, int tag)
{
    return element.tagClass == V_ASN1_CONTEXT_SPECIFIC && element.tag == tag && element.constructed;
}

// Integers, times and octet strings are all ASN1_STRINGs underneath.
struct Asn1Free {
    void operator()(ASN1_STRING* value) const { ASN1_STRING_free(value); }
    void operator()(ASN1_OBJECT* value) const { ASN1_OBJECT_free(value); }
};

template <typename T> using Owned = std::unique_ptr<T, Asn1Free>;

// Decodes the element with d2i from its first header byte and its full size. The result counts
// only when the decoder consumed exactly the element's bytes, so the walk and OpenSSL agree on
// where the value ends.
template <typename T, typename Decode> Owned<T> decode(const Element& element, Decode d2i)
{
    const unsigned char* at = element.start;
    Owned<T> value(d2i(nullptr, &at, element.size()));
    if (!value || at != element.end()) {
        ERR_clear_error();
        return nullptr;
    }
    return value;
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
// extnValue OCTET STRING }; fills the two product fields, the first
// non-empty value of each identifier winning, as getCustomField has it.
bool readExtensions(const Element& list, EntitlementSummary& summary)
{
    const unsigned char* at = list.content;
    Element extension;
    bool haveId = false;
    bool haveName = false;
    const ASN1_OBJECT* idObject = pki::objectOf(pki::keys::product::id);
    const ASN1_OBJECT* nameObject = pki::objectOf(pki::keys::product::name);
    while (at < list.end()) {
        // Every extension's shape is checked before its identifier is compared, so a malformed
        // extension anywhere in the list empties the whole summary even when it is not a product
        // one.
        if (!expect(at, list.end(), extension, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true)) {
            return false;
        }
        const unsigned char* inner = extension.content;
        Element field;
        if (!expect(inner, extension.end(), field, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false)) {
            return false;
        }
        const Owned<ASN1_OBJECT> object = decode<ASN1_OBJECT>(field, d2i_ASN1_OBJECT);
        if (!object || !next(inner, extension.end(), field)) {
            return false;
        }
        // critical is optional: when a BOOLEAN comes next it is stepped over unread, and the OCTET
        // STRING must then follow and close the extension.
        if (field.tag == V_ASN1_BOOLEAN && field.tagClass == V_ASN1_UNIVERSAL && !field.constructed &&
            !next(inner, extension.end(), field)) {
            return false;
        }
        if (field.tag != V_ASN1_OCTET_STRING || field.tagClass != V_ASN1_UNIVERSAL || field.constructed ||
            inner != extension.end()) {
            return false;
        }
        const bool isId = idObject != nullptr && OBJ_cmp(object.get(), idObject) == 0;
        const bool isName = nameObject != nullptr && OBJ_cmp(object.get(), nameObject) == 0;
        // Skips extensions that are neither product field, or whose field is already set. Later
        // duplicates are shape-checked above but never decoded.
        if ((!isId || haveId) && (!isName || haveName)) {
            continue;
        }
        const Owned<ASN1_OCTET_STRING> value = decode<ASN1_OCTET_STRING>(field, d2i_ASN1_OCTET_STRING);
        if (!value) {
            return false;
        }
        const std::string text = pki::Certificate::parseExtensionValue(value.get());
        // An empty conversion does not set the flag, so a later extension with the same identifier
        // can still fill the field.
        if (text.empty()) {
            continue;
        }
        if (isId) {
            summary.productId = text;
            haveId = true;
        } else {
            summary.productName = text;
            haveName = true;
        }
    }
    return true;
}

// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo,
// [1] issuerUniqueID OPTIONAL, [2] subjectUniqueID OPTIONAL,
// [3] extensions OPTIONAL }
bool readTbs(const Element& tbs, EntitlementSummary& summary)
{
    const unsigned char* at = tbs.content;
    const unsigned char* end = tbs.end();
    Element element;
    if (!next(at, end, element)) {
        return false;
    }
    // Version [0] is optional; when it is present its content is not read, and the element after
    // it must be the serial.
    if (isContext(element, 0) && !next(at, end, element)) {
        return false;
    }
    if (element.tag != V_ASN1_INTEGER || element.tagClass != V_ASN1_UNIVERSAL || element.constructed) {
        return false;
    }
    const Owned<ASN1_INTEGER> serial = decode<ASN1_INTEGER>(element, d2i_ASN1_INTEGER);
    if (!serial) {
        return false;
    }
    summary.serial = pki::ASN1IntegerToString(serial.get(), BN_bn2hex);

    Element validity;
    // All five must be SEQUENCEs in this order, but only the content of validity is looked into.
    if (!expect(at, end, element, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||  // signature
        !expect(at, end, element, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||  // issuer
        !expect(at, end, validity, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) || // validity
        !expect(at, end, element, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||  // subject
        !expect(at, end, element, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true)) {  // subjectPublicKeyInfo
        return false;
    }
    const unsigned char* times = validity.content;
    Element notBefore;
    Element notAfter;
    // Validity must hold exactly two elements. Their tags are left to d2i_ASN1_TIME, which accepts
    // UTCTime or GeneralizedTime.
    if (!next(times, validity.end(), notBefore) || !next(times, validity.end(), notAfter) || times != validity.end()) {
        return false;
    }
    const Owned<ASN1_TIME> start = decode<ASN1_TIME>(notBefore, d2i_ASN1_TIME);
    const Owned<ASN1_TIME> stop = decode<ASN1_TIME>(notAfter, d2i_ASN1_TIME);
    if (!start || !stop) {
        return false;
    }
    // X509_cmp_current_time gives -1 for a past time and 1 for a future one. valid therefore needs
    // notBefore behind now and notAfter ahead of it, and a 0 from a failed comparison makes it
    // false.
    summary.notBefore = pki::ASN1TimeToCTime(start.get());
    summary.notAfter = pki::ASN1TimeToCTime(stop.get());
    // The test of Certificate::isExpired, on the same values.
    summary.valid = X509_cmp_current_time(start.get()) < 0 && X509_cmp_current_time(stop.get()) > 0;

    // Whatever follows the key must be context-tagged. [1] and [2] are stepped over unread, and a
    // universal element here fails the walk.
    while (at < end) {
        if (!next(at, end, element) || element.tagClass != V_ASN1_CONTEXT_SPECIFIC) {
            return false;
        }
        if (element.tag == 3) {
            const unsigned char* inner = element.content;
            Element list;
            if (!element.constructed || !expect(inner, element.end(), list, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||
                inner != element.end() || !readExtensions(list, summary)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<EntitlementSummary> summarizeEntitlement(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    unsigned char* der = nullptr;
    long length = 0;
    // The block PEM_read_X509 would take: the first one named CERTIFICATE.
    if (!bio || PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_X509, bio.get(), nullptr, nullptr) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // der was allocated by OpenSSL, so it is released with OPENSSL_free on every return below.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });

    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
    // signatureValue BIT STRING }
    const unsigned char* at = der;
    const unsigned char* end = der + length;
    Element certificate;
    if (!expect(at, end, certificate, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true)) {
        return std::nullopt;
    }
    const unsigned char* inner = certificate.content;
    Element tbs;
    Element algorithm;
    Element signature;
    EntitlementSummary summary;
    // The certificate must hold exactly these three elements, the last a primitive BIT STRING. The
    // algorithm and signature are checked for shape only before the to-be-signed part is read.
    if (!expect(inner, certificate.end(), tbs, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||
        !expect(inner, certificate.end(), algorithm, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||
        !expect(inner, certificate.end(), signature, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, false) ||
        inner != certificate.end() || !readTbs(tbs, summary)) {
        return std::nullopt;
    }
    return summary;
}
