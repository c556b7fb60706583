// Repository definitions against the local subscription server: what the
// certificates it issues become on a host, in both content access modes,
// and how they follow registration, refresh, removal and unregistration.

#include "content/repositories.h"
#include "localserver.h"
#include "shell.h"
#include "testroot.h"

#include "store/consumer.h"
#include "utils/singleton.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace OrvelSubscription;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::shell;

namespace {

// orgwide gives every consumer a content-access certificate; acme grants
// content through entitlement certificates. The host has product 7001
// (tags qxse-2, qxse-2-x86_64) only: qxse-3-extra requires a tag nothing
// installed provides, and qxse-2-s390x is for another architecture.
const char* const DATA = R"(
owners:
  - {key: acme, displayName: ACME}
  - {key: orgwide, displayName: Org Wide, contentAccessMode: organization}
users:
  - {name: carol, password: carol-pass, owners: [acme, orgwide]}
products:
  - id: "7001"
    name: QXSE base 2.0
    providedTags: [qxse-2, qxse-2-x86_64]
    content:
      - {id: "1001", type: deb, name: QXSE base packages, label: qxse-2-base, path: /acme/qxse/2/deb,
         suites: [stable, updates], components: [main], gpgKeyPath: /acme/keys/qxse.asc, requiredTags: [qxse-2],
         packages: [qxse-hello]}
      - {id: "1002", type: rpm, name: QXSE tools, label: qxse-2-tools, path: /acme/qxse/$releasever/$basearch/tools,
         gpgKeyPath: /acme/keys/qxse.asc, metadataExpire: 600, requiredTags: [qxse-2]}
      - {id: "1003", type: deb, label: qxse-3-extra, path: /acme/qxse/3/deb, suites: [stable], components: [main],
         requiredTags: [qxse-3]}
      - {id: "1004", type: deb, label: qxse-2-s390x, path: /acme/qxse/2/s390x, suites: [stable], components: [main],
         arches: [s390x]}
  - {id: "7003", name: Other product, providedTags: [qxse-3]}
  - id: "7004"
    name: Tools 1.0
    content:
      - {id: "1005", type: deb, label: tools-1, path: /acme/tools/1/deb, suites: [stable], components: [main]}
pools:
  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01, owner: acme, product: "7001"}
  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03, owner: acme, product: "7004"}
  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f02, owner: orgwide, product: "7001", providedProducts: ["7001", "7003"]}
activationKeys:
  - {name: base, owner: acme, pools: [4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01]}
  - {name: hosts, owner: orgwide, pools: []}
  - {name: both, owner: acme, pools: [4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01, 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03]}
demoHost:
  osProducts: ["7001"]
  products: []
)";

