/*
 * Tests ClearService, which removes the consumer certificate and key, the entitlement certificates
 * and the intermediate chain of the configuration it is handed, and invalidates the Consumer it is
 * handed. Each test gets a TestRoot. populate() writes a registered host into it and reloads the
 * process-wide Consumer, while the syslog writer collects records so the "clean" event can be
 * checked. A parameterised suite breaks one stage at a time and expects the rest done and a
 * failure reported. TearDown deletes the consumer directory and reloads the singleton so no
 * identity passes to the next test.
 */
#include "registration/clearservice.h"

#include "certfactory.h"
#include "testroot.h"

#include "config/config.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "utils/singleton.h"
#include "utils/utils.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string CONSUMER_UUID = "5f2b8c3e-1d4a-4e6b-9c7d-0a1b2c3d4e5f";

const certfactory::MintedCert& consumerCert()
{
    // Built on the first call and kept for the process, under a CA made only for it.
    static const certfactory::MintedCert cert = [] {
        auto caPlan = certfactory::rootCaPlan("Clear CA");
        caPlan.key = certfactory::sharedKey();
        static const certfactory::MintedCert ca = certfactory::mint(caPlan);
        auto plan = certfactory::consumerPlan(CONSUMER_UUID, "admin-org", ca);
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
    return cert;
}

// A path that cannot be deleted, by root either: a directory with content.
void makeUndeletable(const fs::path& path)
{
    // remove_all first, so a file already at the path does not stop create_directories.
    fs::remove_all(path);
    fs::create_directories(path / "content");
}

class ClearTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::setSyslog(true);
        // Each syslog record is collected in m_syslog for hasCleanEvent.
        Logger::setSyslogWriter([this](int, const std::string& record) { m_syslog.push_back(record); });
    }
    void TearDown() override
    {
        // Leave no identity of this root behind in the process-wide object.
        fs::remove_all(m_root.consumerDir());
        // Reloading after the removal leaves the singleton without this root's identity.
        Singleton<Consumer>::instance()->reload();
    }

    // Over the process's identity and this root's configuration.
    ClearService clearService() const { return ClearService(*m_root.config(), *Singleton<Consumer>::instance()); }

    fs::path certFile() const { return m_root.consumerDir() / "cert.pem"; }
    fs::path keyFile() const { return m_root.consumerDir() / "key.pem"; }
    fs::path chainFile() const { return m_root.intermediateDir() / "intermediate-chain.pem"; }

    // A registered host with two entitlements and the chain.
    void populate()
    {
        certfactory::writeFile(certFile(), consumerCert().certPem);
        certfactory::writeFile(keyFile(), consumerCert().keyPem, 0600);
        for (const char* name : {"1.pem", "1-key.pem", "2.pem", "2-key.pem"}) {
            certfactory::writeFile(m_root.entitlementDir() / name, "pem");
        }
        certfactory::writeFile(chainFile(), consumerCert().certPem);
        // The singleton only sees the files written above after a reload; the assertion checks
        // that it took them.
        Singleton<Consumer>::instance()->reload();
        ASSERT_EQ(Singleton<Consumer>::instance()->getUuid(), CONSUMER_UUID);
    }

    bool entitlementsGone() const
    {
        // The entitlement directory may be removed outright or only emptied; both count as
        // cleared.
        return !fs::is_directory(m_root.entitlementDir()) || fs::is_empty(m_root.entitlementDir());
    }

    bool hasCleanEvent(const std::string& text) const
    {
        for (const auto& record : m_syslog) {
            // Action and text must appear in the same record, so a "clean" event carrying the
            // other text does not match.
            if (record.find("action='clean'") != std::string::npos &&
                record.find("text='" + text + "'") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TestRoot m_root;
    std::vector<std::string> m_syslog;
};

TEST_F(ClearTest, ClearsEverythingAndForgetsTheIdentity)
{
    populate();

    const auto status = clearService().clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Success);
    EXPECT_EQ(status.message, "The system has been cleared");
    EXPECT_TRUE(status.details.empty());
    EXPECT_FALSE(fs::exists(certFile()));
    EXPECT_FALSE(fs::exists(keyFile()));
    EXPECT_TRUE(entitlementsGone());
    EXPECT_FALSE(fs::exists(chainFile()));
    EXPECT_FALSE(Singleton<Consumer>::instance()->isValid());
    EXPECT_TRUE(hasCleanEvent("The system has been cleared"));
    EXPECT_EQ(OrvelSubscription::clientStatus().code, OrvelSubscription::ClientCode::NotRegistered);
}

TEST_F(ClearTest, NothingToClearSucceeds)
{
    // The root holds no identity or certificates, and clearing it is still a success.
    const auto status = clearService().clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Success);
    EXPECT_EQ(status.message, "The system has been cleared");
}

TEST_F(ClearTest, NotRootChangesNothing)
{
    populate();
    // The privilege test now answers false process-wide; populate ran first, so the expectations
    // show that nothing was removed.
    utils::setIsRoot([] { return false; });

    const auto status = clearService().clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Failure);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR Insufficient user privileges (use sudo)"));
    EXPECT_TRUE(fs::exists(certFile()));
    EXPECT_TRUE(fs::exists(keyFile()));
    EXPECT_TRUE(fs::exists(chainFile()));
    EXPECT_FALSE(entitlementsGone());
}

