/*
 * Tests for the foundation utilities: a scope guard that runs its stored callback when it is
 * destroyed, a replaceable root check that writes a message when privileges are missing, host
 * facts and temporary names, containment of paths under an install root, and the file helpers for
 * listing, copying, atomic writing and preserving. The privilege and file tests run on
 * TestRootFixture, whose root() is a scratch directory and whose testRoot() reads back the log.
 * Where a test changes the install root, an AtReturn guard sets it back to "/" when the test
 * leaves, even on an early return from a failed assertion.
 */
#include "helpers.h"
#include "log/i18n.h"
#include "testroot.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

TEST(AtReturnTest, RunsOnScopeExitOnlyTheCurrentFunction)
{
    int first = 0;
    int second = 0;
    {
        // set replaces the stored callback rather than adding one, so only the last one runs:
        // first stays 0 and second becomes 1.
        utils::AtReturn guard([&] { ++first; });
        guard.set([&] { ++second; });
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    {
        // A default-constructed guard holds no callback, and destroying it must not fail.
        utils::AtReturn empty;
        utils::AtReturn cleared([&] { ++first; });
        // Setting an empty function cancels the pending callback, so first is still 0 when the
        // scope ends.
        cleared.set({});
    }
    EXPECT_EQ(first, 0);
}

class PrivilegeTest : public TestRootFixture { };

TEST_F(PrivilegeTest, MessageOnlyWhenNotRoot)
{
    I18n message("unchanged");
    // Before any override, this fixture reports root, and the message argument keeps its text.
    EXPECT_TRUE(utils::isRoot(message));
    EXPECT_EQ(message.str(), "unchanged");

    // Once the predicate says no, the one-argument form overwrites the message with the privileges
    // text.
    utils::setIsRoot([] { return false; });
    EXPECT_FALSE(utils::isRoot());
    EXPECT_FALSE(utils::isRoot(message));
    EXPECT_EQ(message.str(), "Insufficient user privileges (use sudo)");

    // The empty function is stored and called as it is rather than being replaced by a default, so
    // the call throws std::bad_function_call.
    utils::setIsRoot({});
    EXPECT_THROW(utils::isRoot(), std::bad_function_call);
}

TEST(HostFactsTest, PidHostnameAndTempPath)
{
    EXPECT_EQ(utils::getPidDir(), std::to_string(getpid()));

    // The buffer is zeroed and one byte longer than the size passed, so the name stays
    // NUL-terminated even if gethostname truncates it.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(utils::getHostname(), name);

    // Two calls give different names, each a direct child of the system temporary directory, and
    // neither call creates the file.
    const fs::path first = utils::genTempPath();
    const fs::path second = utils::genTempPath();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), fs::temp_directory_path());
    // Version 4, RFC 4122 variant.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first.filename().string(), uuid)) << first;
    EXPECT_FALSE(fs::exists(first));
}

// The entries of a directory under an install root: plain files lie where
// their directory does, links are followed, and a directory that itself
// leads out takes every entry with it.
TEST_F(PrivilegeTest, DirectoryEntriesAreJudgedLikeTheirPaths)
{
    // Layout: entitlement holds 1.pem (a plain file), 2.pem (a link to a file outside) and 4.pem
    // (a link to 1.pem). pki/linked is a directory link to outside/elsewhere, which holds 3.pem.
    const fs::path image = root() / "image";
    const fs::path outside = root() / "outside";
    fs::create_directories(image / "etc/pki/entitlement");
    fs::create_directories(outside / "elsewhere");
    const fs::path inside = image / "etc/pki/entitlement";
    std::ofstream(inside / "1.pem") << "1";
    std::ofstream(outside / "2.pem") << "2";
    std::ofstream(outside / "elsewhere/3.pem") << "3";
    fs::create_symlink(outside / "2.pem", inside / "2.pem");
    fs::create_symlink(inside / "1.pem", inside / "4.pem");
    fs::create_directory_symlink(outside / "elsewhere", image / "etc/pki/linked");
    utils::setInstallRoot(image);
    const utils::AtReturn restore([] { utils::setInstallRoot("/"); });

    std::map<std::string, bool> escapes;
    for (const fs::path& directory : {inside, image / "etc/pki/linked"}) {
        // One containment object per directory judges each of its entries, and each verdict must
        // agree with the path-based escapesRoot. 3.pem is a plain file but escapes, because the
        // directory it is listed under resolves outside the image.
        const utils::DirectoryContainment contained(directory);
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            const auto judged = contained.escapes(entry);
            EXPECT_EQ(judged.has_value(), utils::escapesRoot(entry.path()).has_value()) << entry.path();
            escapes[entry.path().filename().string()] = judged.has_value();
        }
    }

    EXPECT_EQ(escapes,
              (std::map<std::string, bool>{{"1.pem", false}, {"2.pem", true}, {"3.pem", true}, {"4.pem", false}}));
}

