// Registration, unregistration and status end to end against the local
// subscription server: the records and messages, what reached the server
// (read from its request log), the number of TLS connections, and the
// files left on disk.

#include "fixtures.h"

#include "client/orvelclient.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "store/intermediatecertificates.h"
#include "log/logger.h"
#include "utils/singleton.h"
#include "utils/utils.h"

#include "frontendrecorder.h"
#include "serverfixture.h"

#include <orvel-subscription/orvelsubscription.h>

#include <cpprest/http_client.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <syslog.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <iostream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using OrvelSubscription::ClientStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::connections;
using testsupport::LocalServer;
using testsupport::LoggedRequest;

namespace {

// Users of the server's demo data set.
const char* const ALICE = "alice"; // member of acme
// The demo passwords the server accepts; the wrong-password tests rely on the server refusing any
// other string, such as "wrong".
const char* const ALICE_PASSWORD = "alice-demo-pass";
const char* const BOB = "bob"; // member of acme and globex
const char* const BOB_PASSWORD = "bob-demo-pass";
// Path prefix of the server's consumer API. Every expected request target except the CA
// certificate download is built from it, and ServerDown passes it to the second server it starts.
const std::string PREFIX = "/api/integrations/candlepin/gateway";

/// Standard input answering the organisation prompt, for one scope.
class StdinFeed {
public:
    // Swaps std::cin's buffer for one reading the given text and keeps the old one. m_saved's
    // initializer calls m_input.rdbuf(), so m_input must be declared first: members are built in
    // declaration order. An empty text leaves std::cin at end of input from the first read.
    explicit StdinFeed(const std::string& text) : m_input(text), m_saved(std::cin.rdbuf(m_input.rdbuf())) { }
    // Puts the saved buffer back before m_input is destroyed, so std::cin never points at a dead
    // stringbuf. Nested feeds must therefore end in reverse order.
    ~StdinFeed() { std::cin.rdbuf(m_saved); }

private:
    // Declared before m_saved on purpose; see the constructor.
    std::istringstream m_input;
    std::streambuf* m_saved;
};

// Reduces the request log to its endpoint names in order, so a test can check the whole sequence
// of requests with one vector comparison.
std::vector<std::string> endpoints(const std::vector<LoggedRequest>& log)
{
    std::vector<std::string> names;
    for (const LoggedRequest& entry : log) {
        names.push_back(entry.endpoint);
    }
    return names;
}

// Fixture for all tests below. It adds helpers on top of the server, consumer and test root that
// the base fixture provides.
class RegistrationServer : public testsupport::ServerFixture {
protected:
    // The library object behind the second registration entry point. Its registerClient takes the
    // organisation before the URL and adds a host id argument. The free function takes the URL
    // third and the organisation fourth.
    static OrvelSubscription::OrvelLicense& facade() { return *Singleton<OrvelSubscription::OrvelLicense>::instance(); }

    /// Registers alice (acme) and clears the request log.
    std::string registerAlice()
    {
        // With no organisation given, alice is a member of acme only, so nothing is prompted.
        // EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions
        // returning void. Clearing the log afterwards leaves callers seeing only their own
        // requests.
        const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
        EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        server().clearLog();
        return consumer().getUuid();
    }

    /// The consumer object the server keeps, fetched with the identity on disk.
    web::json::value serverConsumer(const std::string& uuid)
    {
        // Fetches the server's record with mutual TLS. It presents the consumer certificate and
        // key written on disk and trusts the local server's CA file, so it also shows that the
        // stored identity is accepted by the server.
        web::http::client::http_client_config config;
        const std::string cert = consumer().getCertFile();
        const std::string key = consumer().getKeyFile();
        const std::string ca = s_server->caFile();
        // The paths are captured by value because the callback is stored in the client
        // configuration and runs when the connection is set up, not here.
        config.set_ssl_context_callback([cert, key, ca](boost::asio::ssl::context& context) {
            context.use_certificate_file(cert, boost::asio::ssl::context::pem);
            context.use_private_key_file(key, boost::asio::ssl::context::pem);
            context.load_verify_file(ca);
        });
        web::http::client::http_client client(web::uri(s_server->url()), config);
        // Blocks on the GET; extract_json(true) parses the body whatever content type the server
        // sends.
        const auto response = client.request(web::http::methods::GET, PREFIX + "/consumers/" + uuid).get();
        EXPECT_EQ(response.status_code(), 200);
        return response.extract_json(true).get();
    }

