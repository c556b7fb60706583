/*
 * Tests the archive import service from end to end. Each test writes a bundle into a scratch root
 * prepared by the fixture and runs ImportService::import, or the library's import entry point, on
 * it. It then checks the returned ProductStatus records, the log and syslog lines, the files and
 * their modes in the intermediate, entitlement and consumer directories, and that the temporary
 * files are gone. Failure cases and hostile archives are table-driven through value-parameterized
 * suites: each row builds its archive and names what must follow. The last fixture packs bundles
 * with the system tar tool and skips its tests where no tar is installed.
 */
#include "archive/importservice.h"

#include "importfixture.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using archivetest::Format;
using archivetest::Member;
using importtest::goodBundle;
using importtest::ImportFixture;
using importtest::names;
using OrvelSubscription::ProductStatus;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Checks the one-record shape of a failed import: exactly one Failed record with the given message
// and an empty id and serial. An ASSERT here returns only from this helper, so the caller's later
// checks still run after a size mismatch.
void expectFailure(const std::list<ProductStatus>& result, const std::string& message)
{
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Failed);
    EXPECT_EQ(result.front().message, message);
    EXPECT_TRUE(result.front().id.empty());
    EXPECT_TRUE(result.front().serial.empty());
}

// Returns the permission bits of path, set-id and sticky bits included. The 07777 mask drops the
// file-type bits, so a regular file with st_mode 0100600 gives 0600. A failed stat is reported
// with the path, and the zero-initialized struct then yields 0.
unsigned modeOf(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The failure table, row by row: each row prepares its case and names the
// record message and the ERROR lines that must be logged (and must not be).

struct FailureRow {
    // Also the suffix of the test name chosen by the instantiation below, so it must be a valid
    // gtest name and unique across the table.
    std::string name;
    // Returns the archive path to import.
    std::function<std::string(ImportFixture&, TestRoot&)> prepare;
    // "{root}" stands for the scratch root.
    std::string recordMessage;
    // Substrings that must each occur somewhere in the log after the import.
    std::vector<std::string> logged;
    // Substrings that must not occur. They tell which of the two missing kinds was reported, or
    // that no success was logged.
    std::vector<std::string> notLogged;
};

// Re-exports the fixture's bundle helpers as public, so that code holding only an ImportFixture
// reference can reach them through a cast to this class.
class ImportFailureTest : public ImportFixture, public ::testing::WithParamInterface<FailureRow> {
public:
    using ImportFixture::bundleDir;
    using ImportFixture::setTmpdir;
    using ImportFixture::writeBundle;
};

// Writes members as a tar.gz bundle and returns its path. The downcast is sound only because every
// row's prepare is called with the running ImportFailureTest object.
std::string bundle(ImportFixture& f, const std::vector<Member>& members, const std::string& name = "bundle.tar.gz")
{
    return static_cast<ImportFailureTest&>(f).writeBundle(members, Format::TarGz, name).string();
}

// Makes gtest print a row by its name, not by dumping the struct's bytes, in failure output.
void PrintTo(const FailureRow& row, std::ostream* out)
{
    *out << row.name;
}

// Each row gives, in order: name, prepare, the record message, the substrings that must be logged,
// and the substrings that must not be.
const FailureRow FAILURE_ROWS[] = {
    {"ArchiveMissing",
     [](ImportFixture&, TestRoot&) { return std::string("/nonexistent/orvel-import/missing.tar.gz"); },
     "The archive /nonexistent/orvel-import/missing.tar.gz does not exist",
     {"ERROR Cannot extract ", "missing.tar.gz does not exist"},
     {}},
    {"ArchiveCorrupt",
     [](ImportFixture& f, TestRoot&) {
         // 4000 'x' bytes match none of the forms the reader accepts, so extraction fails before
         // any member is seen.
         const fs::path path = static_cast<ImportFailureTest&>(f).bundleDir() / "corrupt.tar.gz";
         std::ofstream(path) << std::string(4000, 'x');
         return path.string();
     },
     "Cannot extract archive: it is not a bundle in a form this command reads (.tar.gz, .tgz, .tar.bz2, .tar.xz "
     "or .zip)",
     {"ERROR Cannot extract "},
     {}},
    {"ArchiveEmpty",
     [](ImportFixture& f, TestRoot&) {
         // Directory members only: the archive extracts but yields no file at all.
         return bundle(f, {archivetest::directory("entitlement"), archivetest::directory("intermediate")});
     },
     "Archive is empty",
     {"ERROR Archive ", " is empty"},
     {}},
    {"NoIntermediate",
     [](ImportFixture& f, TestRoot&) {
         // An entitlement certificate without any intermediate directory. The row checks that only
         // the intermediate lack is logged.
         return bundle(f, {archivetest::file("entitlement/1.pem", importtest::entitlementPem("1"))});
     },
     "Archive does not contain necessary files",
     {"does not contain intermediate certificates"},
     {"does not contain entitlement certificates"}},
    {"NoEntitlement",
     [](ImportFixture& f, TestRoot&) {
         // The mirror case: an intermediate certificate without any entitlement directory.
         return bundle(f, {archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem)});
     },
     "Archive does not contain necessary files",
     {"does not contain entitlement certificates"},
     {"does not contain intermediate certificates"}},
    {"NeitherKind",
     [](ImportFixture& f, TestRoot&) {
         // Files are present, but none sit under intermediate or entitlement, so both lacks are
         // logged while the record message stays the same.
         return bundle(f, {archivetest::file("consumer/cert.pem", "x"), archivetest::file("notes.txt", "x")});
     },
     "Archive does not contain necessary files",
     {"does not contain intermediate certificates", "does not contain entitlement certificates"},
     {}},
    {"CopyFails",
     [](ImportFixture& f, TestRoot& root) {
         // The entitlement directory would have to be created below a file.
         std::ofstream(root.root() / "blocker") << "x";
         // Placing the entitlement directory below a regular file makes its creation fail with
         // "Not a directory", which reaches the record message through "{root}".
         root.config()->setEntitlementCertDir((root.root() / "blocker" / "entitlement").string());
         // The bundle itself is complete, so the failure can only come from the install step.
         return bundle(f, goodBundle());
     },
     "The import failed: Cannot create directory {root}/blocker/entitlement: Not a directory",
     {"ERROR The import failed: Cannot create directory"},
     {"Successful import"}},
};

