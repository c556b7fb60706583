// The server's operations above the transport, against the local
// subscription server: the answers read into values, and what a failure
// tells its caller (no answer, a refusal with its status, an answer that
// cannot be read, an answer that was lost).

#include "client/orvelclient.h"
#include "registration/registerservice.h"
#include "serverapi/serverapi.h"
#include "store/consumer.h"

#include "serverfixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using serverapi::Failure;
using ::testing::HasSubstr;
using testsupport::FaultPlan;
namespace endpoint = testsupport::endpoint;

namespace {

const char* const ALICE = "alice";
const char* const ALICE_PASSWORD = "alice-demo-pass";

class ServerApiServer : public testsupport::ServerFixture {
protected:
    /// Registers alice; the client then authenticates with the new identity.
    void registerHost()
    {
        const auto status = OrvelSubscription::RegisterService(OrvelSubscription::ServiceContext::processWide(m_client))
                                .registerClient(ALICE, ALICE_PASSWORD, "acme", "", "host-id", false);
        ASSERT_EQ(status.code, OrvelSubscription::ClientCode::Registered) << status.message;
        m_client->setAutorizeType(AuthType::Certificate);
        server().clearLog();
    }

    static FaultPlan plan(const char* endpointName, const char* kind, unsigned status = 0, const char* body = nullptr)
    {
        FaultPlan fault;
        fault.endpoint = endpointName;
        fault.kind = kind;
        fault.status = status;
        if (body) {
            fault.body = body;
            fault.contentType = "application/json";
        }
        fault.times = 1;
        return fault;
    }

    std::shared_ptr<OrvelClient> m_client = std::make_shared<OrvelClient>();
};

/// The failure of a result, or a test failure when there is none.
template <typename Result> Failure failureOf(const Result& result)
{
    if (result) {
        ADD_FAILURE() << "the operation succeeded";
        return {};
    }
    return result.error();
}

TEST_F(ServerApiServer, AnswersAreReadIntoValues)
{
    m_client->setCredentials(ALICE, ALICE_PASSWORD);
    const auto owners = serverapi::getOwners(*m_client, ALICE);
    ASSERT_TRUE(owners) << owners.error().message;
    std::vector<std::string> keys;
    for (const auto& owner : *owners) {
        keys.push_back(owner.key);
        EXPECT_FALSE(owner.displayName.empty()) << owner.key;
    }
    EXPECT_THAT(keys, ::testing::Contains("acme"));
    const auto chain = serverapi::getIntermediateCertificates(*m_client);
    ASSERT_TRUE(chain) << chain.error().message;
    EXPECT_THAT(*chain, HasSubstr("-----BEGIN CERTIFICATE-----"));

    registerHost();
    const std::string uuid = consumer().getUuid();
    const auto serials = serverapi::getCertificateSerials(*m_client);
    ASSERT_TRUE(serials) << serials.error().message;
    EXPECT_TRUE(serials->empty());
    // The server leaves out a serial it does not know.
    const auto unknown = serverapi::getCertificate(*m_client, "12345");
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_FALSE(*unknown);
    const auto mode = serverapi::getContentAccessMode(*m_client, "acme");
    ASSERT_TRUE(mode) << mode.error().message;
    EXPECT_FALSE(mode->empty());

    const auto deleted = serverapi::unregisterConsumer(*m_client, uuid);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, serverapi::Deletion::Done);
    // Deleting what the server deleted already is no failure.
    const auto again = serverapi::unregisterConsumer(*m_client, uuid);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, serverapi::Deletion::AlreadyGone);
    // Anything else asked with the deleted consumer's identity is refused as such.
    const Failure gone = failureOf(serverapi::getConsumer(*m_client, uuid));
    EXPECT_TRUE(gone.consumerDeleted());
    EXPECT_THAT(gone.message, HasSubstr("register --force"));
}

