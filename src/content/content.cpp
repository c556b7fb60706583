#include "content/content.h"

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/keys.h"
#include "store/intermediatecertificates.h"
#include "utils/utils.h"

#include <cpprest/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <variant>

namespace content {

namespace {

namespace fs = std::filesystem;
using web::json::value;

// Limits on what one certificate file may make the library do. The server's
// real blocks are a few hundred kilobytes for thousands of sets.
constexpr std::size_t MAX_COMPRESSED = std::size_t{8} << 20;
constexpr std::size_t MAX_INFLATED = std::size_t{64} << 20;
constexpr std::size_t MAX_SETS = 50000;
// The certificate, its key if bundled, the base64 of the largest block
// (4/3 of it plus a newline per 64 characters) and the signature.
constexpr std::size_t MAX_FILE = std::size_t{16} << 20;
// The X.509 prefix list travels in every handshake; a few kilobytes at most.
constexpr std::size_t MAX_PREFIX_TEXT = std::size_t{1} << 20;

constexpr const char* CONTENT_LABEL = "ENTITLEMENT CONTENT";
constexpr const char* SIGNATURE_LABEL = "CONTENT SIGNATURE";

struct Refusal {
    I18n reason;
    std::string cause;
};

/// The failure of one step: why the file's content is not used.
template <typename T> using Step = std::variant<T, Refusal>;

/// The file's text, or nullopt when it cannot be read or is not a regular
/// file. `tooLarge` says the file passed MAX_FILE.
std::optional<std::string> readBounded(const fs::path& path, bool& tooLarge)
{
    tooLarge = false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_FILE) {
            tooLarge = true;
            return std::nullopt;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

/// The text between "-----BEGIN label-----" and "-----END label-----";
/// nullopt when there is no such block. `count` receives how many BEGIN
/// lines of that label the text holds.
std::optional<std::string> pemBody(const std::string& text, const std::string& label, std::size_t& count)
{
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    count = 0;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + begin.size())) {
        ++count;
    }
    const std::size_t start = text.find(begin);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t bodyStart = start + begin.size();
    const std::size_t stop = text.find(end, bodyStart);
    if (stop == std::string::npos) {
        return std::string(); // an unterminated block decodes as nothing and is refused
    }
    return text.substr(bodyStart, stop - bodyStart);
}

/// Strict base64: white space between characters, '=' only as padding.
std::optional<std::string> decodeBase64(const std::string& body, std::size_t limit, bool& tooLarge)
{
    tooLarge = false;
    std::string compact;
    compact.reserve(body.size());
    for (const char c : body) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/' || c == '=';
        if (!alphabet) {
            return std::nullopt;
        }
        compact.push_back(c);
    }
    if (compact.size() / 4 * 3 > limit + 2) {
        tooLarge = true;
        return std::nullopt;
    }
    if (compact.empty() || compact.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = compact.size() - compact.find_last_not_of('=') - 1;
    if (padding > 2 || compact.find('=') < compact.size() - padding) {
        return std::nullopt;
    }
    std::string decoded(compact.size() / 4 * 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (size < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    decoded.resize(static_cast<std::size_t>(size) - padding);
    if (decoded.size() > limit) {
        tooLarge = true;
        return std::nullopt;
    }
    return decoded;
}

enum class InflateResult { Ok, TooLarge, Corrupt };

/// Inflates zlib data into out, stopping as soon as it passes limit.
InflateResult inflateBounded(const std::string& data, std::size_t limit, std::string& out)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return InflateResult::Corrupt;
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[65536];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            return InflateResult::Corrupt;
        }
        const std::size_t produced = sizeof(buffer) - stream.avail_out;
        if (out.size() + produced > limit) {
            return InflateResult::TooLarge;
        }
        out.append(buffer, produced);
        if (rc == Z_STREAM_END) {
            // Bytes after the stream would be unsigned-for data no reader sees.
            return stream.avail_in == 0 ? InflateResult::Ok : InflateResult::Corrupt;
        }
        if (stream.avail_in == 0 && produced == 0) {
            return InflateResult::Corrupt; // truncated
        }
    }
}

