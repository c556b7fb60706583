// Content in the local server's answers: the organisations' content access
// mode, the content-access certificate of organisation mode, the content of
// entitlement certificates and the signed content block they carry.

#include "certfactory.h"
#include "localserver.h"
#include "shell.h"
#include "tlsclient.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>

using testsupport::LocalServer;
using testsupport::LocalServerOptions;
using testsupport::shell;
using web::json::value;

namespace {

const char* const PREFIX = "/api/integrations/candlepin/gateway";

const char* const CONTENT_DATA = R"(
owners:
  - {key: acme, displayName: ACME}
  - {key: orgwide, displayName: Org Wide, contentAccessMode: organization}
users:
  - {name: carol, password: carol-pass, owners: [acme, orgwide]}
  - {name: erin, password: erin-pass, owners: [acme]}
products:
  - id: "7001"
    name: QXSE base 2.0
    providedTags: [qxse-2, qxse-2-x86_64]
    content:
      - id: "1001"
        type: deb
        name: QXSE base packages
        label: qxse-2-base
        vendor: ACME
        path: /acme/qxse/2/deb
        suites: [stable, updates]
        components: [main]
        gpgKeyPath: /acme/keys/qxse.asc
        metadataExpire: 3600
        requiredTags: [qxse-2]
        arches: [x86_64]
        packages: [qxse-hello]
  - id: "7002"
    name: QXSE tools 2.0
    content:
      - {id: "1002", type: rpm, label: qxse-2-tools, path: /acme/qxse/$releasever/$basearch/tools, enabled: false}
  - {id: "7003", name: No content}
  # In no pool; its set shares the repository of qxse-2-base.
  - id: "7004"
    content:
      - {id: "1004", type: deb, label: qxse-2-more, path: /acme/qxse/2/deb, suites: [stable], components: [main],
         packages: [qxse-more]}
pools:
  - {id: pool-base, owner: acme, product: "7001", providedProducts: ["7001", "7002"]}
  - {id: pool-plain, owner: acme, product: "7003"}
  - {id: pool-org, owner: orgwide, product: "7001"}
  - {id: pool-org-more, owner: orgwide, product: "7003", providedProducts: ["7002", "7003"]}
activationKeys:
  - {name: k, owner: orgwide, pools: [pool-org]}
demoHost:
  products: ["7001", "7003"]
)";

std::string path(const std::string& rest)
{
    return std::string(PREFIX) + rest;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::shared_ptr<X509> parseCert(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return std::shared_ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::optional<std::string> utf8Extension(X509* cert, const char* oid)
{
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(oid, 1), ASN1_OBJECT_free);
    const int index = X509_get_ext_by_OBJ(cert, object.get(), -1);
    if (index < 0) {
        return std::nullopt;
    }
    ASN1_OCTET_STRING* octets = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* p = ASN1_STRING_get0_data(octets);
    std::unique_ptr<ASN1_UTF8STRING, decltype(&ASN1_UTF8STRING_free)> text(
        d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(octets)), ASN1_UTF8STRING_free);
    return text ? std::optional<std::string>(
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text.get())),
                                  static_cast<std::size_t>(ASN1_STRING_length(text.get()))))
                : std::nullopt;
}

std::string commonName(X509* cert)
{
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof(buffer));
    return buffer;
}

/// The bytes of a PEM block of `label` in text; empty when there is none.
std::string blockBytes(const std::string& text, const std::string& label)
{
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::size_t start = text.find(begin);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t stop = text.find("-----END " + label + "-----", start);
    std::string compact;
    for (char c : text.substr(start + begin.size(), stop - start - begin.size())) {
        if (c != '\n') {
            compact += c;
        }
    }
    std::string bytes(compact.size() / 4 * 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    bytes.resize(static_cast<std::size_t>(size) - (compact.size() - compact.find_last_not_of('=') - 1));
    return bytes;
}

/// The JSON of a certificate's content block after checking its signature
/// with the issuing CA's key; null when the certificate carries none.
value signedContent(const std::string& certPem, X509* issuer)
{
    const std::string compressed = blockBytes(certPem, "ENTITLEMENT CONTENT");
    if (compressed.empty()) {
        return value::null();
    }
    const std::string signature = blockBytes(certPem, "CONTENT SIGNATURE");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(issuer)), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()),
              1)
        << "the content block's signature does not verify with the intermediate CA";
    return value::parse(certfactory::zlibInflate(compressed, 1 << 20));
}

