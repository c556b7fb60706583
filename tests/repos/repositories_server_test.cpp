// Repository definitions against the local subscription server: what the
// certificates it issues become on a host, in both content access modes,
// and how they follow registration, refresh, removal and unregistration.

#include "content/repositories.h"
#include "localserver.h"
#include "testroot.h"

#include "store/consumer.h"
#include "utils/singleton.h"

#include <orvel-subscription/orvelsubscription.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace OrvelSubscription;
using ::testing::HasSubstr;
using ::testing::Not;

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
pools:
  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01, owner: acme, product: "7001"}
  - {id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f02, owner: orgwide, product: "7001", providedProducts: ["7001", "7003"]}
activationKeys:
  - {name: base, owner: acme, pools: [4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01]}
  - {name: hosts, owner: orgwide, pools: []}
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

} // namespace
