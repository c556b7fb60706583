// Tests of the local subscription server with plain HTTPS requests: every
// endpoint's answers, the authentication refusals, the certificates it
// issues, quantities, the request log and the injected faults.

#include "certfactory.h"
#include "localserver.h"
#include "tlsclient.h"

#include <cpprest/http_client.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using testsupport::FaultPlan;
using testsupport::LocalServer;
using testsupport::LocalServerOptions;
using web::json::value;
namespace endpoint = testsupport::endpoint;

namespace {

const char* const PREFIX = "/api/integrations/candlepin/gateway";

// A data set of the tests' own, with owner keys and user names that need
// percent-encoding and a pool of quantity one.
const char* const DATA = R"(
owners:
  - {key: acme, id: 0123456789abcdef0123456789abcdef, displayName: ACME Inc}
  - {key: Org 1, displayName: Org One}
  - {key: other}
users:
  - {name: carol, password: carol-pass, owners: [acme]}
  - {name: dave@example.com, password: "d pass:x", owners: [acme, Org 1]}
  - {name: erin, password: erin-pass, owners: [other]}
products:
  - {id: P1, name: QXAB basic 2.0, version: "2.0", arch: x86_64}
  - {id: P2, name: Second product, version: "1", arch: aarch64}
pools:
  - id: pool-one
    owner: acme
    product: P1
    providedProducts: [P1, P2]
    quantity: 1
    consumed: 0
    startDate: "2026-01-01"
    endDate: "2030-06-30T12:00:00+0000"
    licenses: [{grade: gold, architecture: x86_64, version: "2.0"}]
  - id: pool-unlimited
    owner: acme
    product: P2
    providedProducts: []
    quantity: -1
    licenses: [{grade: basic, architecture: aarch64, version: null}]
  - {id: pool-other, owner: other, product: P2, quantity: 5}
activationKeys:
  - {name: both, owner: acme, pools: [pool-one, pool-unlimited]}
  - {name: one-again, owner: acme, pools: [pool-one]}
  - {name: both, owner: other, pools: [pool-other]}
  - {name: empty, owner: acme}
)";

std::string path(const std::string& rest)
{
    return std::string(PREFIX) + rest;
}

std::shared_ptr<X509> parseCert(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return std::shared_ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string subject(X509* cert)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string serialDecimal(X509* cert)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr), BN_free);
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2dec(bn.get()), [](char* p) { OPENSSL_free(p); });
    return text.get();
}

/// The text of a private extension, decoded as the DER UTF8String it must be.
std::optional<std::string> extension(X509* cert, const char* oid)
{
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(oid, 1), ASN1_OBJECT_free);
    int index = X509_get_ext_by_OBJ(cert, object.get(), -1);
    if (index < 0) {
        return std::nullopt;
    }
    ASN1_OCTET_STRING* octets = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* p = ASN1_STRING_get0_data(octets);
    std::unique_ptr<ASN1_UTF8STRING, decltype(&ASN1_UTF8STRING_free)> text(
        d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(octets)), ASN1_UTF8STRING_free);
    if (!text) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text.get())),
                       static_cast<std::size_t>(ASN1_STRING_length(text.get())));
}

std::time_t asTime(const ASN1_TIME* t)
{
    std::tm parts{};
    ASN1_TIME_to_tm(t, &parts);
    return timegm(&parts);
}

std::string readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Consumer {
    std::string uuid;
    std::string certPem;
    std::string keyPem;
    value json;
};

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::filesystem::temp_directory_path() / ("orvel-server-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        std::ofstream(s_dir / "data.yaml") << DATA;
        s_server = std::make_unique<LocalServer>();
        LocalServerOptions options;
        options.dataFile = (s_dir / "data.yaml").string();
        options.keyType = "ec"; // fast under the sanitizers; the interface is the same
        s_server->start(options);
    }

    static void TearDownTestSuite()
    {
        s_server.reset();
        std::filesystem::remove_all(s_dir);
    }

    void SetUp() override { s_server->reset(); }

    static LocalServer& server() { return *s_server; }
    static TlsClient client() { return TlsClient(s_server->port(), s_server->caFile()); }
    static TlsClient as(const Consumer& consumer)
    {
        TlsClient c = client();
        c.clientCert(consumer.certPem, consumer.keyPem);
        return c;
    }

    static Consumer registerConsumer(const std::string& user = "carol", const std::string& password = "carol-pass",
                                     const std::string& ownerQuery = "acme")
    {
        Reply reply =
            client()
                .basic(user, password)
                .send("POST", path("/consumers?owner=" + ownerQuery),
                      R"({"type":"system","name":"host-1","arch":"x86_64","hwid":"h","installedProducts":[]})",
                      {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        value body = reply.json();
        return {body.at("uuid").as_string(), body.at("idCert").at("cert").as_string(),
                body.at("idCert").at("key").as_string(), body};
    }

    /// A registration with activation keys: no Authorization header.
    static Reply registerWithKeys(const std::string& query)
    {
        return client().send("POST", path("/consumers?" + query), R"({"type":"system","name":"keyed-host"})",
                             {{"Content-Type", "application/json"}});
    }

    static value attach(const Consumer& consumer, const std::string& pool, unsigned expected = 200)
    {
        Reply reply = as(consumer).send(
            "POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=" + pool + "&grade=gold"));
        EXPECT_EQ(reply.status, expected) << reply.body;
        return reply.json();
    }

    static long long consumed(const std::string& pool)
    {
        const value state = server().state();
        for (const auto& p : state.at("pools").as_array()) {
            if (p.at("id").as_string() == pool) {
                return p.at("consumed").as_number().to_int64();
            }
        }
        return -1000;
    }

    /// An error answer as the real server gives it: JSON content type, the
    /// message, the request id in the body and in the header.
    static void expectError(const Reply& reply, unsigned status, const std::string& message)
    {
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        value body = reply.json();
        EXPECT_EQ(body.at("displayMessage").as_string(), message);
        EXPECT_EQ(body.at("requestUuid").as_string(), reply.header("x-candlepin-request-uuid"));
    }

    /// The server's record of a consumer in its state.
    static value consumerState(const std::string& uuid)
    {
        const value state = server().state();
        for (const auto& c : state.at("consumers").as_array()) {
            if (c.at("uuid").as_string() == uuid) {
                return c;
            }
        }
        return value::null();
    }

    static inline std::filesystem::path s_dir;
    static inline std::unique_ptr<LocalServer> s_server;
};

