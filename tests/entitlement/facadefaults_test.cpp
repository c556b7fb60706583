// Every public function that promises a record keeps that promise under
// faults: a certificate directory that is not a directory, answers of the
// server that the JSON layer cannot read or that carry unexpected types, and
// an exhausted allocation. Nothing may escape as an exception; the record
// carries the documented failure code and a message that names the cause.

#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"
#include "utils/utils.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/frontend.h>
#include <orvel-subscription/orvelsubscription.h>

#include "certfactory.h"
#include "serverfixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using namespace OrvelSubscription;
using testsupport::FaultPlan;
namespace endpoint = testsupport::endpoint;

namespace {

const char* const USER = "alice";
const char* const PASSWORD = "alice-demo-pass";
const char* const POOL = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01";
const char* const ACTIVATION_KEY = "web-servers";

/// What a call gave back: its record's code and message, or what escaped.
struct Outcome {
    bool threw{false};
    std::string escaped;
    int64_t code{-1};
    std::string message;
};

template <typename Record> Outcome outcomeOf(const Record& record)
{
    return {false, {}, static_cast<int64_t>(record.code), record.message};
}

/// A listing reports a failure as the one record under ERROR_RESPONSE_STATUS.
Outcome outcomeOf(const PoolMap& pools)
{
    const auto failed = pools.find(ERROR_RESPONSE_STATUS);
    if (failed == pools.end() || failed->second.empty()) {
        return {false, {}, -1, "(no failed listing among " + std::to_string(pools.size()) + " entries)"};
    }
    return outcomeOf(failed->second.front());
}

Outcome outcomeOf(const std::list<ProductStatus>& records)
{
    if (records.size() != 1) {
        return {false, {}, -1, "(" + std::to_string(records.size()) + " records)"};
    }
    return outcomeOf(records.front());
}

Outcome outcomeOf(bool done)
{
    return {false, {}, done ? 0 : 1, {}};
}

Outcome run(const std::function<Outcome()>& call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        return {true, e.what(), -1, {}};
    } catch (...) {
        return {true, "(not a std::exception)", -1, {}};
    }
}

enum class Fault {
    EntitlementDirIsFile,     ///< the entitlement directory is a regular file
    EntitlementDirDangling,   ///< ... a symbolic link to nothing
    ArchiveIsDirectory,       ///< the archive to import is a directory
    PoolsNotJson,             ///< the pool list is declared JSON but is not
    PoolsWrongTypes,          ///< the pool list is JSON of unexpected types
    AttachAnswerWrongTypes,   ///< the created entitlement comes back as unexpected JSON
    SerialsNotJson,           ///< the serial list is declared JSON but is not
    CertificatesWrongTypes,   ///< the certificate download is JSON of unexpected types
    OwnersNotJson,            ///< the user's organisations come as HTML
    RegisterAnswerWrongTypes, ///< the new consumer is JSON of unexpected types
    RegisterAnswerNotJson,    ///< ... declared JSON but is not
    AllocationFails,          ///< an allocation fails (std::bad_alloc) once the operation runs
};