    // Where the intermediate certificate chain is stored, as the manager computes it. Tests
    // compare its contents with the server's chain and check that unregistration removes it.
    fs::path chainFile() const { return IntermediateCertificatesManager().makePath(); }
};

TEST_F(RegistrationServer, OneOrganisationOneConnection)
{
    // Empty URL and organisation and no force: alice's single organisation is taken without a
    // prompt.
    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);

    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    // The free function reports success with this text and a details map, unlike the facade, which
    // returns the registration id message and no details.
    EXPECT_EQ(status.message, "The consumer certificate is correct.");
    const std::string uuid = consumer().getUuid();
    EXPECT_EQ(status.details, (std::map<std::string, std::string>{
                                  {"uuid", uuid}, {"owner", "acme"}, {"contentAccessMode", "entitlement"}}));
    EXPECT_EQ(consumer().getOwner(), "acme");

    const auto log = server().requestLog();
    // Sequence: CA certificate download, then the owner lookup, then the consumer creation with
    // the owner in the query.
    ASSERT_EQ(endpoints(log), (std::vector<std::string>{"ca-certificate", "owners", "register"}));
    EXPECT_EQ(log[0].target, "/system/ca-certificate");
    EXPECT_EQ(log[1].target, PREFIX + "/users/alice/owners");
    EXPECT_EQ(log[2].target, PREFIX + "/consumers?owner=acme");
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].contentType, "application/json");
    EXPECT_EQ(log[2].accept, "application/json");
    // Every request, the CA download included, carries alice's basic credentials.
    for (const LoggedRequest& entry : log) {
        EXPECT_EQ(entry.auth, "basic") << entry.target;
        EXPECT_EQ(entry.user, ALICE) << entry.target;
    }
    // The lookups share one TLS connection; the registration request gets
    // one of its own, on which the HTTP library never sends it again.
    EXPECT_EQ(connections(log).size(), 2u);
    // requestOnConnection counts from 1 on each connection. The owner lookup is the second request
    // on the CA download's connection, and the registration is the first on a fresh one.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[1].requestOnConnection, 2u);
    EXPECT_EQ(log[2].requestOnConnection, 1u);

    // The private key is readable by its owner only; the certificate is world readable.
    EXPECT_EQ(regtest::mode(consumer().getKeyFile()), 0600u);
    EXPECT_EQ(regtest::mode(consumer().getCertFile()), 0644u);
    // The stored chain is exactly what the server serves, byte for byte.
    EXPECT_EQ(regtest::readFile(chainFile()), server().chainPem());

    // What the server was told about the host.
    const web::json::value stored = serverConsumer(uuid);
    const web::json::value& facts = stored.at("facts");
    // Without an explicit host id, the hardware id fact is regtest::MACHINE_ID_DIGEST and the
    // algorithm fact names how it was made. MemberReportsTheRegisteredId shows a given host id
    // replacing it.
    EXPECT_EQ(facts.at("system.hwid").as_string(), regtest::MACHINE_ID_DIGEST);
    EXPECT_EQ(facts.at("system.algoVersion").as_string(), "sha256-machine-id/1");
    EXPECT_EQ(facts.at("system.grade").as_string(), regtest::SYSTEM_EDITION);
    // Zero-initialized so a failed uname leaves no garbage; its machine field must match the
    // reported fact.
    struct utsname names { };
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(facts.at("uname.machine").as_string(), names.machine);
    EXPECT_EQ(stored.at("name").as_string(), utils::getHostname());
    EXPECT_EQ(stored.at("type").at("label").as_string(), "system");
    std::set<std::string> products;
    // Compared as a set, so the server's order does not matter. Each product must carry a name,
    // version and arch besides its id.
    for (const auto& product : stored.at("installedProducts").as_array()) {
        products.insert(product.at("productId").as_string());
        EXPECT_TRUE(product.has_field("productName") && product.has_field("version") && product.has_field("arch"));
    }
    EXPECT_EQ(products, (std::set<std::string>{"7001", "7101", "7201"}));
}

TEST_F(RegistrationServer, MemberReportsTheRegisteredId)
{
    // The facade with organisation "acme" and host id "host-id": its success message names the new
    // consumer id, its details stay empty, and the given host id becomes the hardware id fact.
    const ClientStatus status = facade().registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_EQ(status.message, "The system has been registered with ID: " + consumer().getUuid());
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(serverConsumer(consumer().getUuid()).at("facts").at("system.hwid").as_string(), "host-id");
}

TEST_F(RegistrationServer, SeveralOrganisationsAskOnStandardInput)
{
    // Bob belongs to two organisations, so the console prompt reads this line.
    StdinFeed answer("globex\n");
    ::testing::internal::CaptureStdout();
    const ClientStatus status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "", false);
    const std::string shown = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    // The list is printed in the server's order. The prompt ends without a newline because the
    // answer comes from input.
    EXPECT_EQ(shown, "User bob is member of following organizations: acme, globex\nOrganization: ");
    EXPECT_EQ(consumer().getOwner(), "globex");
    // requestLog with an endpoint name returns only that endpoint's requests.
    EXPECT_EQ(server().requestLog("register").at(0).target, PREFIX + "/consumers?owner=globex");
}

