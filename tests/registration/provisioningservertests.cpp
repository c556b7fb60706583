// Registration with activation keys and the host's identity, against the
// local subscription server with its demo data: the key "web-servers" of
// acme attaches the QXSE base pool (product 7001) and the unlimited Office
// suite pool (product 7201).

#include "fixtures.h"

#include "client/orvelclient.h"
#include "log/logger.h"
#include "pki/consumercert.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/intermediatecertificates.h"
#include "utils/singleton.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include "serverfixture.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using OrvelSubscription::ActivationStatus;
using OrvelSubscription::ClientStatus;
using OrvelSubscription::IdentityStatus;
using ::testing::HasSubstr;
using testsupport::LoggedRequest;

namespace {

// Credentials of the server's demo user, who belongs to a single organisation.
const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";
const char* const KEY = "web-servers";
// The API path on the local server, put before every expected request target.
const std::string PREFIX = "/api/integrations/candlepin/gateway";

// Reduces a request log to endpoint names in order, so a whole request sequence can be compared in
// one assertion.
std::vector<std::string> endpoints(const std::vector<LoggedRequest>& log)
{
    std::vector<std::string> names;
    for (const LoggedRequest& entry : log) {
        names.push_back(entry.endpoint);
    }
    return names;
}

class ProvisioningServer : public testsupport::ServerFixture {
protected:
    // The process-wide instance. It lets a test check that the member entry point gives the same
    // results as the free function.
    static OrvelSubscription::OrvelLicense& facade() { return *Singleton<OrvelSubscription::OrvelLicense>::instance(); }

    std::string registerAlice()
    {
        // Username and password, no organisation, not forced. The log is cleared afterwards so a
        // test sees only its own requests.
        const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
        EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        server().clearLog();
        return consumer().getUuid();
    }