class FacadeFaultServer : public testsupport::ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        const fs::path machineId = root() / "machine-id";
        certfactory::writeFile(machineId, "5d1c0e6a3b0f4c2a9e8d7c6b5a493827\n");
        HostIdentity::setMachineIdFiles({machineId.string()});
        // The product of the demo pool POOL, for the automatic attach; the
        // installed products are read once per process, on first use.
        certfactory::CertPlan plan =
            certfactory::productPlan({"7001", "QXSE base 2.0", "2.0", "x86_64", "base", "SE"}, productCa());
        certfactory::writeFile(testRoot().productDir() / "7001.pem", certfactory::mint(plan).certPem);
    }

    static const certfactory::MintedCert& productCa()
    {
        static const certfactory::MintedCert ca = certfactory::mint(certfactory::rootCaPlan("Product CA"));
        return ca;
    }

    void TearDown() override
    {
        utils::setIsRoot([] { return true; });
        HostIdentity::setMachineIdFiles({});
        ServerFixture::TearDown();
    }

    /// Starts a row: a fresh server state and no identity here.
    void freshHost()
    {
        server().reset();
        utils::setIsRoot([] { return true; });
        fs::remove_all(testRoot().consumerDir());
        fs::remove_all(testRoot().entitlementDir());
        fs::create_directories(testRoot().consumerDir());
        fs::create_directories(testRoot().entitlementDir());
        consumer().reload();
    }

    void registerHost()
    {
        const ClientStatus status = registerClient(USER, PASSWORD, "", "acme", false);
        ASSERT_EQ(status.code, ClientCode::Registered) << status.message;
    }

    FaultPlan answer(const std::string& endpointName, const std::string& body)
    {
        FaultPlan plan;
        plan.endpoint = endpointName;
        plan.status = 200;
        plan.body = body;
        plan.contentType = "application/json";
        return plan;
    }

    FaultPlan notJson(const std::string& endpointName)
    {
        FaultPlan plan;
        plan.endpoint = endpointName;
        plan.kind = "json-not-json";
        return plan;
    }

    void apply(Fault fault)
    {
        const fs::path entitlements = testRoot().entitlementDir();
        switch (fault) {
        case Fault::EntitlementDirIsFile:
            fs::remove_all(entitlements);
            certfactory::writeFile(entitlements, "not a directory\n");
            break;
        case Fault::EntitlementDirDangling:
            fs::remove_all(entitlements);
            fs::create_symlink(root() / "gone", entitlements);
            break;
        case Fault::ArchiveIsDirectory:
            fs::create_directories(archive());
            break;
        case Fault::PoolsNotJson:
            server().injectFault(notJson(endpoint::POOLS));
            break;
        case Fault::PoolsWrongTypes:
            server().injectFault(answer(endpoint::POOLS, R"([{"id": 17, "productId": ["x"], "providedProducts": 3}])"));
            break;
        case Fault::AttachAnswerWrongTypes:
            server().injectFault(answer(endpoint::ATTACH, R"([{"pool": "not a pool"}])"));
            break;
        case Fault::SerialsNotJson:
            server().injectFault(notJson(endpoint::SERIALS));
            break;
        case Fault::CertificatesWrongTypes:
            server().injectFault(answer(endpoint::CERTIFICATES, R"([{"serial": "x", "cert": 5, "key": []}])"));
            break;
        case Fault::OwnersNotJson: {
            FaultPlan plan;
            plan.endpoint = endpoint::OWNERS;
            plan.kind = "not-json";
            server().injectFault(plan);
            break;
        }
        case Fault::RegisterAnswerWrongTypes:
            server().injectFault(answer(endpoint::REGISTER, R"({"uuid": 5, "idCert": "none"})"));
            break;
        case Fault::RegisterAnswerNotJson:
            server().injectFault(notJson(endpoint::REGISTER));
            break;
        case Fault::AllocationFails:
            // The privilege test is the first thing every state-changing
            // operation runs inside the library.
            utils::setIsRoot([]() -> bool { throw std::bad_alloc(); });
            break;
        }
    }

    fs::path archive() const { return root() / "bundle.tar.gz"; }
};