// A sibling whose name begins like the root's ("<root>-outside",
// "<root>.old") is outside it: the root is a directory, not a prefix of
// text. Judged the same by every form of the check, whether the root was
// given with a trailing separator or not.
TEST_F(PrivilegeTest, SiblingsThatLookLikeTheRootAreOutsideIt)
{
    const fs::path image = root() / "image";
    const fs::path inside = image / "etc/pki/entitlement";
    fs::create_directories(inside);
    std::ofstream(inside / "own.pem") << "own";
    for (const char* sibling : {"image-outside", "image.old"}) {
        fs::create_directories(root() / sibling / "dir");
        std::ofstream(root() / sibling / "dir/x.pem") << "outside";
        std::ofstream(root() / sibling / "file.pem") << "outside";
    }
    fs::create_symlink(root() / "image-outside/file.pem", inside / "dash.pem");
    fs::create_symlink(root() / "image.old/file.pem", inside / "dot.pem");
    // Resolved from the entitlement directory, four levels up are pki, etc, image and then root(),
    // so the link lands in the image-outside sibling.
    fs::create_symlink("../../../../image-outside/file.pem", inside / "relative.pem");
    fs::create_symlink(inside / "own.pem", inside / "inside.pem");
    fs::create_directory_symlink(root() / "image.old/dir", image / "etc/pki/old");
    fs::create_directory_symlink(root() / "image-outside/dir", image / "etc/pki/dashed");

    const std::map<std::string, bool> expected{{"own.pem", false},    {"inside.pem", false},  {"dash.pem", true},
                                               {"dot.pem", true},     {"relative.pem", true}, {"old/x.pem", true},
                                               {"dashed/x.pem", true}};
    // The whole check runs twice, with the root spelled with and without a trailing separator, and
    // both runs must give the same expected map.
    for (const std::string& spelling : {image.string(), image.string() + "/"}) {
        SCOPED_TRACE("root " + spelling);
        utils::setInstallRoot(spelling);
        // The guard lives in the loop body, so the root is reset at the end of each spelling.
        const utils::AtReturn restore([] { utils::setInstallRoot("/"); });

        std::map<std::string, bool> escapes;
        for (const char* directory : {"entitlement", "old", "dashed"}) {
            const fs::path path = image / "etc/pki" / directory;
            const utils::DirectoryContainment contained(path);
            for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
                // Entries of the linked directories get their directory as a prefix, so old/x.pem
                // and dashed/x.pem stay separate keys.
                const std::string name = (directory == std::string("entitlement") ? "" : std::string(directory) + "/") +
                                         entry.path().filename().string();
                SCOPED_TRACE(name);
                // The path form is the reference. The containment object, the descriptor-plus-path
                // form and checkContained on a one-element list must each agree with it.
                const bool byPath = utils::escapesRoot(entry.path()).has_value();
                escapes[name] = byPath;
                EXPECT_EQ(contained.escapes(entry).has_value(), byPath);
                // open follows a symlink, so the descriptor refers to the resolved file, not to
                // the link.
                const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(utils::escapesRoot(fd, entry.path()).has_value(), byPath);
                ::close(fd);
                EXPECT_EQ(utils::checkContained({entry.path()}).has_value(), byPath);
            }
        }
        EXPECT_EQ(escapes, expected);
    }
}

class FilesTest : public TestRootFixture { };

TEST_F(FilesTest, GetFilesFindsRegularFilesAtAnyDepth)
{
    const fs::path dir = root() / "tree";
    fs::create_directories(dir / "a/b/c");
    fs::create_directories(dir / "empty");
    // Directories alone give nothing, whether nested or empty.
    EXPECT_TRUE(utils::getFiles(dir).empty());

    writeFile(dir / "top.pem", "x");
    writeFile(dir / "a/b/c/deep.pem", "y");
    fs::create_symlink(dir / "top.pem", dir / "a/link.pem");
    fs::create_symlink(dir / "missing", dir / "a/dangling.pem");
    // A link to a regular file is listed, but a dangling link and the directories are not. The
    // order is not fixed, so the list is sorted before comparing.
    auto files = utils::getFiles(dir);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "a/b/c/deep.pem", dir / "a/link.pem", dir / "top.pem"}));

    // A missing directory throws instead of giving an empty list.
    EXPECT_THROW(utils::getFiles(root() / "nope"), fs::filesystem_error);
}

TEST_F(FilesTest, CopyFilesCreatesDestinationAndOverwrites)
{
    const fs::path destination = root() / "out/nested";
    // An empty list still creates the destination, with its missing parents, and reports success
    // with this exact text.
    EXPECT_EQ(utils::copyFiles({}, destination), std::make_pair(std::string("Files copied successful"), true));
    EXPECT_TRUE(fs::is_directory(destination));

    writeFile(root() / "a.pem", "new a");
    writeFile(root() / "b.pem", "b");
    // The existing a.pem in the destination must be replaced by the new content.
    writeFile(destination / "a.pem", "old a");
    EXPECT_TRUE(utils::copyFiles({root() / "a.pem", root() / "b.pem"}, destination).second);
    EXPECT_EQ(readFile(destination / "a.pem"), "new a");
    EXPECT_EQ(readFile(destination / "b.pem"), "b");
    // Each copy is logged at INFO level with its destination path.
    EXPECT_THAT(testRoot().readLog(), HasSubstr("INFO Copied file " + (destination / "b.pem").string()));
}