TEST_F(RegistrationServer, AnswerOutsideTheListStopsBeforeRegistering)
{
    // Each answer must be refused: an unknown organisation, a case mismatch ("Globex" against
    // "globex", so matching is case sensitive), an empty line, and end of input.
    for (const std::string answer : {"initech\n", "Globex\n", "\n", ""}) {
        SCOPED_TRACE(answer);
        StdinFeed feed(answer);
        ::testing::internal::CaptureStdout();
        const ClientStatus status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "", false);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
        // The choices are named, so that the next try can pick one.
        EXPECT_THAT(status.message, ::testing::StartsWith("Cannot get owner: "));
        EXPECT_THAT(status.message, ::testing::HasSubstr("user bob"));
        EXPECT_THAT(status.message, ::testing::HasSubstr("acme, globex"));
    }
    // None of the four refused answers reached the consumer creation, and no certificate was
    // written.
    EXPECT_TRUE(server().requestLog("register").empty());
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
}

// A front end with a chooser is asked instead of the console: it sees every
// organisation with its display name, its answer is used, and a cancel (or a
// chooser that throws) stops before the consumer is created. Standard input
// is at its end throughout, so a console prompt would fail the registration.
TEST_F(RegistrationServer, SeveralOrganisationsGoToTheFrontEndsChooser)
{
    // One scenario for the chooser: what it answers for the offered organisations, and whether a
    // registration should follow.
    struct Row {
        const char* name;
        std::function<std::optional<std::string>(const std::vector<OrvelSubscription::Organization>&)> answer;
        bool registers;
    };
    // "chosen" returns the last offered key, which is globex given the order checked below. A
    // nullopt answer and an exception must both count as a cancel.
    const std::vector<Row> rows{
        {"chosen", [](const auto& offered) { return std::optional<std::string>(offered.back().key); }, true},
        {"cancelled", [](const auto&) { return std::optional<std::string>(); }, false},
        {"chooser throws", [](const auto&) -> std::optional<std::string> { throw std::runtime_error("closed"); },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts unregistered.
        fs::remove(consumer().getCertFile());
        fs::remove(consumer().getKeyFile());
        consumer().reload();
        server().clearLog();
        // Empty input: if the console prompt were used instead of the chooser, it would read end
        // of input and fail with a different message.
        StdinFeed noInput("");
        testsupport::FrontEndRecorder frontEnd;
        frontEnd.answer = row.answer;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Declared outside the block so the installed callbacks, which are built from frontEnd,
        // are in place for this one call only and are removed before the checks run.
        ClientStatus status;
        {
            testsupport::InstalledCallbacks installed(frontEnd.callbacks());
            status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "", false);
        }
        // Nothing reaches the console, not even when the chooser throws.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        // The chooser is asked exactly once and is offered both organisations, in the server's
        // order, with their display names.
        ASSERT_EQ(frontEnd.choices.size(), 1u);
        const auto& offered = frontEnd.choices.front();
        ASSERT_EQ(offered.size(), 2u);
        EXPECT_EQ(offered[0].key, "acme");
        EXPECT_EQ(offered[0].displayName, "ACME Corporation");
        EXPECT_EQ(offered[1].key, "globex");
        EXPECT_EQ(offered[1].displayName, "Globex Systems");
        if (row.registers) {
            // Codes are compared as plain numbers here: 0 for the row that registers and 2 for a
            // stop.
            ASSERT_EQ(status.code, 0u) << status.message;
            EXPECT_EQ(consumer().getOwner(), "globex");
            EXPECT_EQ(server().requestLog("register").at(0).target, PREFIX + "/consumers?owner=globex");
        } else {
            EXPECT_EQ(status.code, 2u);
            EXPECT_EQ(status.message, "Registration cancelled: no organization was chosen, so nothing was registered.");
            // A stop comes after the owner lookup and before the consumer creation, so no consumer
            // exists at the server or on disk.
            EXPECT_EQ(endpoints(server().requestLog()), (std::vector<std::string>{"ca-certificate", "owners"}));
            EXPECT_FALSE(fs::exists(consumer().getCertFile()));
        }
    }
}

TEST_F(RegistrationServer, GivenOrganisationSkipsTheOwnerList)
{
    // An organisation given by the caller skips the owner lookup: only the CA download and the
    // registration are sent.
    const ClientStatus status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "globex", false);
    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_EQ(consumer().getOwner(), "globex");
    EXPECT_EQ(endpoints(server().requestLog()), (std::vector<std::string>{"ca-certificate", "register"}));
}

