// Bundles that attack the reader itself: archives that hang, exhaust memory
// or end the process inside libarchive, formats that are no bundle, and
// entries whose declared size their data does not pay for. Each is refused
// with a message naming the bundle; nothing is installed, nothing stays
// behind, and no reader process outlives the import.

#include "archive/importservice.h"

#include "importfixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
using importtest::ImportFixture;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr std::int64_t HUGE_SIZE = 1288490188; // 1.2 GiB

class HostileBundleTest : public ImportFixture {
protected:
    // Tight enough to keep the tests quick, far above what a real bundle needs.
    static utils::ExtractLimits limits()
    {
        utils::ExtractLimits l;
        l.maxMemory = 64 << 20;
        l.timeout = std::chrono::seconds(30);
        return l;
    }

    void expectRefused(const std::list<OrvelSubscription::ProductStatus>& result, const fs::path& archive)
    {
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Failed);
        EXPECT_TRUE(result.front().id.empty());
        EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR Cannot extract " + archive.string() + ": "));
        expectNothingCopied();
        expectTemporaryRemoved();
        // The reader process has been collected.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // Whatever the bundle declared, next to nothing reached the disk.
        std::uintmax_t written = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_root.root())) {
            if (entry.is_regular_file() && entry.path().parent_path() != bundleDir()) {
                written += entry.file_size();
            }
        }
        EXPECT_LT(written, 1u << 20);
    }
};

// ---------------------------------------------------------------------------
// The libarchive test files that loop, grow or exit in libarchive 3.6.2.

struct CorpusRow {
    const char* file;
    const char* record; // the record message, or a pattern for it
    const char* logged; // a pattern the logged reason matches
};

void PrintTo(const CorpusRow& row, std::ostream* out)
{
    *out << row.file;
}

const CorpusRow CORPUS[] = {
    // xar and ISO 9660 are no bundle formats, nor is compress (.Z): they
    // never reach their readers.
    {"test_read_format_xar_doublelink.xar", "Cannot extract archive", "Unrecognized archive format"},
    {"test_read_format_iso_rockridge_ce_loop.iso.Z", "Cannot extract archive", "Unrecognized archive format"},
    // gzip is a bundle filter: the memory bound stops it, as an allocation
    // failure where the address-space limit applies, by the resident-memory
    // watch in sanitizer builds.
    {"test_read_filter_gzip_recursive.gz", "Cannot extract archive|was stopped: it needed more than 64 MiB",
     "Unable to allocate|Cannot allocate|was stopped: it needed more than 64 MiB of memory"},
};

class CorpusTest : public HostileBundleTest, public ::testing::WithParamInterface<CorpusRow> { };

TEST_P(CorpusTest, RefusedWithoutHangingOrDying)
{
    const CorpusRow& row = GetParam();
    const fs::path archive = bundleDir() / (std::string(row.file) + ".tar.gz");
    fs::copy_file(fs::path(ORVEL_ARCHIVE_TEST_DATA) / row.file, archive);

    const auto result = ImportService(limits()).import(archive.string());

    expectRefused(result, archive);
    ASSERT_FALSE(result.empty());
    EXPECT_THAT(result.front().message, ContainsRegex(row.record));
    EXPECT_THAT(m_root.readLog(), ContainsRegex(row.logged));
}

INSTANTIATE_TEST_SUITE_P(Libarchive, CorpusTest, ::testing::ValuesIn(CORPUS), [](const auto& info) {
    std::string name = info.param.file;
    name = name.substr(0, name.find('.'));
    return name.substr(std::string("test_read_").size());
});

// ---------------------------------------------------------------------------
// Small archives that declare far more than they hold.