// For each row: prepare, import, put the scratch root into the expected message, then check the
// record, the log lines, the import event and the removal of temporary files.
TEST_P(ImportFailureTest, RecordLogEventAndCleanup)
{
    const FailureRow& row = GetParam();
    const std::string archive = row.prepare(*this, m_root);

    const auto result = ImportService().import(archive);

    std::string expected = row.recordMessage;
    // Only the first "{root}" is replaced, and 6 is its length. With root /tmp/r, the CopyFails
    // message becomes "...directory /tmp/r/blocker/entitlement: Not a directory".
    if (const auto at = expected.find("{root}"); at != std::string::npos) {
        expected.replace(at, 6, m_root.root().string());
    }
    expectFailure(result, expected);
    const std::string log = m_root.readLog();
    for (const auto& text : row.logged) {
        EXPECT_THAT(log, HasSubstr(text));
    }
    for (const auto& text : row.notLogged) {
        EXPECT_THAT(log, Not(HasSubstr(text)));
    }
    // A failed import still leaves an event carrying action='import' among the captured syslog
    // records.
    EXPECT_TRUE(std::any_of(m_syslog.begin(), m_syslog.end(), [](const std::string& r) {
        return r.find("action='import'") != std::string::npos;
    })) << "no import event";
    expectTemporaryRemoved();
}

INSTANTIATE_TEST_SUITE_P(Table, ImportFailureTest, ::testing::ValuesIn(FAILURE_ROWS),
                         [](const auto& info) { return info.param.name; });

