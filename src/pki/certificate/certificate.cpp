/*
 * Loads X.509 certificates from PEM files with OpenSSL and reads their fields as text. A
 * Certificate holds its path and a shared X509 pointer released through deleter; it is filled by
 * the constructor, fromChain or fromX509, and most getters return an empty or default value when
 * nothing was loaded. Files pass through openRegularFile before any PEM parsing. Extension values
 * go through forEachExtension and parseExtensionValue, which drop one DER header and leading
 * non-alphanumeric bytes. Free helpers turn names, times, integers and serials into strings, and
 * the OpenSSL error queue is cleared after reads that fail.
 */
#include "pki/certificate/certificate.h"

#include "log/i18n.h"
#include "log/logger.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

namespace pki {

namespace {

// Frees the whole BIO chain, so every return path that holds a BioPtr releases it.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// The memory BIO's data is not terminated, so the returned length bounds the copy; a size of zero
// or less yields an empty string.
std::string memoryText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Explicit ASCII ranges keep the result independent of the locale, unlike isalnum.
bool isAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes inner whitespace as well as outer, so "C N" becomes "CN".
std::string withoutSpaces(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (!isSpace(c)) {
            result += c;
        }
    }
    return result;
}

// The flag 1 makes OBJ_obj2txt write the dotted numeric form, so identifiers compare as dotted
// OIDs. A failure (length zero or less) gives an empty string, and forEachExtension skips such
// extensions.
std::string objectId(const ASN1_OBJECT* object)
{
    char buffer[256] = {};
    const int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    return length > 0 ? std::string(buffer) : std::string();
}

// Calls visit(identifier, text) for every extension with a non-empty
// identifier and value, in certificate order; stops when visit returns false.
template <typename Visit> void forEachExtension(X509* x509, Visit visit)
{
    const int count = X509_get_ext_count(x509);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        const std::string identifier = objectId(X509_EXTENSION_get_object(extension));
        if (identifier.empty()) {
            continue;
        }
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        if (!data) {
            continue;
        }
        const std::string text = Certificate::parseExtensionValue(data);
        if (!text.empty() && !visit(identifier, text)) {
            return;
        }
    }
}

/// Opens path for reading only when it is a regular file. A FIFO or device
/// planted where a certificate is expected would block or never end; it is
/// opened without blocking, looked at, and refused.
FilePtr openRegularFile(const std::string& path, bool& notRegular)
{
    notRegular = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return FilePtr(nullptr);
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        notRegular = true;
        ::close(fd);
        return FilePtr(nullptr);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the FILE owns fd and FileClose closes both. On failure fd is still open, so it is
    // closed here.
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
    }
    return file;
}

} // namespace

Certificate::Certificate(const std::string& path) : m_path(path)
{
    bool notRegular = false;
    FilePtr file = openRegularFile(path, notRegular);
    if (!file) {
        // Asked only now: a certificate that opens exists.
        if (!isExists()) {
            Logger::print(Logger::WARNING, I18n("File: {} does not exists", path));
        } else if (notRegular) {
            Logger::print(Logger::WARNING, I18n("Skipping {}: not a regular file", path));
        } else {
            Logger::print(Logger::WARNING, I18n("Failed to open certificate file:"), path);
        }
        return;
    }
    // Only the first certificate in the file is read; fromChain reads all of them.
    X509* x509 = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    if (!x509) {
        ERR_clear_error();
        Logger::print(Logger::WARNING, I18n("Failed to read X509 certificate from file:"), path);
        return;
    }
    // m_x509 stays empty on every failure path above, which is what isLoaded reports.
    m_x509.reset(x509, deleter);
}

Certificate::~Certificate() = default;

void Certificate::deleter(X509* x509)
{
    if (x509) {
        X509_free(x509);
    }
}

// Takes ownership of x509, which deleter frees with the last copy. A null pointer yields an
// unloaded certificate with an empty path.
Certificate Certificate::fromX509(X509* x509)
{
    Certificate certificate;
    if (x509) {
        certificate.m_x509.reset(x509, deleter);
    }
    return certificate;
}