std::vector<std::string> splitLines(const std::string& text)
{
    const std::vector<std::string_view> lines = utils::splitSkippingEmpty(text, '\n');
    return {lines.begin(), lines.end()};
}

/// The prefixes of the certificate's prefix extension; empty when it has
/// none or the value cannot be read (the content server then refuses it too).
std::vector<std::string> authorisedPrefixes(X509* cert)
{
    const ASN1_OBJECT* wanted = pki::objectOf(pki::keys::content::prefixes);
    const int index = wanted ? X509_get_ext_by_OBJ(cert, wanted, -1) : -1;
    if (index < 0) {
        return {};
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* in = ASN1_STRING_get0_data(data);
    std::unique_ptr<ASN1_OCTET_STRING, void (*)(ASN1_OCTET_STRING*)> inner(
        d2i_ASN1_OCTET_STRING(nullptr, &in, ASN1_STRING_length(data)), ASN1_OCTET_STRING_free);
    if (!inner) {
        ERR_clear_error();
        return {};
    }
    std::string text;
    const std::string compressed(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                                 static_cast<std::size_t>(ASN1_STRING_length(inner.get())));
    if (inflateBounded(compressed, MAX_PREFIX_TEXT, text) != InflateResult::Ok) {
        return {};
    }
    return splitLines(text);
}

/// The CA certificates a content block may be signed by: the configured
/// CA file's and the intermediate chain's, each loaded.
std::vector<pki::Certificate> loadCandidates(const std::string& path)
{
    std::vector<pki::Certificate> loaded;
    for (auto& cert : pki::Certificate::fromChain(path)) {
        if (cert.isLoaded()) {
            loaded.push_back(std::move(cert));
        }
    }
    return loaded;
}

bool verifySignature(EVP_PKEY* key, const std::string& data, const std::string& signature)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

/// Checks that the block was signed by the certificate's issuer and that the
/// issuer chains to the configured CA.
std::optional<Refusal> checkSigner(const pki::Certificate& cert, const std::string& compressed,
                                   const std::string& signature, const Config& config)
{
    const std::string caPath = config.getCaCert();
    const std::string chainPath = IntermediateCertificatesManager(config).makePath();
    const std::vector<pki::Certificate> roots = loadCandidates(caPath);
    if (roots.empty()) {
        return Refusal{I18n("the configured CA certificate {} cannot be read", caPath), {}};
    }
    const std::vector<pki::Certificate> intermediates = loadCandidates(chainPath);

    std::vector<const pki::Certificate*> candidates;
    for (const auto& ca : roots) {
        candidates.push_back(&ca);
    }
    for (const auto& ca : intermediates) {
        candidates.push_back(&ca);
    }
    const pki::Certificate* issuer = nullptr;
    for (const pki::Certificate* candidate : candidates) {
        X509* x509 = candidate->getX509().get();
        if (X509_check_issued(x509, cert.getX509().get()) == X509_V_OK &&
            X509_verify(cert.getX509().get(), X509_get0_pubkey(x509)) == 1) {
            issuer = candidate;
            break;
        }
    }
    ERR_clear_error();
    if (!issuer) {
        return Refusal{I18n("its issuer \"{}\" is neither in the configured CA file {} nor among the intermediate "
                            "certificates in {} (register again to fetch them)",
                            cert.getIssuer(), caPath, chainPath),
                       {}};
    }
    if (!verifySignature(X509_get0_pubkey(issuer->getX509().get()), compressed, signature)) {
        return Refusal{I18n("its content signature does not verify against the issuer \"{}\"", cert.getIssuer()), {}};
    }
    std::vector<std::reference_wrapper<const pki::Certificate>> helpers(intermediates.begin(), intermediates.end());
    for (const auto& root : roots) {
        if (pki::verifyCertificate(root, *issuer, helpers)) {
            return std::nullopt;
        }
    }
    return Refusal{I18n("its issuer \"{}\" does not chain to the configured CA {}", cert.getIssuer(), caPath), {}};
}

// --- The JSON of the block ---------------------------------------------------------

bool isLabelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+' || c == '~';
}