    /// Names of the files in the entitlement directory.
    std::set<std::string> entitlementFiles()
    {
        std::set<std::string> names;
        // Lists only the top level of the directory, names without paths: a certificate and its
        // key count as two names.
        for (const auto& entry : fs::directory_iterator(testRoot().entitlementDir())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    /// The consumer's entitlements at the server: certificate serials in decimal.
    std::set<std::string> serverSerials(const std::string& uuid) const
    {
        // Read from the server's state dump. Serials come back as decimal strings, and an unknown
        // uuid gives an empty set.
        std::set<std::string> serials;
        const web::json::value state = server().state();
        for (const auto& entry : state.at("consumers").as_array()) {
            if (entry.at("uuid").as_string() == uuid) {
                for (const auto& e : entry.at("entitlements").as_array()) {
                    serials.insert(e.at("serial").as_string());
                }
            }
        }
        return serials;
    }

    /// Removes the consumer at the server behind the host's back: the
    /// identity files stay as they were.
    void deleteConsumerElsewhere()
    {
        const fs::path saved = root() / "saved-identity";
        // The unregister call below deletes the consumer at the server and removes the local
        // identity, so the files are saved first and copied back after.
        fs::copy(testRoot().consumerDir(), saved);
        ASSERT_EQ(OrvelSubscription::unregisterClient("").code, OrvelSubscription::ClientCode::NotRegistered);
        fs::copy(saved, testRoot().consumerDir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Reloads so that the in-memory consumer matches the restored files and not the
        // unregistered state.
        consumer().reload();
        server().clearLog();
    }
};

using ActivationKeyServer = ProvisioningServer;
using IdentityServer = ProvisioningServer;

// ------------------------------------------------------ activation keys

TEST_F(ActivationKeyServer, RegisterWithoutCredentialsAndInstallTheAttachedEntitlements)
{
    std::vector<std::pair<int, std::string>> events;
    Logger::setSyslog(true);
    // Keeps only records that begin with "type=SUBSCRIPTION"; rfind at position 0 tests for a
    // prefix.
    Logger::setSyslogWriter([&events](int priority, const std::string& record) {
        if (record.rfind("type=SUBSCRIPTION", 0) == 0) {
            events.emplace_back(priority, record);
        }
    });

    const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);

    ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
    const std::string uuid = consumer().getUuid();
    EXPECT_EQ(status.message, "The system has been registered with ID: " + uuid);
    EXPECT_EQ(status.details, (std::map<std::string, std::string>{{"uuid", uuid}}));
    EXPECT_EQ(consumer().getOwner(), "acme");
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::Registered);

    const auto log = server().requestLog();
    // The chain is fetched before registering. The serials listing and then two certificate
    // downloads follow, both made under the new identity.
    ASSERT_EQ(endpoints(log),
              (std::vector<std::string>{"ca-certificate", "register", "serials", "certificates", "certificates"}));
    EXPECT_EQ(log[1].target, PREFIX + "/consumers?owner=acme&activation_keys=web-servers");
    EXPECT_EQ(log[1].method, "POST");
    // Neither the chain nor the registration carries credentials.
    EXPECT_EQ(log[0].auth, "none");
    EXPECT_EQ(log[1].auth, "none");
    EXPECT_EQ(log[1].headers.count("authorization"), 0u);
    // Every request after registration authenticates with the new identity's certificate, whose CN
    // is the consumer uuid.
    for (std::size_t i = 2; i < log.size(); ++i) {
        EXPECT_EQ(log[i].auth, "cert") << log[i].target;
        EXPECT_EQ(log[i].certCn, uuid) << log[i].target;
    }
    // The stored chain file must hold exactly the chain the server serves.
    EXPECT_EQ(regtest::readFile(IntermediateCertificatesManager().makePath()), server().chainPem());
    EXPECT_EQ(regtest::mode(consumer().getKeyFile()), 0600u);

    // One record per certificate fetched, as list --consumed shows them.
    const std::set<std::string> serials = serverSerials(uuid);
    ASSERT_EQ(serials.size(), 2u);
    ASSERT_EQ(status.entitlements.size(), 2u);
    std::set<std::string> products, names;
    for (const auto& record : status.entitlements) {
        EXPECT_EQ(record.code, OrvelSubscription::EntitlementCode::Valid) << record.message;
        products.insert(record.details.at("productId"));
        names.insert(record.name);
        const pki::EntitlementCert certificate(record.details.at("path"));
        EXPECT_EQ(record.serial, certificate.getSerialNumber());
        EXPECT_EQ(record.id, certificate.getId());
        // Each certificate file is named after its decimal serial, so its stem must be one of the
        // server's serials.
        EXPECT_TRUE(serials.count(fs::path(record.details.at("path")).stem().string()));
    }
    EXPECT_EQ(products, (std::set<std::string>{"7001", "7201"}));
    EXPECT_EQ(names, (std::set<std::string>{"QXSE base 2.0", "Office suite"}));
    // Each serial gives a certificate and a key file, the key with mode 0600, and the directory
    // may hold nothing else.
    std::set<std::string> files;
    for (const std::string& serial : serials) {
        files.insert(serial + ".pem");
        files.insert(serial + "-key.pem");
        EXPECT_EQ(regtest::mode(testRoot().entitlementDir() / (serial + "-key.pem")), 0600u);
    }
    EXPECT_EQ(entitlementFiles(), files);

    using Event = std::pair<int, std::string>;
    // Exactly these two records, in this order, both at LOG_INFO: the registration, then the
    // refresh that added two certificates.
    EXPECT_EQ(events, (std::vector<Event>{
                          {LOG_INFO, "type=SUBSCRIPTION action='register' consumer_uuid='" + uuid +
                                         "' text='The system has been registered with ID: " + uuid + "'"},
                          {LOG_INFO, "type=SUBSCRIPTION action='refresh' text='Entitlement certificates refreshed: "
                                     "2 added, 0 removed.'"},
                      }));
}

TEST_F(ActivationKeyServer, NoCredentialsAreLeftFromAnEarlierRegistration)
{
    // A registration that stops at the server keeps the user's credentials
    // in the shared client; the keys must not travel with them.
    ASSERT_EQ(OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "globex", false).code,
              OrvelSubscription::ClientCode::Failed);
    // The failed attempt reached the register endpoint with basic credentials, so the shared
    // client now holds them.
    ASSERT_EQ(server().requestLog("register").at(0).auth, "basic");
    server().clearLog();

    const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);

    ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
    const auto chain = server().requestLog("ca-certificate");
    const auto registration = server().requestLog("register");
    ASSERT_EQ(chain.size(), 1u);
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(chain[0].auth, "none");
    EXPECT_EQ(registration[0].auth, "none");
    // No user name is sent either, not only no authorization scheme.
    EXPECT_EQ(registration[0].user, "");
}

TEST_F(ActivationKeyServer, KeysAreEncodedAndJoinedByCommas)
{
    // One key the organisation does not have refuses the whole registration,
    // so that a mistyped key cannot leave a host without its pools.
    const ActivationStatus status =
        OrvelSubscription::registerWithActivationKeys("acme", {KEY, "no such key"}, "", false);

    EXPECT_NE(status.code, OrvelSubscription::ActivationCode::Registered);
    EXPECT_THAT(status.message, HasSubstr("no such key"));
    // The keys are joined by commas, and the space in "no such key" is percent-encoded as %20.
    EXPECT_EQ(server().requestLog("register").at(0).target,
              PREFIX + "/consumers?owner=acme&activation_keys=web-servers,no%20such%20key");
    EXPECT_TRUE(status.entitlements.empty());
    // A refused registration leaves no consumer at the server.
    EXPECT_TRUE(server().state().at("consumers").as_array().size() == 0);
}