// All or nothing: the intermediate and consumer files are not installed
// when the entitlement directory cannot be made.
TEST_F(ImportFixture, FailedInstallLeavesTheOtherDirectoriesAlone)
{
    // The same blocker as the CopyFails row. The consumer directory is removed so the test can see
    // whether the import creates it.
    std::ofstream(m_root.root() / "blocker") << "x";
    m_root.config()->setEntitlementCertDir((m_root.root() / "blocker" / "entitlement").string());
    fs::remove_all(m_root.consumerDir());

    expectFailure(ImportService().import(writeBundle(goodBundle()).string()),
                  "The import failed: Cannot create directory " + (m_root.root() / "blocker" / "entitlement").string() +
                      ": Not a directory");
    // The intermediate files come before the entitlement directory in a good bundle, yet none of
    // them may be installed.
    EXPECT_TRUE(names(m_root.intermediateDir()).empty());
    // A directory made during the import must be removed again when the install fails.
    EXPECT_FALSE(fs::exists(m_root.consumerDir())) << "a directory made for the import stays";
}

// ---------------------------------------------------------------------------
// Successful imports.

// The content decides, not the name: every form the reader reads is
// imported whatever the file is called.
TEST_F(ImportFixture, AnyNameAndFormTheReaderReads)
{
    // Each case pairs a content format with a file name that does not announce it: an upper-case
    // suffix, no suffix, or .tgz.
    const struct {
        Format format;
        const char* name;
    } cases[] = {
        {Format::TarGz, "bundle.tgz"},
        {Format::TarGz, "bundle.TAR.GZ"},
        {Format::TarGz, "bundle"},
        {Format::Zip, "bundle.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the entitlement directory between cases means the check below sees only what
        // this case installed.
        fs::remove_all(m_root.entitlementDir());
        const auto result = ImportService().import(writeBundle(goodBundle(), c.format, c.name).string());
        ASSERT_FALSE(result.empty());
        // Streams the record message, so a refused form shows the reason.
        EXPECT_NE(result.front().code, OrvelSubscription::ProductCode::Failed) << result.front().message;
        EXPECT_FALSE(names(m_root.entitlementDir()).empty());
    }
}

TEST_F(ImportFixture, FilesAreClassifiedByTheirDirectory)
{
    const std::string cert = importtest::entitlementPem("100");
    // The match is on the directory holding the file at any depth: "deep/nested/intermediate" and
    // "bundle/entitlement" both count.
    const std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem),
        archivetest::file("deep/nested/intermediate/ca2.pem", importtest::certificates().root.certPem),
        archivetest::file("bundle/entitlement/1.pem", cert),
        archivetest::file("bundle/entitlement/1-key.pem", importtest::keyPem()),
        archivetest::file("consumer/cert.pem", cert),
        archivetest::file("consumer/key.pem", importtest::keyPem()),
        // Ignored: not directly in one of the three directories, or not .pem.
        archivetest::file("entitlement/sub/2.pem", cert),
        archivetest::file("entitlement.pem", cert),
        archivetest::file("entitlement/3.PEM", cert),
        archivetest::file("entitlement/notes.txt", "x"),
        archivetest::file("xentitlement/4.pem", cert),
        archivetest::file("other/5.pem", cert),
    };
    // Collects every progress step the service reports, in order.
    std::vector<OrvelSubscription::Progress> progress;
    // Every reported Progress carries the operation given here; the loop below checks it on each
    // step.
    const OrvelSubscription::ProgressReporter reporter(
        [&progress](const OrvelSubscription::Progress& step) { progress.push_back(step); },
        OrvelSubscription::Operation::Import);

    const fs::path bundlePath = writeBundle(members);
    // Empty braces keep the default extract limits and add only the reporter.
    const auto result = ImportService({}, reporter).import(bundlePath.string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(names(m_root.intermediateDir()), (std::set<std::string>{"ca.pem", "ca2.pem"}));
    EXPECT_EQ(names(m_root.entitlementDir()), (std::set<std::string>{"1.pem", "1-key.pem"}));
    EXPECT_EQ(names(m_root.consumerDir()), (std::set<std::string>{"cert.pem", "key.pem"}));
    expectTemporaryRemoved();
    // One step per file read, in the archive's order (the files left out are
    // not counted), then the check of the whole bundle, and only then the
    // install of what was read.
    const std::vector<std::string> steps{"Reading intermediate/ca.pem",
                                         "Reading deep/nested/intermediate/ca2.pem",
                                         "Reading bundle/entitlement/1.pem",
                                         "Reading bundle/entitlement/1-key.pem",
                                         "Reading consumer/cert.pem",
                                         "Reading consumer/key.pem",
                                         "Checking the files read from " + bundlePath.string(),
                                         "Installing 6 certificate and key file(s)"};
    ASSERT_EQ(progress.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(progress[i].operation, OrvelSubscription::Operation::Import);
        // Steps are numbered from 1, and total stays 0 on every step.
        EXPECT_EQ(progress[i].step, i + 1);
        EXPECT_EQ(progress[i].total, 0u);
        EXPECT_EQ(progress[i].text, steps[i]);
    }
}

