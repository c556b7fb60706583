// An import changes the system directories all at once or not at all: after
// an injected failure at any step, after a kill at any step (once the next
// import has run), and when the consumer identity it brings does not fit.

#include "archive/importservice.h"

#include "importfixture.h"

#include "utils/fileops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using archivetest::Member;
using importtest::ImportFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct FileState {
    std::string content;
    unsigned mode = 0;
    bool operator==(const FileState& other) const { return content == other.content && mode == other.mode; }
};

// directory name / file name -> content and mode, hidden files included.
using Snapshot = std::map<std::string, FileState>;

void PrintTo(const FileState& state, std::ostream* out)
{
    *out << "mode " << std::oct << state.mode << std::dec << ", " << state.content.size() << " bytes";
}

const std::string& otherKeyPem()
{
    static const std::string pem = certfactory::Key::generate(certfactory::KeyType::EcP256).pem();
    return pem;
}

// A second identity, with a key of its own: the one installed before.
const certfactory::MintedCert& oldIdentity()
{
    static const certfactory::MintedCert cert = [] {
        auto plan = certfactory::consumerPlan("0d7d4c0e-3b9f-4c53-a3a8-6f7e2b1c9d00", "old-org",
                                              importtest::certificates().intermediate);
        plan.key = certfactory::Key::generate(certfactory::KeyType::EcP256);
        return certfactory::mint(plan);
    }();
    return cert;
}

class AtomicImportTest : public ImportFixture {
protected:
    void SetUp() override
    {
        ImportFixture::SetUp();
        // A host with an identity, a chain, one entitlement the bundle
        // replaces and one that only its previous consumer held.
        certfactory::writeFile(m_root.consumerDir() / "cert.pem", oldIdentity().certPem);
        certfactory::writeFile(m_root.consumerDir() / "key.pem", oldIdentity().keyPem, 0600);
        certfactory::writeFile(m_root.intermediateDir() / "ca.pem", "old chain\n");
        certfactory::writeFile(m_root.entitlementDir() / "11.pem", "old certificate 11\n");
        certfactory::writeFile(m_root.entitlementDir() / "11-key.pem", "old key 11\n", 0600);
        certfactory::writeFile(m_root.entitlementDir() / "5.pem", importtest::entitlementPem("500"));
        certfactory::writeFile(m_root.entitlementDir() / "5-key.pem", importtest::keyPem(), 0600);
        m_before = snapshot();
        m_bundle = {
            archivetest::file("intermediate/ca.pem", importtest::certificates().intermediate.certPem),
            archivetest::file("entitlement/11.pem", importtest::entitlementPem("100")),
            archivetest::file("entitlement/11-key.pem", importtest::keyPem()),
            archivetest::file("entitlement/12.pem", importtest::entitlementPem("200")),
            archivetest::file("entitlement/12-key.pem", importtest::keyPem()),
            archivetest::file("consumer/cert.pem", importtest::certificates().intermediate.certPem),
            archivetest::file("consumer/key.pem", importtest::keyPem()),
        };
    }

    void TearDown() override
    {
        utils::fileCalls() = utils::defaultFileCalls();
        ImportFixture::TearDown();
    }

    // Seven files to install: three replace files, two are new, the
    // identity is replaced as a pair.
    const std::vector<Member>& bundle() const { return m_bundle; }

    // What a completed import of bundle() leaves. Its identity is another
    // consumer's, so the entitlements of the one before (5.pem) go with it.
    Snapshot expectedAfter() const
    {
        Snapshot after = m_before;
        after.erase("entitlement/5.pem");
        after.erase("entitlement/5-key.pem");
        for (const Member& m : bundle()) {
            const bool key = m.name.find("key.pem") != std::string::npos;
            after[m.name] = {m.content, key ? 0600u : 0644u};
        }
        return after;
    }