const std::regex UUID_FORM("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex HEX32_FORM("^[0-9a-f]{32}$");

TEST_F(ServerTest, CaCertificateIsTheIntermediateChainAsTextOutsideThePrefix)
{
    Reply reply = client().get("/system/ca-certificate");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    EXPECT_EQ(reply.body, server().chainPem());
    auto intermediate = parseCert(reply.body);
    ASSERT_TRUE(intermediate);
    EXPECT_EQ(X509_check_ca(intermediate.get()), 1);
    auto root = parseCert(readFile(server().caFile()));
    ASSERT_TRUE(root);
    EXPECT_EQ(X509_check_issued(root.get(), intermediate.get()), X509_V_OK);

    EXPECT_EQ(client().get(path("/system/ca-certificate")).status, 404u);
}

TEST_F(ServerTest, OwnersOfAUser)
{
    struct Case {
        const char* user;
        const char* password;
        const char* pathUser;
        unsigned status;
        std::vector<std::string> keys;
    } cases[] = {
        {"carol", "carol-pass", "carol", 200, {"acme"}},
        {"dave@example.com", "d pass:x", "dave%40example.com", 200, {"acme", "Org 1"}},
        {"carol", "wrong", "carol", 401, {}},
        {"nobody", "carol-pass", "carol", 401, {}},
        {"carol", "carol-pass", "erin", 403, {}},
        {"carol", "carol-pass", "nobody", 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " asks for " + c.pathUser);
        Reply reply = client().basic(c.user, c.password).get(path("/users/") + c.pathUser + "/owners");
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_TRUE(reply.json().has_field("displayMessage"));
            continue;
        }
        std::vector<std::string> keys;
        const value owners = reply.json();
        for (const auto& owner : owners.as_array()) {
            keys.push_back(owner.at("key").as_string());
            EXPECT_TRUE(std::regex_match(owner.at("id").as_string(), HEX32_FORM)) << owner.serialize();
            EXPECT_TRUE(owner.at("parentOwner").is_null());
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(ServerTest, MissingOrWrongCredentialsGet401WithChallenge)
{
    Reply none = client().get(path("/users/carol/owners"));
    expectError(none, 401, "Invalid Credentials");
    EXPECT_EQ(none.header("www-authenticate").rfind("Basic", 0), 0u);

    Reply wrong = client().basic("carol", "carol-pas").send("POST", path("/consumers?owner=acme"), R"({"name":"h"})");
    expectError(wrong, 401, "Invalid Credentials");
    EXPECT_FALSE(wrong.header("www-authenticate").empty());
}

TEST_F(ServerTest, RegistrationAnswersTheConsumerWithItsIdentityCertificate)
{
    Consumer consumer = registerConsumer();
    const value& body = consumer.json;
    EXPECT_TRUE(std::regex_match(consumer.uuid, UUID_FORM)) << consumer.uuid;
    EXPECT_TRUE(std::regex_match(body.at("id").as_string(), HEX32_FORM));
    EXPECT_EQ(body.at("owner").at("key").as_string(), "acme");
    EXPECT_EQ(body.at("owner").at("id").as_string(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(body.at("type").at("label").as_string(), "system");
    EXPECT_EQ(body.at("name").as_string(), "host-1");
    EXPECT_EQ(body.at("facts").at("uname.machine").as_string(), "x86_64");
    EXPECT_TRUE(body.at("environment").is_null());
    EXPECT_EQ(body.at("href").as_string(), "/consumers/" + consumer.uuid);

    auto cert = parseCert(consumer.certPem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(subject(cert.get()), "CN=" + consumer.uuid + ",O=acme");
    EXPECT_EQ(std::to_string(body.at("idCert").at("serial").at("serial").as_number().to_uint64()),
              serialDecimal(cert.get()));
    EXPECT_NE(consumer.keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    auto key = certfactory::Key::fromPem(consumer.keyPem);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
    EXPECT_GT(asTime(X509_get0_notAfter(cert.get())), std::time(nullptr) + 4 * 365 * 24 * 3600);
}

TEST_F(ServerTest, RegistrationRefusals)
{
    struct Case {
        const char* user;
        const char* query;
        const char* body;
        unsigned status;
        const char* message;
    } cases[] = {
        {"carol", "owner=nowhere", R"({"name":"h"})", 400, "Organization nowhere does not exist."},
        {"carol", "owner=other", R"({"name":"h"})", 403, "Insufficient permissions"},
        {"carol", "", R"({"name":"h"})", 400, "You must specify an organization for new units."},
        {"carol", "owner=acme", "not json", 400, "Unable to parse the request body as JSON."},
        {"carol", "owner=acme", R"({"type":"system"})", 400, "System name cannot be null."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.body);
        Reply reply = client().basic(c.user, "carol-pass").send("POST", path("/consumers?") + c.query, c.body);
        expectError(reply, c.status, c.message);
    }
    EXPECT_TRUE(server().state().at("consumers").as_array().size() == 0);
}

TEST_F(ServerTest, ActivationKeysRegisterWithoutAUserAndAttachTheirPoolsOnce)
{
    // "both" and "one-again" name pool-one twice: attached once. The key of
    // another owner with the same name plays no part.
    Reply reply = registerWithKeys("owner=acme&activation_keys=both,one-again");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const value body = reply.json();
    EXPECT_TRUE(body.at("username").is_null());
    EXPECT_EQ(body.at("owner").at("key").as_string(), "acme");
    EXPECT_EQ(body.at("entitlementCount").as_integer(), 2);
    EXPECT_EQ(consumed("pool-one"), 1);
    EXPECT_EQ(consumed("pool-unlimited"), 1);
    EXPECT_EQ(consumed("pool-other"), 0);
    const auto log = server().requestLog(endpoint::REGISTER);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].auth, "none");

    // The consumer's certificates are the entitlements of those pools.
    Consumer consumer{body.at("uuid").as_string(), body.at("idCert").at("cert").as_string(),
                      body.at("idCert").at("key").as_string(), body};
    Reply certificates =
        as(consumer).get(path("/consumers/" + consumer.uuid + "/certificates"), {{"Accept", "application/json"}});
    ASSERT_EQ(certificates.status, 200u);
    std::set<std::string> products;
    const value list = certificates.json();
    for (const auto& certificate : list.as_array()) {
        products.insert(*extension(parseCert(certificate.at("cert").as_string()).get(), certfactory::oid::PRODUCT_ID));
    }
    EXPECT_EQ(products, (std::set<std::string>{"P1", "P2"}));

    // pool-one is used up now: the next host registers without it.
    Reply second = registerWithKeys("owner=acme&activation_keys=one-again");
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(second.json().at("entitlementCount").as_integer(), 0);
    EXPECT_EQ(consumed("pool-one"), 1);
    // A key without pools registers too.
    EXPECT_EQ(registerWithKeys("owner=acme&activation_keys=empty").status, 200u);
    EXPECT_EQ(server().state().at("consumers").size(), 3u);
}

TEST_F(ServerTest, ActivationKeyRefusals)
{
    struct Case {
        const char* query;
        bool basic;
        unsigned status;
        const char* message;
    } cases[] = {
        {"owner=acme&activation_keys=nope", false, 400, "None of the activation keys specified exist for this org."},
        {"owner=acme&activation_keys=", false, 400, "None of the activation keys specified exist for this org."},
        {"owner=acme&activation_keys=both,nope,one-again,gone", false, 400,
         "Activation keys not found for organization acme: nope, gone."},
        {"owner=nowhere&activation_keys=both", false, 400, "Organization nowhere does not exist."},
        {"activation_keys=both", false, 400, "You must specify an organization for new units."},
        {"owner=acme&activation_keys=both", true, 400,
         "Activation keys cannot be used together with a user name and password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        TlsClient sender = client();
        if (c.basic) {
            sender.basic("carol", "carol-pass");
        }
        expectError(sender.send("POST", path(std::string("/consumers?") + c.query), R"({"name":"h"})"), c.status,
                    c.message);
    }
    EXPECT_EQ(server().state().at("consumers").size(), 0u);
    EXPECT_EQ(consumed("pool-one"), 0);
}

TEST_F(ServerTest, RemovingAllEntitlementsGivesEveryPoolBack)
{
    Consumer a = registerConsumer();
    Consumer b = registerConsumer();
    attach(a, "pool-one");
    attach(a, "pool-unlimited");
    attach(b, "pool-unlimited");
    const std::string all = path("/consumers/" + a.uuid + "/entitlements");

    Reply removed = as(a).send("DELETE", all);
    ASSERT_EQ(removed.status, 200u) << removed.body;
    EXPECT_EQ(removed.json().at("deletedRecords").as_integer(), 2);
    EXPECT_EQ(consumed("pool-one"), 0);
    EXPECT_EQ(consumed("pool-unlimited"), 1);
    EXPECT_EQ(as(a).get(path("/consumers/" + a.uuid + "/certificates/serials")).json().size(), 0u);
    EXPECT_EQ(as(b).get(path("/consumers/" + b.uuid + "/certificates/serials")).json().size(), 1u);
    EXPECT_EQ(server().requestLog(endpoint::REMOVE_ALL).size(), 1u);

    // Asking again deletes nothing, and only the consumer itself may ask.
    EXPECT_EQ(as(a).send("DELETE", all).json().at("deletedRecords").as_integer(), 0);
    expectError(as(b).send("DELETE", all), 403, "Insufficient permissions");
}

TEST_F(ServerTest, PercentEncodedOwnerKeyRegisters)
{
    Consumer consumer = registerConsumer("dave@example.com", "d pass:x", "Org%201");
    EXPECT_EQ(consumer.json.at("owner").at("key").as_string(), "Org 1");
    EXPECT_EQ(subject(parseCert(consumer.certPem).get()), "CN=" + consumer.uuid + ",O=Org 1");
}

TEST_F(ServerTest, ConsumerRequestsNeedTheConsumersOwnCertificate)
{
    Consumer a = registerConsumer();
    Consumer b = registerConsumer();
    const std::string serials = "/certificates/serials";

    expectError(client().get(path("/consumers/" + a.uuid + serials)), 401, "Invalid Credentials");
    expectError(client().basic("carol", "carol-pass").get(path("/consumers/" + a.uuid + serials)), 401,
                "Invalid Credentials");
    expectError(as(a).get(path("/consumers/" + b.uuid + serials)), 403, "Insufficient permissions");
    expectError(as(a).send("DELETE", path("/consumers/" + b.uuid)), 403, "Insufficient permissions");
    expectError(as(a).get(path("/consumers/0b7c2d4e-1111-4222-8333-444455556666" + serials)), 404,
                "Unit with ID '0b7c2d4e-1111-4222-8333-444455556666' could not be found.");

    // The same subject from another CA is not this server's certificate.
    auto foreignRoot = certfactory::mint(certfactory::rootCaPlan("Foreign CA"));
    auto plan = certfactory::consumerPlan(a.uuid, "acme", foreignRoot);
    plan.keyType = certfactory::KeyType::EcP256;
    auto foreign = certfactory::mint(plan);
    TlsClient impostor = client();
    impostor.clientCert(foreign.certPem, foreign.keyPem);
    expectError(impostor.get(path("/consumers/" + a.uuid + serials)), 401, "Invalid Credentials");

    EXPECT_EQ(as(a).get(path("/consumers/" + a.uuid + serials)).status, 200u);
    EXPECT_EQ(as(a).get(path("/consumers/" + a.uuid)).json().at("uuid").as_string(), a.uuid);
}

TEST_F(ServerTest, UnregisterThenTheCertificateIsGoneFor410)
{
    Consumer consumer = registerConsumer();
    attach(consumer, "pool-one");
    ASSERT_EQ(consumed("pool-one"), 1);

    Reply deleted = as(consumer).send("DELETE", path("/consumers/" + consumer.uuid));
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_FALSE(deleted.header("x-candlepin-request-uuid").empty());
    EXPECT_EQ(consumed("pool-one"), 0);

    const std::string gone = "Unit " + consumer.uuid + " has been deleted";
    for (const auto& target :
         {path("/consumers/" + consumer.uuid), path("/owners/acme/pools?consumer=" + consumer.uuid),
          path("/consumers/" + consumer.uuid + "/certificates/serials")}) {
        SCOPED_TRACE(target);
        Reply reply = as(consumer).send(
            target.find("pools") == std::string::npos && target.find("serials") == std::string::npos ? "DELETE" : "GET",
            target);
        expectError(reply, 410, gone);
        EXPECT_EQ(reply.json().at("deletedId").as_string(), consumer.uuid);
    }
}

/// The time an HTTP Date header gives (IMF-fixdate), -1 when it has another form.
std::time_t httpDate(const std::string& text)
{
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return end && *end == '\0' ? timegm(&parts) : -1;
}

TEST_F(ServerTest, CheckInStoresFactsAndInstalledProductsThatTheConsumerObjectShows)
{
    Reply registered =
        client()
            .basic("carol", "carol-pass")
            .send(
                "POST", path("/consumers?owner=acme"),
                R"J({"type":"system","name":"h","facts":{"cpu.cpu(s)":"4","virt.is_guest":"false"},"installedProducts":[]})J",
                {{"Content-Type", "application/json"}});
    ASSERT_EQ(registered.status, 200u) << registered.body;
    Consumer consumer{registered.json().at("uuid").as_string(), registered.json().at("idCert").at("cert").as_string(),
                      registered.json().at("idCert").at("key").as_string(), registered.json()};
    EXPECT_EQ(consumer.json.at("facts").at("cpu.cpu(s)").as_string(), "4");
    EXPECT_TRUE(consumer.json.at("lastCheckin").is_null());

    const std::string self = path("/consumers/" + consumer.uuid);
    Reply put = as(consumer).send(
        "PUT", self,
        R"J({"facts":{"cpu.cpu(s)":"8","memory.memtotal":"16384000"},"installedProducts":[{"productId":"P1","productName":"QXAB basic 2.0"}]})J",
        {{"Content-Type", "application/json"}});
    EXPECT_EQ(put.status, 204u) << put.body;
    EXPECT_TRUE(put.body.empty());

    const value shown = as(consumer).get(self).json();
    EXPECT_EQ(shown.at("facts").serialize(), R"J({"cpu.cpu(s)":"8","memory.memtotal":"16384000"})J");
    EXPECT_EQ(shown.at("installedProducts").at(0).at("productId").as_string(), "P1");
    EXPECT_TRUE(shown.at("lastCheckin").is_string());
    EXPECT_EQ(consumerState(consumer.uuid).at("checkins").as_integer(), 1);

    // Members left out stay as they were.
    EXPECT_EQ(as(consumer).send("PUT", self, R"({"facts":{"a":"b"}})").status, 204u);
    EXPECT_EQ(as(consumer).get(self).json().at("installedProducts").size(), 1u);

    struct Case {
        const char* body;
        const char* message;
    } refused[] = {
        {R"J({"facts":{"cpu.cpu(s)":8}})J", "Facts must be an object of text values."},
        {R"({"facts":["a"]})", "Facts must be an object of text values."},
        {R"({"installedProducts":{}})", "Installed products must be an array."},
        {R"([1])", "The request body must be a JSON object."},
        {"{", "Unable to parse the request body as JSON."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        expectError(as(consumer).send("PUT", self, c.body), 400, c.message);
    }
    EXPECT_EQ(consumerState(consumer.uuid).at("checkins").as_integer(), 2);

    Consumer other = registerConsumer();
    expectError(as(other).send("PUT", self, "{}"), 403, "Insufficient permissions");
}

TEST_F(ServerTest, RegenerateIssuesANewIdentityAndRetiresTheOldCertificate)
{
    Consumer consumer = registerConsumer();
    const std::string self = path("/consumers/" + consumer.uuid);
    // Far from its end the identity is not renewed by asking.
    EXPECT_EQ(as(consumer).get(self).json().at("idCert").at("cert").as_string(), consumer.certPem);

    Reply regenerated = as(consumer).send("POST", self);
    ASSERT_EQ(regenerated.status, 200u) << regenerated.body;
    const value idCert = regenerated.json().at("idCert");
    auto fresh = parseCert(idCert.at("cert").as_string());
    ASSERT_TRUE(fresh);
    EXPECT_NE(serialDecimal(fresh.get()), serialDecimal(parseCert(consumer.certPem).get()));
    EXPECT_EQ(subject(fresh.get()), "CN=" + consumer.uuid + ",O=acme");
    auto key = certfactory::Key::fromPem(idCert.at("key").as_string());
    EXPECT_EQ(X509_check_private_key(fresh.get(), key.get()), 1);

    expectError(as(consumer).get(self), 401, "Invalid Credentials");
    Consumer renewed{consumer.uuid, idCert.at("cert").as_string(), idCert.at("key").as_string(), {}};
    EXPECT_EQ(as(renewed).get(self).status, 200u);
    EXPECT_EQ(consumerState(consumer.uuid).at("identitiesIssued").as_integer(), 2);
    auto log = server().requestLog(endpoint::REGENERATE);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].certSerial, serialDecimal(parseCert(consumer.certPem).get()));
}

TEST_F(ServerTest, EveryAnswerIsDatedAndTheClockCanBeSetOff)
{
    const std::time_t before = std::time(nullptr);
    Reply ok = client().get("/system/ca-certificate");
    Reply missing = client().get(path("/nothing"));
    FaultPlan overload;
    overload.status = 429;
    overload.headers = {{"Retry-After", "1"}};
    overload.times = 1;
    server().injectFault(overload);
    Reply refused = client().get("/system/ca-certificate");
    const std::time_t after = std::time(nullptr);
    for (const Reply* reply : {&ok, &missing, &refused}) {
        const std::time_t dated = httpDate(reply->header("date"));
        EXPECT_GE(dated, before) << reply->header("date");
        EXPECT_LE(dated, after) << reply->header("date");
    }
    EXPECT_EQ(refused.status, 429u);

    server().setClockOffset(-600);
    const std::time_t behind = httpDate(client().get("/system/ca-certificate").header("date"));
    EXPECT_LE(behind, std::time(nullptr) - 590);
    EXPECT_GE(behind, before - 600);
    server().reset();
    EXPECT_GE(httpDate(client().get("/system/ca-certificate").header("date")), before);
}

TEST_F(ServerTest, OverloadForTheNextRequestsThenNormalAnswersWithTheirSizesLogged)
{
    Consumer consumer = registerConsumer();
    server().clearLog();
    FaultPlan overload;
    overload.endpoint = endpoint::CONSUMER;
    overload.status = 503;
    overload.headers = {{"Retry-After", "3"}};
    overload.times = 2;
    server().injectFault(overload);
    TlsClient self = as(consumer);
    std::vector<unsigned> statuses;
    for (int i = 0; i < 3; ++i) {
        Reply reply = self.get(path("/consumers/" + consumer.uuid));
        statuses.push_back(reply.status);
        EXPECT_EQ(reply.header("retry-after"), reply.status == 503 ? "3" : "");
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{503, 503, 200}));
    auto log = server().requestLog(endpoint::CONSUMER);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].certSerial, serialDecimal(parseCert(consumer.certPem).get()));
    EXPECT_GT(log[2].replySize, log[0].replySize);
    EXPECT_GT(log[2].replySize, 1000u) << "the consumer object with its certificate and key";
}

TEST_F(ServerTest, AttachIssuesAnEntitlementCertificateForThePoolsMainProduct)
{
    Consumer consumer = registerConsumer();
    value list = attach(consumer, "pool-one");
    ASSERT_EQ(list.size(), 1u);
    const value& entitlement = list.at(0);
    const std::string id = entitlement.at("id").as_string();
    EXPECT_TRUE(std::regex_match(id, HEX32_FORM));
    EXPECT_EQ(entitlement.at("pool").at("productId").as_string(), "P1");
    EXPECT_EQ(entitlement.at("pool").at("providedProducts").size(), 2u);
    EXPECT_EQ(entitlement.at("pool").at("consumed").as_integer(), 1);
    EXPECT_EQ(entitlement.at("quantity").as_integer(), 1);

    // The serial list and the certificate fetch name the same certificate.
    Reply serials = as(consumer).get(path("/consumers/" + consumer.uuid + "/certificates/serials"));
    ASSERT_EQ(serials.status, 200u);
    const value serialList = serials.json();
    ASSERT_EQ(serialList.size(), 1u);
    const value& entry = serialList.at(0);
    EXPECT_TRUE(entry.at("id").is_null());
    const std::uint64_t serial = entry.at("serial").as_number().to_uint64();
    EXPECT_GT(serial, 0u);
    EXPECT_LE(serial, 0x7fffffffffffffffULL);
    // Digit for digit in the body: a 63-bit serial must never pass through a double.
    EXPECT_NE(serials.body.find("\"serial\":" + std::to_string(serial)), std::string::npos) << serials.body;

    Reply fetched =
        as(consumer).get(path("/consumers/" + consumer.uuid + "/certificates?serials=" + std::to_string(serial)),
                         {{"Accept", "application/json"}});
    ASSERT_EQ(fetched.status, 200u);
    const value fetchedList = fetched.json();
    ASSERT_EQ(fetchedList.size(), 1u);
    auto cert = parseCert(fetchedList.at(0).at("cert").as_string());
    ASSERT_TRUE(cert);
    EXPECT_EQ(subject(cert.get()), "CN=" + id);
    EXPECT_EQ(serialDecimal(cert.get()), std::to_string(serial));
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_ID), "P1");
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_NAME), "QXAB basic 2.0");
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_VERSION), "2.0");
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_ARCH), "x86_64");
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_EDITION), "AB");
    EXPECT_EQ(extension(cert.get(), certfactory::oid::PRODUCT_EXECUTION), "basic");
    EXPECT_EQ(asTime(X509_get0_notBefore(cert.get())), 1767225600); // 2026-01-01T00:00:00Z
    EXPECT_EQ(asTime(X509_get0_notAfter(cert.get())), 1909051200);  // 2030-06-30T12:00:00Z
    // The entitlement reuses the consumer's key pair.
    EXPECT_EQ(fetchedList.at(0).at("key").as_string(), consumer.keyPem);
    EXPECT_EQ(X509_check_private_key(cert.get(), certfactory::Key::fromPem(consumer.keyPem).get()), 1);
}