/// Free text ends up in repository files one line per key: no control characters.
bool isPlainText(const std::string& text)
{
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

/// A URL path below the content base: absolute, no "..", no white space,
/// quotes or characters a URL or a repository file would read otherwise.
bool isContentPath(const std::string& path)
{
    if (path.empty() || path.front() != '/' || !isPlainText(path)) {
        return false;
    }
    for (const char c : path) {
        if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '?' || c == '#' || c == '<' || c == '>') {
            return false;
        }
    }
    // No segment "..": between two slashes, or after the last one.
    for (std::size_t at = path.find("/.."); at != std::string::npos; at = path.find("/..", at + 1)) {
        if (at + 3 == path.size() || path[at + 3] == '/') {
            return false;
        }
    }
    return true;
}

/// The text of a string value of the block's document, moved out of it. The
/// document is parsed by readJson, owned there (not const) and dropped after
/// reading: with thousands of sets, copying every text would count.
std::string taken(const value& text)
{
    return std::move(const_cast<std::string&>(text.as_string()));
}

/// The member key of object, or nullptr when it is absent or null.
const value* member(const value& object, const char* key)
{
    if (!object.has_field(key)) {
        return nullptr;
    }
    const value& found = object.at(key);
    return found.is_null() ? nullptr : &found;
}

struct JsonReader {
    std::string where; ///< "content set 3" etc., for the reason

    /// found: the member (nullptr when absent or null).
    Step<std::string> text(const value* found, std::string_view key, bool required) const
    {
        if (!found) {
            if (required) {
                return Refusal{I18n("{} has no \"{}\"", where, key), {}};
            }
            return std::string();
        }
        if (!found->is_string() || !isPlainText(found->as_string())) {
            return Refusal{I18n("\"{}\" of {} is not a single-line text", key, where), {}};
        }
        return taken(*found);
    }

    Step<std::string> text(const value& object, const char* key, bool required) const
    {
        return text(member(object, key), key, required);
    }

    Step<std::vector<std::string>> tokens(const value* found, std::string_view key) const
    {
        std::vector<std::string> list;
        if (!found) {
            return list;
        }
        if (!found->is_array()) {
            return Refusal{I18n("\"{}\" of {} is not a list", key, where), {}};
        }
        list.reserve(found->as_array().size());
        for (const auto& item : found->as_array()) {
            const bool ok = item.is_string() && !item.as_string().empty() &&
                            std::all_of(item.as_string().begin(), item.as_string().end(), isTokenChar);
            if (!ok) {
                return Refusal{I18n("\"{}\" of {} holds an item that is not a plain word", key, where), {}};
            }
            list.push_back(taken(item));
        }
        return list;
    }
};

template <typename T> bool failed(const Step<T>& step)
{
    return std::holds_alternative<Refusal>(step);
}

// The members of a content set the library reads. A set is looked at once,
// member by member, rather than searched for each key: thousands of sets.
enum Member {
    Label,
    Id,
    Type,
    Path,
    Name,
    Vendor,
    GpgKeyPath,
    Suites,
    Components,
    RequiredTags,
    Arches,
    Enabled,
    MetadataExpire,
    MEMBERS
};
constexpr std::string_view MEMBER_KEYS[MEMBERS] = {
    "label",  "id",         "type",         "path",   "name",    "vendor",        "gpgKeyPath",
    "suites", "components", "requiredTags", "arches", "enabled", "metadataExpire"};

/// The set's members by Member; nullptr where absent or null. A key given
/// twice counts as its first occurrence.
std::array<const value*, MEMBERS> membersOf(const value& json)
{
    std::array<const value*, MEMBERS> found{};
    for (const auto& [key, item] : json.as_object()) {
        const std::string_view name = key;
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            if (name == MEMBER_KEYS[i]) {
                if (!found[i] && !item.is_null()) {
                    found[i] = &item;
                }
                break;
            }
        }
    }
    return found;
}