    Snapshot snapshot() const
    {
        Snapshot result;
        for (const auto& [label, directory] :
             {std::pair{"intermediate", m_root.intermediateDir()}, std::pair{"entitlement", m_root.entitlementDir()},
              std::pair{"consumer", m_root.consumerDir()}}) {
            if (!fs::exists(directory)) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(directory)) {
                struct stat st { };
                ::lstat(entry.path().c_str(), &st);
                result[std::string(label) + "/" + entry.path().filename().string()] = {readFile(entry.path()),
                                                                                       st.st_mode & 07777u};
            }
        }
        return result;
    }

    // No private key of the bundle may sit anywhere but in the system
    // directories: not in a scratch directory, not next to the bundle.
    void expectNoKeysOutsideTheSystemDirectories() const
    {
        const std::set<fs::path> allowed{m_root.intermediateDir(), m_root.entitlementDir(), m_root.consumerDir()};
        for (const auto& entry : fs::recursive_directory_iterator(m_root.root())) {
            if (!entry.is_regular_file() || allowed.count(entry.path().parent_path()) ||
                entry.path().parent_path() == bundleDir()) {
                continue;
            }
            EXPECT_EQ(readFile(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
        }
    }

    // The next import runs the recovery; this one fails on its own content
    // (no intermediate certificate) and installs nothing.
    void runNextImport()
    {
        const fs::path next = writeBundle({archivetest::file("entitlement/99.pem", importtest::entitlementPem("900"))},
                                          archivetest::Format::TarGz, "next.tar.gz");
        const auto result = ImportService().import(next.string());
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.front().message, "Archive does not contain necessary files");
    }

    Snapshot m_before;
    std::vector<Member> m_bundle;
};

// ---------------------------------------------------------------------------
// Injected failures through the file-call seam: the import reports the
// cause and the directories are exactly as before.

int g_calls = 0;
int g_failAt = 0;
int g_errno = 0;

bool failsNow()
{
    if (++g_calls == g_failAt) {
        errno = g_errno;
        return true;
    }
    return false;
}

int countingOpenat(int directory, const char* name, int flags, mode_t mode)
{
    return failsNow() ? -1 : ::openat(directory, name, flags, mode);
}
ssize_t countingWrite(int fd, const void* data, size_t size)
{
    return failsNow() ? -1 : ::write(fd, data, size);
}
int countingSyncfs(int fd)
{
    return failsNow() ? -1 : ::syncfs(fd);
}
int countingRenameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    return failsNow() ? -1 : ::renameat(fromDirectory, from, toDirectory, to);
}
int countingFsync(int fd)
{
    return failsNow() ? -1 : ::fsync(fd);
}

struct InjectedFailure {
    const char* name;
    void (*install)(utils::FileCalls&);
    int failAt;
    int error;
    const char* logged;
};

void PrintTo(const InjectedFailure& row, std::ostream* out)
{
    *out << row.name;
}

// Counting from the start of the import: opens and writes stage the files
// (one write each) and then the journal; one syncfs per file system; seven
// renames; the intermediate and consumer directories are synced, then the
// entitlement directory holding the journal, after the journal is removed.
const InjectedFailure INJECTED[] = {
    {"OpenRefusedWhileStaging", [](utils::FileCalls& c) { c.openat = countingOpenat; }, 3, EACCES, "Permission denied"},
    {"DiskFullWhileStaging", [](utils::FileCalls& c) { c.write = countingWrite; }, 4, ENOSPC,
     "No space left on device"},
    {"DiskFullWritingTheJournal", [](utils::FileCalls& c) { c.write = countingWrite; }, 8, ENOSPC,
     "No space left on device"},
    {"SyncFails", [](utils::FileCalls& c) { c.syncfs = countingSyncfs; }, 1, EIO, "Input/output error"},
    {"FirstRenameFails", [](utils::FileCalls& c) { c.renameat = countingRenameat; }, 1, EIO, "Input/output error"},
    {"RenameFailsHalfWay", [](utils::FileCalls& c) { c.renameat = countingRenameat; }, 4, EIO, "Input/output error"},
    {"LastRenameFails", [](utils::FileCalls& c) { c.renameat = countingRenameat; }, 7, EXDEV,
     "Invalid cross-device link"},
    {"DirectorySyncFails", [](utils::FileCalls& c) { c.fsync = countingFsync; }, 2, EIO, "Input/output error"},
    {"FinalDirectorySyncFails", [](utils::FileCalls& c) { c.fsync = countingFsync; }, 3, EIO, "Input/output error"},
};