TEST_F(RegistrationServer, ValuesAreEncodedOnTheWire)
{
    // The space in the organisation is percent-encoded as %20 in the query. The server knows no
    // such organisation, and its message is passed through.
    ClientStatus status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "Org 1", false);
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_EQ(status.message, "Server response: Organization Org 1 does not exist.");
    EXPECT_EQ(server().requestLog("register").at(0).target, PREFIX + "/consumers?owner=Org%201");

    // In the user path segment, the space becomes %20 and the @ becomes %40. The unknown user
    // fails at the owner lookup, hence the "Cannot get owner" prefix.
    status = OrvelSubscription::registerClient("bob smith@example.com", BOB_PASSWORD, "", "", false);
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_EQ(status.message, "Cannot get owner: Wrong user name or password. Server response: Invalid Credentials");
    EXPECT_EQ(server().requestLog("owners").at(0).target, PREFIX + "/users/bob%20smith%40example.com/owners");
}

TEST_F(RegistrationServer, AlreadyRegisteredNeedsForce)
{
    // Without force, a second registration fails before any request (the log was cleared after the
    // first one) and keeps the old identity.
    const std::string uuid = registerAlice();
    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_EQ(status.message, "This system is already registered. Use --force to replace the registration.");
    EXPECT_TRUE(server().requestLog().empty());
    EXPECT_EQ(consumer().getUuid(), uuid);
}

TEST_F(RegistrationServer, ForcedRegistrationReplacesTheConsumer)
{
    const std::string old = registerAlice();

    // Bob, organisation globex, force set, on a host registered by alice.
    const ClientStatus status = OrvelSubscription::registerClient(BOB, BOB_PASSWORD, "", "globex", true);

    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_NE(consumer().getUuid(), old);
    EXPECT_EQ(consumer().getOwner(), "globex");
    const auto log = server().requestLog();
    // The credentials and the organisation are checked before anything
    // changes, and the old consumer goes only once the new one exists.
    ASSERT_EQ(endpoints(log), (std::vector<std::string>{"owners", "ca-certificate", "register", "unregister"}));
    // Unlike an unforced registration with a given organisation, the owner lookup still runs, with
    // bob's basic credentials, before the CA download.
    EXPECT_EQ(log[0].auth, "basic");
    EXPECT_EQ(log[0].user, BOB);
    EXPECT_EQ(log[2].auth, "basic");
    EXPECT_EQ(log[2].user, BOB);
    // The old consumer is deleted last, with certificate authentication whose CN is the old
    // consumer's uuid.
    EXPECT_EQ(log[3].target, PREFIX + "/consumers/" + old);
    EXPECT_EQ(log[3].auth, "cert");
    EXPECT_EQ(log[3].certCn, old);

    // The server's state keeps deleted consumers with a deleted flag. If the old uuid is missing,
    // the flag stays false and the check fails.
    bool oldDeleted = false;
    const web::json::value state = server().state();
    for (const auto& entry : state.at("consumers").as_array()) {
        if (entry.at("uuid").as_string() == old) {
            oldDeleted = entry.at("deleted").as_bool();
        }
    }
    EXPECT_TRUE(oldDeleted);
}

TEST_F(RegistrationServer, ForcedRegistrationNamesAnOldConsumerThatStays)
{
    const std::string old = registerAlice();
    testsupport::FaultPlan fault;
    // Only the deletion of the old consumer fails; the registration itself is served normally.
    fault.endpoint = testsupport::endpoint::UNREGISTER;
    // Not 503: the client asks an overloaded server again, and this is
    // about a server that will not delete.
    fault.status = 500;
    fault.body = R"({"displayMessage": "Deletion failed, try later", "requestUuid": "r1"})";
    server().injectFault(fault);

    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", true);

    // The new registration stands; the old consumer is named so that it
    // can be deleted at the server.
    ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
    EXPECT_NE(consumer().getUuid(), old);
    // The warning carries the old uuid and the server's displayMessage in its "Server response"
    // form; the requestUuid is not shown.
    EXPECT_EQ(status.details.at("uuid"), consumer().getUuid());
    EXPECT_EQ(status.details.at("warning"),
              "The previous consumer " + old +
                  " could not be deleted at the server (Server response: Deletion failed, try later): it remains "
                  "there; delete it in the organization's list of systems.");
    // The deletion is tried once; a 500 is not retried.
    EXPECT_EQ(endpoints(server().requestLog()),
              (std::vector<std::string>{"owners", "ca-certificate", "register", "unregister"}));
}