Step<ContentSet> readSet(const value& json, std::size_t number)
{
    JsonReader reader{"content set " + std::to_string(number)};
    if (!json.is_object()) {
        return Refusal{I18n("{} is not an object", reader.where), {}};
    }
    const std::array<const value*, MEMBERS> members = membersOf(json);
    ContentSet set;
    struct Field {
        Member member;
        std::string* into;
        bool required;
    };
    const Field fields[] = {
        {Label, &set.label, true},
        {Id, &set.id, true},
        {Type, &set.type, true},
        {Path, &set.path, true},
        {Name, &set.name, false},
        {Vendor, &set.vendor, false},
        {GpgKeyPath, &set.gpgKeyPath, false},
    };
    for (const auto& field : fields) {
        auto step = reader.text(members[field.member], MEMBER_KEYS[field.member], field.required);
        if (failed(step)) {
            return std::get<Refusal>(std::move(step));
        }
        *field.into = std::get<std::string>(std::move(step));
        if (field.into == &set.label) {
            reader.where += " (\"" + set.label + "\")";
        }
    }
    if (!std::all_of(set.label.begin(), set.label.end(), isLabelChar)) {
        return Refusal{I18n("the label of {} may hold only lower-case letters, digits, '.' and '-'", reader.where), {}};
    }
    if (!isContentPath(set.path) || (!set.gpgKeyPath.empty() && !isContentPath(set.gpgKeyPath))) {
        return Refusal{I18n("{} has a path that is not an absolute URL path without \"..\"", reader.where), {}};
    }
    struct ListField {
        Member member;
        std::vector<std::string>* into;
    };
    const ListField lists[] = {
        {Suites, &set.suites}, {Components, &set.components}, {RequiredTags, &set.requiredTags}, {Arches, &set.arches}};
    for (const auto& list : lists) {
        auto step = reader.tokens(members[list.member], MEMBER_KEYS[list.member]);
        if (failed(step)) {
            return std::get<Refusal>(std::move(step));
        }
        *list.into = std::get<std::vector<std::string>>(std::move(step));
    }
    if (const value* enabled = members[Enabled]) {
        if (!enabled->is_boolean()) {
            return Refusal{I18n("\"enabled\" of {} is not true or false", reader.where), {}};
        }
        set.enabled = enabled->as_bool();
    }
    if (const value* expire = members[MetadataExpire]) {
        if (!expire->is_number() || !expire->as_number().is_int64() || expire->as_number().to_int64() < 0) {
            return Refusal{I18n("\"metadataExpire\" of {} is not a number of seconds", reader.where), {}};
        }
        set.metadataExpire = static_cast<long>(expire->as_number().to_int64());
    }
    return set;
}

/// Fills granted from the block's JSON.
std::optional<Refusal> readJson(const std::string& text, GrantedContent& granted)
{
    value json;
    try {
        json = value::parse(text);
    } catch (const std::exception& e) {
        return Refusal{I18n("the content block is not valid JSON"), e.what()};
    }
    if (!json.is_object()) {
        return Refusal{I18n("the content block is not a JSON object"), {}};
    }
    JsonReader reader{"the content block"};
    auto type = reader.text(json, "type", true);
    if (failed(type)) {
        return std::get<Refusal>(std::move(type));
    }
    const std::string& kind = std::get<std::string>(type);
    if (kind != "entitlement" && kind != "contentAccess") {
        return Refusal{I18n("the content block is of the unknown type \"{}\"", kind), {}};
    }
    granted.contentAccess = kind == "contentAccess";
    auto pool = reader.text(json, "pool", false);
    if (failed(pool)) {
        return std::get<Refusal>(std::move(pool));
    }
    granted.pool = std::get<std::string>(std::move(pool));

    if (!json.has_field("products") || !json.at("products").is_array()) {
        return Refusal{I18n("the content block has no list of products"), {}};
    }
    std::set<std::string> labels;
    std::size_t number = 0;
    std::size_t listed = 0;
    for (const auto& product : json.at("products").as_array()) {
        if (product.is_object() && product.has_field("content") && product.at("content").is_array()) {
            listed += product.at("content").as_array().size();
        }
    }
    granted.sets.reserve(std::min(listed, MAX_SETS));
    for (const auto& product : json.at("products").as_array()) {
        if (!product.is_object()) {
            return Refusal{I18n("a product of the content block is not an object"), {}};
        }
        if (!product.has_field("content") || product.at("content").is_null()) {
            continue;
        }
        if (!product.at("content").is_array()) {
            return Refusal{I18n("the content of a product in the content block is not a list"), {}};
        }
        const auto& sets = product.at("content").as_array();
        if (number + sets.size() > MAX_SETS) {
            return Refusal{I18n("it lists more than {} content sets", MAX_SETS), {}};
        }
        for (const auto& item : sets) {
            auto set = readSet(item, ++number);
            if (failed(set)) {
                return std::get<Refusal>(std::move(set));
            }
            ContentSet& read = std::get<ContentSet>(set);
            // Only these two kinds have repositories the library writes;
            // others (files, images) are the server's business.
            if (read.type != "deb" && read.type != "rpm") {
                Logger::print(Logger::DEBUG, "Content set " + read.label + " of type " + read.type + " ignored");
                continue;
            }
            // Two products of one pool may carry the same set; it is one repository.
            if (labels.insert(read.label).second) {
                granted.sets.push_back(std::move(read));
            }
        }
    }
    return std::nullopt;
}

} // namespace