std::vector<Certificate> Certificate::fromChain(const std::string& path)
{
    std::vector<Certificate> chain;
    bool notRegular = false;
    // A missing or non-regular file gives an empty vector without any warning, unlike the
    // constructor.
    FilePtr file = openRegularFile(path, notRegular);
    if (!file) {
        return chain;
    }
    // BIO_NOCLOSE leaves the FILE to FilePtr. bio is declared after file, so it is destroyed
    // first.
    BioPtr bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
    if (!bio) {
        return chain;
    }
    while (X509* x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        Certificate certificate = fromX509(x509);
        // Every certificate of one chain gets the same path, so operator== treats them as equal.
        certificate.m_path = path;
        chain.push_back(std::move(certificate));
    }
    // The read that ended the loop leaves an error on this thread's queue;
    // it must not surface in an unrelated later OpenSSL call.
    ERR_clear_error();
    return chain;
}

bool Certificate::isLoaded() const
{
    return m_x509 != nullptr;
}

bool Certificate::isExists() const
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(m_path, ec));
}

bool Certificate::isExpired() const
{
    if (!isLoaded()) {
        return true;
    }
    // X509_cmp_current_time: -1 earlier than or equal to now, 1 later, 0 unreadable.
    const int start = X509_cmp_current_time(X509_get0_notBefore(m_x509.get()));
    const int end = X509_cmp_current_time(X509_get0_notAfter(m_x509.get()));
    // Expired when notBefore lies ahead of now (start 1) or notAfter has passed (end -1). An
    // unreadable time gives 0, which also counts as expired. Only start -1 together with end 1
    // counts as current.
    return start >= 0 || end <= 0;
}

bool Certificate::isValid() const
{
    return isLoaded() && !isExpired();
}

std::pair<std::time_t, std::time_t> Certificate::getLifeTime() const
{
    if (!isLoaded()) {
        return {0, 0};
    }
    // ASN1TimeToCTime returns 0 for an unreadable time, so a 0 here cannot be told apart from the
    // epoch.
    return {ASN1TimeToCTime(X509_get0_notBefore(m_x509.get())), ASN1TimeToCTime(X509_get0_notAfter(m_x509.get()))};
}

std::string Certificate::getSubject() const
{
    return isLoaded() ? X509NameToString(X509_get_subject_name(m_x509.get())) : std::string();
}

std::string Certificate::getIssuer() const
{
    return isLoaded() ? X509NameToString(X509_get_issuer_name(m_x509.get())) : std::string();
}

std::string Certificate::getNotBefore() const
{
    return isLoaded() ? ASN1TimeToString(X509_get0_notBefore(m_x509.get())) : std::string();
}

std::string Certificate::getNotAfter() const
{
    return isLoaded() ? ASN1TimeToString(X509_get0_notAfter(m_x509.get())) : std::string();
}

std::string Certificate::getSerialNumber() const
{
    return isLoaded() ? ASN1IntegerToString(X509_get0_serialNumber(m_x509.get()), BN_bn2dec) : std::string();
}

std::string Certificate::getSignatureAlgorithm() const
{
    if (!isLoaded()) {
        return {};
    }
    const int nid = X509_get_signature_nid(m_x509.get());
    // Both NID_undef and a null long name give "UNKNOWN".
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
    return name ? name : "UNKNOWN";
}

std::string Certificate::getPublicKeyAlgorithm() const
{
    if (!isLoaded()) {
        return {};
    }
    // The get0 call borrows the key without taking a reference, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(m_x509.get());
    if (!key) {
        ERR_clear_error();
        return "UNKNOWN";
    }
    const int nid = EVP_PKEY_get_base_id(key);
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
    return name ? name : "UNKNOWN";
}

std::optional<long> Certificate::getCertificateVersion() const
{
    if (!isLoaded()) {
        return std::nullopt;
    }
    // The version is zero-based: a v3 certificate gives 2.
    return X509_get_version(m_x509.get());
}