// A bundle that fails its checks installs nothing, and no step says so.
TEST_F(ImportFixture, ARefusedBundleReportsNoInstallStep)
{
    std::vector<std::string> texts;
    const OrvelSubscription::ProgressReporter reporter(
        [&texts](const OrvelSubscription::Progress& step) { texts.push_back(step.text); },
        OrvelSubscription::Operation::Import);
    // Entitlement files without any intermediate certificate, so the check of the bundle refuses
    // it.
    const fs::path bundlePath = writeBundle({archivetest::file("entitlement/1.pem", importtest::entitlementPem("100")),
                                             archivetest::file("entitlement/1-key.pem", importtest::keyPem())});

    const auto result = ImportService({}, reporter).import(bundlePath.string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Failed);
    // The sequence stops at the check step; the install step never appears.
    EXPECT_EQ(texts, (std::vector<std::string>{"Reading entitlement/1.pem", "Reading entitlement/1-key.pem",
                                               "Checking the files read from " + bundlePath.string()}));
    // Nothing read before the refusal reaches the system directory.
    EXPECT_TRUE(names(m_root.entitlementDir()).empty());
}

// Calls the classifier directly, without any archive.
TEST_F(ImportFixture, FilterClearsTheVectorsAndKeepsInputOrder)
{
    const std::vector<fs::path> files{
        "/t/a/entitlement/9.pem", "/t/intermediate/b.pem", "/t/entitlement/1.pem",
        "/t/consumer/key.pem",    "/t/consumer/sub/x.pem", "/t/intermediate/a.pem",
    };
    // Pre-filled with "stale" to show that the outputs are cleared first, not appended to.
    std::vector<fs::path> intermediate{"stale"}, entitlement{"stale"}, consumer{"stale"};

    ImportService().filterFilesToImport(files, &intermediate, &entitlement, &consumer);

    // Order follows the input: b.pem comes before a.pem.
    EXPECT_EQ(intermediate, (std::vector<fs::path>{"/t/intermediate/b.pem", "/t/intermediate/a.pem"}));
    // "/t/a/entitlement/9.pem" counts because its parent directory is named entitlement, whatever
    // lies above it.
    EXPECT_EQ(entitlement, (std::vector<fs::path>{"/t/a/entitlement/9.pem", "/t/entitlement/1.pem"}));
    // "/t/consumer/sub/x.pem" is dropped because it is not directly in consumer.
    EXPECT_EQ(consumer, (std::vector<fs::path>{"/t/consumer/key.pem"}));
}

// Valid certificates give one record each (duplicates kept); expired ones
// and keys are copied but give none.
TEST_F(ImportFixture, RecordsForValidEntitlementCertificates)
{
    // Certificate 200 is built with the extra flag true and gives no record, as the comment above
    // says of expired ones. The key gives none either.
    std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem),
        archivetest::file("entitlement/a.pem", importtest::entitlementPem("100")),
        archivetest::file("entitlement/b.pem", importtest::entitlementPem("200", true)),
        archivetest::file("entitlement/b-key.pem", importtest::keyPem()),
        archivetest::file("entitlement/c.pem", importtest::entitlementPem("300")),
        archivetest::file("entitlement/d.pem", importtest::entitlementPem("300")),
    };

    const auto result = ImportService().import(writeBundle(members).string());

    std::vector<std::string> ids;
    for (const auto& record : result) {
        ids.push_back(record.id);
        EXPECT_EQ(record.code, OrvelSubscription::ProductCode::Subscribed) << record.id;
        EXPECT_EQ(record.message, "Subscribed");
        EXPECT_FALSE(record.serial.empty());
        // A non-zero second lifeTime value shows that the end of validity was filled in.
        EXPECT_NE(record.lifeTime.second, 0);
    }
    // "300" appears twice: c.pem and d.pem carry the same certificate, and each gives its own
    // record.
    EXPECT_THAT(ids, UnorderedElementsAre("100", "300", "300"));
    EXPECT_EQ(names(m_root.entitlementDir()), (std::set<std::string>{"a.pem", "b.pem", "b-key.pem", "c.pem", "d.pem"}));
    // Success shows both in the INFO log line and as an event.
    EXPECT_THAT(m_root.readLog(), HasSubstr("INFO Successful import"));
    EXPECT_TRUE(hasEvent("Successful import"));
    expectTemporaryRemoved();
}