utils::Result<GrantedContent> readGrantedContent(const fs::path& certPath, const fs::path& keyPath,
                                                 const Config& config)
{
    const std::string file = certPath.string();
    auto refuse = [&file](const Refusal& refusal) {
        return utils::Error{I18n("The content of {} is not used: {}", file, refusal.reason).str(), refusal.cause};
    };

    bool tooLarge = false;
    const std::optional<std::string> text = readBounded(certPath, tooLarge);
    if (!text) {
        return refuse(
            {tooLarge ? I18n("the file is larger than {} MiB", MAX_FILE >> 20) : I18n("the file cannot be read"), {}});
    }
    const pki::Certificate cert(file);
    if (!cert.isLoaded()) {
        return refuse({I18n("the file holds no readable certificate"), {}});
    }

    GrantedContent granted;
    granted.certPath = file;
    granted.keyPath = keyPath.string();
    granted.serial = pki::decimalSerialToHex(cert.getSerialNumber());
    granted.notAfter = cert.getLifeTime().second;
    granted.authorisedPrefixes = authorisedPrefixes(cert.getX509().get());

    std::size_t contentBlocks = 0;
    std::size_t signatureBlocks = 0;
    const std::optional<std::string> body = pemBody(*text, CONTENT_LABEL, contentBlocks);
    const std::optional<std::string> signatureBody = pemBody(*text, SIGNATURE_LABEL, signatureBlocks);
    if (!body) {
        if (signatureBody) {
            return refuse({I18n("it has a content signature but no content block"), {}});
        }
        return granted; // a certificate that grants no content
    }
    if (contentBlocks > 1 || signatureBlocks > 1) {
        return refuse({I18n("it holds more than one content block or signature"), {}});
    }
    if (!signatureBody) {
        return refuse({I18n("its content block is not signed"), {}});
    }
    const std::optional<std::string> compressed = decodeBase64(*body, MAX_COMPRESSED, tooLarge);
    if (!compressed) {
        return refuse({tooLarge ? I18n("the compressed content block is larger than {} MiB", MAX_COMPRESSED >> 20)
                                : I18n("the content block is not valid base64"),
                       {}});
    }
    const std::optional<std::string> signature = decodeBase64(*signatureBody, 4096, tooLarge);
    if (!signature) {
        return refuse({I18n("the content signature is not valid base64"), {}});
    }
    // The signature first: nothing of an unsigned block is inflated or parsed.
    if (auto refusal = checkSigner(cert, *compressed, *signature, config)) {
        return refuse(*refusal);
    }
    std::string json;
    switch (inflateBounded(*compressed, MAX_INFLATED, json)) {
    case InflateResult::TooLarge:
        return refuse({I18n("the content block inflates past {} MiB", MAX_INFLATED >> 20), {}});
    case InflateResult::Corrupt:
        return refuse({I18n("the content block is not valid zlib data"), {}});
    case InflateResult::Ok:
        break;
    }
    if (auto refusal = readJson(json, granted)) {
        return refuse(*refusal);
    }
    return granted;
}

} // namespace content
