/*
 * Tests the layer checker on the library's own source tree, whose path comes from a compile-time
 * macro, and on small throwaway trees written into a temporary directory. The fixture creates the
 * directory, writes the files and a LAYERS file, then hands both to check. Each case lists the
 * faults it expects as substrings, and their number must match too.
 */
#include "layercheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts each fault on its own line, so a failed expectation prints every fault found.
std::string joined(const std::vector<std::string>& faults)
{
    std::string text;
    for (const std::string& fault : faults) {
        text += fault + "\n";
    }
    return text;
}

// The library's own tree: a fault here names the include to change, or the
// level to declare.
TEST(SourceTree, KeepsItsLayers)
{
    const fs::path root = ORVEL_SOURCE_TREE;
    const std::vector<std::string> faults = layers::check(root, layers::readLevels(root / "LAYERS"));
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

/// A small tree of its own for each case, removed afterwards.
class LayerTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        // A random number in the name gives each fixture its own directory under the temporary
        // folder.
        m_root = fs::temp_directory_path() / ("orvel-layers-" + std::to_string(random()));
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void write(const std::string& file, const std::string& text)
    {
        // Creates missing parent folders first, so a case can name a nested file such as
        // low/sub/a.cpp directly.
        fs::create_directories((m_root / file).parent_path());
        std::ofstream(m_root / file) << text;
    }
    std::vector<std::string> check(const std::string& layers)
    {
        // LAYERS lies in the root but has no source extension, so it is neither scanned nor
        // reported as a root file.
        write("LAYERS", layers);
        return layers::check(m_root, layers::readLevels(m_root / "LAYERS"));
    }

    fs::path m_root;
};

struct Case {
    const char* name;
    const char* layers;
    std::map<std::string, std::string> files;
    /// What the faults name, each in one fault; none for a tree that keeps
    /// its layers.
    std::vector<std::string> expected;
};

TEST_F(LayerTree, NamesEachFaultWithItsPlace)
{
    // The first case must give no fault. The angle-bracket include and generated/version.h, which
    // names no file of the tree, are not judged, and left including right is only a one-way peer
    // include.
    const std::vector<Case> cases{
        {"own folder, lower level, one-way peer, module's own header",
         "base\nleft right\ntop\n",
         {{"base/b.h", ""},
          {"base/b.cpp", "#include \"base/b.h\"\n"},
          {"left/l.h", "#include \"base/b.h\"\n"},
          {"left/l.cpp", "#include \"left/l.h\"\n#include \"right/r.h\"\n#include <vector>\n"},
          {"right/r.h", ""},
          {"top/t.cpp", "#include \"left/l.h\"\n#include \"base/b.h\"\n#include \"generated/version.h\"\n"}},
         {}},
        {"upward include",
         "low\nhigh\n",
         {{"low/a.h", ""}, {"low/a.cpp", "#include \"low/a.h\"\n\n#include \"high/b.h\"\n"}, {"high/b.h", ""}},
         {"low/a.cpp:3: low/ includes high/b.h of high/, a higher level"}},
        {"peers in a loop",
         "left right\n",
         {{"left/x.h", ""},
          {"left/x.cpp", "#include \"right/y.h\"\n"},
          {"left/w.h", ""},
          {"right/y.h", ""},
          {"right/z.cpp", "#include \"left/w.h\"\n"}},
         {"folder loop: left -> right -> left (left/x.cpp:1 includes right/y.h; right/z.cpp:1 includes left/w.h)"}},
        {"modules of one folder in a loop through a third",
         "f\n",
         {{"f/a.h", ""},
          {"f/a.cpp", "#include \"f/a.h\"\n#include \"f/b.h\"\n"},
          {"f/b.h", "#include \"f/c.h\"\n"},
          {"f/b.cpp", "#include \"f/b.h\"\n"},
          {"f/c.h", ""},
          {"f/c.cpp", "#include \"f/c.h\"\n#include \"f/a.h\"\n"}},
         {"module loop: f/a -> f/b -> f/c -> f/a (f/a.cpp:2 includes f/b.h; f/b.h:1 includes f/c.h; f/c.cpp:2 includes "
          "f/a.h)"}},
        {"include relative to the including file",
         "low\nhigh\n",
         {{"low/sub/a.cpp", "#include \"../../high/b.h\"\n"}, {"high/b.h", ""}},
         {"low/sub/a.cpp:1: low/ includes high/b.h of high/, a higher level"}},
        {"undeclared folder and a file in the root",
         "known\n",
         {{"known/k.h", ""}, {"stray.cpp", ""}, {"fresh/n.cpp", "#include \"known/k.h\"\n"}},
         {"fresh/n.cpp: folder fresh/ has no level: declare it in the LAYERS file",
          "stray.cpp: lies directly in the root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is wiped between cases so files of an earlier case cannot add faults to a later
        // one.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        for (const auto& [file, text] : c.files) {
            write(file, text);
        }
        const std::vector<std::string> faults = check(c.layers);
        // Comparing the count as well as the substrings makes any extra fault fail the case.
        EXPECT_EQ(faults.size(), c.expected.size()) << joined(faults);
        for (const std::string& expected : c.expected) {
            EXPECT_THAT(faults, ::testing::Contains(::testing::HasSubstr(expected))) << joined(faults);
        }
    }
}

TEST_F(LayerTree, RefusesAFolderDeclaredTwice)
{
    write("LAYERS", "# lowest first\nlog utils\nconfig\nutils  # again\n");
    try {
        layers::readLevels(m_root / "LAYERS");
        FAIL() << "a folder on two levels was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("LAYERS:4: utils is declared twice"));
    }
}

} // namespace