// Records follow the files as installed: a later member of the same name
// takes the place of the earlier one, also when it is no certificate, and a
// file that is no certificate is installed without a record.
TEST_F(ImportFixture, RecordsFollowTheLastMemberOfEachName)
{
    // a.pem and b.pem each appear twice, and the second member of each name is the one installed.
    const std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem),
        archivetest::file("entitlement/a.pem", importtest::entitlementPem("100")),
        archivetest::file("entitlement/b.pem", importtest::entitlementPem("200")),
        archivetest::file("entitlement/junk.pem", "not a certificate\n"),
        archivetest::file("entitlement/a.pem", importtest::entitlementPem("500")),
        archivetest::file("entitlement/b.pem", "replaced by text\n"),
    };

    const auto result = ImportService().import(writeBundle(members).string());

    // One record only. a.pem now holds 500, while b.pem and junk.pem hold text and give none.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().id, "500");
    EXPECT_EQ(names(m_root.entitlementDir()), (std::set<std::string>{"a.pem", "b.pem", "junk.pem"}));
    std::ifstream installed(m_root.entitlementDir() / "b.pem");
    // The installed b.pem holds the later text, not certificate 200.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), "replaced by text\n");
}

TEST_F(ImportFixture, OnlyExpiredCertificatesGiveAnEmptyList)
{
    const std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem),
        archivetest::file("entitlement/old.pem", importtest::entitlementPem("100", true)),
    };

    const auto result = ImportService().import(writeBundle(members).string());

    // Expired-only is a success with an empty list, not a Failed record.
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(names(m_root.entitlementDir()), std::set<std::string>{"old.pem"});
    EXPECT_THAT(m_root.readLog(), HasSubstr("INFO Successful import"));
}

TEST_F(ImportFixture, ConsumerFilesAreOptionalAndTheDirectoryIsCreated)
{
    fs::remove_all(m_root.consumerDir());
    std::vector<Member> members = goodBundle();
    // Relies on goodBundle listing its consumer members after the first four.
    members.resize(4); // chain, entitlement and key only

    const auto result = ImportService().import(writeBundle(members).string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().id, "100");
    // The consumer directory was removed above, and the import recreates it even with no consumer
    // files to install.
    EXPECT_TRUE(fs::is_directory(m_root.consumerDir()));
}

TEST_F(ImportFixture, ZipArchiveNamedTarGzIsImported)
{
    // The default name bundle.tar.gz is used on zip content.
    const auto result = ImportService().import(writeBundle(goodBundle(), Format::Zip).string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().id, "100");
    // The entitlement files of goodBundle are named 11.pem and 11-key.pem.
    EXPECT_EQ(names(m_root.entitlementDir()), (std::set<std::string>{"11.pem", "11-key.pem"}));
    expectTemporaryRemoved();
}