TEST_F(RegistrationServer, WrongPassword)
{
    struct Case {
        const char* organization;
        std::string message;
    };
    // Without an organisation the bad password is caught at the owner lookup, hence the "Cannot
    // get owner" prefix; with one it is caught at the registration itself.
    const Case cases[] = {
        {"", "Cannot get owner: Wrong user name or password. Server response: Invalid Credentials"},
        {"acme", "Wrong user name or password. Server response: Invalid Credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.organization);
        const ClientStatus status = OrvelSubscription::registerClient(ALICE, "wrong", "", c.organization, false);
        EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
        EXPECT_EQ(status.message, c.message);
    }
    // Neither attempt leaves a certificate or key, and the failure is also written to the test's
    // log file.
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
    EXPECT_FALSE(fs::exists(consumer().getKeyFile()));
    EXPECT_THAT(testRoot().readLog(),
                HasSubstr("Response error: Wrong user name or password. Server response: Invalid Credentials"));
}

TEST_F(RegistrationServer, ServerDown)
{
    // A second server is started only to get a port and then stopped, so connections to that port
    // are refused. The configuration is pointed at it.
    LocalServer stopped;
    stopped.start(testsupport::LocalServerOptions{"", PREFIX, "ec", "", ""});
    const unsigned short port = stopped.port();
    stopped.stop();
    ASSERT_TRUE(testRoot().config()->setPort(port));

    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);

    // The cause is in the result, not only in the log.
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    // The first step, downloading the intermediate certificates, fails. The message names host and
    // port and says what to check in the configuration.
    EXPECT_EQ(status.message, "Could not download intermediate certificates: Cannot connect to the server localhost:" +
                                  std::to_string(port) +
                                  ": the connection was refused or the host is unreachable. Check that the server "
                                  "is running and that server.baseurl and server.port are right.");
    EXPECT_THAT(testRoot().readLog(), HasSubstr(status.message));
    // The text is a readable explanation, not an exception dump marked EXCEPTION.
    EXPECT_THAT(status.message, ::testing::Not(HasSubstr("EXCEPTION")));
}

TEST_F(RegistrationServer, ServerErrorBodies)
{
    struct Case {
        const char* name;
        testsupport::FaultPlan fault;
        std::string message; // exact, or a prefix when prefixOnly
        bool prefixOnly;
    };
    // Builds a fault that answers with the given HTTP status and body.
    auto status = [](unsigned code, const char* body) {
        testsupport::FaultPlan fault;
        fault.status = code;
        fault.body = body;
        return fault;
    };
    // Builds a fault of a named kind, such as "drop" or "not-json", with no status set here.
    auto kind = [](const char* name) {
        testsupport::FaultPlan fault;
        fault.kind = name;
        return fault;
    };
    // displayMessage wins over detail, and a detail object holding a displayMessage is read too.
    // With no text at all, the message names status, reason, method and path; the path is without
    // the ?owner=acme query.
    const Case cases[] = {
        {"displayMessage", status(500, R"({"displayMessage": "Boom", "requestUuid": "r"})"), "Server response: Boom",
         false},
        {"detail", status(400, R"({"detail": "Bad facts"})"), "Server response: Bad facts", false},
        {"both", status(400, R"({"detail": "a", "displayMessage": "b"})"), "Server response: b", false},
        {"nested", status(502, R"({"detail": {"displayMessage": "upstream"}})"), "Server response: upstream", false},
        {"no text", status(500, R"({"requestUuid": "r"})"),
         "The server answered HTTP 500 Internal Server Error to POST " + PREFIX + "/consumers.", false},
        {"dropped", kind("drop"),
         "The answer to the registration request was lost (The connection to the server localhost:", true},
    };
    // Taken by copy because the endpoint is set on it. Faults are cleared first so earlier cases
    // do not stack.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        server().clearFaults();
        c.fault.endpoint = testsupport::endpoint::REGISTER;
        server().injectFault(c.fault);
        const ClientStatus result = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "acme", false);
        EXPECT_EQ(result.code, OrvelSubscription::ClientCode::Failed);
        if (c.prefixOnly) {
            EXPECT_THAT(result.message, StartsWith(c.message));
        } else {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_FALSE(fs::exists(consumer().getCertFile()));
    }

    // A body that is not JSON: the status.
    server().clearFaults();
    // An HTML-like body with status 500: no server text can be read from it, so the message must
    // not pretend to quote one.
    testsupport::FaultPlan html = kind("not-json");
    html.endpoint = testsupport::endpoint::REGISTER;
    html.status = 500;
    server().injectFault(html);
    const ClientStatus result = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "acme", false);
    EXPECT_EQ(result.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_FALSE(result.message.empty());
    EXPECT_THAT(result.message, ::testing::Not(StartsWith("Server response")));
}