std::vector<std::string> labelsOf(const value& block)
{
    std::vector<std::string> labels;
    for (const auto& product : block.at("products").as_array()) {
        for (const auto& set : product.at("content").as_array()) {
            labels.push_back(set.at("label").as_string());
        }
    }
    return labels;
}

struct Consumer {
    std::string uuid;
    std::string certPem;
    std::string keyPem;
};

class ContentDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::filesystem::temp_directory_path() / ("orvel-server-content-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        std::ofstream(s_dir / "data.yaml") << CONTENT_DATA;
        s_server = std::make_unique<LocalServer>();
        LocalServerOptions options;
        options.dataFile = (s_dir / "data.yaml").string();
        options.keyType = "ec";
        options.productCertsOut = (s_dir / "host").string();
        options.contentRelease = "2";
        options.contentArch = "x86_64";
        s_server->start(options);
        s_intermediate = parseCert(s_server->chainPem());
    }

    static void TearDownTestSuite()
    {
        s_server.reset();
        std::filesystem::remove_all(s_dir);
    }

    void SetUp() override { s_server->reset(); }

    static TlsClient client() { return TlsClient(s_server->port(), s_server->caFile()); }
    static TlsClient as(const Consumer& consumer)
    {
        TlsClient c = client();
        c.clientCert(consumer.certPem, consumer.keyPem);
        return c;
    }

    static Consumer registerIn(const std::string& owner)
    {
        Reply reply = client()
                          .basic("carol", "carol-pass")
                          .send("POST", path("/consumers?owner=" + owner), R"({"type":"system","name":"h"})",
                                {{"Content-Type", "application/json"}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        const value body = reply.json();
        return {body.at("uuid").as_string(), body.at("idCert").at("cert").as_string(),
                body.at("idCert").at("key").as_string()};
    }

    /// The consumer's certificate objects, as the serial list names them.
    static std::vector<value> certificates(const Consumer& consumer)
    {
        Reply serials = as(consumer).get(path("/consumers/" + consumer.uuid + "/certificates/serials"));
        EXPECT_EQ(serials.status, 200u) << serials.body;
        std::string query;
        const value serialList = serials.json();
        for (const auto& entry : serialList.as_array()) {
            query += (query.empty() ? "" : ",") + std::to_string(entry.at("serial").as_number().to_uint64());
        }
        if (query.empty()) {
            return {};
        }
        Reply certs = as(consumer).get(path("/consumers/" + consumer.uuid + "/certificates?serials=" + query),
                                       {{"Accept", "application/json"}});
        EXPECT_EQ(certs.status, 200u) << certs.body;
        const value list = certs.json();
        return {list.as_array().begin(), list.as_array().end()};
    }

    static inline std::filesystem::path s_dir;
    static inline std::unique_ptr<LocalServer> s_server;
    static inline std::shared_ptr<X509> s_intermediate;
};

TEST_F(ContentDataTest, OwnerReportsItsContentAccessMode)
{
    struct Case {
        const char* user;
        const char* owner;
        unsigned status;
        const char* mode;
    } cases[] = {
        {"carol", "acme", 200, "entitlement"},
        {"carol", "orgwide", 200, "org_environment"},
        {"erin", "orgwide", 403, nullptr},
        {"carol", "nowhere", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " asks for " + c.owner);
        Reply reply =
            client().basic(c.user, std::string(c.user) + "-pass").get(path(std::string("/owners/") + c.owner));
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.mode) {
            EXPECT_EQ(reply.json().at("key").as_string(), c.owner);
            EXPECT_EQ(reply.json().at("contentAccessMode").as_string(), c.mode);
            EXPECT_EQ(reply.json().at("contentAccessModeList").as_string(), "entitlement,org_environment");
        }
    }
    // A consumer asks with its certificate, for its own owner only.
    const Consumer consumer = registerIn("orgwide");
    EXPECT_EQ(as(consumer).get(path("/owners/orgwide")).json().at("contentAccessMode").as_string(), "org_environment");
    EXPECT_EQ(as(consumer).get(path("/owners/acme")).status, 403u);
}