TEST_F(ActivationKeyServer, GivenServerUrlReplacesTheConfiguredServer)
{
    // The configuration points nowhere; the URL given names the server.
    ASSERT_TRUE(testRoot().config()->setPort(1));

    const ActivationStatus status =
        OrvelSubscription::registerWithActivationKeys("acme", {KEY}, server().url() + PREFIX, false);

    // The configured port 1 is never used: the given URL, the server's base plus PREFIX, is where
    // the registration went.
    ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
    EXPECT_EQ(status.entitlements.size(), 2u);
    EXPECT_EQ(server().requestLog("register").size(), 1u);
}

TEST_F(ActivationKeyServer, ArgumentChecksComeFirst)
{
    struct Case {
        std::string organization;
        std::vector<std::string> keys;
        std::string url;
        bool root;
        std::string message;
    };
    const Case cases[] = {
        {"acme", {}, "", true, "No activation key given."},
        {"", {KEY}, "", true, "An organization is needed to register with activation keys."},
        {"acme", {KEY, ""}, "", true, "Empty activation key."},
        {"acme", {"a,b"}, "", true, "Activation key \"a,b\" contains a comma, which separates keys."},
        {"acme", {KEY}, "", false, "Insufficient user privileges (use sudo)"},
        {"acme",
         {KEY},
         "ftp://nowhere",
         true,
         "Cannot use the server URL 'ftp://nowhere': it must start with https://, as in "
         "https://subscription.example.com:8443/api"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The privilege check is replaced so each case chooses whether the caller is root; it is
        // reset to true after the loop for later tests.
        utils::setIsRoot([root = c.root] { return root; });
        // The free function and the member, which takes an extra host id, must fail alike with the
        // same message and no records or details.
        const ActivationStatus viaFree =
            OrvelSubscription::registerWithActivationKeys(c.organization, c.keys, c.url, false);
        const ActivationStatus viaMember =
            facade().registerWithActivationKeys(c.organization, c.keys, c.url, "host-id", false);
        for (const ActivationStatus& status : {viaFree, viaMember}) {
            EXPECT_EQ(status.code, OrvelSubscription::ActivationCode::Failed);
            EXPECT_EQ(status.message, c.message);
            EXPECT_TRUE(status.entitlements.empty());
            EXPECT_TRUE(status.details.empty());
        }
    }
    utils::setIsRoot([] { return true; });
    // No case sent any request: every one failed before reaching the server.
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(ActivationKeyServer, UnknownKeyLeavesTheHostUnregistered)
{
    const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {"nope"}, "", false);

    EXPECT_EQ(status.code, OrvelSubscription::ActivationCode::Failed);
    EXPECT_EQ(status.message, "Server response: None of the activation keys specified exist for this org.");
    // The server refused with 400, and the host stays unregistered with no certificate written.
    EXPECT_EQ(server().requestLog("register").at(0).status, 400u);
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_THAT(testRoot().readLog(),
                HasSubstr("Response error: Server response: None of the activation keys specified exist"));

    // Another organisation's name for it does not help either.
    EXPECT_EQ(OrvelSubscription::registerWithActivationKeys("globex", {KEY}, "", false).code,
              OrvelSubscription::ActivationCode::Failed);
}

TEST_F(ActivationKeyServer, AlreadyRegisteredNeedsForceAndForceReplacesTheConsumer)
{
    const std::string old = registerAlice();

    // Without force, the refusal comes before any request.
    const ActivationStatus refused = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);
    EXPECT_EQ(refused.code, OrvelSubscription::ActivationCode::Failed);
    EXPECT_EQ(refused.message, "This system is already registered. Use --force to replace the registration.");
    EXPECT_TRUE(server().requestLog().empty());

    const ActivationStatus forced = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", true);
    ASSERT_EQ(forced.code, OrvelSubscription::ActivationCode::Registered) << forced.message;
    EXPECT_NE(consumer().getUuid(), old);
    // The old consumer goes only once the new one exists.
    EXPECT_EQ(endpoints(server().requestLog()), (std::vector<std::string>{"ca-certificate", "register", "unregister",
                                                                          "serials", "certificates", "certificates"}));
    EXPECT_EQ(forced.entitlements.size(), 2u);
}

TEST_F(ActivationKeyServer, CertificatesThatCannotBeFetchedLeaveTheHostRegistered)
{
    // No times are set, so every certificate download fails with 503 until clearFaults.
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::CERTIFICATES;
    fault.status = 503;
    fault.body = R"({"displayMessage": "Certificate store resting", "requestUuid": "r"})";
    server().injectFault(fault);

    const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);

    ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
    EXPECT_TRUE(status.entitlements.empty());
    // The registration stands with no entitlements, and a detail points the user to a refresh to
    // fetch them.
    EXPECT_THAT(status.details.at("downloading"), HasSubstr("orvel-subscription refresh"));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::Registered);

    server().clearFaults();
    const auto refreshed = OrvelSubscription::refresh();
    EXPECT_EQ(refreshed.code, OrvelSubscription::RefreshCode::Done) << refreshed.message;
    // Reported as listings show serials: hexadecimal.
    std::set<std::string> hexSerials;
    for (const std::string& serial : serverSerials(consumer().getUuid())) {
        // The server lists decimal serials; refresh reports them in hexadecimal, so they are
        // converted before comparing.
        hexSerials.insert(pki::decimalSerialToHex(serial));
    }
    EXPECT_EQ(refreshed.added, hexSerials);
    EXPECT_EQ(refreshed.added.size(), 2u);
}