using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// A pax entry of 1.2 GiB whose data is four bytes and a hole.
void writeSparse(const fs::path& path)
{
    Writer a(archive_write_new(), archive_write_free);
    archivetest::check(archive_write_add_filter_gzip(a.get()), a.get());
    archivetest::check(archive_write_set_format_pax_restricted(a.get()), a.get());
    archivetest::check(archive_write_open_filename(a.get(), path.c_str()), a.get());
    Entry e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), "entitlement/big.pem");
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), HUGE_SIZE);
    archive_entry_sparse_add_entry(e.get(), 0, 4);
    archivetest::check(archive_write_header(a.get(), e.get()), a.get());
    ASSERT_EQ(archive_write_data(a.get(), "abcd", 4), 4);
    archivetest::check(archive_write_close(a.get()), a.get());
}

// An mtree manifest, gzipped: a size with no data behind it at all.
void writeMtree(const fs::path& path)
{
    const std::string manifest = "#mtree\n./entitlement/big.pem type=file size=" + std::to_string(HUGE_SIZE) +
                                 "\n./intermediate/ca.pem type=file size=" + std::to_string(HUGE_SIZE) + "\n";
    Writer a(archive_write_new(), archive_write_free);
    archivetest::check(archive_write_add_filter_gzip(a.get()), a.get());
    archivetest::check(archive_write_set_format_raw(a.get()), a.get());
    archivetest::check(archive_write_open_filename(a.get(), path.c_str()), a.get());
    Entry e(archive_entry_new(), archive_entry_free);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archivetest::check(archive_write_header(a.get(), e.get()), a.get());
    ASSERT_EQ(archive_write_data(a.get(), manifest.data(), manifest.size()), static_cast<la_ssize_t>(manifest.size()));
    archivetest::check(archive_write_close(a.get()), a.get());
}

struct CraftedRow {
    const char* name;
    std::function<void(const fs::path&)> write;
    const char* record;
    const char* logged;
};

void PrintTo(const CraftedRow& row, std::ostream* out)
{
    *out << row.name;
}

const char* const NOT_A_BUNDLE = "Cannot extract archive: it is not a bundle in a form this command reads (.tar.gz, "
                                 ".tgz, .tar.bz2, .tar.xz or .zip)";

const CraftedRow CRAFTED[] = {
    {"SparseEntry", writeSparse, "Archive contains an unsafe entry",
     "Unsafe entry entitlement/big.pem in archive .*: sparse file"},
    {"MtreeSizesWithoutData", writeMtree, NOT_A_BUNDLE, "Unrecognized archive format"},
    // A good bundle in a format that bundles do not come in.
    {"CpioBundle",
     [](const fs::path& path) {
         archivetest::writeArchive(path, importtest::goodBundle(), archivetest::Format::CpioGz);
     },
     NOT_A_BUNDLE, "Unrecognized archive format"},
};

class CraftedTest : public HostileBundleTest, public ::testing::WithParamInterface<CraftedRow> { };

TEST_P(CraftedTest, RefusedBeforeAnythingIsWritten)
{
    const CraftedRow& row = GetParam();
    const fs::path archive = bundleDir() / "crafted.tar.gz";
    row.write(archive);
    ASSERT_LT(fs::file_size(archive), 4096u);

    const auto result = ImportService(limits()).import(archive.string());

    expectRefused(result, archive);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.front().message, row.record);
    EXPECT_THAT(m_root.readLog(), ContainsRegex(row.logged));
}

INSTANTIATE_TEST_SUITE_P(Bundles, CraftedTest, ::testing::ValuesIn(CRAFTED),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that never returns (here: a FIFO that nobody writes, where it
// blocks in open) is killed at the deadline.
TEST_F(HostileBundleTest, ReaderPastItsDeadlineIsKilled)
{
    const fs::path archive = bundleDir() / "fifo.tar.gz";
    ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
    utils::ExtractLimits tight = limits();
    tight.timeout = std::chrono::milliseconds(1500);

    const auto result = ImportService(tight).import(archive.string());

    expectRefused(result, archive);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.front().message,
              "Reading archive " + archive.string() + " was stopped: it took longer than 1.5 seconds");
}

} // namespace