class InjectedFailureTest : public AtomicImportTest, public ::testing::WithParamInterface<InjectedFailure> { };

TEST_P(InjectedFailureTest, DirectoriesStayExactlyAsBefore)
{
    const InjectedFailure& row = GetParam();
    const fs::path archive = writeBundle(bundle());
    g_calls = 0;
    g_failAt = row.failAt;
    g_errno = row.error;
    row.install(utils::fileCalls());

    const auto result = ImportService().import(archive.string());

    utils::fileCalls() = utils::defaultFileCalls();
    EXPECT_EQ(g_calls >= g_failAt, true) << "the failure was never injected";
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Failed);
    // The record names the file or directory under the root and the cause
    // (a full disk as "No space left on device").
    EXPECT_THAT(result.front().message, StartsWith("The import failed: Cannot "));
    EXPECT_THAT(result.front().message, HasSubstr(m_root.root().string()));
    EXPECT_THAT(result.front().message, HasSubstr(row.logged));
    EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR " + result.front().message));
    EXPECT_EQ(snapshot(), m_before);
    expectTemporaryRemoved();
}

INSTANTIATE_TEST_SUITE_P(Steps, InjectedFailureTest, ::testing::ValuesIn(INJECTED),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a failure the same bundle is installed completely, and nothing
// temporary stays.
TEST_F(AtomicImportTest, CompleteImportReplacesAndAddsFiles)
{
    const auto result = ImportService().import(writeBundle(bundle()).string());

    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.front().id, "100");
    EXPECT_EQ(result.back().id, "200");
    EXPECT_EQ(snapshot(), expectedAfter());
}

// A bundle with another consumer's identity makes the host that consumer:
// what the consumer before held goes with the same import, and the user is
// told that it remains at the server. A bundle of the host's own consumer,
// or without an identity, only adds and replaces.
TEST_F(AtomicImportTest, AnotherConsumersBundleReplacesTheEntitlementsToo)
{
    const std::string oldUuid = "0d7d4c0e-3b9f-4c53-a3a8-6f7e2b1c9d00";
    struct Case {
        const char* name;
        bool installedIsTheBundles; // the host already is the bundle's consumer
        bool noneInstalled;         // the host has no identity
        bool bundleHasIdentity;
        bool oldEntitlementsStay;
        bool remainsAtTheServer; // the warning about the consumer before
    };
    const Case cases[] = {
        {"another consumer", false, false, true, false, true},
        {"no consumer installed", false, true, true, false, false},
        {"the same consumer", true, false, true, true, false},
        {"no identity in the bundle", false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root.consumerDir());
        fs::create_directories(m_root.consumerDir());
        if (c.installedIsTheBundles) {
            certfactory::writeFile(m_root.consumerDir() / "cert.pem", importtest::certificates().intermediate.certPem);
            certfactory::writeFile(m_root.consumerDir() / "key.pem", importtest::keyPem(), 0600);
        } else if (!c.noneInstalled) {
            certfactory::writeFile(m_root.consumerDir() / "cert.pem", oldIdentity().certPem);
            certfactory::writeFile(m_root.consumerDir() / "key.pem", oldIdentity().keyPem, 0600);
        }
        certfactory::writeFile(m_root.entitlementDir() / "5.pem", importtest::entitlementPem("500"));
        certfactory::writeFile(m_root.entitlementDir() / "5-key.pem", importtest::keyPem(), 0600);
        // Not a certificate's name: none of the consumer's files.
        certfactory::writeFile(m_root.entitlementDir() / "README", "kept\n");
        std::vector<Member> members;
        for (const Member& m : bundle()) {
            if (c.bundleHasIdentity || m.name.rfind("consumer/", 0) != 0) {
                members.push_back(m);
            }
        }
        std::ofstream(m_root.logFile(), std::ios::trunc).close();

        const auto result = ImportService().import(writeBundle(members).string());

        ASSERT_EQ(result.size(), 2u) << result.front().message;
        std::set<std::string> expected{"11.pem", "11-key.pem", "12.pem", "12-key.pem", "README"};
        if (c.oldEntitlementsStay) {
            expected.insert({"5.pem", "5-key.pem"});
        }
        EXPECT_EQ(importtest::names(m_root.entitlementDir()), expected);
        const std::string log = m_root.readLog();
        if (c.oldEntitlementsStay) {
            EXPECT_THAT(log, Not(HasSubstr("Removed")));
        } else {
            EXPECT_THAT(log, HasSubstr("INFO Removed 2 file(s) from " + m_root.entitlementDir().string()));
        }
        if (c.remainsAtTheServer) {
            EXPECT_THAT(log, HasSubstr("WARNING This host was consumer " + oldUuid));
            EXPECT_THAT(log, HasSubstr("Consumer " + oldUuid + " remains at the server"));
            EXPECT_THAT(log, HasSubstr("orvel-subscription unregister"));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("remains at the server")));
        }
        expectTemporaryRemoved();
    }
}

