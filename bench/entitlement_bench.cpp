// Attaching, automatic attach and listing against the local subscription
// server, and the server-free work behind a pool listing (building the pool
// map, judging product status). Uses the entitlement tests' data set and
// three installed products (two of which find a pool).

#include "entitlement/autoattachservice.h"
#include "store/entitlementmanager.h"
#include "store/installedproductmanager.h"
#include "entitlement/listservice.h"
#include "entitlement/productstatus.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"

#include <orvel-subscription/orvelsubscription.h>

#include "certfactory.h"
#include "localserver.h"
#include "serverhost.h"
#include "testroot.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace OrvelSubscription;

namespace {

// BM_Attach attaches this pool on every iteration, and removeAll hands it back between iterations,
// so each attach starts with no entitlement certificates installed.
const std::string POOL_SELF = "00000000000000000000000000000d04"; // unlimited quantity

/// One server, one temporary root and one registered host for the whole run.
class Environment {
public:
    // The order of steps matters: the server is started before useServer points the configuration
    // at it, and the three product certificates are on disk before the InstalledProductManager
    // singleton is first created and the consumer reloaded. Registration comes last. A nonzero
    // code throws, which leaves environment()'s static unbuilt, so the next benchmark that calls
    // environment() tries the whole set-up again.
    Environment()
    {
        testsupport::LocalServerOptions options;
        options.dataFile = ORVEL_ENTITLEMENT_DATA;
        options.keyType = "ec";
        m_server.start(options);
        benchsupport::useServer(m_root, m_server, "5d1c0e6a3b0f4c2a9e8d7c6b5a493827\n");

        // One CA, minted with the shared key, signs all three product certificates, and each of
        // those uses the shared key as well.
        certfactory::CertPlan caPlan = certfactory::rootCaPlan("Product CA");
        caPlan.key = certfactory::sharedKey();
        const certfactory::MintedCert ca = certfactory::mint(caPlan);
        // Mints a product certificate signed by ca and writes it as "<id>.pem" into dir. info.id
        // is dereferenced, so every call must give an id.
        const auto product = [&](const fs::path& dir, const certfactory::ProductInfo& info) {
            certfactory::CertPlan plan = certfactory::productPlan(info, ca);
            plan.key = certfactory::sharedKey();
            certfactory::writeFile(dir / (*info.id + ".pem"), certfactory::mint(plan).certPem);
        };
        // One product goes into the system product directory and two into the product directory.
        // The third has empty values in its last two fields.
        product(m_root.systemProductDir(), {"9001", "QXSE base 2.0", "2.0", "x86_64", "base", "SE"});
        product(m_root.productDir(), {"9002", "QXDB standard 14", "14", "x86_64", "standard", "DB"});
        product(m_root.productDir(), {"9003", "Office suite", "5.1", "noarch", {}, {}});
        Singleton<InstalledProductManager>::instance();
        Singleton<Consumer>::instance()->reload();

        if (registerClient("alice", "alice-test-pass", "", "acme", false).code != 0) {
            throw std::runtime_error("registration failed");
        }
    }

    // Clears the machine-id file list that useServer set, so HostIdentity no longer names the file
    // inside the temporary root. The members are destroyed after this body.
    ~Environment() { HostIdentity::setMachineIdFiles({}); }

    /// Gives back every attached entitlement so that the next run starts alike.
    void removeAll()
    {
        // Uses a fresh EntitlementManager to read the installed certificates and removes each one
        // by serial through the facade. With nothing installed it does nothing.
        for (const auto& certificate : EntitlementManager().getInstalledCerts()) {
            facade().remove(certificate.getSerialNumber());
        }
    }

    static OrvelLicense& facade() { return *Singleton<OrvelLicense>::instance(); }

private:
    // Declared before m_root, so the server is built first and destroyed last.
    testsupport::LocalServer m_server;
    TestRoot m_root;
};

Environment& environment()
{
    // Built on the first call, shared by every benchmark in the run, and destroyed at program
    // exit.
    static Environment env;
    return env;
}

void BM_Attach(benchmark::State& state)
{
    Environment& env = environment();
    for (auto _ : state) {
        // A nonzero code or any detail entry marks the benchmark as failed with the status message
        // and stops the loop.
        const AttachStatus status = env.facade().attach(POOL_SELF);
        if (status.code != 0 || !status.details.empty()) {
            state.SkipWithError(status.message.c_str());
            break;
        }
        // Only attach is timed, because the clean-up runs while timing is paused.
        state.PauseTiming();
        env.removeAll();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Attach)->Unit(benchmark::kMillisecond);

void BM_AutoAttach(benchmark::State& state)
{
    Environment& env = environment();
    for (auto _ : state) {
        const AutoAttachStatus status = env.facade().autoAttach();
        // Success here means exactly three attached records. Any other count skips with
        // status.message.
        if (status.attached.size() != 3) {
            state.SkipWithError(status.message.c_str());
            break;
        }
        state.PauseTiming();
        env.removeAll();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AutoAttach)->Unit(benchmark::kMillisecond);

void BM_ListPools(benchmark::State& state)
{
    Environment& env = environment();
    for (auto _ : state) {
        // DoNotOptimize keeps the listing result from being discarded, so the call is timed in
        // full.
        benchmark::DoNotOptimize(env.facade().pools(true));
    }
}
BENCHMARK(BM_ListPools)->Unit(benchmark::kMillisecond);

// A pool list as the server sends it, with n pools of three products each.
web::json::value poolList(int n)
{
    // Pool ids are i as 32 lowercase hex digits, e.g. i = 10 gives 30 zeros followed by "0a".
    // Product ids cycle through 9000 to 9049 by (i * 3 + j) % 50, e.g. pool 17, j = 2 gives 53 %
    // 50 = 3, so "9003".
    web::json::value pools = web::json::value::array();
    for (int i = 0; i < n; ++i) {
        web::json::value pool = web::json::value::object();
        pool["id"] = web::json::value::string(fmt::format("{:032x}", i));
        web::json::value provided = web::json::value::array();
        for (int j = 0; j < 3; ++j) {
            web::json::value product = web::json::value::object();
            product["productId"] = web::json::value::string(std::to_string(9000 + (i * 3 + j) % 50));
            product["productName"] = web::json::value::string("QXSE base 2.0");
            product["quantity"] = web::json::value::number(10);
            product["consumed"] = web::json::value::number(2);
            web::json::value licence = web::json::value::object();
            licence["grade"] = web::json::value::string("standard");
            licence["architecture"] = web::json::value::string("x86_64");
            licence["version"] = web::json::value::null();
            product["licenses"][0] = licence;
            provided[j] = product;
        }
        pool["providedProducts"] = provided;
        pools[i] = pool;
    }
    return pools;
}

void BM_CompileOutput(benchmark::State& state)
{
    // state.range(0) is the pool count, 10 or 1000 from the Arg calls below.
    const web::json::value pools = poolList(static_cast<int>(state.range(0)));
    // Twenty installed certificates covering some of the products.
    std::vector<ProductStatusProvider::Coverage> coverage;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < 20; ++i) {
        // Certificate i names product 9000 + i and carries the pair {now - 10, now + 1000}. Of the
        // 50 product ids poolList uses, 9000 to 9019 are named.
        coverage.push_back({std::to_string(i), {now - 10, now + 1000}, {std::to_string(9000 + i)}, "n"});
    }
    // Built once, outside the timed loop, so only compileOutput is measured.
    const ProductStatusProvider statuses(coverage);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ListService::compileOutput(pools, statuses));
    }
    // Counts three products per pool, e.g. with Arg(1000) each iteration adds 3000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_CompileOutput)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
