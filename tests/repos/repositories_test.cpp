/*
 * Tests the repository library from choice to files on disk. chooseRepositories turns granted
 * certificates, host facts, a base URL, local choices and a current time into a Selection of
 * repositories and skipped sets. The render functions turn repositories into apt sources, apt
 * configuration and dnf sections, and writeDefinitions and removeDefinitions put those files below
 * a root. The helpers build deb and rpm sets and certificates from a fixed baseline, so each test
 * changes only the fields it is about. The WriteDefinitions fixture gives each test its own
 * TestRoot, so file contents, modes and inodes can be checked without touching the real system.
 */
#include "content/repositories.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace content;
namespace fs = std::filesystem;

namespace {

// Fixed clock passed as the current time to every chooseRepositories call, so expiry compares
// against cert()'s notAfter of NOW + 86400 and never against real time.
constexpr std::time_t NOW = 1'800'000'000;
// Base URL with a port and a path; the URL tests expect set paths appended after "/content", and
// repo.host to keep only the host name without the port.
const std::string BASE = "https://cdn.example.com:8443/content";

// Baseline deb set that passes every check in the first test: lower-case label, absolute path, two
// suites, one component and a key path built from the label, e.g. label "os" gives "/keys/os.asc".
ContentSet debSet(const std::string& label, const std::string& path)
{
    ContentSet set;
    set.id = "1" + label;
    set.type = "deb";
    set.name = "Set " + label;
    set.label = label;
    set.path = path;
    set.suites = {"stable", "updates"};
    set.components = {"main"};
    set.gpgKeyPath = "/keys/" + label + ".asc";
    return set;
}

// The deb baseline with suites and components cleared and a metadata expiry of 3600, which the dnf
// rendering test expects back as metadata_expire=3600.
ContentSet rpmSet(const std::string& label, const std::string& path)
{
    ContentSet set = debSet(label, path);
    set.type = "rpm";
    set.suites.clear();
    set.components.clear();
    set.metadataExpire = 3600;
    return set;
}

// Certificate whose cert and key paths are derived from the serial, e.g. "10" gives ".../10.pem"
// and ".../10-key.pem"; valid until one day after NOW. Prefixes default to an empty list.
GrantedContent cert(const std::string& serial, std::vector<ContentSet> sets, std::vector<std::string> prefixes = {})
{
    GrantedContent granted;
    granted.certPath = "/root/etc/pki/entitlement/" + serial + ".pem";
    granted.keyPath = "/root/etc/pki/entitlement/" + serial + "-key.pem";
    granted.serial = serial;
    granted.notAfter = NOW + 86400;
    granted.authorisedPrefixes = std::move(prefixes);
    granted.sets = std::move(sets);
    return granted;
}

HostFacts x86Host()
{
    // Host with two tags, arch x86_64 and release "12"; the URL tests expect $basearch to become
    // "x86_64" and $releasever "12".
    return {{"qxse-2", "qxse-2-x86_64"}, "x86_64", "12"};
}

// Linear search by label returning the first match or nullptr; most tests dereference the result
// directly, so a missing label fails by crashing rather than by assertion.
const Repository* find(const Selection& selection, const std::string& label)
{
    for (const Repository& repo : selection.repositories) {
        if (repo.set.label == label) {
            return &repo;
        }
    }
    return nullptr;
}

// Reads a whole file into a string; a file that cannot be opened yields an empty string.
std::string read(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Which sets a host is offered: one case per rule, each with the reason
// that must be given when the set is left out.
TEST(ChooseRepositories, OffersOnlySetsTheHostQualifiesFor)
{
    struct Case {
        const char* what;
        std::function<void(ContentSet&)> change;
        // A substring the skip reason must contain; the tag case includes the double quotes around
        // the missing tag.
        std::string skipReasonHas; // empty: offered
    };
    const std::vector<Case> cases = {
        {"no requirement", [](ContentSet&) {}, ""},
        {"all tags provided",
         [](ContentSet& s) {
             s.requiredTags = {"qxse-2", "qxse-2-x86_64"};
         },
         ""},
        {"one tag missing",
         [](ContentSet& s) {
             s.requiredTags = {"qxse-2", "qxse-3"};
         },
         "\"qxse-3\""},
        {"arch listed",
         [](ContentSet& s) {
             // Both listed arches are checked, not just the first; the next case shows the Debian
             // name "amd64" also matches the x86_64 host.
             s.arches = {"aarch64", "x86_64"};
         },
         ""},
        {"Debian arch name", [](ContentSet& s) { s.arches = {"amd64"}; }, ""},
        {"other arch only", [](ContentSet& s) { s.arches = {"aarch64"}; }, "architecture (x86_64)"},
        {"label with upper case", [](ContentSet& s) { s.label = "Base"; }, "label"},
        {"label with a slash", [](ContentSet& s) { s.label = "a/b"; }, "label"},
        {"unknown type", [](ContentSet& s) { s.type = "flatpak"; }, "neither deb nor rpm"},
        {"path with a newline", [](ContentSet& s) { s.path = "/a\nTypes: deb"; }, "not a plain path"},
        {"path climbing up", [](ContentSet& s) { s.path = "/a/../../etc"; }, "not a plain path"},
        {"relative path", [](ContentSet& s) { s.path = "a/b"; }, "not a plain path"},
        {"key path with space", [](ContentSet& s) { s.gpgKeyPath = "/k ey"; }, "key path"},
        {"suite injecting a field", [](ContentSet& s) { s.suites = {"stable\nSigned-By: /x"}; }, "white space"},
        {"deb without suites", [](ContentSet& s) { s.suites.clear(); }, "no suite"},
    };
    // Every case starts from a fresh baseline and changes one field, so a skip can only come from
    // that field; SCOPED_TRACE names the case when an assertion fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContentSet set = debSet("base", "/acme/deb");
        c.change(set);
        // One certificate, serial "10", and no local choices; a skipped set must report the
        // certificate that granted it.
        const Selection selection = chooseRepositories({cert("10", {set})}, x86Host(), BASE, {}, NOW);
        if (c.skipReasonHas.empty()) {
            ASSERT_EQ(selection.repositories.size(), 1u);
            EXPECT_TRUE(selection.skipped.empty());
        } else {
            EXPECT_TRUE(selection.repositories.empty());
            ASSERT_EQ(selection.skipped.size(), 1u);
            // The full reason is printed on failure so a wrong message can be read at once.
            EXPECT_NE(selection.skipped[0].reason.find(c.skipReasonHas), std::string::npos)
                << selection.skipped[0].reason;
            EXPECT_EQ(selection.skipped[0].certPath, "/root/etc/pki/entitlement/10.pem");
        }
    }
}

TEST(ChooseRepositories, SubstitutesVariablesAndBuildsUrls)
{
    // BASE is given with a trailing slash here, and the expected URL has no doubled slash between
    // "/content" and "/acme".
    ContentSet set = rpmSet("os", "/acme/$releasever/$basearch/os");
    const Selection selection = chooseRepositories({cert("10", {set})}, x86Host(), BASE + "/", {}, NOW);
    ASSERT_EQ(selection.repositories.size(), 1u);
    const Repository& repo = selection.repositories[0];
    EXPECT_EQ(repo.url, "https://cdn.example.com:8443/content/acme/12/x86_64/os");
    // The key URL is the base joined with gpgKeyPath "/keys/os.asc", not a local file path.
    EXPECT_EQ(repo.keyUrl, "https://cdn.example.com:8443/content/keys/os.asc");
    EXPECT_EQ(repo.host, "cdn.example.com");
    // An rpm set is assigned to dnf.
    EXPECT_EQ(repo.manager, "dnf");
}

// A host whose release is unknown is not given URLs with an empty segment
// in place of $releasever; sets that do not use it are offered as usual.
TEST(ChooseRepositories, UnknownReleaseLeavesOutSetsThatNeedIt)
{
    HostFacts host = x86Host();
    // An empty release stands for a release that could not be found.
    host.release.clear();
    const Selection selection = chooseRepositories(
        {cert("10", {rpmSet("os", "/acme/$releasever/$basearch/os"), rpmSet("tools", "/acme/tools/$basearch")})}, host,
        BASE, {}, NOW);
    // Only "tools" survives; "os" needs $releasever and is skipped with a reason naming
    // content.release, instead of getting a URL like ".../acme//x86_64/os".
    ASSERT_EQ(selection.repositories.size(), 1u);
    EXPECT_EQ(selection.repositories[0].url, "https://cdn.example.com:8443/content/acme/tools/x86_64");
    ASSERT_EQ(selection.skipped.size(), 1u);
    EXPECT_EQ(selection.skipped[0].label, "os");
    EXPECT_THAT(selection.skipped[0].reason, ::testing::HasSubstr("content.release"));
}

TEST(ChooseRepositories, ExpiredCertificateGrantsNothingButOthersStay)
{
    GrantedContent expired = cert("10", {debSet("a", "/a")});
    // One second before NOW already counts as expired.
    expired.notAfter = NOW - 1;
    const Selection selection =
        chooseRepositories({expired, cert("11", {debSet("b", "/b")})}, x86Host(), BASE, {}, NOW);
    ASSERT_EQ(selection.repositories.size(), 1u);
    EXPECT_EQ(selection.repositories[0].set.label, "b");
    ASSERT_EQ(selection.skipped.size(), 1u);
    EXPECT_NE(selection.skipped[0].reason.find("expired"), std::string::npos);
}

// The server's default, overridden by the administrator's choice either way.
TEST(ChooseRepositories, LocalChoiceOverridesServerDefault)
{
    ContentSet off = debSet("off", "/off");
    off.enabled = false;
    // Choices are keyed by label: Enable overrides the server's enabled=false for "off", Disable
    // overrides the default for "on", and "plain" has no choice so the server default stands.
    const Choices choices = {{"off", Choice::Enable}, {"on", Choice::Disable}};
    const Selection selection = chooseRepositories({cert("10", {off, debSet("on", "/on"), debSet("plain", "/plain")})},
                                                   x86Host(), BASE, choices, NOW);
    ASSERT_EQ(selection.repositories.size(), 3u);
    EXPECT_TRUE(find(selection, "off")->enabled);
    // enabledBy records which side decided, so the two sources can be told apart even when the
    // result agrees.
    EXPECT_EQ(find(selection, "off")->enabledBy, EnabledBy::LocalChoice);
    EXPECT_FALSE(find(selection, "on")->enabled);
    EXPECT_TRUE(find(selection, "plain")->enabled);
    EXPECT_EQ(find(selection, "plain")->enabledBy, EnabledBy::ServerDefault);
}

// apt presents one certificate per host: the one that authorises the most of
// that host's sets wins; what it does not authorise is shown unreachable.
// dnf names a certificate per repository, so each rpm set stays reachable.
TEST(ChooseRepositories, OneCertificatePerHostForApt)
{
    // On the same host, "small" authorises one deb set and "large" two, so "large" is the
    // certificate apt gets.
    GrantedContent small = cert("10", {debSet("a", "/a"), rpmSet("r1", "/r1")});
    GrantedContent large = cert("11", {debSet("b", "/b"), debSet("c", "/c"), rpmSet("r2", "/r2")});
    const Selection selection = chooseRepositories({small, large}, x86Host(), BASE, {}, NOW);
    // All five sets are returned, unreachable ones included, so the administrator can see them.
    ASSERT_EQ(selection.repositories.size(), 5u);
    EXPECT_FALSE(find(selection, "a")->reachable);
    // The reason names the certificate apt will present, "11.pem", which does not grant "a".
    EXPECT_NE(find(selection, "a")->notReachable.find("11.pem"), std::string::npos);
    EXPECT_TRUE(find(selection, "b")->reachable);
    EXPECT_EQ(find(selection, "b")->certPath, large.certPath);
    EXPECT_EQ(find(selection, "c")->keyPath, large.keyPath);
    // "r1" keeps its own certificate "10" even though apt chose "11".
    EXPECT_TRUE(find(selection, "r1")->reachable);
    EXPECT_EQ(find(selection, "r1")->certPath, small.certPath);
    EXPECT_EQ(find(selection, "r2")->certPath, large.certPath);

    // A set granted by both is one repository, through the chosen certificate.
    GrantedContent both = cert("12", {debSet("a", "/a"), debSet("b", "/b"), debSet("c", "/c")});
    // "both" grants three deb sets against small's one, so it is chosen and "a", granted by both,
    // appears once.
    const Selection shared = chooseRepositories({small, both}, x86Host(), BASE, {}, NOW);
    EXPECT_EQ(std::count_if(shared.repositories.begin(), shared.repositories.end(),
                            [](const Repository& r) { return r.set.label == "a"; }),
              1);
    EXPECT_TRUE(find(shared, "a")->reachable);
    EXPECT_EQ(find(shared, "a")->certPath, both.certPath);
}

// A set in the signed block but outside the certificate's path prefixes would
// be refused by the content server: it is not reachable through it.
TEST(ChooseRepositories, PrefixesDecideWhatACertificateReaches)
{
    // A prefix segment "$releasever" matches any single path segment, here "12"; the prefix may
    // stop short of the path.
    EXPECT_TRUE(prefixCovers("/acme/$releasever/deb", "/acme/12/deb/dists"));
    EXPECT_TRUE(prefixCovers("/acme", "/acme/12"));
    // A trailing slash on the prefix does not stop it covering the same path without one.
    EXPECT_TRUE(prefixCovers("/acme/", "/acme"));
    // A prefix longer than the path does not cover it.
    EXPECT_FALSE(prefixCovers("/acme/12/deb", "/acme/12"));
    EXPECT_FALSE(prefixCovers("/acme/12", "/acme/13/deb"));
    // Segments are compared whole: "/ac" is not a prefix of "/acme".
    EXPECT_FALSE(prefixCovers("/ac", "/acme"));

    // The only prefix is "/acme/$releasever": "/acme/12/in" is under it, "/other/out" is not.
    GrantedContent limited =
        cert("10", {rpmSet("in", "/acme/$releasever/in"), rpmSet("out", "/other/out")}, {"/acme/$releasever"});
    const Selection selection = chooseRepositories({limited}, x86Host(), BASE, {}, NOW);
    EXPECT_TRUE(find(selection, "in")->reachable);
    EXPECT_FALSE(find(selection, "out")->reachable);
    // The reason names the path the prefixes do not cover.
    EXPECT_NE(find(selection, "out")->notReachable.find("/other/out"), std::string::npos);
}

// A content-access certificate has a prefix per set, thousands: whether one
// covers a set's path must come out as prefixCovers says for each prefix,
// including where a literal segment leads nowhere and a variable must be
// tried instead.
TEST(ChooseRepositories, ManyPrefixesReachExactlyWhatOneOfThemCovers)
{
    // Five prefixes exercise literals and variables; the 2000 fillers make the list as large as a
    // content-access certificate's.
    std::vector<std::string> prefixes = {"/acme/12/deb", "/acme/$releasever/rpm", "/acme/$basearch/$releasever/x",
                                         "/b/c", "/v/$releasever"};
    // Fillers run "/filler/0/os" to "/filler/1999/os", so "/filler/1999/os/x" is covered and
    // "/filler/2000/os" is not.
    for (int i = 0; i < 2000; ++i) {
        prefixes.push_back("/filler/" + std::to_string(i) + "/os");
    }
    const std::vector<std::string> paths = {
        "/acme/12/deb/x",    // literal all the way
        "/acme/13/rpm/os",   // the variable at the second segment
        "/acme/12/rpm",      // "12" leads to deb only: the variable branch must be tried
        "/acme/x86_64/9/x",  // two variables
        "/acme/x86_64/9/z",  //
        "/acme",             // shorter than every prefix
        "/b/c",              //
        "/b/cd",             // a segment is compared whole
        "/bx/c",             //
        "/v",                // the variable needs a segment
        "/v/anything/more",  //
        "/filler/1999/os/x", //
        "/filler/2000/os",   //
        "/",                 //
    };
    std::vector<ContentSet> sets;
    // Labels "set0" to "set13" follow the index in paths, so each repository can be found by its
    // path's index.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        sets.push_back(rpmSet("set" + std::to_string(i), paths[i]));
    }
    const Selection selection = chooseRepositories({cert("10", sets, prefixes)}, x86Host(), BASE, {}, NOW);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The expected value tries prefixCovers on every prefix in turn; the test holds
        // chooseRepositories to that definition however it searches the list.
        const bool covered = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& prefix) { return prefixCovers(prefix, paths[i]); });
        const Repository* repo = find(selection, "set" + std::to_string(i));
        ASSERT_NE(repo, nullptr) << paths[i];
        EXPECT_EQ(repo->reachable, covered) << paths[i];
    }
    // The table has both outcomes, so the comparison means something.
    EXPECT_TRUE(find(selection, "set2")->reachable);
    EXPECT_FALSE(find(selection, "set4")->reachable);

    // A prefix of the root covers every path.
    const Selection all = chooseRepositories({cert("11", sets, {"/"})}, x86Host(), BASE, {}, NOW);
    EXPECT_TRUE(std::all_of(all.repositories.begin(), all.repositories.end(),
                            [](const Repository& repo) { return repo.reachable; }));
}