// Directories the import had to make are gone again after a failure.
TEST_F(AtomicImportTest, DirectoriesMadeForAFailedImportAreRemoved)
{
    fs::remove_all(m_root.intermediateDir());
    m_root.config()->setIntermediateCertDir((m_root.root() / "new" / "chain").string());
    g_calls = 0;
    g_failAt = 1;
    g_errno = EIO;
    utils::fileCalls().renameat = countingRenameat;

    const auto result = ImportService().import(writeBundle(bundle()).string());

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front().message, "The import failed: Cannot replace " +
                                          (m_root.root() / "new" / "chain" / "ca.pem").string() +
                                          ": Input/output error");
    EXPECT_FALSE(fs::exists(m_root.root() / "new"));
}

// ---------------------------------------------------------------------------
// A kill at a chosen step, in a child process: the seam's n-th call raises
// SIGKILL. Until the commit point the next import restores the previous
// state; after it, the import stays complete. Either way no temporary file
// stays and no private key lies outside the system directories.

enum class Call { Write, Syncfs, Rename, Fsync };

struct KillRow {
    const char* name;
    Call call;
    int nth;
    bool committed;
    // What the next import logs about it: staged files are removed; once
    // the journal is written, the install is rolled back.
    const char* recovery;
};

void PrintTo(const KillRow& row, std::ostream* out)
{
    *out << row.name;
}

int g_killAt = 0;

void killNow()
{
    if (++g_calls == g_killAt) {
        ::raise(SIGKILL);
    }
}

constexpr const char* REMOVED = "left behind by an interrupted import";
constexpr const char* ROLLED_BACK = "Rolled back an interrupted import";

const KillRow KILLS[] = {
    {"WhileStaging", Call::Write, 3, false, REMOVED},
    {"WhileWritingTheJournal", Call::Write, 8, false, REMOVED},
    {"AtTheSync", Call::Syncfs, 1, false, ROLLED_BACK},
    {"BeforeTheFirstRename", Call::Rename, 1, false, ROLLED_BACK},
    {"BetweenTheIdentityRenames", Call::Rename, 7, false, ROLLED_BACK},
    {"HalfWayThroughTheRenames", Call::Rename, 4, false, ROLLED_BACK},
    {"AtTheDirectorySync", Call::Fsync, 1, false, ROLLED_BACK},
    {"AfterTheCommitPoint", Call::Fsync, 3, true, REMOVED},
};

class KilledImportTest : public AtomicImportTest, public ::testing::WithParamInterface<KillRow> { };