// One row per public function and fault. `says` must be part of the message;
// "@ENT@" stands for the entitlement directory and "@CONSUMER@" for the
// consumer directory. Rows with `registered` start from a registered host.
TEST_F(FacadeFaultServer, EveryPublicFunctionReturnsItsFailureRecord)
{
    struct Case {
        const char* name;
        Fault fault;
        bool registered;
        std::function<Outcome()> call;
        int64_t code;
        std::string says;
    };
    const std::string unreadableAnswer = "the server's answer could not be read";
    const std::string unreadablePools = "Cannot read the server's pool list";
    const std::string outOfMemory = "out of memory";
    const std::string badDirectory = "@ENT@: Not a directory";
    const std::vector<Case> cases = {
        // The entitlement store is not a directory.
        {"installed products, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(pools(false)); }, ProductCode::Failed, badDirectory},
        {"available pools, store is a file", Fault::EntitlementDirIsFile, true, [] { return outcomeOf(pools(true)); },
         ProductCode::Failed, badDirectory},
        {"matching pools, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(matchingPools("*")); }, ProductCode::Failed, badDirectory},
        {"attach, store is a file", Fault::EntitlementDirIsFile, true, [] { return outcomeOf(attach(POOL)); },
         AttachCode::Failed, badDirectory},
        {"auto-attach, store is a file", Fault::EntitlementDirIsFile, true, [] { return outcomeOf(autoAttach()); },
         AutoAttachCode::NoPoolList, badDirectory},
        {"remove, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(removeEntitlement("1A")); }, RemoveCode::Failed, badDirectory},
        {"remove all, store is a file", Fault::EntitlementDirIsFile, true, [] { return outcomeOf(removeAll()); },
         RemoveAllCode::Failed, badDirectory},
        {"refresh, store is a file", Fault::EntitlementDirIsFile, true, [] { return outcomeOf(refresh()); },
         RefreshCode::Failed, badDirectory},
        {"installed entitlements, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(installedEntitlements()); }, EntitlementCode::Unreadable, badDirectory},
        {"unregister, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(unregisterClient("")); }, ClientCode::Failed, "@ENT@"},
        {"clean, store is a file", Fault::EntitlementDirIsFile, true,
         [] { return outcomeOf(InterfaceCandidates::clear()); }, InterfaceCandidates::ServiceCode::Failure,
         "The system has not been cleared"},
        {"register with activation keys, store is a file", Fault::EntitlementDirIsFile, false,
         [] {
             // Registered all the same; the certificates are what is missing.
             const ActivationStatus status = registerWithActivationKeys("acme", {ACTIVATION_KEY}, "", false);
             const auto note = status.details.find("downloading");
             return Outcome{false, {}, status.code, note == status.details.end() ? "(no note)" : note->second};
         },
         ActivationCode::Registered, badDirectory},
        // A link to nothing: listing finds nothing, writing fails.
        {"installed products, store is a dangling link", Fault::EntitlementDirDangling, true,
         [] {
             const PoolMap listed = pools(false);
             return outcomeOf(listed.count(LOCAL_POOL) == 1 && listed.count(ERROR_RESPONSE_STATUS) == 0);
         },
         0, ""},
        {"attach, store is a dangling link", Fault::EntitlementDirDangling, true,
         [] { return outcomeOf(attach(POOL)); }, AttachCode::Attached, "Successfully attached to pool"},
        {"installed entitlements, store is a dangling link", Fault::EntitlementDirDangling, true,
         [] { return outcomeOf(installedEntitlements().size() == 0); }, 0, ""},
        // The archive to import is a directory.
        {"import, archive is a directory", Fault::ArchiveIsDirectory, false,
         [this] { return outcomeOf(import(archive().string())); }, ProductCode::Failed, "Cannot extract archive"},
        // Answers of the server that cannot be read.
        {"available pools, not JSON", Fault::PoolsNotJson, true, [] { return outcomeOf(pools(true)); },
         ProductCode::Failed, unreadablePools},
        {"available pools, unexpected types", Fault::PoolsWrongTypes, true, [] { return outcomeOf(pools(true)); },
         ProductCode::Failed, unreadablePools},
        {"matching pools, unexpected types", Fault::PoolsWrongTypes, true, [] { return outcomeOf(matchingPools("*")); },
         ProductCode::Failed, unreadablePools},
        {"attach, pool list not JSON", Fault::PoolsNotJson, true, [] { return outcomeOf(attach(POOL)); },
         AttachCode::Failed, unreadablePools},
        {"attach, answer of unexpected types", Fault::AttachAnswerWrongTypes, true,
         [] { return outcomeOf(attach(POOL)); }, AttachCode::Attached, "Successfully attached to pool"},
        {"auto-attach, pool list of unexpected types", Fault::PoolsWrongTypes, true,
         [] { return outcomeOf(autoAttach()); }, AutoAttachCode::NoPoolList, unreadablePools},
        {"refresh, serial list not JSON", Fault::SerialsNotJson, true, [] { return outcomeOf(refresh()); },
         RefreshCode::Failed, "The server's list of this host's certificates is not usable, so nothing was changed"},
        {"refresh, certificates of unexpected types", Fault::CertificatesWrongTypes, true,
         [] {
             // The attach leaves the host without the certificates the
             // server lists, which the refresh then fetches.
             attach(POOL);
             return outcomeOf(refresh());
         },
         RefreshCode::Failed, ""},
        {"register, organisations not JSON", Fault::OwnersNotJson, false,
         [] { return outcomeOf(registerClient(USER, PASSWORD, "", "", false)); }, ClientCode::Failed, unreadableAnswer},
        {"register, consumer of unexpected types", Fault::RegisterAnswerWrongTypes, false,
         [] { return outcomeOf(registerClient(USER, PASSWORD, "", "acme", false)); }, ClientCode::Failed,
         "The server's answer to the registration is unusable: it names no consumer UUID. Nothing was written."},
        {"register with activation keys, consumer not JSON", Fault::RegisterAnswerNotJson, false,
         [] { return outcomeOf(registerWithActivationKeys("acme", {ACTIVATION_KEY}, "", false)); },
         ActivationCode::Failed, "The answer to the registration request could not be read"},
        // An allocation fails inside the operation.
        {"register, out of memory", Fault::AllocationFails, false,
         [] { return outcomeOf(registerClient(USER, PASSWORD, "", "acme", false)); }, ClientCode::Failed, outOfMemory},
        {"register with activation keys, out of memory", Fault::AllocationFails, false,
         [] { return outcomeOf(registerWithActivationKeys("acme", {ACTIVATION_KEY}, "", false)); },
         ActivationCode::Failed, outOfMemory},
        {"unregister, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(unregisterClient("")); },
         ClientCode::Failed, outOfMemory},
        {"attach, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(attach(POOL)); },
         AttachCode::Failed, outOfMemory},
        {"auto-attach, out of memory", Fault::AllocationFails, true,
         [] {
             // Each attach fails on its own; the run goes on and says so.
             const AutoAttachStatus status = autoAttach();
             return Outcome{false,
                            {},
                            status.code,
                            status.attached.empty() ? "(nothing attached)" : status.attached.front().message};
         },
         AutoAttachCode::SomeNotSubscribed, outOfMemory},
        {"remove, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(removeEntitlement("1A")); },
         RemoveCode::Failed, outOfMemory},
        {"remove all, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(removeAll()); },
         RemoveAllCode::Failed, outOfMemory},
        {"refresh, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(refresh()); },
         RefreshCode::Failed, outOfMemory},
        {"clean, out of memory", Fault::AllocationFails, true, [] { return outcomeOf(InterfaceCandidates::clear()); },
         InterfaceCandidates::ServiceCode::Failure, outOfMemory},
        {"configuration save, out of memory", Fault::AllocationFails, false,
         [] {
             return outcomeOf(InterfaceCandidates::config(InterfaceCandidates::ConfigStatus::Command::Save, {}, {}));
         },
         InterfaceCandidates::ConfigCode::Failure, outOfMemory},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshHost();
        if (c.registered) {
            registerHost();
        }
        apply(c.fault);

        const Outcome outcome = run(c.call);

        server().clearFaults();
        utils::setIsRoot([] { return true; });
        if (outcome.threw) {
            ADD_FAILURE() << "escaped: " << outcome.escaped;
            continue;
        }
        EXPECT_EQ(outcome.code, c.code) << outcome.message;
        std::string says = c.says;
        if (const auto at = says.find("@ENT@"); at != std::string::npos) {
            says.replace(at, 5, testRoot().entitlementDir().string());
        }
        if (const auto at = says.find("@CONSUMER@"); at != std::string::npos) {
            says.replace(at, 10, testRoot().consumerDir().string());
        }
        EXPECT_THAT(outcome.message, ::testing::HasSubstr(says));

        // The store is a directory again for the next row.
        fs::remove_all(testRoot().entitlementDir());
        fs::remove(archive());
    }
}

} // namespace