std::string Certificate::path() const
{
    return m_path;
}

std::shared_ptr<X509> Certificate::getX509() const
{
    return m_x509;
}

// Parsed OIDs are cached for the life of the process, under a mutex. The map is allocated with new
// and never freed, so it outlives static destruction. std::less<> lets find take the string_view
// directly. A failed parse is cached as null, so that text is parsed only once.
const ASN1_OBJECT* objectOf(std::string_view oid)
{
    static std::mutex s_mutex;
    static auto* const s_objects = new std::map<std::string, ASN1_OBJECT*, std::less<>>();
    std::lock_guard<std::mutex> lock(s_mutex);
    if (const auto known = s_objects->find(oid); known != s_objects->end()) {
        return known->second;
    }
    ASN1_OBJECT* object = OBJ_txt2obj(std::string(oid).c_str(), 1);
    if (object == nullptr) {
        ERR_clear_error();
    }
    s_objects->emplace(std::string(oid), object);
    return object;
}

std::string Certificate::getCustomField(std::string_view oid) const
{
    std::string found;
    if (!isLoaded()) {
        return found;
    }
    // A parsable oid is matched by object comparison. Otherwise the text is compared against the
    // dotted identifiers that forEachExtension produces.
    if (const ASN1_OBJECT* wanted = objectOf(oid)) {
        // The first extension of that identifier with a value, as below.
        const int count = X509_get_ext_count(m_x509.get());
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION* extension = X509_get_ext(m_x509.get(), i);
            const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
            if (data == nullptr || OBJ_cmp(X509_EXTENSION_get_object(extension), wanted) != 0) {
                continue;
            }
            found = parseExtensionValue(data);
            // An empty parse keeps the search going, so a later extension with the same identifier
            // can supply the value.
            if (!found.empty()) {
                break;
            }
        }
        return found;
    }
    forEachExtension(m_x509.get(), [&](const std::string& identifier, const std::string& text) {
        if (identifier != oid) {
            return true;
        }
        found = text;
        return false;
    });
    return found;
}

std::map<std::string, std::string> Certificate::getCustomFields() const
{
    std::map<std::string, std::string> fields;
    if (!isLoaded()) {
        return fields;
    }
    forEachExtension(m_x509.get(), [&](const std::string& identifier, const std::string& text) {
        // With duplicate identifiers the last text wins here, while getCustomField returns the
        // first.
        fields[identifier] = text;
        return true;
    });
    return fields;
}

std::string Certificate::parseExtensionValue(const ASN1_OCTET_STRING* value)
{
    if (!value) {
        return {};
    }
    const unsigned char* data = ASN1_STRING_get0_data(value);
    int length = ASN1_STRING_length(value);
    // A value that is one whole primitive DER element is scanned from its
    // content: a length byte can itself be a letter or digit (a 65-character
    // name has the length byte 'A') and must not become part of the text.
    if (data && length > 0) {
        const unsigned char* content = data;
        long contentLength = 0;
        int tag = 0;
        int tagClass = 0;
        // The 0x80 bit of the result flags a parse error; V_ASN1_CONSTRUCTED marks a SEQUENCE or
        // SET, whose content is not plain text.
        const int header = ASN1_get_object(&content, &contentLength, &tag, &tagClass, length);
        if (!(header & 0x80) && !(header & V_ASN1_CONSTRUCTED) && tagClass == V_ASN1_UNIVERSAL &&
            content + contentLength == data + length) {
            data = content;
            length = static_cast<int>(contentLength);
        } else {
            ERR_clear_error();
        }
    }
    // The result runs from the first ASCII letter or digit to the end, keeping inner punctuation:
    // content "-a.b" gives "a.b".
    for (int i = 0; data && i < length; ++i) {
        if (isAsciiAlnum(data[i])) {
            return std::string(reinterpret_cast<const char*>(data + i), static_cast<size_t>(length - i));
        }
    }
    return {};
}

bool Certificate::operator==(const Certificate& other) const
{
    // Equality looks only at the path. Certificates from fromX509 all have empty paths, so they
    // all compare equal.
    return m_path == other.m_path;
}