TEST_F(ServerTest, QuantityIsEnforcedAndMovesWithAttachAndRemove)
{
    Consumer a = registerConsumer();
    Consumer b = registerConsumer();
    const std::string entitlementId = attach(a, "pool-one").at(0).at("id").as_string();
    EXPECT_EQ(consumed("pool-one"), 1);

    expectError(as(b).send("POST", path("/consumers/" + b.uuid + "/entitlements?pool=pool-one")), 403,
                "No subscriptions are available from the pool with ID \"pool-one\".");
    EXPECT_EQ(as(a).send("POST", path("/consumers/" + a.uuid + "/entitlements?pool=pool-one")).status, 403u);
    expectError(as(a).send("POST", path("/consumers/" + a.uuid + "/entitlements?pool=missing")), 404,
                "Pool with id missing could not be found.");
    EXPECT_EQ(as(a).send("POST", path("/consumers/" + a.uuid + "/entitlements?pool=pool-other")).status, 404u);
    EXPECT_EQ(consumed("pool-one"), 1);

    const std::string removePath = path("/consumers/" + a.uuid + "/entitlements/" + entitlementId);
    EXPECT_EQ(as(a).send("DELETE", removePath).status, 204u);
    EXPECT_EQ(consumed("pool-one"), 0);
    expectError(as(a).send("DELETE", removePath), 404,
                "Entitlement with ID '" + entitlementId + "' could not be found.");
    EXPECT_EQ(as(a).get(path("/consumers/" + a.uuid + "/certificates/serials")).json().size(), 0u);

    attach(b, "pool-one");
    EXPECT_EQ(consumed("pool-one"), 1);
    // Unlimited pools never run out.
    attach(a, "pool-unlimited");
    attach(b, "pool-unlimited");
    EXPECT_EQ(consumed("pool-unlimited"), 2);
}