TEST_P(KilledImportTest, NextImportFindsAConsistentState)
{
    const KillRow& row = GetParam();
    const fs::path archive = writeBundle(bundle());

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        g_calls = 0;
        g_killAt = row.nth;
        utils::FileCalls& calls = utils::fileCalls();
        switch (row.call) {
        case Call::Write:
            calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
                killNow();
                return ::write(fd, data, size);
            };
            break;
        case Call::Syncfs:
            calls.syncfs = [](int fd) {
                killNow();
                return ::syncfs(fd);
            };
            break;
        case Call::Rename:
            calls.renameat = [](int fromDirectory, const char* from, int toDirectory, const char* to) {
                killNow();
                return ::renameat(fromDirectory, from, toDirectory, to);
            };
            break;
        case Call::Fsync:
            calls.fsync = [](int fd) {
                killNow();
                return ::fsync(fd);
            };
            break;
        }
        ImportService().import(archive.string());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the import was not killed";

    expectNoKeysOutsideTheSystemDirectories();
    EXPECT_TRUE(importtest::names(temporaryRoot()).empty());

    runNextImport();

    EXPECT_EQ(snapshot(), row.committed ? expectedAfter() : m_before);
    expectTemporaryRemoved();
    EXPECT_THAT(m_root.readLog(), HasSubstr(row.recovery));
    if (std::string(row.recovery) == REMOVED) {
        EXPECT_THAT(m_root.readLog(), Not(HasSubstr(ROLLED_BACK)));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledImportTest, ::testing::ValuesIn(KILLS),
                         [](const auto& info) { return std::string(info.param.name); });

// The temporary files of an import that is still running are not touched;
// those of a process that is gone are.
TEST_F(AtomicImportTest, OnlyTemporaryFilesOfEndedProcessesAreRemoved)
{
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path stale = m_root.entitlementDir() / (".orvel-import-" + std::to_string(ended) + "-3.new");
    const fs::path running = m_root.consumerDir() / (".orvel-import-" + std::to_string(::getppid()) + "-1.new");
    // An installed file whose name only looks like one of them.
    const fs::path lookalike = m_root.entitlementDir() / (".orvel-import-" + std::to_string(ended) + "-4.pem");
    certfactory::writeFile(stale, importtest::keyPem(), 0600);
    certfactory::writeFile(running, importtest::keyPem(), 0600);
    certfactory::writeFile(lookalike, "installed\n");

    runNextImport();

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_THAT(m_root.readLog(), HasSubstr("Removed " + stale.string() + ", left behind by an interrupted import"));
}

// An import of an earlier process that had this process's id (after a
// reboot, or in another container, ids come round again) is as dead as any
// other: its journal is rolled back and its staged files removed, not taken
// for an import running here.
TEST_F(AtomicImportTest, InterruptedImportUnderThisProcessIdIsRolledBack)
{
    const std::string own = ".orvel-import-" + std::to_string(::getpid());
    const fs::path dir = m_root.entitlementDir();
    // Killed half-way through its renames: 11.pem was replaced (its old
    // content kept under the backup name), 12.pem is still staged.
    ASSERT_EQ(::link((dir / "11.pem").c_str(), (dir / (own + "-3.old")).c_str()), 0);
    fs::remove(dir / "11.pem");
    certfactory::writeFile(dir / "11.pem", importtest::entitlementPem("100"));
    certfactory::writeFile(dir / (own + "-2.new"), importtest::entitlementPem("200"));
    std::string journal = "orvel-import-journal 1\n";
    for (const auto& [target, staged, backup] :
         {std::tuple{"11.pem", "-1.new", "-3.old"}, std::tuple{"12.pem", "-2.new", ""}}) {
        journal += (dir / target).string() + '\0' + (dir / (own + staged)).string() + '\0' +
                   (*backup ? (dir / (own + backup)).string() : std::string()) + '\0';
    }
    journal += "end\n";
    certfactory::writeFile(dir / (own + ".journal"), journal, 0600);
    // A staged file of the identity, from before the journal was written.
    certfactory::writeFile(m_root.consumerDir() / (own + "-7.new"), importtest::keyPem(), 0600);

    runNextImport();

    EXPECT_EQ(snapshot(), m_before);
    EXPECT_THAT(m_root.readLog(), HasSubstr("Rolled back an interrupted import of certificates (journal " +
                                            (dir / (own + ".journal")).string()));
}