// Private keys land with 0600 whatever the archive says (also when they
// replace a more open file); no set-id bit or write access for others comes
// from the archive.
TEST_F(ImportFixture, KeysArePrivateAndArchiveModesAreMasked)
{
    // An existing key at 0644 that the import must replace with a 0600 file.
    std::ofstream(m_root.entitlementDir() / "11-key.pem") << "old key";
    fs::permissions(m_root.entitlementDir() / "11-key.pem", fs::perms(0644));
    const std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem, 06777),
        archivetest::file("entitlement/11.pem", importtest::entitlementPem("100"), 04755),
        archivetest::file("entitlement/11-key.pem", importtest::keyPem(), 0644),
        archivetest::file("entitlement/odd-name.pem", importtest::keyPem(), 0664),
        archivetest::file("consumer/cert.pem", importtest::certificates().intermediate.certPem, 0644),
        archivetest::file("consumer/key.pem", importtest::keyPem(), 0666),
    };

    ASSERT_EQ(ImportService().import(writeBundle(members).string()).size(), 1u);

    EXPECT_EQ(modeOf(m_root.entitlementDir() / "11-key.pem"), 0600u);
    // odd-name.pem holds a key without the -key suffix, so keys are found by their content.
    EXPECT_EQ(modeOf(m_root.entitlementDir() / "odd-name.pem"), 0600u);
    EXPECT_EQ(modeOf(m_root.consumerDir() / "key.pem"), 0600u);
    std::ifstream key(m_root.entitlementDir() / "11-key.pem");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), importtest::keyPem());
    for (const fs::path& cert :
         {m_root.intermediateDir() / "ca.pem", m_root.entitlementDir() / "11.pem", m_root.consumerDir() / "cert.pem"}) {
        // The mask 0133 covers owner execute and group and others write and execute. ca.pem, asked
        // for at 06777, must come out without any of these or the set-id and sticky bits.
        EXPECT_EQ(modeOf(cert) & (S_ISUID | S_ISGID | S_ISVTX | 0133), 0u) << cert;
        // The owner must still be able to read and write every certificate.
        EXPECT_EQ(modeOf(cert) & 0600, 0600u) << cert;
    }
}

// The bits come out exactly as above whatever the umask of the importing
// process: files are created with them, the umask can only take bits away,
// and what it took is put back. A key found by its content far into its
// file, after blocks that were already written, ends private too. The
// directories the import makes are 0755, as the store makes them.
TEST_F(ImportFixture, ModesDoNotDependOnTheUmask)
{
    // A key placed after a 200 KiB comment line, so earlier blocks of the file are already written
    // when the key is seen.
    const std::string keyDeepInside = "# " + std::string(200 * 1024, 'x') + "\n" + importtest::keyPem();
    const std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem, 0644),
        archivetest::file("entitlement/11.pem", importtest::entitlementPem("100"), 0640),
        archivetest::file("entitlement/11-key.pem", importtest::keyPem(), 0644),
        archivetest::file("entitlement/bundled.pem", keyDeepInside, 0644),
        archivetest::file("consumer/cert.pem", importtest::certificates().intermediate.certPem, 0600),
        archivetest::file("consumer/key.pem", importtest::keyPem(), 0644),
    };
    const fs::path archive = writeBundle(members);
    // 0277 even takes away the owner's write bit, so the import cannot rely on the umask to shape
    // any mode.
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE(mask);
        fs::remove_all(m_root.entitlementDir());
        fs::remove_all(m_root.consumerDir());
        // The umask is changed only around the import and restored before any ASSERT can return
        // early.
        const mode_t saved = ::umask(mask);
        const auto result = ImportService().import(archive.string());
        ::umask(saved);

        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.front().id, "100");
        // Certificates keep their archive modes exactly (0644, 0640, 0600), and every key is
        // forced to 0600.
        EXPECT_EQ(modeOf(m_root.intermediateDir() / "ca.pem"), 0644u);
        EXPECT_EQ(modeOf(m_root.entitlementDir() / "11.pem"), 0640u);
        EXPECT_EQ(modeOf(m_root.entitlementDir() / "11-key.pem"), 0600u);
        EXPECT_EQ(modeOf(m_root.entitlementDir() / "bundled.pem"), 0600u);
        EXPECT_EQ(modeOf(m_root.consumerDir() / "cert.pem"), 0600u);
        EXPECT_EQ(modeOf(m_root.consumerDir() / "key.pem"), 0600u);
        EXPECT_EQ(modeOf(m_root.entitlementDir()), 0755u);
        EXPECT_EQ(modeOf(m_root.consumerDir()), 0755u);
    }
}