TEST_F(ServerTest, CertificatesAreJsonOnlyForExactlyTheJsonAcceptHeader)
{
    Consumer consumer = registerConsumer();
    attach(consumer, "pool-one");
    const std::string base = path("/consumers/" + consumer.uuid + "/certificates");

    Reply zip = as(consumer).get(base, {{"Accept", "application/json, text/plain"}});
    EXPECT_EQ(zip.status, 200u);
    EXPECT_EQ(zip.header("content-type"), "application/zip");
    EXPECT_EQ(zip.body.substr(0, 2), "PK");
    EXPECT_EQ(as(consumer).get(base).header("content-type"), "application/zip");

    Reply unknown = as(consumer).get(base + "?serials=12345", {{"Accept", "application/json"}});
    EXPECT_EQ(unknown.status, 200u);
    EXPECT_EQ(unknown.json().size(), 0u);
}

TEST_F(ServerTest, PoolsCarryTheGatewayLicensesAndProductDetails)
{
    Consumer consumer = registerConsumer();
    Reply reply = as(consumer).get(path("/owners/acme/pools?consumer=" + consumer.uuid));
    ASSERT_EQ(reply.status, 200u);
    value pools = reply.json();
    ASSERT_EQ(pools.size(), 2u);
    const value& one = pools.at(0);
    EXPECT_EQ(one.at("id").as_string(), "pool-one");
    EXPECT_EQ(one.at("quantity").as_integer(), 1);
    EXPECT_EQ(one.at("owner").at("key").as_string(), "acme");
    EXPECT_EQ(one.at("licenses").at(0).at("grade").as_string(), "gold");
    const value& provided = one.at("providedProducts").at(1);
    EXPECT_EQ(provided.at("productId").as_string(), "P2");
    EXPECT_EQ(provided.at("productName").as_string(), "Second product");
    EXPECT_EQ(provided.at("quantity").as_integer(), 1);
    EXPECT_EQ(provided.at("consumed").as_integer(), 0);
    EXPECT_EQ(provided.at("licenses").at(0).at("architecture").as_string(), "x86_64");

    const value& unlimited = pools.at(1);
    EXPECT_EQ(unlimited.at("quantity").as_integer(), -1);
    EXPECT_EQ(unlimited.at("providedProducts").size(), 0u);
    EXPECT_EQ(unlimited.at("productName").as_string(), "Second product");
    EXPECT_TRUE(unlimited.at("licenses").at(0).at("version").is_null());

    expectError(as(consumer).get(path("/owners/other/pools?consumer=" + consumer.uuid)), 403,
                "Insufficient permissions");
    expectError(as(consumer).get(path("/owners/nowhere/pools")), 404,
                "Organization with id nowhere could not be found.");
    EXPECT_EQ(client().basic("erin", "erin-pass").get(path("/owners/other/pools")).json().size(), 1u);
}

