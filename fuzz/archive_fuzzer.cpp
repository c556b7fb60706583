// Offline bundles: the input is the bundle file. It is read by the bounded
// reader, unpacked into a scratch directory, sorted and imported into the
// fuzzing root's certificate directories, and the unpacked files are sorted
// by the import's classifier.
//
// The archive library runs in the reader's child process, where coverage is
// not seen and a sanitizer report ends only the child; the caller reports
// that as a stopped read, which this target turns back into a crash. A read
// stopped for time or memory is the bound at work and not a finding.

#include "fuzzroot.h"

#include "archive/archivereader.h"
#include "archive/extractarchive.h"
#include "archive/importservice.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

utils::ExtractLimits limits()
{
    utils::ExtractLimits bounds;
    bounds.maxBytes = 16u << 20;
    bounds.maxEntries = 2000;
    bounds.maxMemory = 256u << 20;
    bounds.timeout = std::chrono::seconds(10);
    return bounds;
}

/// A reader stopped by a signal, an exit status or damaged output has
/// crashed (or been crashed by a sanitizer): a finding.
void checkReaderSurvived(const std::string& message)
{
    if (message.find("was stopped: the reader") == std::string::npos) {
        return;
    }
    std::fprintf(stderr, "archive reader died: %s\n", message.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzing::FuzzRoot& root = fuzzing::FuzzRoot::instance();
    root.reset();
    const fs::path bundle = root.write("tmp/bundle.tar.gz", data, size);

    const fs::path unpacked = root.path() / "tmp/unpacked";
    ImportService import(limits());
    const auto [message, extracted] = utils::extractArchive(bundle, unpacked, limits());
    checkReaderSurvived(message.str());
    if (extracted) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(unpacked, ec); !ec && it != fs::end(it); it.increment(ec)) {
            files.push_back(it->path());
        }
        std::vector<fs::path> intermediate;
        std::vector<fs::path> entitlement;
        std::vector<fs::path> consumer;
        import.filterFilesToImport(files, &intermediate, &entitlement, &consumer);
        (void)import.extractIds(entitlement);
    }
    for (const auto& record : import.import(bundle.string())) {
        checkReaderSurvived(record.message);
    }
    return 0;
}