TEST_F(ContentDataTest, OrganizationModeIssuesOneContentAccessCertificateWithAllContent)
{
    const Consumer consumer = registerIn("orgwide");
    const std::vector<value> certs = certificates(consumer);
    ASSERT_EQ(certs.size(), 1u);
    const std::string pem = certs[0].at("cert").as_string();
    auto cert = parseCert(pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(commonName(cert.get()), consumer.uuid);
    EXPECT_EQ(utf8Extension(cert.get(), certfactory::oid::PRODUCT_ID), "content-access");
    EXPECT_EQ(utf8Extension(cert.get(), certfactory::oid::PRODUCT_NAME), "Content access");
    EXPECT_EQ(utf8Extension(cert.get(), certfactory::oid::CONTENT_VERSION), "3.0");
    std::tm notAfter{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter), 1);
    EXPECT_NEAR(static_cast<double>(timegm(&notAfter) - std::time(nullptr)), 365.0 * 24 * 3600, 600.0);
    EXPECT_EQ(X509_check_issued(s_intermediate.get(), cert.get()), X509_V_OK);
    // Every content of the owner's pools' products, each path once; the key is authorised with its repository.
    EXPECT_EQ(certfactory::contentPrefixes(cert.get()),
              (std::vector<std::string>{"/acme/qxse/2/deb", "/acme/keys/qxse.asc",
                                        "/acme/qxse/$releasever/$basearch/tools"}));

    const value block = signedContent(pem, s_intermediate.get());
    ASSERT_TRUE(block.is_object()) << pem;
    EXPECT_EQ(block.at("type").as_string(), "contentAccess");
    EXPECT_EQ(block.at("consumer").as_string(), consumer.uuid);
    EXPECT_FALSE(block.has_field("pool"));
    EXPECT_EQ(labelsOf(block), (std::vector<std::string>{"qxse-2-base", "qxse-2-tools"}));
    const value& set = block.at("products").at(0).at("content").at(0);
    EXPECT_EQ(block.at("products").at(0).at("providedTags").serialize(), R"(["qxse-2","qxse-2-x86_64"])");
    EXPECT_EQ(set.at("suites").serialize(), R"(["stable","updates"])");
    EXPECT_EQ(set.at("components").serialize(), R"(["main"])");
    EXPECT_EQ(set.at("gpgKeyPath").as_string(), "/acme/keys/qxse.asc");
    EXPECT_EQ(set.at("metadataExpire").as_integer(), 3600);
    EXPECT_EQ(set.at("requiredTags").serialize(), R"(["qxse-2"])");
    EXPECT_EQ(set.at("arches").serialize(), R"(["x86_64"])");
    EXPECT_TRUE(set.at("enabled").as_bool());
    EXPECT_FALSE(set.has_field("packages")) << "what the content server publishes is no part of the grant";
    EXPECT_FALSE(block.at("products").at(2).at("content").at(0).at("enabled").as_bool());

    // Attaching is refused, and so is what an activation key would attach.
    Reply attach = as(consumer).send("POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=pool-org"));
    EXPECT_EQ(attach.status, 400u) << attach.body;
    EXPECT_NE(attach.json().at("displayMessage").as_string().find("uses organization-wide content access"),
              std::string::npos)
        << attach.body;
    Reply keyed = client().send("POST", path("/consumers?owner=orgwide&activation_keys=k"), R"({"name":"keyed"})",
                                {{"Content-Type", "application/json"}});
    ASSERT_EQ(keyed.status, 200u) << keyed.body;
    EXPECT_EQ(keyed.json().at("entitlementCount").as_integer(), 0);
}