TEST_F(ServerTest, UnknownPathsAndMethods)
{
    expectError(client().get(path("/nothing/here")), 404, "Resource not found: " + path("/nothing/here"));
    Reply wrongMethod = client().send("PUT", path("/consumers"));
    EXPECT_EQ(wrongMethod.status, 405u);
    EXPECT_EQ(wrongMethod.header("allow"), "POST");
    EXPECT_EQ(client().get(path("/users/%zz/owners")).status, 400u);
}

TEST_F(ServerTest, RequestLogRecordsConnectionsAuthAndHeaders)
{
    Consumer consumer = registerConsumer();
    server().clearLog();

    TlsClient keepAlive = as(consumer);
    keepAlive.get(path("/consumers/" + consumer.uuid + "/certificates/serials"), {{"Accept", "application/json"}});
    keepAlive.get(path("/owners/acme/pools?consumer=" + consumer.uuid));
    client().basic("carol", "carol-pass").get(path("/users/carol/owners"));

    auto log = server().requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].endpoint, endpoint::SERIALS);
    EXPECT_EQ(log[0].auth, "cert");
    EXPECT_EQ(log[0].certCn, consumer.uuid);
    EXPECT_EQ(log[0].accept, "application/json");
    EXPECT_EQ(log[0].status, 200u);
    EXPECT_EQ(log[1].endpoint, endpoint::POOLS);
    EXPECT_EQ(log[1].query, "consumer=" + consumer.uuid);
    EXPECT_EQ(log[1].connection, log[0].connection);
    EXPECT_EQ(log[1].requestOnConnection, 2u);
    EXPECT_NE(log[2].connection, log[0].connection);
    EXPECT_EQ(log[2].auth, "basic");
    EXPECT_EQ(log[2].user, "carol");
    EXPECT_EQ(log[2].headers.at("authorization"), "Basic (hidden)");
    EXPECT_EQ(server().requestLog(endpoint::OWNERS).size(), 1u);
}