TEST_F(RegistrationServer, ArgumentChecksComeFirst)
{
    struct Case {
        const char* user;
        const char* password;
        const char* url;
        bool root;
        std::string message;
    };
    // Each case fails one check that comes before the next: empty user, empty password, not root,
    // then the URL scheme. Both entry points must give the same message without contacting the
    // server.
    const Case cases[] = {
        {"", ALICE_PASSWORD, "", true, "Empty username."},
        {ALICE, "", "", true, "Empty password."},
        {ALICE, ALICE_PASSWORD, "", false, "Insufficient user privileges (use sudo)"},
        {ALICE, ALICE_PASSWORD, "ftp://nowhere", true,
         "Cannot use the server URL 'ftp://nowhere': it must start with https://, as in "
         "https://subscription.example.com:8443/api"},
        // Taking only the parts that pass would register at the configured
        // server instead.
        {ALICE, ALICE_PASSWORD, "http://localhost:1/api", true,
         "Cannot use the server URL 'http://localhost:1/api': the subscription server is reached over HTTPS "
         "only; write https://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Replaces the root check with the case's answer; it is set back to true after the loop
        // for the rest of the suite.
        utils::setIsRoot([root = c.root] { return root; });
        EXPECT_EQ(OrvelSubscription::registerClient(c.user, c.password, c.url, "", false).message, c.message);
        // The URL goes fourth to the facade and third to the free function.
        EXPECT_EQ(facade().registerClient(c.user, c.password, "", c.url, "host-id", false).message, c.message);
    }
    utils::setIsRoot([] { return true; });
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(RegistrationServer, NoMachineIdNoRegistration)
{
    // Points the machine id lookup at a file that does not exist and restores the list right after
    // the call, before any check can fail.
    const auto saved = HostIdentity::machineIdFiles();
    HostIdentity::setMachineIdFiles({(root() / "no-machine-id").string()});
    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
    HostIdentity::setMachineIdFiles(saved);

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    // Registration stops before any request. The log names the file that was tried.
    EXPECT_EQ(status.message, "No host identifier: the machine id of this host cannot be read.");
    EXPECT_THAT(testRoot().readLog(), HasSubstr("no-machine-id"));
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(RegistrationServer, UnregistrationRemovesEverything)
{
    const std::string uuid = registerAlice();
    // An entitlement certificate and key are placed in the entitlement directory, so the test can
    // show that unregistration empties it.
    const auto ent = regtest::entitlement("ent-1", "7001");
    certfactory::writeFile(testRoot().entitlementDir() / "11.pem", ent.certPem);
    certfactory::writeFile(testRoot().entitlementDir() / "11-key.pem", ent.keyPem, 0600);
    ASSERT_TRUE(fs::exists(chainFile()));

    const ClientStatus status = OrvelSubscription::unregisterClient("");

    // A successful unregistration reports NotRegistered, the host's new state.
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_EQ(status.message, "System has been unregistered.");
    const auto log = server().requestLog();
    // One DELETE of the consumer, authenticated by its own certificate, answered 204.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[0].target, PREFIX + "/consumers/" + uuid);
    EXPECT_EQ(log[0].auth, "cert");
    EXPECT_EQ(log[0].certCn, uuid);
    EXPECT_EQ(log[0].status, 204u);
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "key.pem"));
    // The entitlement directory is emptied but kept, since is_empty needs it to exist. The chain
    // file and both consumer files are gone, and the loaded identity is invalid.
    EXPECT_TRUE(fs::is_empty(testRoot().entitlementDir()));
    EXPECT_FALSE(fs::exists(chainFile()));
    EXPECT_FALSE(consumer().isValid());
    const ClientStatus after = OrvelSubscription::clientStatus();
    EXPECT_EQ(after.code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_EQ(after.message, "The system is not registered.");
}

TEST_F(RegistrationServer, SystemEventsTellWhatHappened)
{
    std::vector<std::pair<int, std::string>> events;
    Logger::setSyslog(true);
    // Keeps only records starting with "type=SUBSCRIPTION"; rfind at position 0 is a prefix test.
    Logger::setSyslogWriter([&events](int priority, const std::string& record) {
        if (record.rfind("type=SUBSCRIPTION", 0) == 0) {
            events.emplace_back(priority, record);
        }
    });

    // The organisation is given, so the error text has no "Cannot get owner" prefix. The failed
    // attempt is logged at LOG_ERR with an empty consumer_uuid.
    OrvelSubscription::registerClient(ALICE, "wrong", "", "acme", false);
    OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);
    const std::string uuid = consumer().getUuid();
    OrvelSubscription::unregisterClient("");
    // The second call finds no identity and is still recorded, at LOG_INFO. Unregistration records
    // carry no consumer_uuid field.
    OrvelSubscription::unregisterClient("");

    using Event = std::pair<int, std::string>;
    EXPECT_EQ(events, (std::vector<Event>{
                          {LOG_ERR, "type=SUBSCRIPTION action='register' consumer_uuid='' "
                                    "text='Response error: Wrong user name or password. Server response: "
                                    "Invalid Credentials'"},
                          {LOG_INFO, "type=SUBSCRIPTION action='register' consumer_uuid='" + uuid +
                                         "' text='The system has been registered with ID: " + uuid + "'"},
                          {LOG_INFO, "type=SUBSCRIPTION action='unregister' text='System has been unregistered.'"},
                          {LOG_INFO, "type=SUBSCRIPTION action='unregister' text='The system is not registered.'"},
                      }));
}

TEST_F(RegistrationServer, UnregistrationOfAnUnregisteredHost)
{
    // With no identity on disk, nothing is sent and the result is NotRegistered.
    const ClientStatus status = OrvelSubscription::unregisterClient("");
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_EQ(status.message, "The system is not registered.");
    EXPECT_TRUE(server().requestLog().empty());
}

TEST_F(RegistrationServer, UnregistrationAnswers)
{
    namespace Code = OrvelSubscription::ClientCode;
    struct Case {
        unsigned status;
        const char* body;
        uint32_t code;
        std::string message;
    };
    // 200 with an empty body counts as done, like 204. A 404 is a refusal, and the host stays
    // registered. A 410 means the server already deleted the consumer, so the local identity is
    // dropped too.
    const Case cases[] = {
        {200, "{}", Code::NotRegistered, "System has been unregistered."},
        {404, R"({"displayMessage": "Unit u1 could not be found."})", Code::Failed,
         "Server response: Unit u1 could not be found."},
        // Deleted at the server already: nothing is left to give back.
        {410, R"({"displayMessage": "Unit u1 has been deleted", "deletedId": "u1"})", Code::NotRegistered,
         "System has been unregistered (the server had already deleted it)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case starts from a reset server and an empty consumer directory and registers alice
        // anew, so the fault meets a consumer that exists at the server.
        server().reset();
        fs::remove_all(testRoot().consumerDir());
        consumer().reload();
        registerAlice();
        testsupport::FaultPlan fault;
        fault.endpoint = testsupport::endpoint::UNREGISTER;
        fault.status = c.status;
        fault.body = c.body;
        fault.contentType = "application/json";
        server().injectFault(fault);

        const ClientStatus status = OrvelSubscription::unregisterClient("");

        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        // A refusal leaves the host registered as far as it knows.
        EXPECT_EQ(OrvelSubscription::clientStatus().code,
                  c.code == Code::NotRegistered ? Code::NotRegistered : Code::Registered);
    }
}

TEST_F(RegistrationServer, UnregistrationOfAConsumerDeletedElsewhere)
{
    registerAlice();
    // The identity is copied aside, deleted at the server by a real unregistration, then put back
    // and reloaded. The next unregistration uses an identity the server no longer knows.
    const fs::path saved = root() / "saved";
    fs::copy(testRoot().consumerDir(), saved);
    ASSERT_EQ(OrvelSubscription::unregisterClient("").code, OrvelSubscription::ClientCode::NotRegistered);
    fs::copy(saved, testRoot().consumerDir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    consumer().reload();

    const ClientStatus status = OrvelSubscription::unregisterClient("");

    // The host is not left holding an identity the server has deleted.
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_EQ(status.message, "System has been unregistered (the server had already deleted it).");
    // The server answers 410, which counts as done, and the restored files are removed.
    EXPECT_EQ(server().requestLog("unregister").back().status, 410u);
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "key.pem"));
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::NotRegistered);
}

