// Import of a bundle with many entitlement certificates, export of many
// installed products. Everything runs below a temporary root.

#include "archive/exportservice.h"
#include "archive/importservice.h"

#include "archivetest.h"
#include "benchcerts.h"
#include "certfactory.h"
#include "testroot.h"

#include "store/installedproductmanager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using benchcerts::issuer;
using benchcerts::productPlan;

// The import's temporary directories go below the root as well.
class TemporaryDirectory {
public:
    // Remembers both the old value of TMPDIR and whether it was set at all, so that an empty
    // TMPDIR and an absent one can be told apart on restore. The directory is created first so
    // that TMPDIR never names a path that does not exist. The third argument of setenv replaces
    // any existing value.
    explicit TemporaryDirectory(const fs::path& directory)
    {
        const char* saved = std::getenv("TMPDIR");
        m_saved = saved ? saved : "";
        m_had = saved != nullptr;
        fs::create_directories(directory);
        ::setenv("TMPDIR", directory.c_str(), 1);
    }
    // Puts the environment back as it was: a variable that was absent is removed, not left set to
    // an empty string.
    ~TemporaryDirectory()
    {
        if (m_had) {
            ::setenv("TMPDIR", m_saved.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::string m_saved;
    bool m_had = false;
};

// Builds the bundle once, outside the timed loop. It holds the CA, a consumer certificate and key,
// and one certificate and one key file per entitlement. Every key file holds the same shared key.
// With count 10 the archive has 3 + 2 × 10 = 23 members.
void BM_ImportBundle(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TestRoot root;
    TemporaryDirectory temporary(root.root() / "tmp");
    const std::string key = certfactory::sharedKey().pem();
    std::vector<archivetest::Member> members{
        archivetest::file("intermediate/ca.pem", issuer().certPem),
        archivetest::file("consumer/cert.pem", issuer().certPem),
        archivetest::file("consumer/key.pem", key),
    };
    for (int i = 0; i < count; ++i) {
        // Serials start at 1000, so i = 0 gives entitlement/1000.pem and entitlement/1000-key.pem.
        const std::string serial = std::to_string(1000 + i);
        members.push_back(archivetest::file("entitlement/" + serial + ".pem",
                                            certfactory::mint(productPlan(std::to_string(i), true)).certPem));
        members.push_back(archivetest::file("entitlement/" + serial + "-key.pem", key));
    }
    const fs::path bundle = root.root() / "bundle.tar.gz";
    archivetest::writeArchive(bundle, members);

    // Each iteration imports the same unchanged bundle. The import must return exactly one result
    // per entitlement certificate; any other count marks the run as failed and stops it.
    for (auto _ : state) {
        const auto result = ImportService().import(bundle.string());
        if (result.size() != static_cast<size_t>(count)) {
            state.SkipWithError("import did not give one record per certificate");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    // Items are certificates, so the items rate reads as certificates per second, and bundle_bytes
    // shows the size behind each argument.
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["bundle_bytes"] = static_cast<double>(fs::file_size(bundle));
}
BENCHMARK(BM_ImportBundle)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ExportProducts(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TestRoot root;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        certfactory::writeFile(root.productDir() / (id + ".pem"), certfactory::mint(productPlan(id, false)).certPem);
    }
    // Built once before the loop, so its construction is not part of the timed export.
    const InstalledProductManager products;
    const fs::path output = root.root() / "export.tar.gz";

    for (auto _ : state) {
        // Every iteration writes to the same output path. A false return marks the run as failed
        // and stops the loop.
        if (!ExportService(&products).exportData(output.string(), {})) {
            state.SkipWithError("export failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    // Measures the archive left by the last iteration.
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(output));
}
BENCHMARK(BM_ExportProducts)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