TEST(HostFacts, ArchitectureNamesAndRelease)
{
    // Three arches get Debian names; an arch with no Debian name passes through unchanged, as
    // "sparc" does.
    EXPECT_EQ(debianArchitecture("x86_64"), "amd64");
    EXPECT_EQ(debianArchitecture("aarch64"), "arm64");
    EXPECT_EQ(debianArchitecture("ppc64le"), "ppc64el");
    EXPECT_EQ(debianArchitecture("sparc"), "sparc");
    // A set's Debian name matches the host's own name only for the same arch.
    EXPECT_TRUE(archMatches("arm64", "aarch64"));
    EXPECT_FALSE(archMatches("amd64", "aarch64"));

    TestRoot root;
    // With no os-release file the version is empty.
    EXPECT_EQ(osReleaseVersion(root.root()), "");
    fs::create_directories(root.root() / "usr/lib");
    // The quotes around VERSION_ID are removed: "9.4" is returned.
    std::ofstream(root.root() / "usr/lib/os-release") << "NAME=X\nVERSION_ID=\"9.4\"\n";
    EXPECT_EQ(osReleaseVersion(root.root()), "9.4");
    // etc/os-release wins over usr/lib/os-release.
    std::ofstream(root.root() / "etc/os-release") << "ID=debian\nVERSION_ID=12\n";
    // With both files present, the etc one is read first.
    EXPECT_EQ(osReleaseVersion(root.root()), "12");
}