TEST_F(FilesTest, CopyFilesStopsAtFirstFailure)
{
    const fs::path destination = root() / "out";
    writeFile(root() / "a.pem", "a");
    writeFile(root() / "c.pem", "c");
    // Files are copied in order: a.pem is copied, missing.pem fails, and c.pem is never tried. The
    // message is the system text for ENOENT.
    const auto [message, ok] =
        utils::copyFiles({root() / "a.pem", root() / "missing.pem", root() / "c.pem"}, destination);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(fs::exists(destination / "a.pem"));
    EXPECT_FALSE(fs::exists(destination / "c.pem"));

    writeFile(root() / "plain", "");
    // The destination lies under a regular file, so it cannot be created, and the message names
    // the path followed by a colon and the reason.
    const auto [blocked, created] = utils::copyFiles({}, root() / "plain/sub");
    EXPECT_FALSE(created);
    EXPECT_THAT(blocked, HasSubstr("Cannot create directory " + (root() / "plain/sub").string() + ": "));
}

TEST_F(FilesTest, AtomicWriteSetsExactModeAndLeavesNoTrace)
{
    const fs::path file = root() / "key.pem";
    // With umask 077, a mode of 0644 still comes out as 0644, so the mode is applied explicitly
    // and not filtered through the umask.
    const mode_t oldMask = umask(077);
    ASSERT_FALSE(utils::writeFileAtomic(file, "first", 0644));
    umask(oldMask);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Rewriting an existing file with 0600 narrows its mode as well as replacing its content.
    ASSERT_FALSE(utils::writeFileAtomic(file, "second", 0600));
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    // The write call in the replaceable call table now fails with ENOSPC. The error comes back as
    // an error_code, the old content stays, and no temporary file starting with ".key.pem" is left
    // behind (rfind with position 0 is a prefix test).
    utils::fileCalls().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(utils::writeFileAtomic(file, "third"), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(readFile(file), "second");
    for (const auto& entry : listDir(root())) {
        EXPECT_NE(entry.filename().string().rfind(".key.pem", 0), 0u) << entry;
    }
}

// Where the open planted its link: set by the test before the write.
fs::path g_plantedTarget;

// Another user's link, made at the temporary name in the moment between the
// name being chosen and the file being created.
int openAfterPlantingALink(const char* path, int flags, mode_t mode)
{
    // The write is expected to fail with file_exists, so the open it makes must refuse a name that
    // already exists, even when that name is a link.
    fs::create_symlink(g_plantedTarget, path);
    return ::open(path, flags, mode);
}

TEST_F(FilesTest, AtomicWriteRefusesWhatStandsAtItsTemporaryName)
{
    const fs::path file = root() / "etc/key.pem";
    g_plantedTarget = root() / "elsewhere/shadow";
    fs::create_directories(file.parent_path());
    fs::create_directories(g_plantedTarget.parent_path());
    writeFile(file, "installed key");
    writeFile(g_plantedTarget, "outside file");
    const fs::perms outsideMode = fs::status(g_plantedTarget).permissions();
    // Only open is swapped, so the rest of the write uses the real calls.
    utils::fileCalls().open = openAfterPlantingALink;

    const std::error_code ec = utils::writeFileAtomic(file, "new key", 0600);

    // The default table is restored right after the call and before any check, so later tests get
    // the real calls.
    utils::fileCalls() = utils::defaultFileCalls();
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    // Neither the content nor the mode of the planted target may change, and the destination stays
    // the original regular file.
    EXPECT_EQ(readFile(g_plantedTarget), "outside file");
    EXPECT_EQ(fs::status(g_plantedTarget).permissions(), outsideMode);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(file), "installed key");
}

TEST_F(FilesTest, PreserveFileCopiesAndReplaces)
{
    writeFile(root() / "config", "content");
    fs::permissions(root() / "config", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(root() / "backup", "older backup");
    // Success is a false result. The backup takes the source's content and its owner-only mode,
    // replacing the older backup.
    ASSERT_FALSE(utils::preserveFile(root() / "config", root() / "backup"));
    EXPECT_EQ(readFile(root() / "backup"), "content");
    EXPECT_EQ(fs::status(root() / "backup").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    // An in-place edit of the original leaves the copy alone.
    writeFile(root() / "config", "changed");
    EXPECT_EQ(readFile(root() / "backup"), "content");

    // A missing source gives a true result and leaves the earlier backup as it was.
    EXPECT_TRUE(utils::preserveFile(root() / "missing", root() / "backup"));
    EXPECT_EQ(readFile(root() / "backup"), "content");
}

} // namespace