std::string read(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string machine()
{
    utsname names{};
    uname(&names);
    return names.machine;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

const RepositoryRecord* find(const RepositoriesStatus& status, const std::string& label)
{
    for (const RepositoryRecord& record : status.repositories) {
        if (record.label == label) {
            return &record;
        }
    }
    return nullptr;
}

class RepositoriesServer : public TestRootFixture {
protected:
    static void SetUpTestSuite()
    {
        s_dir = fs::temp_directory_path() / ("orvel-repos-server-" + std::to_string(::getpid()));
        fs::create_directories(s_dir);
        std::ofstream(s_dir / "data.yaml") << DATA;
        s_server = std::make_unique<testsupport::LocalServer>();
        testsupport::LocalServerOptions options;
        options.dataFile = (s_dir / "data.yaml").string();
        options.keyType = "ec";
        options.productCertsOut = (s_dir / "host").string();
        s_server->start(options);
    }

    static void TearDownTestSuite()
    {
        s_server.reset();
        fs::remove_all(s_dir);
    }

    void SetUp() override
    {
        s_server->reset();
        Config* config = testRoot().config();
        ASSERT_TRUE(config->setBaseUrl(s_server->baseUrl()));
        ASSERT_TRUE(config->setPort(s_server->port()));
        config->setCaCert(s_server->caFile());
        ASSERT_TRUE(config->setValue(Config::SECTION_CONTENT, Config::KEY_CONTENT_BASE_URL,
                                     YAML::Node(s_server->url() + "/content")));
        ASSERT_TRUE(config->setValue(Config::SECTION_CONTENT, Config::KEY_CONTENT_RELEASE, YAML::Node("12")));
        fs::copy(s_dir / "host/product-os", testRoot().systemProductDir(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Both package managers' configuration directories: "auto" writes both.
        fs::create_directories(root() / "etc/apt/sources.list.d");
        fs::create_directories(root() / "etc/yum.repos.d");
        Singleton<Consumer>::instance()->reload();
    }

    void TearDown() override { Singleton<Consumer>::instance()->reload(); }

    fs::path sources() const { return content::aptSourcesFile(root()); }
    fs::path dnfFile() const { return content::dnfRepoFile(root()); }

    void registerWith(const std::string& owner, const std::string& key)
    {
        const ActivationStatus status = registerWithActivationKeys(owner, {key}, "", false);
        ASSERT_EQ(status.code, ActivationCode::Registered) << status.message;
    }

    static inline fs::path s_dir;
    static inline std::unique_ptr<testsupport::LocalServer> s_server;
};

// Organisation mode: registering is enough. Only the sets the host qualifies
// for are written, each left-out one is listed with its reason, and the
// files name the content-access certificate as the image sees it.
TEST_F(RepositoriesServer, OrganisationModeRegistrationWritesTheOfferedSets)
{
    registerWith("orgwide", "hosts");

    const std::string apt = read(sources());
    EXPECT_THAT(apt, HasSubstr("URIs: " + s_server->url() + "/content/acme/qxse/2/deb\nSuites: stable updates\n"));
    EXPECT_THAT(apt, Not(HasSubstr("qxse/3")));
    EXPECT_THAT(apt, Not(HasSubstr("s390x")));
    const std::string dnf = read(dnfFile());
    EXPECT_THAT(dnf, HasSubstr("[qxse-2-tools]\n"));
    EXPECT_THAT(dnf, HasSubstr("baseurl=" + s_server->url() + "/content/acme/qxse/12/" + machine() + "/tools\n"));
    EXPECT_THAT(dnf, HasSubstr("sslclientcert=/etc/pki/entitlement/"));
    EXPECT_THAT(dnf, Not(HasSubstr(root().string())));
    EXPECT_THAT(read(content::aptConfFile(root())),
                HasSubstr("Acquire::https::localhost::SslCert \"/etc/pki/entitlement/"));

    const RepositoriesStatus listed = repositories();
    ASSERT_NE(listed.code, RepositoriesCode::Failed) << listed.message;
    const RepositoryRecord* base = find(listed, "qxse-2-base");
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(base->offered);
    EXPECT_TRUE(base->enabled);
    EXPECT_TRUE(base->reachable) << base->reason;
    EXPECT_TRUE(base->contentAccess);
    EXPECT_EQ(base->manager, "apt");
    const RepositoryRecord* extra = find(listed, "qxse-3-extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(extra->offered);
    EXPECT_THAT(extra->reason, HasSubstr("qxse-3"));
    const RepositoryRecord* s390x = find(listed, "qxse-2-s390x");
    ASSERT_NE(s390x, nullptr);
    EXPECT_FALSE(s390x->offered);
    EXPECT_THAT(s390x->reason, HasSubstr("architecture"));
}

// The administrator's choice is written at once and outlives a refresh,
// which rewrites the files from the certificates.
TEST_F(RepositoriesServer, DisableSurvivesRefreshAndUnknownLabelsChangeNothing)
{
    registerWith("orgwide", "hosts");
    const RepositoriesStatus disabled = setRepositoriesEnabled({"qxse-2-base", "qxse-2-tools"}, false);
    ASSERT_NE(disabled.code, RepositoriesCode::Failed) << disabled.message;
    EXPECT_THAT(read(sources()), HasSubstr("Enabled: no\n"));
    EXPECT_THAT(read(dnfFile()), HasSubstr("enabled=0\n"));

    ASSERT_EQ(refresh().code, RefreshCode::Done);
    EXPECT_THAT(read(sources()), HasSubstr("Enabled: no\n"));
    EXPECT_THAT(read(sources()), Not(HasSubstr("Enabled: yes")));
    const RepositoriesStatus listed1 = repositories();
    const RepositoryRecord* base = find(listed1, "qxse-2-base");
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(base->enabled);
    EXPECT_EQ(base->enabledBy, "local choice");

    const RepositoriesStatus unknown = setRepositoriesEnabled({"qxse-2-base", "qxse-3-extra"}, true);
    EXPECT_EQ(unknown.code, RepositoriesCode::Failed);
    EXPECT_THAT(unknown.message, HasSubstr("qxse-3-extra"));
    EXPECT_THAT(unknown.message, HasSubstr("repos --list"));
    EXPECT_THAT(read(sources()), Not(HasSubstr("Enabled: yes")));
}

// A signing key that cannot be fetched while a repository is switched is
// reported in the record, not lost on the way to it.
TEST_F(RepositoriesServer, SwitchingReportsAKeyThatCannotBeFetched)
{
    registerWith("orgwide", "hosts");
    testsupport::FaultPlan fault;
    fault.endpoint = testsupport::endpoint::CONTENT;
    fault.kind = "status";
    fault.status = 500;
    s_server->injectFault(fault);

    const RepositoriesStatus switched = setRepositoriesEnabled({"qxse-2-tools"}, false);
    ASSERT_NE(switched.code, RepositoriesCode::Failed) << switched.message;
    ASSERT_FALSE(switched.problems.empty());
    EXPECT_THAT(switched.problems[0], HasSubstr("qxse-2-base"));
    EXPECT_THAT(read(dnfFile()), HasSubstr("enabled=0\n"));
}

// A timer run that brings no new certificate keeps the signing keys it has:
// it asks the content server nothing and leaves every definition file as it
// was. A refresh by hand fetches the keys again.
TEST_F(RepositoriesServer, UnchangedTimerRunFetchesNoKeyAndWritesNoDefinition)
{
    registerWith("orgwide", "hosts");
    const fs::path keyring = content::aptKeyringDir(root()) / "orvel-subscription-qxse-2-base.asc";
    ASSERT_TRUE(fs::exists(keyring));
    const std::vector<fs::path> files = {sources(), content::aptConfFile(root()), dnfFile(), keyring};
    const auto inodes = [&] {
        std::vector<ino_t> numbers;
        for (const fs::path& file : files) {
            struct stat info { };
            EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
            numbers.push_back(info.st_ino);
        }
        return numbers;
    };
    const std::vector<ino_t> before = inodes();

    s_server->clearLog();
    ASSERT_EQ(refresh(true).code, RefreshCode::Done);
    EXPECT_TRUE(s_server->requestLog("content").empty());
    EXPECT_EQ(inodes(), before) << "an unchanged timer run rewrote a definition file";

    // Lost keyrings are fetched again even then.
    fs::remove(keyring);
    ASSERT_EQ(refresh(true).code, RefreshCode::Done);
    EXPECT_EQ(s_server->requestLog("content").size(), 1u);
    EXPECT_TRUE(fs::exists(keyring));

    s_server->clearLog();
    ASSERT_EQ(refresh().code, RefreshCode::Done);
    EXPECT_EQ(s_server->requestLog("content").size(), 1u) << "a refresh by hand fetches the key";
}

// Entitlement mode: the content comes with the attached pool and goes with
// it; unregistering removes the definitions too.
TEST_F(RepositoriesServer, DefinitionsGoWithTheCertificates)
{
    registerWith("acme", "base");
    EXPECT_THAT(read(sources()), HasSubstr("/content/acme/qxse/2/deb"));
    const RepositoriesStatus listed2 = repositories();
    const RepositoryRecord* base = find(listed2, "qxse-2-base");
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(base->contentAccess);

    ASSERT_EQ(removeAll().code, RemoveAllCode::Removed);
    EXPECT_FALSE(fs::exists(sources()));
    EXPECT_FALSE(fs::exists(dnfFile()));
    EXPECT_FALSE(fs::exists(content::aptConfFile(root())));

    ASSERT_EQ(unregisterClient("").code, ClientCode::NotRegistered);
    registerWith("orgwide", "hosts");
    ASSERT_TRUE(fs::exists(sources()));
    // The administrator's own file beside ours stays.
    std::ofstream(root() / "etc/apt/sources.list.d/local.sources") << "Types: deb\n";
    ASSERT_EQ(unregisterClient("").code, ClientCode::NotRegistered);
    EXPECT_FALSE(fs::exists(sources()));
    EXPECT_FALSE(fs::exists(dnfFile()));
    EXPECT_TRUE(fs::exists(root() / "etc/apt/sources.list.d/local.sources"));
}

// Two certificates grant a set each on the same content host; apt presents
// one certificate per host, so one set is written and the other listed as
// not reachable. When the chosen certificate's content block is changed
// after signing, that certificate grants nothing, the other one's set takes
// its place, and the listing names the broken file.
TEST_F(RepositoriesServer, ATamperedCertificateLeavesTheOthersInPlace)
{
    registerWith("acme", "both");
    const RepositoriesStatus before = repositories();
    const RepositoryRecord* base = find(before, "qxse-2-base");
    const RepositoryRecord* tools = find(before, "tools-1");
    ASSERT_NE(base, nullptr);
    ASSERT_NE(tools, nullptr);
    ASSERT_NE(base->reachable, tools->reachable);
    const RepositoryRecord& chosen = base->reachable ? *base : *tools;
    const RepositoryRecord& other = base->reachable ? *tools : *base;
    EXPECT_THAT(other.reason, HasSubstr("apt presents one certificate to localhost"));
    EXPECT_THAT(read(sources()), HasSubstr(chosen.url + "\n"));
    EXPECT_THAT(read(sources()), Not(HasSubstr(other.url + "\n")));
    const fs::path broken = root().string() + chosen.certificate;

    // One base64 character of the content block, changed: still a block to
    // decode, no longer what the issuer signed.
    std::string text = read(broken);
    const std::size_t block = text.find("-----BEGIN ENTITLEMENT CONTENT-----\n");
    ASSERT_NE(block, std::string::npos);
    char& c = text[block + 40];
    c = c == 'A' ? 'B' : 'A';
    std::ofstream(broken) << text;

    ASSERT_EQ(refresh().code, RefreshCode::Done);
    EXPECT_THAT(read(sources()), HasSubstr(other.url + "\n"));
    EXPECT_THAT(read(sources()), Not(HasSubstr(chosen.url + "\n")));
    const RepositoriesStatus after = repositories();
    EXPECT_EQ(after.code, RepositoriesCode::Problems);
    ASSERT_EQ(after.problems.size(), 1u);
    EXPECT_THAT(after.problems[0], HasSubstr(broken.string()));
    EXPECT_EQ(find(after, chosen.label), nullptr);
    ASSERT_NE(find(after, other.label), nullptr);
    EXPECT_TRUE(find(after, other.label)->reachable);
}

// dnf itself reads the definitions: every rpm set a section, with the
// enabled state written. Its cache, state and log stay in the test root.
TEST_F(RepositoriesServer, DnfReadsTheRepositoryFile)
{
    if (shell("command -v dnf").first != 0) {
        GTEST_SKIP() << "dnf is not installed";
    }
    registerWith("orgwide", "hosts");
    ASSERT_NE(setRepositoriesEnabled({"qxse-2-tools"}, false).code, RepositoriesCode::Failed);
    const fs::path state = root() / "dnf-state";
    fs::create_directories(state);
    std::ofstream(state / "dnf.conf") << "";
    const std::string dnf = "dnf -c " + (state / "dnf.conf").string() + " --releasever=12 --noplugins" +
                            " --setopt=reposdir=" + (root() / "etc/yum.repos.d").string() +
                            " --setopt=cachedir=" + (state / "cache").string() +
                            " --setopt=persistdir=" + (state / "persist").string() +
                            " --setopt=logdir=" + (state / "log").string() + " ";
    const auto listed = shell(dnf + "repolist --all");
    ASSERT_EQ(listed.first, 0) << listed.second;
    EXPECT_THAT(listed.second, HasSubstr("qxse-2-tools"));
    EXPECT_THAT(listed.second, HasSubstr("disabled"));
    EXPECT_THAT(listed.second, Not(HasSubstr("rror"))) << listed.second;
    EXPECT_THAT(listed.second, Not(HasSubstr("arning"))) << listed.second;
}

// content.manage_repos false: nothing is written, and the listing says why
// nothing is reachable.
TEST_F(RepositoriesServer, UnmanagedWritesNothing)
{
    ASSERT_TRUE(testRoot().config()->setValue(Config::SECTION_CONTENT, Config::KEY_MANAGE_REPOS, YAML::Node("false")));
    registerWith("orgwide", "hosts");
    EXPECT_FALSE(fs::exists(sources()));
    EXPECT_FALSE(fs::exists(dnfFile()));
    const RepositoriesStatus listed3 = repositories();
    const RepositoryRecord* base = find(listed3, "qxse-2-base");
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(base->reachable);
    EXPECT_THAT(base->reason, HasSubstr("content.manage_repos"));
}

// Organisation mode: attaching is not needed and not tried; the mode is
// shown by status (from the certificates) and identity --server (asked).
TEST_F(RepositoriesServer, OrganisationModeNeedsNoAttach)
{
    registerWith("orgwide", "hosts");
    s_server->clearLog();
    const AttachStatus attached = attach("4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f02");
    EXPECT_EQ(attached.code, AttachCode::NotNeeded);
    EXPECT_THAT(attached.message, HasSubstr("orgwide uses organization-wide content access"));
    // The installed content-access certificate told: no request at all.
    EXPECT_TRUE(s_server->requestLog().empty());

    EXPECT_EQ(clientStatus().details.at("contentAccessMode"), "org_environment");
    const IdentityStatus asked = identity(true);
    ASSERT_EQ(asked.code, IdentityCode::Registered) << asked.message;
    EXPECT_EQ(asked.details.at("contentAccessMode"), "org_environment");
    EXPECT_EQ(s_server->requestLog("owner").size(), 1u);
}

TEST_F(RepositoriesServer, EntitlementModeStillAttaches)
{
    registerWith("acme", "base");
    EXPECT_EQ(clientStatus().details.at("contentAccessMode"), "entitlement");
    const IdentityStatus asked = identity(true);
    EXPECT_EQ(asked.details.at("contentAccessMode"), "entitlement");
    // Without a content-access certificate the attach goes its usual way,
    // costing no request for the organisation's mode.
    s_server->clearLog();
    const AttachStatus again = attach("4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01");
    EXPECT_NE(again.code, AttachCode::NotNeeded);
    EXPECT_EQ(s_server->requestLog("owner").size(), 0u);
}

// The real apt, pointed at what the library wrote. The files name paths as
// the image sees them ("/etc/..."); apt here runs on the test host, so the
// scratch copy reads them below the root, as a chroot into the root would.
// apt runs with its own state in the scratch directory, never the host's.
class RealAptServer : public RepositoriesServer {
protected:
    void SetUp() override
    {
        RepositoriesServer::SetUp();
        if (shell("command -v apt-get").first != 0) {
            GTEST_SKIP() << "apt-get is not installed";
        }
        m_scratch = root() / "apt-scratch";
        for (const char* dir : {"etc/apt/sources.list.d", "etc/apt/apt.conf.d", "var/lib/apt/lists/partial",
                                "var/cache/apt/archives/partial", "var/lib/dpkg", "download", "old"}) {
            fs::create_directories(m_scratch / dir);
        }
        std::ofstream(m_scratch / "var/lib/dpkg/status") << "";
        // The downloaders stay root: the scratch tree and the test root's
        // keys are not the _apt user's to read.
        std::ofstream(m_scratch / "apt.conf")
            << "Dir \"" << m_scratch.string() << "/\";\nDir::State::status \"" << m_scratch.string()
            << "/var/lib/dpkg/status\";\nDebug::NoLocking \"true\";\n"
            << "APT::Sandbox::User \"root\";\n";
    }

    /// Definitions saved before the certificates went, with the certificate
    /// and key named by the copies kept aside.
    void putBack(const std::string& oldSources, std::string oldConf, const std::map<std::string, std::string>& kept)
    {
        for (const auto& [image, copy] : kept) {
            oldConf = replaceAll(oldConf, image, copy);
        }
        std::ofstream(m_scratch / "etc/apt/apt.conf.d/90orvel-subscription") << oldConf;
        // No keyring is left: the refusal comes before any signature check.
        std::ofstream(m_scratch / "etc/apt/sources.list.d/orvel-subscription.sources")
            << replaceAll(oldSources, "Signed-By:", "X-Signed-By:");
        fs::remove_all(m_scratch / "var/lib/apt/lists");
        fs::create_directories(m_scratch / "var/lib/apt/lists/partial");
    }

    /// Copies the library's apt files into the scratch tree with their image
    /// paths taken below the root.
    void takeDefinitions()
    {
        fs::remove(m_scratch / "etc/apt/sources.list.d/orvel-subscription.sources");
        fs::remove(m_scratch / "etc/apt/apt.conf.d/90orvel-subscription");
        for (const auto& [from, to] : {std::pair{sources(), m_scratch / "etc/apt/sources.list.d"},
                                       std::pair{content::aptConfFile(root()), m_scratch / "etc/apt/apt.conf.d"}}) {
            if (!fs::exists(from)) {
                continue;
            }
            std::string text = read(from);
            text = replaceAll(text, " /etc/", " " + root().string() + "/etc/");
            text = replaceAll(text, "\"/etc/", "\"" + root().string() + "/etc/");
            text = replaceAll(text, "\"/usr/", "\"" + root().string() + "/usr/");
            text = replaceAll(text, "\"/var/", "\"" + root().string() + "/var/");
            std::ofstream(to / from.filename()) << text;
        }
        // The CA as the image sees it is the test root's path already.
        fs::remove_all(m_scratch / "var/lib/apt/lists");
        fs::create_directories(m_scratch / "var/lib/apt/lists/partial");
    }

    std::pair<int, std::string> apt(const std::string& arguments)
    {
        // apt's helpers (gpgv's configuration) write to TMPDIR as _apt.
        fs::create_directories(m_scratch / "tmp");
        ::chmod((m_scratch / "tmp").c_str(), 01777);
        return shell("cd " + (m_scratch / "download").string() + " && TMPDIR=" + (m_scratch / "tmp").string() +
                     " APT_CONFIG=" + (m_scratch / "apt.conf").string() + " apt-get -q " + arguments);
    }

    /// The certificate and key the apt configuration names, kept aside.
    std::map<std::string, std::string> keepCertificate()
    {
        std::map<std::string, std::string> kept;
        const std::string conf = read(content::aptConfFile(root()));
        for (const char* option : {"SslCert \"", "SslKey \""}) {
            const std::size_t start = conf.find(option) + std::string(option).size();
            const std::string image = conf.substr(start, conf.find('"', start) - start);
            const fs::path copy = m_scratch / "old" / fs::path(image).filename();
            fs::copy_file(root().string() + image, copy, fs::copy_options::overwrite_existing);
            kept[image] = copy.string();
        }
        return kept;
    }

    fs::path m_scratch;
};

// Registration with a key in organisation mode is all it takes: apt updates
// from the repository the library wrote (signed, with the fetched key) and
// downloads an entitled package. A disabled repository is not fetched, and
// after unregistering the content server refuses the old certificate.
TEST_F(RealAptServer, RegisteredHostInstallsFromWhatTheLibraryWrote)
{
    registerWith("orgwide", "hosts");
    ASSERT_THAT(read(sources()), HasSubstr("Signed-By: /etc/apt/keyrings/orvel-subscription-qxse-2-base.asc\n"));
    ASSERT_THAT(read(content::aptKeyringDir(root()) / "orvel-subscription-qxse-2-base.asc"),
                HasSubstr("BEGIN PGP PUBLIC KEY BLOCK"));
    takeDefinitions();
    const auto update = apt("update");
    ASSERT_EQ(update.first, 0) << update.second;
    EXPECT_THAT(update.second, Not(HasSubstr("W:"))) << update.second;
    EXPECT_THAT(update.second, HasSubstr("stable InRelease"));
    const auto download = apt("download qxse-hello");
    ASSERT_EQ(download.first, 0) << download.second;
    EXPECT_TRUE(fs::exists(m_scratch / "download/qxse-hello_1.0-1_all.deb")) << download.second;

    ASSERT_NE(setRepositoriesEnabled({"qxse-2-base"}, false).code, RepositoriesCode::Failed);
    ASSERT_EQ(refresh().code, RefreshCode::Done);
    takeDefinitions();
    const auto disabled = apt("update");
    ASSERT_EQ(disabled.first, 0) << disabled.second;
    EXPECT_THAT(disabled.second, Not(HasSubstr("qxse"))) << disabled.second;
    ASSERT_NE(setRepositoriesEnabled({"qxse-2-base"}, true).code, RepositoriesCode::Failed);

    const std::map<std::string, std::string> old = keepCertificate();
    const std::string oldSources = read(sources());
    const std::string oldConf = read(content::aptConfFile(root()));
    ASSERT_EQ(unregisterClient("").code, ClientCode::NotRegistered);
    EXPECT_FALSE(fs::exists(sources()));
    EXPECT_FALSE(fs::exists(content::aptConfFile(root())));
    EXPECT_FALSE(fs::exists(content::aptKeyringDir(root()) / "orvel-subscription-qxse-2-base.asc"));

    // The old definitions with the old certificate: refused.
    putBack(oldSources, oldConf, old);
    const auto refused = apt("update");
    EXPECT_THAT(refused.second, HasSubstr("403")) << refused.second;
}

// apt as it runs for an administrator: its downloaders drop to the user
// _apt, which cannot read the keys root keeps. The image has that user, so
// apt gets copies of the certificate and key it presents, owned by _apt.
TEST_F(RealAptServer, AptsOwnUserReadsTheCopiesMadeForIt)
{
    const passwd* apt = ::getpwnam("_apt");
    if (!apt || ::geteuid() != 0) {
        GTEST_SKIP() << "needs root and the user _apt";
    }
    std::ofstream(root() / "etc/passwd") << "root:x:0:0::/root:/bin/sh\n_apt:x:" << apt->pw_uid << ":" << apt->pw_gid
                                         << "::/nonexistent:/usr/sbin/nologin\n";
    // The CA inside the root, and the test's directories on the way open to
    // reading, as on a host (only read and search bits are added, and
    // nothing above the temporary directory is touched).
    fs::create_directories(testRoot().caCert().parent_path());
    fs::copy_file(s_server->caFile(), testRoot().caCert(), fs::copy_options::overwrite_existing);
    testRoot().config()->setCaCert(testRoot().caCert().string());
    const fs::path temporary = fs::canonical(fs::temp_directory_path());
    for (fs::path dir = fs::canonical(root()); dir != temporary && dir != dir.root_path(); dir = dir.parent_path()) {
        struct stat info { };
        if (::stat(dir.c_str(), &info) == 0) {
            ::chmod(dir.c_str(), (info.st_mode & 07777) | 0055);
        }
    }
    std::ofstream(m_scratch / "apt.conf")
        << "Dir \"" << m_scratch.string() << "/\";\nDir::State::status \"" << m_scratch.string()
        << "/var/lib/dpkg/status\";\nDebug::NoLocking \"true\";\n";

    registerWith("orgwide", "hosts");
    const std::string conf = read(content::aptConfFile(root()));
    EXPECT_THAT(conf, HasSubstr("SslKey \"/var/lib/orvel-subscription/apt/"));
    const fs::path copies = root() / "var/lib/orvel-subscription/apt";
    bool sawKey = false;
    for (const auto& entry : fs::directory_iterator(copies)) {
        struct stat info { };
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, apt->pw_uid) << entry.path();
        if (entry.path().filename().string().find("-key.pem") != std::string::npos) {
            sawKey = true;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
        }
    }
    EXPECT_TRUE(sawKey);
    takeDefinitions();
    const auto update = this->apt("update");
    ASSERT_EQ(update.first, 0) << update.second;
    EXPECT_THAT(update.second, HasSubstr("stable InRelease"));
    EXPECT_THAT(update.second, Not(HasSubstr("W:"))) << update.second;

    ASSERT_EQ(unregisterClient("").code, ClientCode::NotRegistered);
    EXPECT_TRUE(fs::is_empty(copies));
}

// Entitlement mode: remove --all takes the repositories away, and the
// removed entitlement's certificate no longer opens the content.
TEST_F(RealAptServer, RemovedEntitlementsCloseTheContent)
{
    registerWith("acme", "base");
    takeDefinitions();
    const auto update = apt("update");
    ASSERT_EQ(update.first, 0) << update.second;
    EXPECT_THAT(update.second, HasSubstr("stable InRelease"));

    const std::map<std::string, std::string> old = keepCertificate();
    const std::string oldSources = read(sources());
    const std::string oldConf = read(content::aptConfFile(root()));
    ASSERT_EQ(removeAll().code, RemoveAllCode::Removed);
    EXPECT_FALSE(fs::exists(sources()));
    EXPECT_FALSE(fs::exists(content::aptConfFile(root())));

    // The old sources and certificate, put back by hand: refused.
    putBack(oldSources, oldConf, old);
    const auto refused = apt("update");
    EXPECT_THAT(refused.second, HasSubstr("403")) << refused.second;
}

} // namespace