bool Certificate::remove()
{
    m_x509.reset();
    // This overload returns false when nothing is at the path and throws filesystem_error on other
    // failures.
    return std::filesystem::remove(m_path);
}

std::string X509NameToString(X509_NAME* name)
{
    if (!name) {
        return {};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    // XN_FLAG_RFC2253 prints the components in reverse order, separated by commas, as in
    // "CN=host,O=Org"; parseString splits such text.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return {};
    }
    return memoryText(bio.get());
}

std::string ASN1TimeToString(const ASN1_TIME* time)
{
    if (!time) {
        return {};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
        return {};
    }
    return memoryText(bio.get());
}

std::string ASN1IntegerToString(const ASN1_INTEGER* number, char* (*toText)(const BIGNUM*))
{
    if (!number) {
        return {};
    }
    // Going through a BIGNUM prints serials longer than a long in full; toText chooses the base.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> value(ASN1_INTEGER_to_BN(number, nullptr), BN_free);
    if (!value) {
        return {};
    }
    // toText's buffer is allocated by OpenSSL and must be released with OPENSSL_free.
    std::unique_ptr<char, void (*)(char*)> text(toText(value.get()), [](char* p) { OPENSSL_free(p); });
    return text ? std::string(text.get()) : std::string();
}

namespace {

/// A serial read with parse (BN_dec2bn, BN_hex2bn) and written with print;
/// the text itself when it holds anything but digits (of the given set) or
/// is longer than any serial.
std::string convertSerial(const std::string& text, const char* digits, int (*parse)(BIGNUM**, const char*),
                          char* (*print)(const BIGNUM*))
{
    // Empty text, text over 128 characters, or text with characters outside digits comes back
    // unchanged. For example, "255" becomes "FF", while "0xFF" stays as it is because 'x' is not a
    // hex digit.
    if (text.empty() || text.size() > 128 || text.find_first_not_of(digits) != std::string::npos) {
        return text;
    }
    BIGNUM* parsed = nullptr;
    // The parse functions return the number of characters consumed, and 0 on failure.
    if (parse(&parsed, text.c_str()) == 0) {
        return text;
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> value(parsed, BN_free);
    std::unique_ptr<char, void (*)(char*)> printed(print(value.get()), [](char* p) { OPENSSL_free(p); });
    // BN_bn2hex writes uppercase, so a hex-to-decimal-to-hex round trip can change letter case.
    return printed ? std::string(printed.get()) : text;
}

} // namespace

std::string decimalSerialToHex(const std::string& decimal)
{
    return convertSerial(decimal, "0123456789", BN_dec2bn, BN_bn2hex);
}

std::string hexSerialToDecimal(const std::string& hex)
{
    return convertSerial(hex, "0123456789abcdefABCDEF", BN_hex2bn, BN_bn2dec);
}

std::time_t ASN1TimeToCTime(const ASN1_TIME* time)
{
    std::tm broken{};
    if (!time || ASN1_TIME_to_tm(time, &broken) != 1) {
        return 0;
    }
    // timegm reads the broken-down time as UTC, as ASN1 times are; mktime would apply the local
    // zone.
    return timegm(&broken);
}

std::unordered_map<std::string, std::string> parseString(const std::string& text)
{
    std::unordered_map<std::string, std::string> attributes;
    size_t start = 0;
    // The <= bound gives one more pass after a trailing comma. The resulting empty piece has no
    // '=' and is skipped. Example: "CN = a b, O=x" yields CN→"ab" and O→"x", and a repeated key
    // keeps its last value.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        // Splitting on the first '=' lets a value contain further '=' characters.
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            attributes[withoutSpaces(piece.substr(0, equals))] = withoutSpaces(piece.substr(equals + 1));
        }
        start = end + 1;
    }
    return attributes;
}

std::string format(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the two-character sequence backslash-n becomes a newline. Any other backslash,
        // including a trailing one, is copied as is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            result += '\n';
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace pki