TEST_F(ServerTest, InjectedFaultsReplaceTheAnswer)
{
    FaultPlan overload;
    overload.endpoint = endpoint::OWNERS;
    overload.status = 503;
    overload.headers = {{"Retry-After", "2"}};
    overload.times = 1;
    server().injectFault(overload);
    TlsClient carol = client();
    carol.basic("carol", "carol-pass");
    Reply first = carol.get(path("/users/carol/owners"));
    EXPECT_EQ(first.status, 503u);
    EXPECT_EQ(first.header("retry-after"), "2");
    EXPECT_TRUE(first.json().has_field("displayMessage"));
    EXPECT_EQ(carol.get(path("/users/carol/owners")).status, 200u) << "a fault for one request is used up";

    FaultPlan html;
    html.endpoint = endpoint::OWNERS;
    html.kind = "not-json";
    html.status = 502;
    server().injectFault(html);
    Reply notJson = carol.get(path("/users/carol/owners"));
    EXPECT_EQ(notJson.status, 502u);
    EXPECT_EQ(notJson.header("content-type"), "text/html");
    server().clearFaults();

    FaultPlan lying;
    lying.endpoint = endpoint::CA_CERTIFICATE;
    lying.kind = "json-not-json";
    server().injectFault(lying);
    Reply mislabelled = client().get("/system/ca-certificate");
    EXPECT_EQ(mislabelled.status, 200u);
    EXPECT_EQ(mislabelled.header("content-type"), "application/json");
    EXPECT_THROW(mislabelled.json(), web::json::json_exception);

    FaultPlan own;
    own.endpoint = endpoint::ANY;
    own.status = 418;
    own.body = R"({"detail":"custom"})";
    server().injectFault(own);
    Reply custom = carol.get(path("/users/carol/owners"));
    EXPECT_EQ(custom.status, 418u);
    EXPECT_EQ(custom.body, R"({"detail":"custom"})");

    server().clearFaults();
    EXPECT_EQ(carol.get(path("/users/carol/owners")).status, 200u);
    auto log = server().requestLog(endpoint::OWNERS);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].fault, "status");
    EXPECT_EQ(log[0].status, 503u);
    EXPECT_EQ(log[2].fault, "not-json");
}

TEST_F(ServerTest, TransportFaultsBreakTheConnection)
{
    struct Case {
        const char* kind;
        unsigned delayMs;
    } cases[] = {{"close", 0}, {"drop", 0}, {"delay", 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FaultPlan fault;
        fault.endpoint = endpoint::CA_CERTIFICATE;
        fault.kind = c.kind;
        fault.delayMs = c.delayMs;
        fault.times = 1;
        server().injectFault(fault);
        TlsClient impatient = client();
        impatient.timeout(std::chrono::milliseconds(500));
        EXPECT_THROW(impatient.get("/system/ca-certificate"), boost::system::system_error);
        // The server goes on serving.
        EXPECT_EQ(client().get("/system/ca-certificate").status, 200u);
    }
}

TEST_F(ServerTest, FaultAfterTheHandlerKeepsTheStateChange)
{
    Consumer consumer = registerConsumer();
    FaultPlan fault;
    fault.endpoint = endpoint::ATTACH;
    fault.status = 500;
    fault.afterHandler = true;
    server().injectFault(fault);
    EXPECT_EQ(as(consumer).send("POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=pool-one")).status,
              500u);
    EXPECT_EQ(consumed("pool-one"), 1);

    server().clearFaults();
    fault.afterHandler = false;
    server().injectFault(fault);
    as(consumer).send("POST", path("/consumers/" + consumer.uuid + "/entitlements?pool=pool-unlimited"));
    EXPECT_EQ(consumed("pool-unlimited"), 0);
}