TEST_F(ImportFixture, EntryPointReachesTheImport)
{
    // The library's free function is expected to reach ImportService and give the same single
    // record.
    const auto result = OrvelSubscription::import(writeBundle(goodBundle()).string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().id, "100");
}

// ---------------------------------------------------------------------------
// Hostile archives are refused as a whole: nothing reaches the system
// directories or any other place.

struct HostileRow {
    std::string name;
    // Builds the hostile member from the outside directory, so absolute paths and link targets
    // point there.
    std::function<Member(const fs::path& outside)> member;
    // Rows that set no format are written as tar.gz.
    Format format = Format::TarGz;
};

class HostileImportTest : public ImportFixture, public ::testing::WithParamInterface<HostileRow> {
protected:
    // A directory in the scratch root that is none of the import directories. Nothing may land
    // there.
    fs::path outside() const { return m_root.root() / "outside"; }
};

// A member with only a name and a type, no content, for the device, fifo and socket entries.
Member special(const std::string& name, unsigned type)
{
    Member m;
    m.name = name;
    m.type = type;
    return m;
}

// A hard link is typed as a regular file, with the hardlink flag and a target; a symbolic link
// gets AE_IFLNK and the target.
Member link(const std::string& name, const std::string& target, bool hard)
{
    Member m;
    m.name = name;
    m.type = hard ? AE_IFREG : AE_IFLNK;
    m.link = target;
    m.hardlink = hard;
    return m;
}

void PrintTo(const HostileRow& row, std::ostream* out)
{
    *out << row.name;
}

const HostileRow HOSTILE_ROWS[] = {
    {"AbsolutePath", [](const fs::path& out) { return archivetest::file((out / "evil.pem").string(), "evil"); }},
    {"ParentDirectory", [](const fs::path&) { return archivetest::file("../../outside/evil.pem", "evil"); }},
    {"ParentInsideName",
     [](const fs::path&) { return archivetest::file("entitlement/../../../outside/evil.pem", "evil"); }},
    {"SymbolicLink",
     [](const fs::path& out) { return link("entitlement/link.pem", (out / "victim.pem").string(), false); }},
    {"HardLink", [](const fs::path& out) { return link("entitlement/hard.pem", (out / "victim.pem").string(), true); }},
    {"CharacterDevice", [](const fs::path&) { return special("entitlement/dev.pem", AE_IFCHR); }},
    {"BlockDevice", [](const fs::path&) { return special("entitlement/blk.pem", AE_IFBLK); }},
    {"Fifo", [](const fs::path&) { return special("entitlement/fifo.pem", AE_IFIFO); }},
    // Neither tar nor libarchive's zip writer stores a socket: the zip's
    // central directory is patched to say the member is one.
    {"Socket", [](const fs::path&) { return special("entitlement/sock.pem", AE_IFSOCK); }, Format::ZipSocket},
};

TEST_P(HostileImportTest, WholeArchiveIsRefused)
{
    const HostileRow& row = GetParam();
    fs::create_directories(outside());
    // The victim gives the links a real target, and any overwrite would show in its content.
    std::ofstream(outside() / "victim.pem") << "victim";
    std::vector<Member> members = goodBundle();
    // A complete good bundle plus one hostile member, so the refusal must also cover the valid
    // members.
    members.push_back(row.member(outside()));

    const auto result = ImportService().import(writeBundle(members, row.format).string());

    expectFailure(result, "Archive contains an unsafe entry");
    EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR Cannot extract "));
    EXPECT_THAT(m_root.readLog(), HasSubstr("Unsafe entry "));
    // The good members must not be installed either, and the outside directory must hold only the
    // untouched victim.
    expectNothingCopied();
    EXPECT_EQ(names(outside()), std::set<std::string>{"victim.pem"});
    std::ifstream victim(outside() / "victim.pem");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
    expectTemporaryRemoved();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileImportTest, ::testing::ValuesIn(HOSTILE_ROWS),
                         [](const auto& info) { return info.param.name; });