TEST_F(RegistrationServer, LostRegistrationAnswerIsNotSentAgain)
{
    // The server creates the consumer, then drops the connection before answering, once.
    testsupport::FaultPlan lost;
    lost.endpoint = testsupport::endpoint::REGISTER;
    lost.kind = "drop";
    lost.afterHandler = true;
    lost.times = 1;
    server().injectFault(lost);

    const ClientStatus status = OrvelSubscription::registerClient(ALICE, ALICE_PASSWORD, "", "", false);

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_THAT(status.message, HasSubstr("may have registered this host"));
    EXPECT_THAT(status.message, HasSubstr("register --force"));
    // The registration is not sent again, so the server holds exactly one consumer. The message
    // warns that it may exist and points to --force; no certificate was written.
    EXPECT_EQ(server().requestLog(testsupport::endpoint::REGISTER).size(), 1u);
    EXPECT_EQ(server().state().at("consumers").size(), 1u);
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
}

TEST_F(RegistrationServer, LostUnregistrationAnswerIsAskedAgainAndCountsAsDone)
{
    registerAlice();
    // The deletion is carried out at the server, then the answer is dropped, once.
    testsupport::FaultPlan lost;
    lost.endpoint = testsupport::endpoint::UNREGISTER;
    lost.kind = "drop";
    lost.afterHandler = true;
    lost.times = 1;
    server().injectFault(lost);

    const ClientStatus status = OrvelSubscription::unregisterClient("");

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::NotRegistered) << status.message;
    const auto log = server().requestLog(testsupport::endpoint::UNREGISTER);
    // The client asks again on a new connection; the second answer, 410 because the consumer is
    // already gone, counts as done.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].status, 410u);
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::NotRegistered);
}