TEST_F(ContentDataTest, EntitlementCertificateCarriesTheContentOfItsPoolsProducts)
{
    const Consumer consumer = registerIn("acme");
    EXPECT_TRUE(certificates(consumer).empty()) << "no content-access certificate in entitlement mode";
    for (const char* pool : {"pool-base", "pool-plain"}) {
        Reply reply = as(consumer).send("POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=" + pool));
        ASSERT_EQ(reply.status, 200u) << reply.body;
    }
    std::map<std::string, value> byProduct;
    std::map<std::string, std::string> pemByProduct;
    for (const value& object : certificates(consumer)) {
        auto cert = parseCert(object.at("cert").as_string());
        ASSERT_TRUE(cert);
        const std::string product = utf8Extension(cert.get(), certfactory::oid::PRODUCT_ID).value_or("");
        pemByProduct[product] = object.at("cert").as_string();
        byProduct[product] = signedContent(object.at("cert").as_string(), s_intermediate.get());
    }
    ASSERT_EQ(byProduct.size(), 2u);

    const value& base = byProduct.at("7001");
    ASSERT_TRUE(base.is_object());
    EXPECT_EQ(base.at("type").as_string(), "entitlement");
    EXPECT_EQ(base.at("pool").as_string(), "pool-base");
    EXPECT_EQ(labelsOf(base), (std::vector<std::string>{"qxse-2-base", "qxse-2-tools"}));
    auto baseCert = parseCert(pemByProduct.at("7001"));
    EXPECT_EQ(utf8Extension(baseCert.get(), certfactory::oid::PRODUCT_PROVIDED_TAGS), "qxse-2,qxse-2-x86_64");
    EXPECT_EQ(certfactory::contentPrefixes(baseCert.get()),
              (std::vector<std::string>{"/acme/qxse/2/deb", "/acme/keys/qxse.asc",
                                        "/acme/qxse/$releasever/$basearch/tools"}));

    // A pool without content gives a certificate as before content existed.
    EXPECT_TRUE(byProduct.at("7003").is_null());
    auto plain = parseCert(pemByProduct.at("7003"));
    EXPECT_FALSE(utf8Extension(plain.get(), certfactory::oid::CONTENT_VERSION));
    EXPECT_FALSE(certfactory::contentPrefixes(plain.get()));

    // The host's product certificates carry the provided tags.
    auto product = parseCert(readFile(s_dir / "host/product/7001.pem"));
    ASSERT_TRUE(product);
    EXPECT_EQ(utf8Extension(product.get(), certfactory::oid::PRODUCT_PROVIDED_TAGS), "qxse-2,qxse-2-x86_64");
    auto untagged = parseCert(readFile(s_dir / "host/product/7003.pem"));
    ASSERT_TRUE(untagged);
    EXPECT_FALSE(utf8Extension(untagged.get(), certfactory::oid::PRODUCT_PROVIDED_TAGS));
}

/// A consumer's first certificate that grants content.
std::pair<std::string, std::string> contentCert(const std::vector<value>& certs)
{
    for (const auto& object : certs) {
        if (object.at("cert").as_string().find("ENTITLEMENT CONTENT") != std::string::npos) {
            return {object.at("cert").as_string(), object.at("key").as_string()};
        }
    }
    ADD_FAILURE() << "no certificate grants content";
    return {};
}