// ---------------------------------------------------------------------------
// The consumer certificate and key replace the identity as a matching pair.

struct IdentityRow {
    const char* name;
    std::vector<Member> consumerFiles;
    bool installedIdentity;
    std::string refusal; // empty: imported
};

void PrintTo(const IdentityRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::string& newCert()
{
    return importtest::certificates().intermediate.certPem;
}

const IdentityRow IDENTITY_ROWS[] = {
    {"MatchingPair",
     {archivetest::file("consumer/cert.pem", newCert()), archivetest::file("consumer/key.pem", importtest::keyPem())},
     true,
     ""},
    {"KeyOfAnotherCertificate",
     {archivetest::file("consumer/cert.pem", newCert()), archivetest::file("consumer/key.pem", otherKeyPem())},
     true,
     "the consumer key consumer/key.pem does not belong to the certificate consumer/cert.pem"},
    // A renewed certificate for the installed key is fine; one for
    // another key would leave the host with a pair that does not fit.
    {"CertificateForTheInstalledKey", {archivetest::file("consumer/cert.pem", oldIdentity().certPem)}, true, ""},
    {"CertificateWithoutItsKey", {archivetest::file("consumer/cert.pem", newCert())}, true, "does not belong to"},
    {"KeyWithoutItsCertificate",
     {archivetest::file("consumer/key.pem", importtest::keyPem())},
     true,
     "does not belong to"},
    {"NothingToPairWith",
     {archivetest::file("consumer/cert.pem", newCert())},
     false,
     "holds consumer/cert.pem without consumer/key.pem, and none is installed"},
    {"CertificateThatIsNoCertificate",
     {archivetest::file("consumer/cert.pem", "garbage\n"), archivetest::file("consumer/key.pem", importtest::keyPem())},
     true,
     "consumer/cert.pem is not a PEM certificate"},
    {"KeyThatIsNoKey",
     {archivetest::file("consumer/cert.pem", newCert()), archivetest::file("consumer/key.pem", "garbage\n")},
     true,
     "consumer/key.pem is not a readable PEM private key"},
};

class IdentityImportTest : public AtomicImportTest, public ::testing::WithParamInterface<IdentityRow> { };

TEST_P(IdentityImportTest, PairIsCheckedBeforeAnythingIsInstalled)
{
    const IdentityRow& row = GetParam();
    if (!row.installedIdentity) {
        fs::remove(m_root.consumerDir() / "cert.pem");
        fs::remove(m_root.consumerDir() / "key.pem");
        m_before = snapshot();
    }
    std::vector<Member> members{
        archivetest::file("intermediate/ca.pem", newCert()),
        archivetest::file("entitlement/11.pem", importtest::entitlementPem("100")),
    };
    members.insert(members.end(), row.consumerFiles.begin(), row.consumerFiles.end());
    const fs::path archive = writeBundle(members);

    const auto result = ImportService().import(archive.string());

    ASSERT_EQ(result.size(), 1u);
    if (row.refusal.empty()) {
        EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Subscribed);
        for (const Member& m : row.consumerFiles) {
            EXPECT_EQ(readFile(m_root.root() / "etc/pki" / m.name), m.content) << m.name;
        }
        return;
    }
    EXPECT_EQ(result.front().code, OrvelSubscription::ProductCode::Failed);
    EXPECT_THAT(result.front().message, HasSubstr("Archive " + archive.string()));
    EXPECT_THAT(result.front().message, HasSubstr(row.refusal));
    EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR Archive " + archive.string()));
    EXPECT_EQ(snapshot(), m_before);
}

INSTANTIATE_TEST_SUITE_P(Pairs, IdentityImportTest, ::testing::ValuesIn(IDENTITY_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