TEST_F(RegistrationServer, UnreadableKeyIsATransportFailure)
{
    registerAlice();
    // Replaces the key with text that is not a key, keeping owner-only permissions.
    certfactory::writeFile(testRoot().consumerDir() / "key.pem", "not a key", 0600);

    const ClientStatus status = OrvelSubscription::unregisterClient("");

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    // The failure is found while setting up TLS, so nothing is sent. The message names both files,
    // and the certificate stays.
    EXPECT_THAT(status.message,
                StartsWith("The client key " + consumer().getKeyFile() +
                           " cannot be used with the client certificate " + consumer().getCertFile() + ": "));
    EXPECT_TRUE(server().requestLog("unregister").empty());
    EXPECT_TRUE(fs::exists(testRoot().consumerDir() / "cert.pem"));
}

TEST_F(RegistrationServer, ChainThatCannotBeRemovedIsReported)
{
    registerAlice();
    // Puts a non-empty directory where the chain file was, so removing the chain fails.
    fs::remove(chainFile());
    certfactory::writeFile(chainFile() / "blocker", "x");

    const ClientStatus status = OrvelSubscription::unregisterClient("");

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    // The consumer files are still removed; only the summary reports the error.
    EXPECT_EQ(status.message, "System has been unregistered with errors, please check the log.");
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_FALSE(consumer().isValid());
}

TEST_F(RegistrationServer, KeyThatCannotBeRemovedKeepsTheRest)
{
    registerAlice();
    const auto ent = regtest::entitlement("ent-1", "7001");
    certfactory::writeFile(testRoot().entitlementDir() / "11.pem", ent.certPem);
    certfactory::writeFile(testRoot().entitlementDir() / "11-key.pem", ent.keyPem, 0600);
    // The key path must be taken before the swap below replaces the file with a directory.
    const fs::path key = consumer().getKeyFile();

    // The server answers late; as soon as the TLS setup has read the key,
    // it is swapped for something that cannot be deleted. The TLS setup's
    // is the second read: the first is the identity read again under the
    // state lock.
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::UNREGISTER;
    fault.kind = "delay";
    fault.delayMs = 1000;
    server().injectFault(fault);
    // Counts the times the key file is opened for reading and then closed. CLOEXEC keeps the
    // descriptor out of any child process.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, key.c_str(), IN_CLOSE_NOWRITE), 0);

    // Runs on its own thread; the delayed answer keeps it waiting while this thread swaps the key.
    auto unregistration = std::async(std::launch::async, [] { return OrvelSubscription::unregisterClient(""); });
    // Aligned so the buffer can be read as inotify_event records.
    alignas(inotify_event) char buffer[4096];
    // A single read may return several events. Each record is the header plus its name length, and
    // each one counts as one read of the key.
    for (int reads = 0; reads < 2;) {
        const ssize_t size = ::read(watch, buffer, sizeof(buffer));
        ASSERT_GT(size, 0);
        for (const char* at = buffer; at < buffer + size; ++reads) {
            at += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(at)->len;
        }
    }
    ::close(watch);
    // Keeps the key's contents, then puts a non-empty directory at its path so deleting the key
    // fails.
    const std::string keyPem = regtest::readFile(key);
    fs::remove(key);
    certfactory::writeFile(key / "blocker", "x");
    const ClientStatus status = unregistration.get();

    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::Failed);
    EXPECT_EQ(status.message, "System has been unregistered with errors, please check the log.");
    // After the key cannot be removed, the entitlement files and the chain stay, while the
    // certificate is gone.
    EXPECT_TRUE(fs::exists(testRoot().entitlementDir() / "11.pem"));
    EXPECT_TRUE(fs::exists(chainFile()));
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
    // Reloaded from what remains: no certificate, no identity.
    EXPECT_FALSE(consumer().isValid());
    // Shows the key still held a key when it was swapped, so the watched reads were of the real
    // file.
    EXPECT_FALSE(keyPem.empty());
}

} // namespace
