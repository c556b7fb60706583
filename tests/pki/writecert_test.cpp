#include "pkitest.h"

#include "pki/certificate/certificate.h"
#include "utils/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace fs = std::filesystem;

namespace {

// State of the replaced system calls; the seam takes plain function pointers.
struct Injected {
    int error = 0;
    size_t writeBudget = 0; // bytes the write call lets through before failing
    std::set<mode_t> modesSeenWhileWriting;
    std::string openedPath;
};
Injected g_injected;

int failingOpen(const char*, int, mode_t)
{
    errno = g_injected.error;
    return -1;
}

ssize_t failingWrite(int fd, const void* data, size_t size)
{
    if (g_injected.writeBudget == 0) {
        errno = g_injected.error;
        return -1;
    }
    const size_t part = std::min(size, g_injected.writeBudget);
    g_injected.writeBudget -= part;
    return ::write(fd, data, part);
}

int failingFsync(int)
{
    errno = g_injected.error;
    return -1;
}

int failingClose(int fd)
{
    ::close(fd);
    errno = g_injected.error;
    return -1;
}

int failingRename(const char*, const char*)
{
    errno = g_injected.error;
    return -1;
}

int recordingOpen(const char* path, int flags, mode_t mode)
{
    g_injected.openedPath = path;
    return ::open(path, flags, mode);
}

ssize_t recordingWrite(int fd, const void* data, size_t size)
{
    struct stat st { };
    if (::fstat(fd, &st) == 0) {
        g_injected.modesSeenWhileWriting.insert(st.st_mode & 07777);
    }
    return ::write(fd, data, size);
}

mode_t modeOf(const std::string& file)
{
    struct stat st { };
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

class WriteCertTest : public PkiTest {
protected:
    void SetUp() override
    {
        PkiTest::SetUp();
        m_savedCalls = utils::fileCalls();
        g_injected = Injected{};
    }

    void TearDown() override
    {
        utils::fileCalls() = m_savedCalls;
        PkiTest::TearDown();
    }

    /// Names in the directory other than the test's log.
    std::set<std::string> entries(const fs::path& directory) const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().filename() != "test.log") {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    const std::string m_cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

private:
    utils::FileCalls m_savedCalls{};
};

TEST_F(WriteCertTest, CreatesMissingDirectoriesAndWritesTextUnchanged)
{
    const std::string file = path("a/b/c/cert.pem");
    ASSERT_TRUE(pki::writeCert(m_cert, file));
    EXPECT_EQ(readFile(file), m_cert) << "no newline may be added";
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(entries(path("a/b/c")), std::set<std::string>{"cert.pem"});
    EXPECT_NE(readLog().find("INFO Certificate successfully written to: " + file), std::string::npos) << readLog();
}

TEST_F(WriteCertTest, DirectoriesAreMadePrivateToWriteUnderAnyUmask)
{
    const mode_t saved = ::umask(0);
    const std::string file = path("etc/pki/entitlement/1.pem");
    const bool written = pki::writeCert("PEM\n", file);
    const bool keyWritten = pki::writeKey("KEY\n", path("etc/pki/entitlement/1-key.pem"));
    ::umask(saved);

    ASSERT_TRUE(written && keyWritten);
    EXPECT_EQ(modeOf(path("etc")), 0755u);
    EXPECT_EQ(modeOf(path("etc/pki/entitlement")), 0755u);
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(modeOf(path("etc/pki/entitlement/1-key.pem")), 0600u);
}

TEST_F(WriteCertTest, ReplacesExistingFile)
{
    const std::string file = put("cert.pem", "a much longer previous content that must not survive in any part\n");
    ASSERT_TRUE(pki::writeCert(m_cert, file));
    EXPECT_EQ(readFile(file), m_cert);
}

TEST_F(WriteCertTest, KeyIsNeverReadableByOthers)
{
    utils::fileCalls().open = recordingOpen;
    utils::fileCalls().write = recordingWrite;
    const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
    const std::string file = path("entitlement/123-key.pem");
    ASSERT_TRUE(pki::writeKey(key, file));
    EXPECT_EQ(readFile(file), key);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(g_injected.modesSeenWhileWriting, std::set<mode_t>{0600});
    EXPECT_EQ(fs::path(g_injected.openedPath).parent_path(), fs::path(file).parent_path())
        << "the temporary file must sit beside the target so that the rename is atomic";
    EXPECT_EQ(readLog().find("secret"), std::string::npos) << "key text must never be logged";

    // An old key file with a wider mode is replaced by a private one.
    const std::string old = put("old-key.pem", "old");
    ::chmod(old.c_str(), 0644);
    ASSERT_TRUE(pki::writeKey(key, old));
    EXPECT_EQ(modeOf(old), 0600u);
}

TEST_F(WriteCertTest, FailedWriteKeepsPreviousFileAndLeavesNoTemporary)
{
    const struct {
        const char* name;
        void (*inject)(utils::FileCalls&);
        int error;
    } cases[] = {
        {"open refused", [](utils::FileCalls& c) { c.open = failingOpen; }, EACCES},
        {"disk full at once", [](utils::FileCalls& c) { c.write = failingWrite; }, ENOSPC},
        {"disk full midway",
         [](utils::FileCalls& c) {
             c.write = failingWrite;
             g_injected.writeBudget = 10;
         },
         ENOSPC},
        {"fsync fails", [](utils::FileCalls& c) { c.fsync = failingFsync; }, EIO},
        {"close fails", [](utils::FileCalls& c) { c.close = failingClose; }, EIO},
        {"rename refused", [](utils::FileCalls& c) { c.rename = failingRename; }, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path directory = m_dir / c.name;
        const std::string file = (directory / "cert.pem").string();
        const std::string previous = "previous certificate\n";
        certfactory::writeFile(file, previous);

        const utils::FileCalls saved = utils::fileCalls();
        g_injected.error = c.error;
        c.inject(utils::fileCalls());
        const bool written = pki::writeCert(m_cert, file);
        utils::fileCalls() = saved;

        EXPECT_FALSE(written);
        EXPECT_EQ(readFile(file), previous);
        EXPECT_EQ(entries(directory), std::set<std::string>{"cert.pem"});
        EXPECT_NE(readLog().find("WARNING Failed to write certificate to file: " + file + " ( " +
                                 std::strerror(c.error) + " )"),
                  std::string::npos)
            << readLog();
    }
}

TEST_F(WriteCertTest, FailedKeyWriteLeavesNoFile)
{
    g_injected.error = ENOSPC;
    g_injected.writeBudget = 5;
    utils::fileCalls().write = failingWrite;
    const std::string file = path("key.pem");
    EXPECT_FALSE(pki::writeKey("-----BEGIN PRIVATE KEY-----\n", file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(entries(m_dir).empty());
}

TEST_F(WriteCertTest, ParentThatIsAFileFailsWithReason)
{
    put("blocker", "a file, not a directory");
    const std::string directory = path("blocker/sub");
    EXPECT_FALSE(pki::writeCert(m_cert, directory + "/cert.pem"));
    EXPECT_NE(readLog().find("ERROR Failed to create directory: " + directory + " ( Not a directory )"),
              std::string::npos)
        << readLog();
}

TEST_F(WriteCertTest, ReadOnlyDirectoryKeepsPreviousFile)
{
    const std::string file = put("ro/cert.pem", "previous\n");
    ::chmod(m_dir.c_str(), 0755);
    ::chmod(path("ro").c_str(), 0555);
    // Root writes into read-only directories, so the write runs in a child
    // that gives up root first.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                std::_Exit(2);
            }
            std::_Exit(pki::writeCert(m_cert, file) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(file), "previous\n");
    EXPECT_EQ(entries(path("ro")), std::set<std::string>{"cert.pem"});
}

} // namespace