TEST_F(ActivationKeyServer, EntitlementsAlreadyOnTheHostAreKept)
{
    // A certificate imported while the host was offline: the registration
    // adds what the keys attached and removes nothing.
    const auto imported = regtest::entitlement("imported-1", "7101");
    // A certificate with serial 11 and its key with mode 0600, written directly as an import would
    // leave them.
    certfactory::writeFile(testRoot().entitlementDir() / "11.pem", imported.certPem);
    certfactory::writeFile(testRoot().entitlementDir() / "11-key.pem", imported.keyPem, 0600);

    const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);

    ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
    EXPECT_EQ(status.entitlements.size(), 2u);
    EXPECT_TRUE(fs::exists(testRoot().entitlementDir() / "11.pem"));
    // Six files: the imported pair plus a certificate and a key for each of the two attached
    // entitlements.
    EXPECT_EQ(entitlementFiles().size(), 6u);
}

// ------------------------------------------------ forced re-registration

/// A host registered with the activation key, its two entitlements on disk.
class ForcedRegistrationServer : public ProvisioningServer {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so the server and the test root exist before registering.
        ProvisioningServer::SetUp();
        const ActivationStatus status = OrvelSubscription::registerWithActivationKeys("acme", {KEY}, "", false);
        ASSERT_EQ(status.code, OrvelSubscription::ActivationCode::Registered) << status.message;
        m_uuid = consumer().getUuid();
        m_cert = regtest::readFile(consumer().getCertFile());
        m_key = regtest::readFile(consumer().getKeyFile());
        m_files = entitlementFiles();
        m_serials = serverSerials(m_uuid);
        ASSERT_EQ(m_serials.size(), 2u);
        ASSERT_EQ(m_files.size(), 4u);
        // Marked, to tell whether a run replaced the chain of the server
        // the host is registered with.
        m_chain = IntermediateCertificatesManager().makePath();
        // Overwrites the chain with marker text; any run that fetches the chain again replaces it,
        // which expectUnchanged would notice.
        certfactory::writeFile(m_chain, "the chain of the old registration\n");
        server().clearLog();
    }

    /// The host and the server as SetUp left them.
    void expectUnchanged()
    {
        EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::Registered);
        EXPECT_EQ(consumer().getUuid(), m_uuid);
        EXPECT_EQ(regtest::readFile(consumer().getCertFile()), m_cert);
        EXPECT_EQ(regtest::readFile(consumer().getKeyFile()), m_key);
        EXPECT_EQ(entitlementFiles(), m_files);
        EXPECT_EQ(regtest::readFile(m_chain), "the chain of the old registration\n");
        EXPECT_EQ(serverSerials(m_uuid), m_serials);
        // No unregister request and the old consumer still live at the server: nothing was removed
        // there.
        EXPECT_TRUE(server().requestLog(testsupport::endpoint::UNREGISTER).empty());
        EXPECT_EQ(liveConsumers().count(m_uuid), 1u);
    }

    std::set<std::string> liveConsumers() const
    {
        std::set<std::string> live;
        const web::json::value state = server().state();
        for (const auto& entry : state.at("consumers").as_array()) {
            // The server keeps deleted consumers in its state with a flag, so those are skipped.
            if (!entry.at("deleted").as_bool()) {
                live.insert(entry.at("uuid").as_string());
            }
        }
        return live;
    }

    // Where a registration answer is kept when the identity cannot be written, so a rerun can use
    // that consumer.
    fs::path pendingFile() { return testRoot().consumerDir() / "pending-registration.json"; }

    std::string m_uuid;
    fs::path m_chain;
    std::string m_cert;
    std::string m_key;
    std::set<std::string> m_files;
    std::set<std::string> m_serials;
};

