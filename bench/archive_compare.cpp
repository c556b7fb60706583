// Paired timings of the archive import and export against the tar tool on
// the same data, below a temporary root:
//
//   import of a bundle with N entitlement certificates (and their keys)
//     vs  tar xzf of the same bundle into an empty directory + sync -f
//   export of P installed products (reading the product certificates
//   included)
//     vs  reading the product certificates + tar czf of the product directory
//
// Each round runs the pair back to back after a sync, alternating which goes
// first; the medians of wall-clock and processor time (user + system,
// children included) and their ratios are printed. Nothing is judged: the
// program fails only when an import or export itself fails.
//
//   archive_compare [--rounds R] [--entitlements N,N,...] [--products P]
//   archive_compare --make-bundle FILE N      (only write the bundle)
//   archive_compare --make-products DIR P     (only write the products)

#include "archive/exportservice.h"
#include "archive/importservice.h"

#include "archivetest.h"
#include "benchcerts.h"
#include "certfactory.h"
#include "testroot.h"

#include "store/installedproductmanager.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Cost {
    double wall = 0; // seconds
    double cpu = 0;  // seconds, user + system
    Cost& operator+=(const Cost& other)
    {
        wall += other.wall;
        cpu += other.cpu;
        return *this;
    }
};

double seconds(const struct timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double cpuOf(const struct rusage& usage)
{
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A command, with the processor time of everything it waited for.
Cost runCommand(const std::vector<std::string>& arguments)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage { };
    ::wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << arguments[0] << " failed\n";
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), cpuOf(usage)};
}

// Work in this process, with the processor time of the children it
// collected meanwhile (the import's reader).
Cost measure(const std::function<void()>& work)
{
    struct rusage self0 {
    }, children0{}, self1{}, children1{};
    ::getrusage(RUSAGE_SELF, &self0);
    ::getrusage(RUSAGE_CHILDREN, &children0);
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &self1);
    ::getrusage(RUSAGE_CHILDREN, &children1);
    return {std::chrono::duration<double>(end - start).count(),
            cpuOf(self1) - cpuOf(self0) + cpuOf(children1) - cpuOf(children0)};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(const Cost& cost)
    {
        wall.push_back(cost.wall);
        cpu.push_back(cost.cpu);
    }
};

void report(const std::string& title, const std::string& ours, const Series& own, const std::string& theirs,
            const Series& reference)
{
    const double ownWall = median(own.wall);
    const double ownCpu = median(own.cpu);
    const double refWall = median(reference.wall);
    const double refCpu = median(reference.cpu);
    std::cout << title << " (median of " << own.wall.size() << " rounds)\n"
              << fmt::format("  {:<34} wall {:8.3f} s   cpu {:8.3f} s\n", ours, ownWall, ownCpu)
              << fmt::format("  {:<34} wall {:8.3f} s   cpu {:8.3f} s\n", theirs, refWall, refCpu)
              << fmt::format("  ratio                              wall {:8.2f} x   cpu {:8.2f} x\n\n",
                             ownWall / refWall, ownCpu / refCpu);
}

using benchcerts::issuer;
using benchcerts::productPlan;

void emptyDirectory(const fs::path& directory)
{
    fs::remove_all(directory);
    fs::create_directories(directory);
}

/// A bundle with count entitlement certificates and their keys.
void writeBundle(const fs::path& bundle, int count)
{
    const std::string key = certfactory::sharedKey().pem();
    std::vector<archivetest::Member> members{
        archivetest::file("intermediate/ca.pem", issuer().certPem),
        archivetest::file("consumer/cert.pem", issuer().certPem),
        archivetest::file("consumer/key.pem", key),
    };
    for (int i = 0; i < count; ++i) {
        const std::string serial = std::to_string(1000 + i);
        members.push_back(archivetest::file("entitlement/" + serial + ".pem",
                                            certfactory::mint(productPlan(std::to_string(i), true)).certPem));
        members.push_back(archivetest::file("entitlement/" + serial + "-key.pem", key));
    }
    archivetest::writeArchive(bundle, members);
}

/// count product certificates in directory.
void writeProducts(const fs::path& directory, int count)
{
    fs::create_directories(directory);
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        certfactory::writeFile(directory / (id + ".pem"), certfactory::mint(productPlan(id, false)).certPem);
    }
}

void compareImport(int count, int rounds)
{
    TestRoot root;
    const fs::path bundle = root.root() / "bundle.tar.gz";
    writeBundle(bundle, count);
    const fs::path untarred = root.root() / "untarred";

    Series import;
    Series tar;
    for (int round = 0; round < rounds; ++round) {
        auto runImport = [&] {
            for (const fs::path& d : {root.intermediateDir(), root.entitlementDir(), root.consumerDir()}) {
                emptyDirectory(d);
            }
            ::sync();
            import.add(measure([&] {
                const auto result = ImportService().import(bundle.string());
            if (result.size() != static_cast<size_t>(count)) {
                std::cerr << "import failed: " << (result.empty() ? "" : result.front().message) << "\n";
                std::exit(1);
            }
            }));
    };
    auto runTar = [&] {
        emptyDirectory(untarred);
        ::sync();
        Cost cost = runCommand({"tar", "-xzf", bundle.string(), "-C", untarred.string()});
        cost += runCommand({"sync", "-f", untarred.string()});
        tar.add(cost);
    };
    if (round % 2) {
        runTar();
        runImport();
    } else {
        runImport();
        runTar();
    }
}
report(fmt::format("import, {} entitlement certificates + keys ({} KiB bundle)", count, fs::file_size(bundle) / 1024),
       "ImportService::import", import, "tar xzf + sync -f", tar);
}

void compareExport(int count, int rounds)
{
    TestRoot root;
    writeProducts(root.productDir(), count);
    const fs::path output = root.root() / "export.tar.gz";
    const fs::path tarOutput = root.root() / "products.tar.gz";

    Series exported;
    Series tar;
    for (int round = 0; round < rounds; ++round) {
        auto runExport = [&] {
            ::sync();
            exported.add(measure([&] {
                const InstalledProductManager products;
                if (!ExportService(&products).exportData(output.string(), {})) {
                    std::cerr << "export failed\n";
                    std::exit(1);
                }
            }));
        };
        auto runTar = [&] {
            ::sync();
            Cost cost = measure([] { const InstalledProductManager products; });
            cost += runCommand({"tar", "-czf", tarOutput.string(), "-C", root.productDir().string(), "."});
            tar.add(cost);
        };
        if (round % 2) {
            runTar();
            runExport();
        } else {
            runExport();
            runTar();
        }
    }
    report(fmt::format("export, {} installed products", count), "read products + ExportService", exported,
           "read products + tar czf", tar);
}

std::vector<int> numbers(const std::string& text)
{
    std::vector<int> result;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        result.push_back(std::stoi(item));
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    std::vector<int> entitlements{1000, 10000};
    int products = 1000;
    // The data alone, for scripts/bench.sh to time the command on.
    if (argc == 4 && std::string(argv[1]) == "--make-bundle") {
        writeBundle(argv[2], std::stoi(argv[3]));
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--make-products") {
        writeProducts(argv[2], std::stoi(argv[3]));
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else if (option == "--entitlements") {
            entitlements = numbers(argv[i + 1]);
        } else if (option == "--products") {
            products = std::stoi(argv[i + 1]);
        } else {
            std::cerr << "usage: archive_compare [--rounds R] [--entitlements N,...] [--products P]\n";
            return 2;
        }
    }
    for (int count : entitlements) {
        compareImport(count, rounds);
    }
    if (products > 0) {
        compareExport(products, rounds);
    }
    return 0;
}
