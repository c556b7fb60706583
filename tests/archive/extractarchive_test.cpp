/*
 * Exercises utils::extractArchive and utils::readArchive on archives built from archivetest
 * members. Each test gets a fresh directory from mkdtemp, writes its archive there and extracts
 * into its "out" subdirectory; TearDown removes it all. The tests cover the modes given to
 * extracted files and directories, the byte and entry bounds reported as ExtractFailure::TooLarge,
 * refusal of entries that climb out of the destination, names that only contain dots, notes taken
 * outside the test's process, and the messages for a missing archive or an uncreatable
 * destination.
 */
#include "archive/archivereader.h"
#include "archive/extractarchive.h"

#include "archivetest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using archivetest::Format;
using archivetest::Member;
using ::testing::HasSubstr;
using utils::ExtractFailure;
using utils::ExtractLimits;

class ExtractArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable;
        // std::string::data() is non-const since C++17.
        std::string pattern = (fs::temp_directory_path() / "orvel-extract-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Every call writes the same input.tar.gz and replaces the previous archive; the name stays
    // .tar.gz whatever the format.
    fs::path archive(const std::vector<Member>& members, Format format = Format::TarGz)
    {
        const fs::path path = m_dir / "input.tar.gz";
        archivetest::writeArchive(path, members, format);
        return path;
    }
    fs::path destination() const { return m_dir / "out"; }

    // Only regular files count, so directories add nothing; recursive_directory_iterator throws if
    // the directory does not exist.
    std::uintmax_t bytesBelow(const fs::path& directory) const
    {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            if (entry.is_regular_file()) {
                total += entry.file_size();
            }
        }
        return total;
    }

    fs::path m_dir;
};