TEST_F(ForcedRegistrationServer, WrongInputsLeaveTheHostRegisteredAndAttached)
{
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string message;
    };
    const auto withUser = [](const char* password, const char* organization) {
        // Every case here is forced, so each failure must happen before the old registration is
        // touched.
        return [=] { return OrvelSubscription::registerClient(ALICE, password, "", organization, true).message; };
    };
    const auto withKeys = [](const char* organization, const char* key) {
        return [=] { return OrvelSubscription::registerWithActivationKeys(organization, {key}, "", true).message; };
    };
    const std::string unchanged = " This host's registration is unchanged.";
    const Case cases[] = {
        {"wrong password", withUser("wrong", ""),
         "Cannot get owner: Wrong user name or password. Server response: Invalid Credentials" + unchanged},
        {"wrong password, organisation given", withUser("wrong", "acme"),
         "Cannot get owner: Wrong user name or password. Server response: Invalid Credentials" + unchanged},
        {"organisation of others", withUser(ALICE_PASSWORD, "globex"),
         "User alice is not a member of organization globex; the user's organizations: acme." + unchanged},
        {"unknown organisation", withUser(ALICE_PASSWORD, "nosuch"),
         "User alice is not a member of organization nosuch; the user's organizations: acme." + unchanged},
        {"unknown key", withKeys("acme", "no-such-key"),
         "Server response: None of the activation keys specified exist for this org." + unchanged},
        {"unknown organisation of a key", withKeys("nosuch", KEY),
         "Server response: Organization nosuch does not exist." + unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure message ends with the sentence saying the registration is unchanged.
        EXPECT_EQ(c.run(), c.message);
        expectUnchanged();
        // No stray consumer was created at the server, and no pending answer was left behind.
        EXPECT_EQ(liveConsumers(), std::set<std::string>{m_uuid});
        EXPECT_FALSE(fs::exists(pendingFile()));
        // Cleared per case so expectUnchanged's check for unregister requests looks only at this
        // case.
        server().clearLog();
    }
}

TEST_F(ForcedRegistrationServer, ReplacementDeletesTheOldConsumerOnlyOnceTheNewOneIsStored)
{
    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "acme", true);

    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    const std::string uuid = consumer().getUuid();
    EXPECT_NE(uuid, m_uuid);
    const auto log = server().requestLog();
    // The organisation lookup, the chain, then registration; the old consumer is removed last,
    // after the new identity is stored.
    ASSERT_EQ(endpoints(log), (std::vector<std::string>{"owners", "ca-certificate", "register", "unregister"}));
    // The old consumer is deleted under its own identity.
    EXPECT_EQ(log[3].certCn, m_uuid);
    EXPECT_EQ(liveConsumers(), std::set<std::string>{uuid});
    // Its entitlements went with it, here and at the server, and the chain
    // is the new registration's.
    EXPECT_TRUE(entitlementFiles().empty());
    // The marked chain has been replaced by the chain the server serves.
    EXPECT_EQ(regtest::readFile(m_chain), regtest::readFile(s_server->chainFile()));
    EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(ForcedRegistrationServer, OldConsumerThatStaysIsNamed)
{
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::UNREGISTER;
    // The fault has no times set, so every unregister request fails with 403.
    fault.status = 403;
    fault.body = R"({"displayMessage": "Insufficient permissions", "requestUuid": "r1"})";
    server().injectFault(fault);

    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", true);

    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_NE(consumer().getUuid(), m_uuid);
    // The warning names the consumer that stays and carries the server's display message.
    EXPECT_THAT(status.details.at("warning"),
                HasSubstr("The previous consumer " + m_uuid + " could not be deleted at the server"));
    EXPECT_THAT(status.details.at("warning"), HasSubstr("Insufficient permissions"));
    // Its certificates went all the same: they belong to the old key.
    EXPECT_TRUE(entitlementFiles().empty());
    // Both the new consumer and the one that could not be deleted are still live at the server.
    EXPECT_EQ(liveConsumers().size(), 2u);
}