TEST_F(ContentDataTest, ContentIsServedToCertificatesThatAuthoriseItsPath)
{
    const Consumer consumer = registerIn("orgwide");
    const auto [certPem, keyPem] = contentCert(certificates(consumer));
    Consumer holder{consumer.uuid, certPem, keyPem};

    // The same prefix extension, but from a CA this server does not know.
    auto root = certfactory::mint(certfactory::rootCaPlan("Foreign CA"));
    auto foreignPlan = certfactory::entitlementPlan("x", {}, root);
    foreignPlan.extensions = certfactory::contentExtensions({"/acme/qxse/2/deb"});
    foreignPlan.key = certfactory::sharedKey();
    const auto foreign = certfactory::mint(foreignPlan);
    const Consumer stranger{"", foreign.certPem, foreign.keyPem};

    const std::string inRelease = "/content/acme/qxse/2/deb/dists/stable/InRelease";
    struct Case {
        const char* what;
        const Consumer* as; ///< null: no client certificate
        std::string target;
        unsigned status;
    } cases[] = {
        {"no certificate", nullptr, inRelease, 401},
        {"identity certificate grants no content", &consumer, inRelease, 403},
        {"certificate of another CA", &stranger, inRelease, 403},
        {"signed index", &holder, inRelease, 200},
        {"package", &holder, "/content/acme/qxse/2/deb/pool/qxse-hello_1.0-1_all.deb", 200},
        {"signing key", &holder, "/content/acme/keys/qxse.asc", 200},
        {"prefix is matched by whole segments", &holder, "/content/acme/qxse/2/debx/dists/stable/InRelease", 403},
        {"path of no grant", &holder, "/content/acme/other/deb", 403},
        {"variables match one segment: authorised, nothing published", &holder,
         "/content/acme/qxse/2/x86_64/tools/repodata/repomd.xml", 404},
        {"variables do not match two segments", &holder, "/content/acme/qxse/2/x86_64", 403},
        {"dot segments are refused", &holder, "/content/acme/qxse/2/deb/../../keys/qxse.asc", 400},
        {"escaped dot segments are refused", &holder, "/content/acme/qxse/2/deb/%2e%2e/x", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = c.as ? as(*c.as).get(c.target) : client().get(c.target);
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    Reply index = as(holder).get("/content/acme/qxse/2/deb/dists/updates/main/binary-amd64/Packages");
    ASSERT_EQ(index.status, 200u);
    EXPECT_NE(index.body.find("Package: qxse-hello\n"), std::string::npos) << index.body;
    // A set sharing the repository adds its packages instead of hiding the others.
    EXPECT_NE(index.body.find("Package: qxse-more\n"), std::string::npos) << index.body;
    EXPECT_NE(as(holder).get("/content/acme/keys/qxse.asc").body.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);

    // Once its consumer is unregistered, the certificate opens nothing.
    ASSERT_EQ(as(consumer).send("DELETE", path("/consumers/" + consumer.uuid)).status, 204u);
    Reply after = as(holder).get(inRelease);
    EXPECT_EQ(after.status, 403u);
    EXPECT_NE(after.body.find("no longer valid"), std::string::npos) << after.body;
}

TEST_F(ContentDataTest, RemovedEntitlementCertificateNoLongerOpensContent)
{
    const Consumer consumer = registerIn("acme");
    ASSERT_EQ(as(consumer).send("POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=pool-base")).status,
              200u);
    const auto [certPem, keyPem] = contentCert(certificates(consumer));
    const Consumer holder{consumer.uuid, certPem, keyPem};
    const std::string target = "/content/acme/qxse/2/deb/dists/stable/Release";
    EXPECT_EQ(as(holder).get(target).status, 200u);
    ASSERT_EQ(as(consumer).send("DELETE", path("/consumers/" + consumer.uuid + "/entitlements")).status, 200u);
    EXPECT_EQ(as(holder).get(target).status, 403u);
}

// The real apt, in a scratch directory of its own (never the host's state),
// fetches the signed indexes and a package with the content certificate.
TEST_F(ContentDataTest, RealAptUpdatesAndDownloadsWithTheContentCertificate)
{
    if (shell("command -v apt-get").first != 0) {
        GTEST_SKIP() << "apt-get is not installed";
    }
    const Consumer consumer = registerIn("orgwide");
    const auto [certPem, keyPem] = contentCert(certificates(consumer));
    const std::filesystem::path scratch = s_dir / ("apt-" + consumer.uuid);
    for (const char* dir :
         {"etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/keyrings", "var/lib/apt/lists/partial",
          "var/cache/apt/archives/partial", "var/lib/dpkg", "download"}) {
        std::filesystem::create_directories(scratch / dir);
    }
    certfactory::writeFile(scratch / "var/lib/dpkg/status", "");
    certfactory::writeFile(scratch / "etc/pki/content.pem", certPem);
    certfactory::writeFile(scratch / "etc/pki/content-key.pem", keyPem, 0600);
    certfactory::writeFile(scratch / "etc/apt/keyrings/qxse.asc",
                           as({"", certPem, keyPem}).get("/content/acme/keys/qxse.asc").body);
    // apt's downloaders run as the user _apt when apt runs as root and could
    // not read a key kept private to root: this configuration stays root.
    certfactory::writeFile(scratch / "apt.conf", "Dir \"" + scratch.string() + "/\";\n" + "Dir::State::status \"" +
                                                     scratch.string() +
                                                     "/var/lib/dpkg/status\";\nDebug::NoLocking \"true\";\n" +
                                                     "APT::Sandbox::User \"root\";\n");
    const std::string host = "Acquire::https::localhost::";
    certfactory::writeFile(scratch / "etc/apt/apt.conf.d/90content",
                           host + "SslCert \"" + (scratch / "etc/pki/content.pem").string() + "\";\n" + host +
                               "SslKey \"" + (scratch / "etc/pki/content-key.pem").string() + "\";\n" + host +
                               "CAInfo \"" + s_server->caFile() + "\";\n");
    certfactory::writeFile(scratch / "etc/apt/sources.list.d/content.sources",
                           "Types: deb\nURIs: https://localhost:" + std::to_string(s_server->port()) +
                               "/content/acme/qxse/2/deb\nSuites: stable updates\nComponents: main\nSigned-By: " +
                               (scratch / "etc/apt/keyrings/qxse.asc").string() + "\n");
    const std::string apt =
        "cd " + (scratch / "download").string() + " && APT_CONFIG=" + (scratch / "apt.conf").string() + " apt-get -q ";

    const auto update = shell(apt + "update");
    ASSERT_EQ(update.first, 0) << update.second;
    EXPECT_EQ(update.second.find("W:"), std::string::npos) << update.second;
    EXPECT_NE(update.second.find("stable InRelease"), std::string::npos) << update.second;
    const auto download = shell(apt + "download qxse-hello");
    ASSERT_EQ(download.first, 0) << download.second;
    EXPECT_TRUE(std::filesystem::exists(scratch / "download/qxse-hello_1.0-1_all.deb")) << download.second;

    // Without the grant the same apt gets nothing.
    ASSERT_EQ(as(consumer).send("DELETE", path("/consumers/" + consumer.uuid)).status, 204u);
    std::filesystem::remove_all(scratch / "var/lib/apt/lists");
    std::filesystem::create_directories(scratch / "var/lib/apt/lists/partial");
    const auto refused = shell(apt + "update");
    EXPECT_NE(refused.second.find("403"), std::string::npos) << refused.second;
}

TEST(ContentDataStartTest, BadContentInTheDataFileIsReported)
{
    const std::string head = "owners: [{key: acme}]\nproducts:\n";
    struct Case {
        std::string data;
        std::string message;
    } cases[] = {
        {"owners: [{key: acme, contentAccessMode: everything}]\n",
         "owner 1: \"contentAccessMode\" must be entitlement or organization"},
        {head + "  - {id: A, content: [{id: '1', type: rpm, label: Bad_Label, path: /a}]}\n",
         "label \"Bad_Label\" may hold only lower-case letters, digits, '.' and '-'"},
        {head + "  - {id: A, content: [{id: '1', type: rpm, label: same, path: /a}]}\n" +
             "  - {id: B, content: [{id: '2', type: rpm, label: same, path: /b}]}\n",
         "content label same is also used by product A"},
        {head + "  - {id: A, content: [{id: '1', type: deb, label: d1, path: /a}]}\n",
         "deb content needs \"suites\" and \"components\""},
        {head + "  - {id: A, content: [{id: '1', type: yum, label: y1, path: /a}]}\n", "\"type\" must be deb or rpm"},
        {head + "  - {id: A, content: [{id: '1', type: rpm, label: p1, path: /a/../etc}]}\n",
         "\"path\" must be an absolute path of plain segments"},
        {head + "  - {id: A, content: [{id: '1', type: rpm, label: p1, path: /a, packages: [Hello]}]}\n",
         "\"packages\" holds \"Hello\", which is not a package name"},
    };
    auto file =
        std::filesystem::temp_directory_path() / ("orvel-server-bad-content-" + std::to_string(::getpid()) + ".yaml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream(file) << c.data;
        LocalServer server;
        try {
            server.start(file.string());
            ADD_FAILURE() << "the server started with a broken data file";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove(file);
}

} // namespace