TEST_F(ExtractArchiveTest, ExtractsFilesAndDirectoriesWithSafeModes)
{
    const auto path = archive({archivetest::directory("a"), archivetest::file("a/b/c.pem", "content", 06755)});
    // Starting from Error proves that extractArchive wrote None rather than leaving the value
    // alone.
    ExtractFailure failure = ExtractFailure::Error;

    const auto result = utils::extractArchive(path, destination(), {}, &failure);

    ASSERT_TRUE(result.second) << result.first.original();
    EXPECT_EQ(result.first.original(), "Successfully extracted");
    EXPECT_EQ(failure, ExtractFailure::None);
    struct stat st { };
    ASSERT_EQ(::stat((destination() / "a/b/c.pem").c_str(), &st), 0);
    // The 07777 mask drops the file type but keeps the setuid and setgid bits, so 06755 in the
    // archive must come out as 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((destination() / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A streamed member announces no size: only counting the written bytes
// stops it, and it stops before more than the bound reaches the disk.
TEST_F(ExtractArchiveTest, MemberWithoutSizeIsStoppedAtTheBound)
{
    // 4 << 20 is 4 MiB, about forty times the 100 KiB bound.
    Member bomb = archivetest::file("bomb.pem", std::string(4 << 20, 'A'));
    bomb.sizeKnown = false;
    const auto path = archive({bomb}, Format::ZipGz);
    ExtractLimits limits;
    // 100 * 1024 = 102400, the figure the expected message names.
    limits.maxBytes = 100 * 1024;
    ExtractFailure failure = ExtractFailure::None;

    const auto result = utils::extractArchive(path, destination(), limits, &failure);

    EXPECT_FALSE(result.second);
    EXPECT_EQ(failure, ExtractFailure::TooLarge);
    EXPECT_THAT(result.first.original(), HasSubstr("unpacks to more than 102400 bytes"));
    EXPECT_LE(bytesBelow(destination()), limits.maxBytes);
}

// The bound is on the whole archive, not per member.
TEST_F(ExtractArchiveTest, ManySmallMembersAddUp)
{
    std::vector<Member> members;
    for (int i = 0; i < 10; ++i) {
        members.push_back(archivetest::file("f" + std::to_string(i) + ".pem", std::string(10000, 'x')));
    }
    ExtractLimits limits;
    // Five members make 50000 bytes and six make 60000, so the sixth member crosses 55000. Later,
    // 100000 admits all ten exactly, so the bound is inclusive.
    limits.maxBytes = 55000;
    ExtractFailure failure = ExtractFailure::None;

    EXPECT_FALSE(utils::extractArchive(archive(members), destination(), limits, &failure).second);
    EXPECT_EQ(failure, ExtractFailure::TooLarge);
    EXPECT_LE(bytesBelow(destination()), limits.maxBytes);

    limits.maxBytes = 100000;
    // A fresh destination keeps the partial output of the failed run out of the way, and the
    // failure pointer is left out.
    EXPECT_TRUE(utils::extractArchive(archive(members), m_dir / "fits", limits).second);
}

TEST_F(ExtractArchiveTest, EntryCountIsBounded)
{
    std::vector<Member> members;
    for (int i = 0; i < 6; ++i) {
        members.push_back(archivetest::directory("d" + std::to_string(i)));
    }
    ExtractLimits limits;
    // Six directories against a bound of five fail; a bound of six then passes, so reaching the
    // bound is allowed.
    limits.maxEntries = 5;
    ExtractFailure failure = ExtractFailure::None;

    const auto result = utils::extractArchive(archive(members), destination(), limits, &failure);

    EXPECT_FALSE(result.second);
    EXPECT_EQ(failure, ExtractFailure::TooLarge);
    EXPECT_THAT(result.first.original(), HasSubstr("has more than 5 entries"));

    limits.maxEntries = 6;
    EXPECT_TRUE(utils::extractArchive(archive(members), m_dir / "fits", limits).second);
}

TEST_F(ExtractArchiveTest, UnsafeEntryNamesTheEntryAndTheReason)
{
    ExtractFailure failure = ExtractFailure::None;

    // From out, a/../../x.pem would resolve to m_dir/x.pem, which the last check shows was not
    // written. The safe member comes first.
    const auto result =
        utils::extractArchive(archive({archivetest::file("ok.pem", "x"), archivetest::file("a/../../x.pem", "x")}),
                              destination(), {}, &failure);

    EXPECT_FALSE(result.second);
    EXPECT_EQ(failure, ExtractFailure::UnsafeEntry);
    EXPECT_THAT(result.first.original(), HasSubstr("Unsafe entry a/../../x.pem in archive"));
    EXPECT_THAT(result.first.original(), HasSubstr("parent directory component"));
    EXPECT_FALSE(fs::exists(m_dir / "x.pem"));
}

// Names that merely look like ".." are ordinary names.
TEST_F(ExtractArchiveTest, DotsInsideNamesAreAccepted)
{
    // The leading "./" is dropped, so the file lands at out/d.pem.
    const auto path = archive({archivetest::file("a/..b/c...pem", "x"), archivetest::file("./d.pem", "y")});

    ASSERT_TRUE(utils::extractArchive(path, destination()).second);
    EXPECT_TRUE(fs::exists(destination() / "a/..b/c...pem"));
    EXPECT_TRUE(fs::exists(destination() / "d.pem"));
}

// Notes: the reader process sees the whole content of a file within the
// limit and its answer reaches the caller with that file; a larger file, or
// one whose size is not declared and turns out larger, gets no note.
class NotingSink : public utils::ArchiveSink {
public:
    bool wants(const std::string&) const override { return true; }
    // plain.txt has a limit of 0 and gets no note. At 1000 bytes, small-streamed.pem gets one
    // while the 1001-byte members do not, so the limit is inclusive.
    std::size_t noteLimit(const std::string& path) const override { return path == "plain.txt" ? 0 : 1000; }
    std::string note(const std::string& path, const std::string& content) const override
    {
        // The pid in the note tells the test which process computed it.
        return path + " " + std::to_string(content.size()) + " " + content.substr(0, 4) + " in " +
               std::to_string(::getpid());
    }
    std::optional<I18n> begin(const utils::ArchiveMember& member) override
    {
        // noted() receives only the note, so begin() keeps the member path to key it by.
        m_path = member.path;
        return std::nullopt;
    }
    std::optional<I18n> data(const char*, std::size_t) override { return std::nullopt; }
    void noted(std::string note) override { m_notes[m_path] = std::move(note); }
    std::optional<I18n> end() override { return std::nullopt; }

    std::string m_path;
    std::map<std::string, std::string> m_notes;
};

TEST_F(ExtractArchiveTest, NotesAreTakenInTheReaderForFilesWithinTheLimit)
{
    for (const Format format : {Format::TarGz, Format::ZipGz}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Zip members can leave their size to the end of their data.
        Member streamed = archivetest::file("streamed.pem", std::string(1001, 'S'));
        // Tar headers always carry a size, so only zip members are streamed without one.
        streamed.sizeKnown = format != Format::ZipGz;
        Member streamedSmall = archivetest::file("small-streamed.pem", "tiny" + std::string(996, 't'));
        streamedSmall.sizeKnown = format != Format::ZipGz;
        const auto path = archive({archivetest::file("small.pem", "abcdefg"), archivetest::file("plain.txt", "text"),
                                   archivetest::file("large.pem", std::string(1001, 'L')), streamed, streamedSmall},
                                  format);
        NotingSink sink;

        const utils::ReadResult result = utils::readArchive(path, sink);

        ASSERT_TRUE(result.ok) << result.message.original();
        // A note taken in the test's own process would end with this suffix.
        const std::string here = " in " + std::to_string(::getpid());
        ASSERT_EQ(sink.m_notes.size(), 2u);
        EXPECT_THAT(sink.m_notes["small.pem"], ::testing::StartsWith("small.pem 7 abcd in "));
        EXPECT_THAT(sink.m_notes["small-streamed.pem"], ::testing::StartsWith("small-streamed.pem 1000 tiny in "));
        for (const auto& [name, note] : sink.m_notes) {
            EXPECT_THAT(note, ::testing::Not(::testing::EndsWith(here))) << "taken in the caller's process";
        }
    }
}

TEST_F(ExtractArchiveTest, MissingArchiveAndUncreatableDestination)
{
    auto result = utils::extractArchive(m_dir / "none.tar.gz", destination());
    EXPECT_FALSE(result.second);
    EXPECT_EQ(result.first.original(), (m_dir / "none.tar.gz").string() + " does not exist");

    const auto path = archive({archivetest::file("x.pem", "x")});
    // A regular file at m_dir/file makes the directory m_dir/file/sub impossible to create.
    std::ofstream(m_dir / "file") << "x";
    result = utils::extractArchive(path, m_dir / "file" / "sub");
    EXPECT_FALSE(result.second);
    EXPECT_THAT(result.first.original(), HasSubstr("Failed to create directory " + (m_dir / "file/sub").string()));
}

} // namespace