// A registration answer without a usable identity writes nothing: not on
// a new host, and not over the identity of a registered one.
TEST_F(ForcedRegistrationServer, UnusableIdentityInTheAnswerWritesNothing)
{
    // Two pairs minted with the same uuid but separate keys, so one's certificate and the other's
    // key do not match.
    const certfactory::MintedCert one =
        certfactory::mint(certfactory::consumerPlan("11111111-2222-3333-4444-555555555555", "acme", regtest::testCa()));
    const certfactory::MintedCert other =
        certfactory::mint(certfactory::consumerPlan("11111111-2222-3333-4444-555555555555", "acme", regtest::testCa()));
    const auto answer = [](const std::string& idCert) {
        return R"({"uuid": "11111111-2222-3333-4444-555555555555", "owner": {"key": "acme"}, "idCert": )" + idCert +
               "}";
    };
    // Turns PEM text into a JSON string literal with its newlines escaped, ready to splice into a
    // body.
    const auto pem = [](const std::string& text) { return web::json::value::string(text).serialize(); };
    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {"no identity", answer("null"), "it carries no identity certificate"},
        {"empty certificate", answer(R"({"cert": "", "key": )" + pem(one.keyPem) + "}"),
         "it carries no identity certificate"},
        {"no key", answer(R"({"cert": )" + pem(one.certPem) + "}"), "it carries no private key"},
        {"certificate not PEM", answer(R"({"cert": "MIIB garbage", "key": )" + pem(one.keyPem) + "}"),
         "its identity certificate is not a PEM certificate"},
        {"key not PEM", answer(R"({"cert": )" + pem(one.certPem) + R"(, "key": "secret"})"),
         "its private key is not a PEM private key"},
        {"key of another pair", answer(R"({"cert": )" + pem(one.certPem) + R"(, "key": )" + pem(other.keyPem) + "}"),
         "its identity certificate and private key do not belong together"},
        {"no uuid", R"({"owner": {"key": "acme"}, "idCert": {"cert": )" + pem(one.certPem) + "}}",
         "it names no consumer UUID"},
    };
    // The registered host comes first, while SetUp's registration still exists; after that it is
    // unregistered to run the same cases on a new host.
    for (const bool registered : {true, false}) {
        if (!registered) {
            ASSERT_EQ(OrvelSubscription::unregisterClient("").code, OrvelSubscription::ClientCode::NotRegistered);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (registered ? ", registered host" : ", new host"));
            testsupport::FaultPlan fault;
            fault.endpoint = testsupport::endpoint::REGISTER;
            fault.status = 200;
            fault.body = c.body;
            fault.contentType = "application/json";
            // times = 1 makes only the next register request get the case's body.
            fault.times = 1;
            server().injectFault(fault);

            const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", true);

            EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
            EXPECT_THAT(status.message, HasSubstr("The server's answer to the registration is unusable: " + c.reason +
                                                  ". Nothing was written"));
            if (registered) {
                EXPECT_THAT(status.message, HasSubstr("This host's registration is unchanged."));
                expectUnchanged();
            } else {
                EXPECT_FALSE(fs::exists(consumer().getCertFile()));
                // On a new host neither identity file exists: no partial identity was written.
                EXPECT_FALSE(fs::exists(consumer().getKeyFile()));
            }
            EXPECT_FALSE(fs::exists(pendingFile()));
            server().clearLog();
        }
    }
}

// ------------------------------------------------------------- full disk

/// Writes to files whose name contains g_fullName fail with ENOSPC, the way
/// they do on a full disk.
std::string g_fullName;
// The hooks capture nothing, so they reach the name and the descriptors through these globals.
std::set<int> g_fullFds;

void installFullDisk(const std::string& name)
{
    g_fullName = name;
    // Clears descriptors left over from an earlier install.
    g_fullFds.clear();
    utils::FileCalls& calls = utils::fileCalls();
    calls.open = [](const char* path, int flags, mode_t mode) {
        const int fd = utils::defaultFileCalls().open(path, flags, mode);
        // Records descriptors only for paths containing the name, and only when open succeeded.
        if (fd >= 0 && std::string(path).find(g_fullName) != std::string::npos) {
            g_fullFds.insert(fd);
        }
        return fd;
    };
    calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        if (g_fullFds.count(fd) != 0) {
            errno = ENOSPC;
            return -1;
        }
        return utils::defaultFileCalls().write(fd, data, size);
    };
    calls.close = [](int fd) {
        // Forgets the descriptor on close, so a later file that gets the same number is written
        // normally.
        g_fullFds.erase(fd);
        return utils::defaultFileCalls().close(fd);
    };
}

TEST_F(ForcedRegistrationServer, FullDiskKeepsTheAnswerAndTheRerunUsesThatConsumer)
{
    for (const bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "replacing a registration" : "new host");
        if (!forced) {
            ASSERT_EQ(OrvelSubscription::unregisterClient("").code, OrvelSubscription::ClientCode::NotRegistered);
        }
        server().clearLog();
        const std::set<std::string> before = liveConsumers();
        // Writes of the identity certificate fail, while the pending answer, whose name lacks this
        // string, is still written.
        installFullDisk("cert.pem.orvel-tmp.");
        const ClientStatus failed = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", forced);
        // Restored right after the call, so the checks and the rerun below write normally.
        utils::fileCalls() = utils::defaultFileCalls();

        EXPECT_EQ(failed.code, OrvelSubscription::ClientCode::Failed);
        std::set<std::string> created;
        for (const std::string& uuid : liveConsumers()) {
            if (before.count(uuid) == 0) {
                created.insert(uuid);
            }
        }
        // The server made exactly one new consumer before the local write failed.
        ASSERT_EQ(created.size(), 1u);
        const std::string uuid = *created.begin();
        EXPECT_THAT(failed.message,
                    HasSubstr("Cannot write the identity: No space left on device (" + consumer().getCertFile() +
                              "). The server registered this host as "
                              "consumer " +
                              uuid + "; its answer is kept in " + pendingFile().string()));
        ASSERT_TRUE(fs::exists(pendingFile()));
        // Read and write for the owner only: 0600.
        EXPECT_EQ(fs::status(pendingFile()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        if (forced) {
            EXPECT_THAT(failed.message, HasSubstr("This host's registration is unchanged."));
            expectUnchanged();
            // The old consumer and the new one are both live, since the old one is removed only
            // after the new identity is stored.
            EXPECT_EQ(liveConsumers().size(), 2u);
        } else {
            EXPECT_FALSE(fs::exists(consumer().getCertFile()));
            EXPECT_FALSE(fs::exists(consumer().getKeyFile()));
        }

        // Space again: the rerun takes the consumer the server made.
        server().clearLog();
        // The rerun sends no registration: it takes the pending answer's consumer. When forced, it
        // also leaves that consumer as the only live one.
        const ClientStatus rerun = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", forced);
        ASSERT_EQ(rerun.code, OrvelSubscription::ClientCode::Registered) << rerun.message;
        EXPECT_EQ(consumer().getUuid(), uuid);
        EXPECT_TRUE(server().requestLog(testsupport::endpoint::REGISTER).empty());
        EXPECT_EQ(liveConsumers(), std::set<std::string>{uuid});
        EXPECT_FALSE(fs::exists(pendingFile()));
        EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::Registered);
    }
}