TEST(RenderDefinitions, AptSourcesAndHostScopedCertificates)
{
    ContentSet off = debSet("off", "/off");
    off.enabled = false;
    // "off" has no components, and its expected stanza has no Components line.
    off.components.clear();
    const Selection selection = chooseRepositories(
        {cert("10", {debSet("base", "/acme/$releasever/deb"), off, rpmSet("r", "/r")})}, x86Host(), BASE, {}, NOW);
    // Keys map a label to its key text: base's armoured text gives a ".asc" keyring name, and
    // off's other content gives a ".gpg" name.
    const std::string sources =
        renderAptSources(selection.repositories, {{"base", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"}, {"off", "\x99"}});
    EXPECT_NE(sources.find("Types: deb\nURIs: https://cdn.example.com:8443/content/acme/12/deb\n"
                           "Suites: stable updates\nComponents: main\n"
                           "Signed-By: /etc/apt/keyrings/orvel-subscription-base.asc\nEnabled: yes\n"),
              std::string::npos)
        << sources;
    EXPECT_NE(sources.find("URIs: https://cdn.example.com:8443/content/off\nSuites: stable updates\n"
                           "Signed-By: /etc/apt/keyrings/orvel-subscription-off.gpg\nEnabled: no\n"),
              std::string::npos)
        << sources;
    // The rpm set "/r" does not appear in the apt sources.
    EXPECT_EQ(sources.find("/r\n"), std::string::npos);

    // apt configuration is keyed by host: one SslCert, SslKey and CAInfo stanza for the content
    // host, however many sets it serves.
    const std::string conf = renderAptConf(selection.repositories, "/usr/share/ca.crt");
    EXPECT_NE(conf.find("Acquire::https::cdn.example.com::SslCert \"/root/etc/pki/entitlement/10.pem\";\n"
                        "Acquire::https::cdn.example.com::SslKey \"/root/etc/pki/entitlement/10-key.pem\";\n"
                        "Acquire::https::cdn.example.com::CAInfo \"/usr/share/ca.crt\";\n"),
              std::string::npos)
        << conf;
    // One stanza per host, however many sets it serves.
    EXPECT_EQ(conf.find("SslCert", conf.find("SslCert") + 1), std::string::npos);
}

TEST(RenderDefinitions, DnfSectionPerRpmSet)
{
    ContentSet rpm = rpmSet("os", "/os/$basearch");
    // The name holds a newline and a section header; disabled so the rendering must give
    // enabled=0.
    rpm.name = "OS\n[evil]";
    rpm.enabled = false;
    const Selection selection = chooseRepositories({cert("10", {rpm, debSet("d", "/d")})}, x86Host(), BASE, {}, NOW);
    const std::string repo = renderDnfRepo(selection.repositories, "/ca.crt", "http://proxy:3128");
    // The newline in the name becomes a space, so "[evil]" stays inside the name line and cannot
    // start a section.
    EXPECT_NE(repo.find("\n[os]\nname=OS [evil]\nbaseurl=https://cdn.example.com:8443/content/os/x86_64\n"
                        "enabled=0\ngpgcheck=1\ngpgkey=https://cdn.example.com:8443/content/keys/os.asc\n"
                        "sslverify=1\nsslcacert=/ca.crt\nsslclientcert=/root/etc/pki/entitlement/10.pem\n"
                        "sslclientkey=/root/etc/pki/entitlement/10-key.pem\nmetadata_expire=3600\n"
                        "proxy=http://proxy:3128\n"),
              std::string::npos)
        << repo;
    // Only rpm sets become dnf sections: the deb set "d" gets none.
    EXPECT_EQ(repo.find("[d]"), std::string::npos);
    EXPECT_EQ(repo.find("\n[evil]"), std::string::npos);
}

// Each test gets its own TestRoot, and the certificate paths are real paths inside it.
class WriteDefinitions : public ::testing::Test {
protected:
    TestRoot m_root;
    const fs::path& root() const { return m_root.root(); }

    // Rebuilt from the same inputs on every call, so repeated calls give equal lists that differ
    // only where a test changes them.
    std::vector<Repository> repositories()
    {
        GrantedContent granted = cert("10", {debSet("base", "/base"), rpmSet("os", "/os")});
        // Paths include the root, so the writer must cut the root off to name files as the image
        // sees them.
        granted.certPath = (root() / "etc/pki/entitlement/10.pem").string();
        granted.keyPath = (root() / "etc/pki/entitlement/10-key.pem").string();
        return chooseRepositories({granted}, x86Host(), BASE, {}, NOW).repositories;
    }

    WriteOptions options()
    {
        WriteOptions options;
        options.root = root();
        options.caCert = "/usr/share/orvel-subscription/ca/ca-candlepin-root.crt";
        // Only "base" has a key; "os" has none, and storedKey for it is expected to be empty.
        options.keys = {{"base", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n"}};
        return options;
    }
};

// The files lie below the root and name files as the image sees them.
TEST_F(WriteDefinitions, WritesBelowRootWithImagePaths)
{
    ASSERT_TRUE(writeDefinitions(repositories(), options()).ok());
    const std::string conf = read(aptConfFile(root()));
    EXPECT_NE(conf.find("SslCert \"/etc/pki/entitlement/10.pem\""), std::string::npos) << conf;
    // No written path may keep the test root in it.
    EXPECT_EQ(conf.find(root().string()), std::string::npos);
    EXPECT_NE(read(aptSourcesFile(root())).find("Signed-By: /etc/apt/keyrings/orvel-subscription-base.asc"),
              std::string::npos);
    EXPECT_EQ(read(aptKeyringDir(root()) / "orvel-subscription-base.asc"),
              "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n");
    const std::string repo = read(dnfRepoFile(root()));
    EXPECT_NE(repo.find("sslclientkey=/etc/pki/entitlement/10-key.pem\n"), std::string::npos) << repo;
    struct stat info { };
    ASSERT_EQ(stat(aptSourcesFile(root()).c_str(), &info), 0);
    // The sources file is written with mode 0644 regardless of the process umask.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Writing what is already there writes nothing (a timer run that changed
// nothing must leave every file as it was); a change, or a file whose mode
// was changed, is written again.
TEST_F(WriteDefinitions, SameDefinitionsAreNotRewritten)
{
    ASSERT_TRUE(writeDefinitions(repositories(), options()).ok());
    // Sources, apt configuration, dnf file and base's keyring, tracked by inode to see which were
    // replaced.
    const std::vector<fs::path> files = {aptSourcesFile(root()), aptConfFile(root()), dnfRepoFile(root()),
                                         aptKeyringDir(root()) / "orvel-subscription-base.asc"};
    // An inode that stays the same means the file was left in place, not replaced.
    const auto inodes = [&] {
        std::vector<ino_t> numbers;
        for (const fs::path& file : files) {
            struct stat info { };
            EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
            numbers.push_back(info.st_ino);
        }
        return numbers;
    };
    // Every write is a new file renamed into place: a new inode.
    const std::vector<ino_t> before = inodes();
    ASSERT_TRUE(writeDefinitions(repositories(), options()).ok());
    // Identical input replaces no file.
    EXPECT_EQ(inodes(), before);
    // storedKey reads back the written keyring for a label, and gives nullopt for a label with no
    // key.
    EXPECT_EQ(storedKey(root(), "base"), "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n");
    EXPECT_EQ(storedKey(root(), "os"), std::nullopt);

    ::chmod(aptConfFile(root()).c_str(), 0600);
    // The chmod above sets apt's configuration to 0600; the flip below changes the deb set "base",
    // so only the sources text changes.
    std::vector<Repository> changed = repositories();
    changed.front().enabled = !changed.front().enabled;
    ASSERT_TRUE(writeDefinitions(changed, options()).ok());
    const std::vector<ino_t> after = inodes();
    // The changed sources are replaced, as is apt's configuration whose mode differed; the dnf
    // file and the keyring keep their inodes.
    EXPECT_NE(after[0], before[0]) << "the sources changed";
    EXPECT_NE(after[1], before[1]) << "the mode of apt's configuration changed";
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    struct stat info { };
    ASSERT_EQ(stat(aptConfFile(root()).c_str(), &info), 0);
    // Rewriting restores mode 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A manager turned off loses the library's file; an administrator's own
// files at the same paths, and beside them, are never replaced or removed.
TEST_F(WriteDefinitions, LeavesOtherFilesAlone)
{
    ASSERT_TRUE(writeDefinitions(repositories(), options()).ok());
    WriteOptions noDnf = options();
    // dnf is turned off and no keys are given, so the dnf file and base's keyring must go and no
    // Signed-By line is written.
    noDnf.dnf = false;
    noDnf.keys.clear();
    ASSERT_TRUE(writeDefinitions(repositories(), noDnf).ok());
    EXPECT_FALSE(fs::exists(dnfRepoFile(root())));
    EXPECT_FALSE(fs::exists(aptKeyringDir(root()) / "orvel-subscription-base.asc"));
    EXPECT_EQ(read(aptSourcesFile(root())).find("Signed-By"), std::string::npos);

    // A file not written by the library now sits at the dnf path.
    std::ofstream(dnfRepoFile(root())) << "[mine]\nbaseurl=file:///srv\n";
    std::ofstream(aptKeyringDir(root()) / "vendor.gpg") << "vendor key";
    // The write fails and names that file, but the apt files are still written and the foreign
    // file is left as it was.
    const utils::Status status = writeDefinitions(repositories(), options());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(dnfRepoFile(root()).string() + " was not written by orvel-subscription"),
              std::string::npos)
        << status.error().message;
    // The apt files were still written.
    EXPECT_NE(read(aptSourcesFile(root())).find("Signed-By"), std::string::npos);
    EXPECT_EQ(read(dnfRepoFile(root())), "[mine]\nbaseurl=file:///srv\n");

    // Removing skips the foreign file silently: it is simply not ours.
    ASSERT_TRUE(removeDefinitions(root()).ok());
    EXPECT_FALSE(fs::exists(aptSourcesFile(root())));
    EXPECT_FALSE(fs::exists(aptConfFile(root())));
    EXPECT_FALSE(fs::exists(aptKeyringDir(root()) / "orvel-subscription-base.asc"));
    EXPECT_TRUE(fs::exists(aptKeyringDir(root()) / "vendor.gpg"));
    EXPECT_TRUE(fs::exists(dnfRepoFile(root())));
}

// With nothing left to offer the library's files go, as after unregistering.
TEST_F(WriteDefinitions, NoRepositoriesLeaveNoFiles)
{
    ASSERT_TRUE(writeDefinitions(repositories(), options()).ok());
    ASSERT_TRUE(fs::exists(dnfRepoFile(root())));
    // Without rpm repositories the dnf file is removed while the apt sources stay.
    std::vector<Repository> aptOnly = repositories();
    aptOnly.erase(
        std::remove_if(aptOnly.begin(), aptOnly.end(), [](const Repository& r) { return r.manager == "dnf"; }),
        aptOnly.end());
    ASSERT_TRUE(writeDefinitions(aptOnly, options()).ok());
    EXPECT_FALSE(fs::exists(dnfRepoFile(root())));
    EXPECT_TRUE(fs::exists(aptSourcesFile(root())));
    // An empty list removes every file the library wrote.
    ASSERT_TRUE(writeDefinitions({}, options()).ok());
    for (const fs::path& file :
         {aptSourcesFile(root()), aptConfFile(root()), aptKeyringDir(root()) / "orvel-subscription-base.asc"}) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

TEST_F(WriteDefinitions, ChoicesRoundTripAndMalformedFileIsNamed)
{
    const fs::path state = root() / "var/lib/orvel-subscription/repositories";
    // A choices file that does not exist reads as an empty set of choices, not an error.
    EXPECT_TRUE(readChoices(state)->empty());
    // Labels with a dot and a dash are accepted and read back unchanged.
    ASSERT_TRUE(writeChoices(state, {{"a", Choice::Enable}, {"b.x-1", Choice::Disable}}).ok());
    const utils::Result<Choices> back = readChoices(state);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, (Choices{{"a", Choice::Enable}, {"b.x-1", Choice::Disable}}));

    for (const char* bad : {"enabled\n", "on a\n", "enabled A\n", "disabled a b\n"}) {
        std::ofstream(state) << bad;
        const utils::Result<Choices> result = readChoices(state);
        ASSERT_FALSE(result.ok()) << bad;
        EXPECT_NE(result.error().message.find("Line 1 of " + state.string()), std::string::npos);
    }
}