// A decompression bomb is refused once it passes the bound.
TEST_F(ImportFixture, ArchiveBeyondTheBoundIsRefused)
{
    std::vector<Member> members = goodBundle();
    // 1 MiB of zero bytes compresses small but unpacks far beyond the limit set below.
    members.push_back(archivetest::file("entitlement/big.pem", std::string(1 << 20, '\0')));
    utils::ExtractLimits limits;
    // 64 * 1024 = 65536, the number expected in the log line.
    limits.maxBytes = 64 * 1024;

    const auto result = ImportService(limits).import(writeBundle(members).string());

    expectFailure(result, "Archive is too large to unpack");
    EXPECT_THAT(m_root.readLog(), HasSubstr("unpacks to more than 65536 bytes"));
    expectNothingCopied();
    expectTemporaryRemoved();
}

} // namespace

// ---------------------------------------------------------------------------
// Bundles made by the tar tool, as an administrator makes them: names start
// with "./", links are stored the way GNU tar stores them.

namespace {

// Runs the command through the shell and returns the raw std::system status, which is 0 on
// success.
int run(const std::string& command)
{
    return std::system(command.c_str());
}

// Single quotes keep a path with spaces as one shell word. The path must not itself contain a
// single quote.
std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

} // namespace

class TarToolImportTest : public ImportFixture {
protected:
    // Calls the base SetUp first. The test is then skipped if tar is absent; otherwise the regular
    // files of goodBundle are written into tree() for tar to pack.
    void SetUp() override
    {
        ImportFixture::SetUp();
        if (run("tar --version >/dev/null 2>&1") != 0) {
            // GTEST_SKIP in SetUp skips the test body.
            GTEST_SKIP() << "no tar tool";
        }
        for (const Member& m : goodBundle()) {
            if (m.type == AE_IFREG) {
                certfactory::writeFile(tree() / m.name, m.content);
            }
        }
    }

    fs::path tree() const { return m_root.root() / "tree"; }
    fs::path tarBundle() const { return bundleDir() / "tool.tar.gz"; }
    // Creates tool.tar.gz from the given arguments, discards tar's stderr and returns the exit
    // status.
    int tar(const std::string& arguments)
    {
        return run("tar -czf " + quoted(tarBundle()) + " " + arguments + " 2>/dev/null");
    }
};

TEST_F(TarToolImportTest, BundleWithDotSlashNamesIsImported)
{
    // Packing "." with -C makes every member name start with "./".
    ASSERT_EQ(tar("-C " + quoted(tree()) + " ."), 0);

    const auto result = ImportService().import(tarBundle().string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().id, "100");
    // Both consumer files arrive despite the "./" prefix.
    EXPECT_EQ(names(m_root.consumerDir()), (std::set<std::string>{"cert.pem", "key.pem"}));
    expectTemporaryRemoved();
}

TEST_F(TarToolImportTest, HostileBundlesAreRefused)
{
    const fs::path outside = m_root.root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim.pem") << "victim";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string arguments;
    };
    // Each case changes the tree, or the tar arguments, to produce one hostile member.
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(outside / "victim.pem", tree() / "entitlement/link.pem"); },
         "-C " + quoted(tree()) + " ."},
        {"hard link", [&] { fs::create_hard_link(tree() / "entitlement/11.pem", tree() / "entitlement/22.pem"); },
         "-C " + quoted(tree()) + " ."},
        {"absolute name", [] {}, "-P -C " + quoted(tree()) + " . " + quoted(outside / "victim.pem")},
        {"parent directory", [] {},
         "-P -C " + quoted(tree()) + " . --transform='s|^./consumer/cert.pem|../../outside/evil.pem|'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is rebuilt for each case, so a link made by an earlier case does not carry
        // over.
        fs::remove_all(tree());
        for (const Member& m : goodBundle()) {
            if (m.type == AE_IFREG) {
                certfactory::writeFile(tree() / m.name, m.content);
            }
        }
        c.prepare();
        // tar must succeed, so that the refusal comes from the import and not from a missing
        // archive.
        ASSERT_EQ(tar(c.arguments), 0);

        expectFailure(ImportService().import(tarBundle().string()), "Archive contains an unsafe entry");

        expectNothingCopied();
        EXPECT_EQ(names(outside), std::set<std::string>{"victim.pem"});
        expectTemporaryRemoved();
    }
}