// The one failure after the old consumer is gone: the new identity cannot
// be put in place. The message says what was lost, and the rerun uses the
// new consumer.
TEST_F(ForcedRegistrationServer, IdentityThatCannotBePutInPlaceAfterTheOldWasRemovedIsSaidPlainly)
{
    utils::fileCalls().rename = [](const char* from, const char* to) {
        // Fails only a rename whose target ends in "/cert.pem", nine characters; the size check
        // keeps substr from running on shorter targets.
        if (std::string(to).size() >= 9 && std::string(to).substr(std::string(to).size() - 9) == "/cert.pem") {
            errno = EIO;
            return -1;
        }
        return utils::defaultFileCalls().rename(from, to);
    };
    const ClientStatus failed = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "acme", true);
    utils::fileCalls() = utils::defaultFileCalls();

    EXPECT_EQ(failed.code, OrvelSubscription::ClientCode::Failed);
    const std::set<std::string> live = liveConsumers();
    // One live consumer, the new one: the old one had already been deleted at the server when the
    // rename failed.
    ASSERT_EQ(live.size(), 1u);
    const std::string uuid = *live.begin();
    EXPECT_NE(uuid, m_uuid);
    EXPECT_EQ(failed.message, "The previous registration was removed; the new one failed because cannot write the "
                              "identity: Input/output error (" +
                                  consumer().getCertFile() + "). The server's answer (consumer " + uuid +
                                  ") is kept in " + pendingFile().string() +
                                  ": run 'orvel-subscription register' again, and it uses that consumer.");
    // No half identity: neither the old certificate nor the new key.
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
    EXPECT_FALSE(fs::exists(consumer().getKeyFile()));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::NotRegistered);

    server().clearLog();
    // Not forced: the host is unregistered now, and the rerun uses the pending answer without
    // registering again.
    const ClientStatus rerun = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
    ASSERT_EQ(rerun.code, OrvelSubscription::ClientCode::Registered) << rerun.message;
    EXPECT_EQ(consumer().getUuid(), uuid);
    EXPECT_TRUE(server().requestLog(testsupport::endpoint::REGISTER).empty());
    EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(ForcedRegistrationServer, DiskFullBeforeRegisteringSendsNothing)
{
    // Writing the pending answer is the first step, so its failure stops everything before the
    // register request.
    installFullDisk("pending-registration.json");
    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", true);
    utils::fileCalls() = utils::defaultFileCalls();

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_THAT(status.message, HasSubstr("Cannot write the identity: No space left on device (" +
                                          pendingFile().string() + "). Nothing was registered."));
    EXPECT_TRUE(server().requestLog(testsupport::endpoint::REGISTER).empty());
    expectUnchanged();
    EXPECT_FALSE(fs::exists(pendingFile()));
}

// ------------------------------------------------------------- identity