TEST_F(ServerApiServer, EachFailureSaysWhatCameBack)
{
    registerHost();
    const std::string uuid = consumer().getUuid();
    struct Case {
        const char* name;
        FaultPlan fault;
        std::function<Failure()> call;
        Failure::Kind kind;
        int status;
        bool answerLost;
        std::string says; ///< part of the message
        std::string cause;
    };
    const std::vector<Case> cases{
        {"refused, in the server's words", plan(endpoint::ATTACH, "status", 403, R"({"displayMessage": "used up"})"),
         [&] { return failureOf(serverapi::attachPool(*m_client, "pool-1", "standard")); }, Failure::Kind::Refused, 403,
         false, "used up", ""},
        {"success that is not JSON", plan(endpoint::SERIALS, "json-not-json"),
         [&] { return failureOf(serverapi::getCertificateSerials(*m_client)); }, Failure::Kind::Unreadable, 200, false,
         "the server's answer could not be read", ""},
        {"a list with an item that is no serial", plan(endpoint::SERIALS, "status", 200, R"([{"serial": "x"}])"),
         [&] { return failureOf(serverapi::getCertificateSerials(*m_client)); }, Failure::Kind::Unreadable, 200, false,
         "could not be read", R"(item 1 ({"serial":"x"}) has no serial that is a whole number)"},
        {"removal that does not say how many", plan(endpoint::REMOVE_ALL, "status", 200, R"({"removed": 2})"),
         [&] { return failureOf(serverapi::removeAllEntitlements(*m_client, uuid)); }, Failure::Kind::Unreadable, 200,
         false, "", R"({"removed":2})"},
        {"an unknown consumer", plan(endpoint::CONSUMER, "status", 404),
         [&] { return failureOf(serverapi::getConsumer(*m_client, uuid)); }, Failure::Kind::Refused, 404, false, "",
         ""},
        // Sent, and the connection closed without an answer: the caller
        // cannot tell whether the server acted.
        {"no answer", plan(endpoint::REGENERATE, "drop"),
         [&] { return failureOf(serverapi::regenerateIdentity(*m_client, uuid)); }, Failure::Kind::Transport, 0, true,
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().injectFault(c.fault);
        const Failure failure = c.call();
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.status, c.status);
        EXPECT_EQ(failure.answerLost, c.answerLost);
        EXPECT_FALSE(failure.message.empty());
        EXPECT_THAT(failure.message, HasSubstr(c.says));
        if (!c.cause.empty()) {
            EXPECT_EQ(failure.cause, c.cause);
        }
        server().clearFaults();
    }
}

// A state change whose answer was lost: a registration is never sent again,
// and the caller hears that the server may have acted on it; a deletion is
// asked once more, and gone on the second asking counts as done.
TEST_F(ServerApiServer, LostAnswersOfStateChanges)
{
    m_client->setCredentials(ALICE, ALICE_PASSWORD);
    FaultPlan lost = plan(endpoint::REGISTER, "drop");
    lost.afterHandler = true;
    server().injectFault(lost);
    web::json::value body = web::json::value::object();
    body["type"] = web::json::value::string("system");
    body["name"] = web::json::value::string("lost-host");
    const Failure registration = failureOf(serverapi::registerConsumer(*m_client, "acme", body, {}));
    EXPECT_EQ(registration.kind, Failure::Kind::Transport);
    EXPECT_TRUE(registration.answerLost);
    EXPECT_EQ(server().requestLog(endpoint::REGISTER).size(), 1u);
    server().clearFaults();

    registerHost();
    lost = plan(endpoint::UNREGISTER, "drop");
    lost.afterHandler = true;
    server().injectFault(lost);
    const auto deleted = serverapi::unregisterConsumer(*m_client, consumer().getUuid());
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, serverapi::Deletion::AlreadyGone);
    EXPECT_EQ(server().requestLog(endpoint::UNREGISTER).size(), 2u);
}

} // namespace