TEST_F(ServerTest, ResetForgetsConsumersAndRestoresCounts)
{
    Consumer consumer = registerConsumer();
    attach(consumer, "pool-one");
    server().injectFault(FaultPlan{});
    server().reset();
    EXPECT_EQ(consumed("pool-one"), 0);
    EXPECT_EQ(server().state().at("consumers").size(), 0u);
    EXPECT_EQ(client().get("/system/ca-certificate").status, 200u) << "faults are cleared";
    // A certificate of a forgotten consumer is unknown, not deleted.
    EXPECT_EQ(as(consumer).get(path("/consumers/" + consumer.uuid)).status, 401u);
}

TEST_F(ServerTest, MalformedAndConcurrentRequestsDoNotStopTheServer)
{
    {
        // Garbage instead of a TLS handshake, then garbage inside TLS.
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
        boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    }
    TlsClient raw = client();
    Reply bad = raw.send("GET", std::string(PREFIX) + "/consumers/\x01\x02 x");
    EXPECT_GE(bad.status, 400u);
    // Even an unreadable request gets the usual error form with a request id.
    EXPECT_FALSE(bad.header("x-candlepin-request-uuid").empty());
    EXPECT_EQ(bad.json().at(_XPLATSTR("requestUuid")).as_string(), bad.header("x-candlepin-request-uuid"));
    EXPECT_TRUE(bad.json().has_string_field(_XPLATSTR("displayMessage")));

    Consumer consumer = registerConsumer();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            TlsClient c = as(consumer);
            for (int i = 0; i < 10; ++i) {
                if (c.get(path("/owners/acme/pools?consumer=" + consumer.uuid)).status == 200) {
                    ++ok;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ok.load(), 60);
}

// The library's HTTP stack (cpprest over Boost.Asio SSL, the CA and the
// client certificate loaded in the TLS-context callback) gets along with the
// server's TLS, Basic challenge and 63-bit numbers.
TEST_F(ServerTest, CpprestClientAsTheLibraryUsesIt)
{
    using namespace web::http;
    const std::string ca = server().caFile();
    client::http_client_config withCredentials;
    withCredentials.set_credentials(client::credentials("carol", "carol-pass"));
    withCredentials.set_ssl_context_callback([ca](boost::asio::ssl::context& ctx) { ctx.load_verify_file(ca); });
    http_request registration(methods::POST);
    registration.set_request_uri(web::uri(path("/consumers") + "?owner=acme"));
    registration.headers().add("Accept", "application/json");
    value body = value::object();
    body["name"] = value::string("cpprest-host");
    registration.set_body(body);
    http_response registered =
        client::http_client(web::uri(server().url()), withCredentials).request(registration).get();
    ASSERT_EQ(registered.status_code(), 200);
    const value consumer = registered.extract_json().get();
    const std::string uuid = consumer.at("uuid").as_string();
    certfactory::writeFile(s_dir / "cert.pem", consumer.at("idCert").at("cert").as_string());
    certfactory::writeFile(s_dir / "key.pem", consumer.at("idCert").at("key").as_string(), 0600);
    attach({uuid, consumer.at("idCert").at("cert").as_string(), consumer.at("idCert").at("key").as_string(), consumer},
           "pool-one");

    client::http_client_config withCertificate;
    const std::string dir = s_dir.string();
    withCertificate.set_ssl_context_callback([ca, dir](boost::asio::ssl::context& ctx) {
        ctx.use_certificate_file(dir + "/cert.pem", boost::asio::ssl::context::pem);
        ctx.use_private_key_file(dir + "/key.pem", boost::asio::ssl::context::pem);
        ctx.load_verify_file(ca);
    });
    http_request serials(methods::GET);
    serials.set_request_uri(web::uri(path("/consumers/" + uuid + "/certificates/serials")));
    http_response listed = client::http_client(web::uri(server().url()), withCertificate).request(serials).get();
    ASSERT_EQ(listed.status_code(), 200);
    const std::uint64_t serial = listed.extract_json().get().at(0).at("serial").as_number().to_uint64();
    EXPECT_EQ(std::to_string(serial),
              server().state().at("consumers").at(0).at("entitlements").at(0).at("serial").as_string());

    http_request ca_request(methods::GET);
    ca_request.set_request_uri(web::uri("/system/ca-certificate"));
    http_response chain = client::http_client(web::uri(server().url()), withCredentials).request(ca_request).get();
    EXPECT_EQ(chain.extract_string().get(), server().chainPem());
    EXPECT_EQ(server().requestLog(endpoint::REGISTER).at(0).auth, "basic");
}

TEST(ServerStartTest, CustomPrefixProductCertificatesAndCleanExit)
{
    auto dir = std::filesystem::temp_directory_path() / ("orvel-server-start-" + std::to_string(::getpid()));
    LocalServer server;
    LocalServerOptions options;
    options.prefix = "/custom/base";
    options.keyType = "ec";
    options.productCertsOut = (dir / "host").string();
    server.start(options);

    TlsClient c(server.port(), server.caFile());
    EXPECT_EQ(c.basic("alice", "alice-demo-pass").get("/custom/base/users/alice/owners").status, 200u);
    EXPECT_EQ(c.get(path("/users/alice/owners")).status, 404u);

    auto product = parseCert(readFile((dir / "host/product-os/7001.pem").string()));
    ASSERT_TRUE(product);
    EXPECT_EQ(extension(product.get(), certfactory::oid::PRODUCT_ID), "7001");
    EXPECT_EQ(extension(product.get(), certfactory::oid::PRODUCT_EDITION), "SE");
    EXPECT_TRUE(std::filesystem::exists(dir / "host/product/7101.pem"));

    int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::filesystem::remove_all(dir);
}

TEST(ServerStartTest, IdentitiesCloseToTheirEndAreRenewedWhenTheConsumerAsks)
{
    struct Case {
        const char* data;
        bool renewed;
    } cases[] = {
        // Thirty days left, renewed within sixty.
        {"identityValidityDays: 30\nidentityRenewalDays: 60\n", true},
        // Thirty days left, renewed within the default 90.
        {"identityValidityDays: 30\n", true},
        {"identityValidityDays: 30\nidentityRenewalDays: 10\n", false},
        {"identityRenewalDays: 0\n", false},
    };
    auto file = std::filesystem::temp_directory_path() / ("orvel-server-renew-" + std::to_string(::getpid()) + ".yaml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        std::ofstream(file) << "owners: [{key: acme}]\nusers: [{name: u, password: p, owners: [acme]}]\n" << c.data;
        LocalServer server;
        LocalServerOptions options;
        options.dataFile = file.string();
        options.keyType = "ec";
        server.start(options);
        TlsClient user(server.port(), server.caFile());
        Reply registered = user.basic("u", "p").send("POST", path("/consumers?owner=acme"), R"({"name":"h"})");
        ASSERT_EQ(registered.status, 200u) << registered.body;
        const std::string uuid = registered.json().at("uuid").as_string();
        const std::string cert = registered.json().at("idCert").at("cert").as_string();
        TlsClient self(server.port(), server.caFile());
        self.clientCert(cert, registered.json().at("idCert").at("key").as_string());
        Reply asked = self.get(path("/consumers/" + uuid));
        ASSERT_EQ(asked.status, 200u) << asked.body;
        const value idCert = asked.json().at("idCert");
        auto answered = parseCert(idCert.at("cert").as_string());
        ASSERT_TRUE(answered);
        if (!c.renewed) {
            EXPECT_EQ(idCert.at("cert").as_string(), cert);
            continue;
        }
        EXPECT_NE(serialDecimal(answered.get()), serialDecimal(parseCert(cert).get()));
        EXPECT_GT(asTime(X509_get0_notAfter(answered.get())), std::time(nullptr) + 4 * 365 * 24 * 3600)
            << "a renewed identity gets the full validity, so it is renewed once";
        TlsClient renewed(server.port(), server.caFile());
        renewed.clientCert(idCert.at("cert").as_string(), idCert.at("key").as_string());
        EXPECT_EQ(renewed.get(path("/consumers/" + uuid)).json().at("idCert").at("cert").as_string(),
                  idCert.at("cert").as_string());
        EXPECT_EQ(TlsClient(server.port(), server.caFile())
                      .clientCert(cert, registered.json().at("idCert").at("key").as_string())
                      .get(path("/consumers/" + uuid))
                      .status,
                  401u)
            << "the replaced certificate is refused";
    }
    std::filesystem::remove(file);
}

TEST(ServerStartTest, AnIdentityIssuedExpiredIsRefused)
{
    auto file =
        std::filesystem::temp_directory_path() / ("orvel-server-expired-" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(file) << "owners: [{key: acme}]\nusers: [{name: u, password: p, owners: [acme]}]\n"
                           "identityValidityDays: -2\n";
    LocalServer server;
    LocalServerOptions options;
    options.dataFile = file.string();
    options.keyType = "ec";
    server.start(options);
    Reply registered = TlsClient(server.port(), server.caFile())
                           .basic("u", "p")
                           .send("POST", path("/consumers?owner=acme"), R"({"name":"h"})");
    ASSERT_EQ(registered.status, 200u) << registered.body;
    auto cert = parseCert(registered.json().at("idCert").at("cert").as_string());
    const std::time_t notAfter = asTime(X509_get0_notAfter(cert.get()));
    EXPECT_LT(notAfter, std::time(nullptr) - 2 * 24 * 3600 + 120);
    EXPECT_GT(notAfter, std::time(nullptr) - 3 * 24 * 3600);
    EXPECT_LT(asTime(X509_get0_notBefore(cert.get())), notAfter);
    TlsClient self(server.port(), server.caFile());
    self.clientCert(registered.json().at("idCert").at("cert").as_string(),
                    registered.json().at("idCert").at("key").as_string());
    try {
        EXPECT_EQ(self.get(path("/consumers/" + registered.json().at("uuid").as_string())).status, 401u);
    } catch (const boost::system::system_error&) {
        // Refused in the handshake: as good a refusal.
    }
    std::filesystem::remove(file);
}

TEST(ServerStartTest, LongProductNamesInTheDataFileAreSplit)
{
    // The name's parts become certificate fields; a name of any length is
    // read in one pass.
    auto dir = std::filesystem::temp_directory_path() / ("orvel-server-long-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string longVersion(40000, '9');
    const std::string longWord(40000, 'A');
    std::ofstream(dir / "data.yaml")
        << "owners:\n  - {key: acme, id: 8a8d01f3a7c64e2b9f0e5c6d7b8a9c01, displayName: ACME}\n"
        << "users:\n  - {name: alice, password: pass, owners: [acme]}\n"
        << "products:\n"
        << "  - {id: \"1\", name: QXSE base " << longVersion << ", version: \"2\"}\n"
        << "  - {id: \"2\", name: QX" << longWord << ", version: \"1\"}\n"
        << "pools:\n  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01, owner: acme, product: \"1\","
        << " quantity: 1, startDate: -1, endDate: 10}\n"
        << "demoHost:\n  osProducts: [\"1\"]\n  products: [\"2\"]\n";
    LocalServer server;
    LocalServerOptions options;
    options.dataFile = (dir / "data.yaml").string();
    options.keyType = "ec";
    options.productCertsOut = (dir / "host").string();
    server.start(options);

    auto named = parseCert(readFile((dir / "host/product-os/1.pem").string()));
    ASSERT_TRUE(named);
    EXPECT_EQ(extension(named.get(), certfactory::oid::PRODUCT_EDITION), "SE");
    EXPECT_EQ(extension(named.get(), certfactory::oid::PRODUCT_EXECUTION), "base");
    auto unnamed = parseCert(readFile((dir / "host/product/2.pem").string()));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(extension(unnamed.get(), certfactory::oid::PRODUCT_EDITION).value_or(""), "");

    int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::filesystem::remove_all(dir);
}

TEST(ServerStartTest, BadDataFileIsReportedAndTheServerDoesNotStart)
{
    const std::string owners = "owners: [{key: acme}, {key: other}]\nproducts: [{id: X}]\n"
                               "pools: [{id: p, owner: acme, product: X}, {id: q, owner: other, product: X}]\n";
    struct Case {
        std::string data;
        std::string message;
    } cases[] = {
        {"pools:\n  - {id: p, owner: ghost, product: X}\n", "unknown owner ghost"},
        {owners + "activationKeys: [{name: k, owner: acme, pools: [nope]}]\n", "activation key 1: unknown pool nope"},
        {owners + "activationKeys: [{name: k, owner: acme, pools: [q]}]\n",
         "activation key 1: pool q belongs to owner other, not acme"},
        {owners + "activationKeys: [{name: k, owner: acme}, {name: k, owner: acme}]\n",
         "activation key 2: duplicate activation key k of owner acme"},
        {owners + "activationKeys: [{owner: acme}]\n", "activation key 1: \"name\" must be a non-empty text"},
        {owners + "activationKeys: [{name: k, owner: ghost}]\n", "activation key 1: unknown owner ghost"},
    };
    auto file = std::filesystem::temp_directory_path() / ("orvel-server-bad-" + std::to_string(::getpid()) + ".yaml");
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
        EXPECT_FALSE(server.running());
    }
    std::filesystem::remove(file);
}

} // namespace