TEST_F(IdentityServer, UnregisteredHost)
{
    for (const bool askServer : {false, true}) {
        SCOPED_TRACE(askServer);
        const IdentityStatus status = OrvelSubscription::identity(askServer);
        EXPECT_EQ(status.code, OrvelSubscription::IdentityCode::NotRegistered);
        EXPECT_EQ(status.message, "The system is not registered.");
        EXPECT_TRUE(status.uuid.empty());
        // Even unregistered, the URL from the configuration is reported: localhost, the server's
        // port, and PREFIX.
        EXPECT_EQ(status.serverUrl, "https://localhost:" + std::to_string(server().port()) + PREFIX);
    }
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(IdentityServer, FromTheLocalFilesAlone)
{
    const std::string uuid = registerAlice();

    const IdentityStatus status = OrvelSubscription::identity(false);

    EXPECT_EQ(status.code, OrvelSubscription::IdentityCode::Registered);
    EXPECT_EQ(status.message, "The system is registered with ID: " + uuid);
    EXPECT_EQ(status.uuid, uuid);
    EXPECT_EQ(status.organization, "acme");
    // Empty because the organisation's display name comes only from the server.
    EXPECT_EQ(status.organizationName, "");
    EXPECT_EQ(status.name, utils::getHostname());
    EXPECT_FALSE(status.fromServer);
    EXPECT_EQ(status.serverUrl, "https://localhost:" + std::to_string(server().port()) + PREFIX);
    const auto lifeTime = pki::ConsumerCert(consumer().getCertFile()).getLifeTime();
    EXPECT_EQ(status.lifeTime, lifeTime);
    // More than four years in seconds: 4 × 365 × 24 × 3600 = 126144000.
    EXPECT_GT(status.lifeTime.second - status.lifeTime.first, 4 * 365 * 24 * 3600);
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(IdentityServer, ConfirmedByTheServer)
{
    const std::string uuid = registerAlice();

    const IdentityStatus status = OrvelSubscription::identity(true);

    EXPECT_EQ(status.code, OrvelSubscription::IdentityCode::Registered) << status.message;
    EXPECT_EQ(status.message, "The server confirms that this system is registered with ID: " + uuid);
    EXPECT_TRUE(status.fromServer);
    EXPECT_EQ(status.name, utils::getHostname());
    EXPECT_EQ(status.organization, "acme");
    EXPECT_EQ(status.organizationName, "ACME Corporation");
    EXPECT_EQ(status.details.at("contentAccessMode"), "entitlement");
    // The consumer confirms the identity; its organisation tells the mode.
    const auto log = server().requestLog();
    // Two requests: the consumer, fetched with the identity's certificate, then its organisation
    // by key.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].endpoint, "consumer");
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, PREFIX + "/consumers/" + uuid);
    EXPECT_EQ(log[0].auth, "cert");
    EXPECT_EQ(log[0].certCn, uuid);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].target, PREFIX + "/owners/acme");
}

// Only an answer about this consumer confirms it.
TEST_F(IdentityServer, OnlyAnAnswerNamingThisConsumerConfirmsIt)
{
    const std::string uuid = registerAlice();
    // The prefix every failure message in this test shares: the server's URL and the consumer
    // asked about.
    const std::string base = "The server " + s_server->baseUrl() + ":" + std::to_string(s_server->port()) + PREFIX +
                             " did not confirm consumer " + uuid + ": ";
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"{}", base + "its answer names no consumer ({})."},
        {"null", base + "its answer names no consumer (null)."},
        {"[]", base + "its answer names no consumer ([])."},
        {R"({"uuid": 5})", base + R"(its answer names no consumer ({"uuid":5}).)"},
        {R"({"uuid": "00000000-0000-0000-0000-000000000000"})",
         base + "its answer is about consumer 00000000-0000-0000-0000-000000000000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testsupport::FaultPlan fault;
        fault.endpoint = testsupport::endpoint::CONSUMER;
        fault.status = 200;
        fault.body = c.body;
        fault.contentType = "application/json";
        fault.times = 1;
        server().injectFault(fault);

        const IdentityStatus status = OrvelSubscription::identity(true);

        EXPECT_EQ(status.code, OrvelSubscription::IdentityCode::Failed);
        EXPECT_EQ(status.message, c.message);
        EXPECT_FALSE(status.fromServer);
    }
}

TEST_F(IdentityServer, ConsumerDeletedAtTheServer)
{
    const std::string uuid = registerAlice();
    // The consumer is gone at the server while the host's files remain.
    deleteConsumerElsewhere();

    const IdentityStatus asked = OrvelSubscription::identity(true);

    EXPECT_EQ(asked.code, OrvelSubscription::IdentityCode::DeletedAtServer);
    EXPECT_THAT(asked.message, HasSubstr("The server has deleted consumer " + uuid));
    EXPECT_THAT(asked.message, HasSubstr("register --force"));
    EXPECT_EQ(asked.uuid, uuid);
    EXPECT_FALSE(asked.fromServer);
    // The consumer endpoint answered 410 for the deleted consumer.
    EXPECT_EQ(server().requestLog("consumer").at(0).status, 410u);
    // The local files alone cannot tell.
    EXPECT_EQ(OrvelSubscription::identity(false).code, OrvelSubscription::IdentityCode::Registered);
}

TEST_F(IdentityServer, ServerThatCannotAnswer)
{
    const std::string uuid = registerAlice();
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::CONSUMER;
    fault.status = 503;
    // No times are set, so every consumer request fails with 503.
    fault.body = R"({"displayMessage": "Service unavailable, try later", "requestUuid": "r1"})";
    server().injectFault(fault);

    const IdentityStatus status = OrvelSubscription::identity(true);

    EXPECT_EQ(status.code, OrvelSubscription::IdentityCode::Failed);
    // The message names the server, the consumer and the server's display message.
    EXPECT_EQ(status.message, "Cannot ask the server https://localhost:" + std::to_string(server().port()) + PREFIX +
                                  " about consumer " + uuid + ": Server response: Service unavailable, try later");
    EXPECT_FALSE(status.fromServer);
}

} // namespace