// The service clears the identity and the directories it is handed: those of
// another configuration go, the process's own stay.
TEST_F(ClearTest, ClearsOnlyTheFilesOfTheConfigurationItIsGiven)
{
    populate();
    const fs::path other = m_root.root() / "other";
    // The configuration file is absent; the three directories come from the setters below, all
    // under other.
    Config config((other / "absent.yaml").string());
    ASSERT_TRUE(config.setConsumerCertDir((other / "consumer").string()));
    ASSERT_TRUE(config.setEntitlementCertDir((other / "entitlement").string()));
    ASSERT_TRUE(config.setIntermediateCertDir((other / "intermediate").string()));
    certfactory::writeFile(other / "consumer/cert.pem", consumerCert().certPem);
    certfactory::writeFile(other / "consumer/key.pem", consumerCert().keyPem, 0600);
    certfactory::writeFile(other / "entitlement/7.pem", "pem");
    certfactory::writeFile(other / "entitlement/7-key.pem", "pem");
    certfactory::writeFile(other / "intermediate/intermediate-chain.pem", consumerCert().certPem);
    // A separate Consumer over that configuration reads the copy under other, not the singleton's
    // files.
    Consumer consumer(config);
    ASSERT_EQ(consumer.getUuid(), CONSUMER_UUID);

    const auto status = ClearService(config, consumer).clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Success);
    EXPECT_FALSE(consumer.isValid());
    EXPECT_TRUE(fs::is_empty(other / "consumer"));
    EXPECT_TRUE(fs::is_empty(other / "entitlement"));
    EXPECT_TRUE(fs::is_empty(other / "intermediate"));

    EXPECT_TRUE(fs::exists(certFile()));
    EXPECT_TRUE(fs::exists(keyFile()));
    EXPECT_TRUE(fs::exists(chainFile()));
    EXPECT_FALSE(entitlementsGone());
    // The process's singleton keeps its identity: only the Consumer handed to the service is
    // invalidated.
    EXPECT_EQ(Singleton<Consumer>::instance()->getUuid(), CONSUMER_UUID);
}

// One stage fails; every other stage is still done and the result says the
// system was not cleared.
struct StageFailure {
    std::string name;
    std::function<void(ClearTest&, TestRoot&)> breakStage;
    std::string logged;
    // Which of the stages are expected to have worked.
    bool certGone, keyGone, entitlementsGone, chainGone;
};

// The using declarations make the protected path helpers public, so the table's lambdas, which get
// a ClearTest&, can reach them after a static_cast.
class ClearStageTest : public ClearTest, public ::testing::WithParamInterface<StageFailure> {
public:
    using ClearTest::certFile;
    using ClearTest::chainFile;
    using ClearTest::keyFile;
};

// gtest prints a parameter through this, so a failing row shows its name rather than raw bytes.
void PrintTo(const StageFailure& row, std::ostream* out)
{
    *out << row.name;
}

// Each row's four flags are the expected removal of certificate, key, entitlements and chain; only
// the broken stage's flag is false.
const StageFailure STAGE_FAILURES[] = {
    {"CertificateFile", [](ClearTest& t, TestRoot&) { makeUndeletable(static_cast<ClearStageTest&>(t).certFile()); },
     "ERROR Can`t remove ", false, true, true, true},
    {"KeyFile", [](ClearTest& t, TestRoot&) { makeUndeletable(static_cast<ClearStageTest&>(t).keyFile()); },
     "ERROR Can`t remove ", true, false, true, true},
    {"EntitlementStore",
     [](ClearTest&, TestRoot& root) {
         // A directory that cannot be listed: the store throws, the clear goes on.
         const fs::path notADirectory = root.root() / "entitlement-file";
         std::ofstream(notADirectory) << "x";
         root.config()->setEntitlementCertDir(notADirectory.string());
     },
     "ERROR Entitlement manager cleanup error", true, true, false, true},
    {"IntermediateChain", [](ClearTest& t, TestRoot&) { makeUndeletable(static_cast<ClearStageTest&>(t).chainFile()); },
     "ERROR Intermediate certificates manager cleanup error", true, true, true, false},
};

TEST_P(ClearStageTest, OtherStagesAreStillDone)
{
    const StageFailure& failure = GetParam();
    populate();
    failure.breakStage(*this, m_root);

    const auto status = clearService().clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Failure);
    EXPECT_EQ(status.message, "The system has not been cleared");
    EXPECT_THAT(m_root.readLog(), HasSubstr(failure.logged));
    EXPECT_TRUE(hasCleanEvent("The system has not been cleared"));
    EXPECT_EQ(!fs::exists(certFile()), failure.certGone);
    EXPECT_EQ(!fs::exists(keyFile()), failure.keyGone);
    EXPECT_EQ(entitlementsGone(), failure.entitlementsGone);
    EXPECT_EQ(!fs::exists(chainFile()), failure.chainGone);
}

// Each case is named after its row, as in Stages/ClearStageTest.OtherStagesAreStillDone/KeyFile.
INSTANTIATE_TEST_SUITE_P(Stages, ClearStageTest, ::testing::ValuesIn(STAGE_FAILURES),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClearTest, EntryPointReachesTheClear)
{
    populate();

    // The entry point takes no configuration; the test expects it to reach this fixture's root all
    // the same.
    const auto status = InterfaceCandidates::clear();

    EXPECT_EQ(status.code, InterfaceCandidates::ServiceCode::Success);
    EXPECT_FALSE(fs::exists(certFile()));
}

} // namespace
