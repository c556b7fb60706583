// The stores under the services: consumer identity, entitlement store,
// installed products, intermediate chain, and the status and host identity
// read from them. No server.

#include "fixtures.h"

#include "store/entitlementmanager.h"
#include "store/installedproductmanager.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "registration/intermediateservice.h"
#include "store/intermediatecertificates.h"
#include "registration/statusservice.h"
#include "utils/singleton.h"
#include "utils/utils.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string UUID = "0f5c7c2e-1b2a-4c1d-9e57-3b1f0f3c1a77";

class EntitlementStoreTest : public TestRootFixture {
protected:
    fs::path dir() { return testRoot().entitlementDir(); }
    void touch(const std::string& name, const std::string& text = "x") { certfactory::writeFile(dir() / name, text); }
};

TEST_F(EntitlementStoreTest, ListsPemFilesInByteOrder)
{
    const auto first = regtest::entitlement("ent-100", "7001");
    const auto second = regtest::entitlement("ent-20", "7002");
    touch("100.pem", first.certPem);
    touch("100-key.pem", first.keyPem);
    touch("20.pem", second.certPem);
    touch("20-key.pem", second.keyPem);
    touch("notes.txt");
    touch("A.PEM");
    touch(".pem");
    fs::create_directories(dir() / "x.pem");
    touch("../target");
    fs::create_symlink(dir() / "../target", dir() / "y.pem");

    EntitlementManager store;
    EXPECT_THAT(store.getEntitlementFiles(), ElementsAre("100-key.pem", "100.pem", "20-key.pem", "20.pem", "y.pem"));
    EXPECT_THAT(store.getInstalledSerials(), ElementsAre("100", "20", "y"));
    const auto certs = store.getInstalledCerts();
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(certs.front().getId(), "ent-100");
    EXPECT_EQ(std::next(certs.begin())->getId(), "ent-20");
    // Not a certificate: listed, but not loaded.
    EXPECT_FALSE(certs.back().isLoaded());
}

TEST_F(EntitlementStoreTest, SavesCertificatesPublicAndKeysPrivate)
{
    const fs::path nested = testRoot().root() / "new/entitlement";
    testRoot().config()->setEntitlementCertDir(nested.string());
    EntitlementManager store;

    ASSERT_TRUE(store.saveCertificate("CERT", "4711"));
    ASSERT_TRUE(store.saveKey("KEY", "4711"));

    EXPECT_EQ(regtest::readFile(nested / "4711.pem"), "CERT");
    EXPECT_EQ(regtest::readFile(nested / "4711-key.pem"), "KEY");
    EXPECT_EQ(regtest::mode(nested / "4711.pem"), 0644u);
    EXPECT_EQ(regtest::mode(nested / "4711-key.pem"), 0600u);
    ASSERT_TRUE(store.saveKey("KEY2", "4711"));
    EXPECT_EQ(regtest::readFile(nested / "4711-key.pem"), "KEY2");
}

TEST_F(EntitlementStoreTest, SerialsThatNameAnotherPlaceAreRefused)
{
    regtest::writeIdentity(testRoot().consumerDir(), UUID, "acme");
    EntitlementManager store;
    const std::string serials[] = {"../consumer/cert", "..", ".", "", "a/b", std::string("a\0b", 3)};
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        EXPECT_FALSE(store.saveCertificate("CERT", serial));
        EXPECT_FALSE(store.saveKey("KEY", serial));
        std::string error;
        EXPECT_FALSE(store.remove(serial, &error));
        EXPECT_THAT(error, HasSubstr("Invalid entitlement serial"));
    }
    EXPECT_TRUE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(EntitlementStoreTest, RemoveTakesTheKeyOnlyWithItsCertificate)
{
    touch("1.pem");
    touch("1-key.pem");
    touch("2.pem");
    touch("3-key.pem");
    EntitlementManager store;

    std::string error;
    EXPECT_TRUE(store.remove("1", &error));
    EXPECT_FALSE(fs::exists(dir() / "1.pem"));
    EXPECT_FALSE(fs::exists(dir() / "1-key.pem"));

    // Key missing: the certificate goes, the result says it was not all.
    EXPECT_FALSE(store.remove("2", &error));
    EXPECT_FALSE(fs::exists(dir() / "2.pem"));
    EXPECT_FALSE(error.empty());

    // Certificate missing: the key stays.
    error.clear();
    EXPECT_FALSE(store.remove("3", &error));
    EXPECT_TRUE(fs::exists(dir() / "3-key.pem"));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.remove("3"));
}

TEST_F(EntitlementStoreTest, ClearEmptiesTheDirectory)
{
    touch("1.pem");
    touch("1-key.pem");
    touch("keep.txt");
    EXPECT_TRUE(EntitlementManager().clear());
    EXPECT_THAT(EntitlementManager().getEntitlementFiles(), ::testing::IsEmpty());
    EXPECT_TRUE(fs::exists(dir() / "keep.txt"));
    EXPECT_THAT(testRoot().readLog(), HasSubstr("has been removed"));

    fs::remove_all(dir());
    EXPECT_TRUE(EntitlementManager().clear());
    EXPECT_THAT(testRoot().readLog(), HasSubstr("Could not find entitlement certificates directory:"));
}

// The names deleted from directory while action ran, in the order the
// kernel reported them.
std::vector<std::string> deletionsDuring(const fs::path& directory, const std::function<void()>& action)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, directory.c_str(), IN_DELETE), 0);
    action();
    std::vector<std::string> names;
    alignas(struct inotify_event) char buffer[4096];
    for (ssize_t size; (size = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + size;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            if (event->len > 0) {
                names.emplace_back(event->name);
            }
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    ::close(fd);
    return names;
}

// A run killed while it deletes entitlements must never leave a
// certificate without its key: each certificate goes first, its key after.
TEST_F(EntitlementStoreTest, ClearTakesEachCertificateBeforeItsKey)
{
    for (const char* name : {"11.pem", "11-key.pem", "12.pem", "12-key.pem", "13-key.pem"}) {
        touch(name);
    }
    const auto deleted = deletionsDuring(dir(), [] { EXPECT_TRUE(EntitlementManager().clear()); });

    const auto at = [&](const std::string& name) {
        return std::find(deleted.begin(), deleted.end(), name) - deleted.begin();
    };
    ASSERT_EQ(deleted.size(), 5u);
    EXPECT_LT(at("11.pem"), at("11-key.pem"));
    EXPECT_LT(at("12.pem"), at("12-key.pem"));
    EXPECT_LT(at("13-key.pem"), 5);
}

class InstalledProductsTest : public TestRootFixture {
protected:
    void writeProduct(const fs::path& path, const std::string& id, const std::string& edition = {})
    {
        certfactory::ProductInfo product;
        product.id = id;
        product.name = "Product " + id;
        product.version = "1." + id;
        product.arch = "x86_64";
        if (!edition.empty()) {
            product.edition = edition;
        }
        certfactory::CertPlan plan = certfactory::productPlan(product, regtest::testCa());
        plan.key = certfactory::sharedKey();
        certfactory::writeFile(path, certfactory::mint(plan).certPem);
    }
};

TEST_F(InstalledProductsTest, NoDirectoriesNoProducts)
{
    fs::remove_all(testRoot().productDir());
    fs::remove_all(testRoot().systemProductDir());
    InstalledProductManager products;
    EXPECT_EQ(products.getCount(), 0u);
    EXPECT_EQ(products.toJson().serialize(), "[]");
    EXPECT_EQ(products.getSystemProductId(),
              std::make_pair(std::string("Coud not find system certificate."), std::string()));
    EXPECT_EQ(products.getSystemProdut(), nullptr);
}

TEST_F(InstalledProductsTest, LoadsProductsThenSystemProducts)
{
    writeProduct(testRoot().productDir() / "a.pem", "11");
    writeProduct(testRoot().systemProductDir() / "os.pem", "10", "SE");
    certfactory::writeFile(testRoot().productDir() / "notes.txt", "no certificate");
    certfactory::writeFile(testRoot().productDir() / "bogus.pem", "no certificate");
    fs::create_directories(testRoot().productDir() / "x.pem");

    InstalledProductManager products;
    ASSERT_EQ(products.getCount(), 2u);
    EXPECT_EQ(products.getProduct(0)->getId(), "11");
    EXPECT_FALSE(products.getProduct(0)->isOs());
    EXPECT_EQ(products.getProduct(1)->getId(), "10");
    EXPECT_TRUE(products.getProduct(1)->isOs());
    EXPECT_EQ(products.getProduct(2), nullptr);
    EXPECT_EQ(products.osProductCount(), 1u);
    EXPECT_EQ(products.getSystemProductId().second, "10");
    ASSERT_NE(products.getSystemProdut(), nullptr);
    EXPECT_EQ(products.getSystemProdut()->getEdition(), "SE");
    EXPECT_EQ(products.getById("11")->getPath(), (testRoot().productDir() / "a.pem").string());
    EXPECT_EQ(products.getById("12"), nullptr);
    EXPECT_EQ(products.getProduct(0)->toJson().serialize(),
              R"({"arch":"x86_64","productId":"11","productName":"Product 11","version":"1.11"})");
}

TEST_F(InstalledProductsTest, JsonOfASelectionKeepsLoadOrder)
{
    for (const std::string id : {"1", "2", "3", "4"}) {
        writeProduct(testRoot().productDir() / (id + ".pem"), id);
    }
    InstalledProductManager products;
    ASSERT_EQ(products.getCount(), 4u);
    const std::string second = products.getProduct(1)->getId();
    const std::string fourth = products.getProduct(3)->getId();
    const web::json::value selected = products.toJson({fourth, second});
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected.at(0).at("productId").as_string(), second);
    EXPECT_EQ(selected.at(1).at("productId").as_string(), fourth);
    EXPECT_EQ(products.toJson(std::set<std::string>{}).size(), 0u);
}

TEST_F(InstalledProductsTest, TwoSystemProductsMeanNone)
{
    writeProduct(testRoot().systemProductDir() / "a.pem", "1", "SE");
    writeProduct(testRoot().systemProductDir() / "b.pem", "2", "EE");
    InstalledProductManager products;
    EXPECT_EQ(products.osProductCount(), 2u);
    EXPECT_EQ(products.getSystemProductId(),
              std::make_pair(std::string("Multiple certificates are found in the directory for system certificates."),
                             std::string()));
    EXPECT_EQ(products.getSystemProdut(), nullptr);
}

class ConsumerTest : public TestRootFixture {
protected:
    void TearDown() override { Singleton<Consumer>::instance()->reload(); }
    Consumer& consumer() { return *Singleton<Consumer>::instance(); }
};

TEST_F(ConsumerTest, IdentityComesFromTheCertificate)
{
    regtest::writeIdentity(testRoot().consumerDir(), UUID, "acme");
    consumer().reload();
    EXPECT_TRUE(consumer().isValid());
    EXPECT_EQ(consumer().getUuid(), UUID);
    EXPECT_EQ(consumer().getOwner(), "acme");
    ASSERT_NE(consumer().getCert(), nullptr);
    EXPECT_EQ(consumer().getCertFile(), testRoot().consumerDir().string() + "/cert.pem");
}

TEST_F(ConsumerTest, KeyAloneIsNoIdentity)
{
    certfactory::writeFile(testRoot().consumerDir() / "key.pem", "KEY", 0600);
    consumer().reload();
    EXPECT_FALSE(consumer().isValid());
    EXPECT_EQ(consumer().getCert(), nullptr);
}

TEST_F(ConsumerTest, FromJsonTakesWhatIsThere)
{
    consumer().fromJson(web::json::value::parse(R"({"uuid": "u1", "owner": "acme", "idCert": {"cert": "C"}})"));
    EXPECT_EQ(consumer().getUuid(), "u1");
    EXPECT_EQ(consumer().getOwner(), "");
    consumer().fromJson(web::json::value::parse(R"(["uuid", "u1"])"));
    EXPECT_FALSE(consumer().isValid());
    EXPECT_FALSE(consumer().saveCert());
    EXPECT_FALSE(consumer().saveKey());
    EXPECT_FALSE(fs::exists(consumer().getCertFile()));
}

TEST_F(ConsumerTest, SavedIdentityReloadsWithAPrivateKey)
{
    certfactory::CertPlan plan = certfactory::consumerPlan(UUID, "globex", regtest::testCa());
    plan.key = certfactory::sharedKey();
    const auto cert = certfactory::mint(plan);
    web::json::value answer = web::json::value::object();
    answer["uuid"] = web::json::value::string(UUID);
    answer["owner"]["key"] = web::json::value::string("globex");
    answer["idCert"]["cert"] = web::json::value::string(cert.certPem);
    answer["idCert"]["key"] = web::json::value::string(cert.keyPem);

    consumer().fromJson(answer);
    ASSERT_TRUE(consumer().saveKey());
    ASSERT_TRUE(consumer().saveCert());
    consumer().reload();

    EXPECT_EQ(consumer().getUuid(), UUID);
    EXPECT_EQ(consumer().getOwner(), "globex");
    EXPECT_EQ(regtest::mode(consumer().getKeyFile()), 0600u);
    EXPECT_EQ(regtest::mode(consumer().getCertFile()), 0644u);
    EXPECT_EQ(regtest::readFile(consumer().getKeyFile()), cert.keyPem);
}

TEST_F(ConsumerTest, RemoveKeyCertFiles)
{
    EXPECT_TRUE(consumer().removeKeyCertFiles());
    regtest::writeIdentity(testRoot().consumerDir(), UUID, "acme");
    EXPECT_TRUE(consumer().removeKeyCertFiles());
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "key.pem"));

    // A key that cannot go: the certificate is still removed, the result is false.
    regtest::writeIdentity(testRoot().consumerDir(), UUID, "acme", false);
    certfactory::writeFile(testRoot().consumerDir() / "key.pem" / "blocker", "x");
    EXPECT_FALSE(consumer().removeKeyCertFiles());
    EXPECT_FALSE(fs::exists(testRoot().consumerDir() / "cert.pem"));
}

// The certificate makes the host registered: it goes before the key, so
// that a kill in between leaves no identity without its key.
TEST_F(ConsumerTest, RemoveKeyCertFilesTakesTheCertificateFirst)
{
    regtest::writeIdentity(testRoot().consumerDir(), UUID, "acme");
    const auto deleted =
        deletionsDuring(testRoot().consumerDir(), [this] { EXPECT_TRUE(consumer().removeKeyCertFiles()); });
    EXPECT_THAT(deleted, ElementsAre("cert.pem", "key.pem"));
}

TEST_F(ConsumerTest, TrailingSlashDoublesTheSeparator)
{
    testRoot().config()->setConsumerCertDir("/tmp/c/");
    EXPECT_EQ(consumer().getCertFile(), "/tmp/c//cert.pem");
    EXPECT_EQ(IntermediateCertificatesManager().makePath(),
              testRoot().intermediateDir().string() + "/intermediate-chain.pem");
    testRoot().config()->setIntermediateCertDir("/tmp/i/");
    EXPECT_EQ(IntermediateCertificatesManager().makePath(), "/tmp/i/intermediate-chain.pem");
}

TEST_F(ConsumerTest, StatusFromTheIdentityFiles)
{
    struct Case {
        const char* name;
        std::string uuid;
        bool cert;
        bool key;
        uint32_t code;
        std::string message;
    };
    const Case cases[] = {
        {"nothing", UUID, false, false, OrvelSubscription::ClientCode::NotRegistered, "The system is not registered."},
        {"certificate only", UUID, true, false, OrvelSubscription::ClientCode::NotRegistered,
         "The system is not registered."},
        {"no consumer in the certificate", "", true, true, OrvelSubscription::ClientCode::NotRegistered,
         "Invalid or empty consumer certificate."},
        {"certificate and key", UUID, true, true, OrvelSubscription::ClientCode::Registered,
         "The consumer certificate is correct."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(testRoot().consumerDir());
        fs::create_directories(testRoot().consumerDir());
        if (c.cert) {
            regtest::writeIdentity(testRoot().consumerDir(), c.uuid, "acme", c.key);
        } else if (c.key) {
            certfactory::writeFile(testRoot().consumerDir() / "key.pem", "KEY", 0600);
        }
        consumer().reload();
        const auto status = StatusService(OrvelSubscription::ServiceContext::processWide(nullptr)).clientStatus();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        if (c.code == OrvelSubscription::ClientCode::Registered) {
            EXPECT_EQ(status.details, (std::map<std::string, std::string>{{"uuid", UUID}, {"owner", "acme"}}));
        } else {
            EXPECT_TRUE(status.details.empty());
        }
    }
}

TEST_F(ConsumerTest, IdentityComesOnlyFromCertPemAndKeyPem)
{
    // An editor's backup of another identity lies beside the real one.
    const fs::path dir = testRoot().consumerDir();
    regtest::writeIdentity(dir, "aaaaaaaa-0000-0000-0000-000000000001", "other");
    fs::rename(dir / "cert.pem", dir / "cert.pem~");
    fs::rename(dir / "key.pem", dir / "key.pem~");
    consumer().reload();
    EXPECT_FALSE(consumer().isValid());

    regtest::writeIdentity(dir, UUID, "acme");
    consumer().reload();
    EXPECT_EQ(consumer().getUuid(), UUID);
    EXPECT_EQ(consumer().getOwner(), "acme");
    EXPECT_TRUE(consumer().keyMatchesCert());
}

TEST_F(ConsumerTest, KeyOfAnotherIdentityIsReportedAsSuch)
{
    const fs::path dir = testRoot().consumerDir();
    regtest::writeIdentity(dir, UUID, "acme");
    certfactory::writeFile(dir / "key.pem", certfactory::Key::generate(certfactory::KeyType::EcP256).pem(), 0600);
    consumer().reload();

    EXPECT_FALSE(consumer().keyMatchesCert());
    const auto status = StatusService(OrvelSubscription::ServiceContext::processWide(nullptr)).clientStatus();
    EXPECT_EQ(status.code, OrvelSubscription::ClientCode::NotRegistered);
    EXPECT_THAT(status.message, ::testing::HasSubstr("do not belong together"));
    EXPECT_THAT(status.message, ::testing::HasSubstr((dir / "key.pem").string()));
    EXPECT_THAT(status.message, ::testing::HasSubstr("register --force"));
}

// What an ordinary user (nobody) is told about this host: the status is
// judged in a child that has given up root, as the command would be run.
struct UserView {
    uint32_t code = 0;
    std::string message;
};

UserView statusAsNobody()
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::_Exit(2);
        }
        Singleton<Consumer>::instance()->reload();
        const auto status = StatusService(OrvelSubscription::ServiceContext::processWide(nullptr)).clientStatus();
        const std::string text = std::to_string(status.code) + "\n" + status.message;
        const ssize_t written = ::write(fds[1], text.data(), text.size());
        std::_Exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    UserView view;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find('\n') == std::string::npos) {
        view.message = "the child failed: " + std::to_string(status);
        return view;
    }
    view.code = static_cast<uint32_t>(std::stoul(text.substr(0, text.find('\n'))));
    view.message = text.substr(text.find('\n') + 1);
    return view;
}

TEST_F(ConsumerTest, FilesAnOrdinaryUserCannotReadAreNoBrokenRegistration)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the files to root and read them as another user";
    }
    const fs::path dir = testRoot().consumerDir();
    // The way down to the identity is open to every user, as on a host.
    for (fs::path p = dir; p != p.parent_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    struct Case {
        const char* name;
        fs::perms dirMode;
        fs::perms certMode;
        uint32_t code;
        std::string says;
    };
    const Case cases[] = {
        // The usual host: a private key, everything else public.
        {"key readable only by root", fs::perms(0755), fs::perms(0644), OrvelSubscription::ClientCode::Registered,
         "can be read only by root"},
        {"identity directory closed", fs::perms(0700), fs::perms(0644), OrvelSubscription::ClientCode::Failed,
         "can be read only by root"},
        {"certificate unreadable", fs::perms(0755), fs::perms(0600), OrvelSubscription::ClientCode::Failed,
         "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regtest::writeIdentity(dir, UUID, "acme");
        fs::permissions(dir / "cert.pem", c.certMode);
        fs::permissions(dir, c.dirMode);
        const UserView view = statusAsNobody();
        EXPECT_EQ(view.code, c.code) << view.message;
        EXPECT_THAT(view.message, ::testing::HasSubstr(c.says));
        // Advice that would destroy a sound registration is never given.
        EXPECT_THAT(view.message, ::testing::Not(::testing::HasSubstr("register --force")));
        EXPECT_THAT(view.message, ::testing::Not(::testing::HasSubstr("clean")));
        fs::permissions(dir, fs::perms(0755));
    }
    // Root, who can read the key, still judges the pair.
    consumer().reload();
    EXPECT_TRUE(consumer().keyMatchesCert());
    EXPECT_EQ(consumer().keyReadError(), 0);
}

TEST_F(ConsumerTest, IntermediateChainFile)
{
    IntermediateCertificatesManager manager;
    ASSERT_TRUE(manager.saveCertificate("CHAIN"));
    EXPECT_EQ(regtest::readFile(manager.makePath()), "CHAIN");
    ASSERT_TRUE(manager.saveCertificate(""));
    EXPECT_EQ(regtest::readFile(manager.makePath()), "");

    std::error_code errorCode = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(manager.clear(&errorCode));
    EXPECT_FALSE(fs::exists(manager.makePath()));
    // Nothing to delete: the caller's error code is left alone.
    errorCode = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(manager.clear(&errorCode));
    EXPECT_EQ(errorCode, std::make_error_code(std::errc::io_error));

    utils::setIsRoot([] { return false; });
    EXPECT_FALSE(IntermediateCertificatesService(nullptr, *testRoot().config()).downloadIntermediatesCertificates());
    EXPECT_THAT(testRoot().readLog(), HasSubstr("Insufficient user privileges (use sudo)"));
}

class HostIdentityTest : public TestRootFixture {
protected:
    void TearDown() override { HostIdentity::setMachineIdFiles(m_saved); }
    fs::path file(const std::string& name, const std::string& content)
    {
        certfactory::writeFile(root() / name, content);
        return root() / name;
    }
    std::vector<std::string> m_saved = HostIdentity::machineIdFiles();
};

TEST_F(HostIdentityTest, IdentifierIsTheDigestOfTheFirstUsableMachineId)
{
    const std::string missing = (root() / "missing").string();
    struct Case {
        const char* name;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"first file", {file("a", std::string(regtest::MACHINE_ID) + "\n").string(), missing}},
        {"second file", {missing, file("b", regtest::MACHINE_ID).string()}},
        {"uninitialized first", {file("c", "uninitialized\n").string(), file("d", regtest::MACHINE_ID).string()}},
        {"empty first", {file("e", "\n").string(), file("f", std::string(" ") + regtest::MACHINE_ID).string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostIdentity::setMachineIdFiles(c.files);
        EXPECT_EQ(HostIdentity::hostIdentifier(), std::string(regtest::MACHINE_ID_DIGEST));
    }
    EXPECT_EQ(HostIdentity::versionTag(), "sha256-machine-id/1");
}

TEST_F(HostIdentityTest, NoMachineIdNoIdentifier)
{
    HostIdentity::setMachineIdFiles({(root() / "missing").string(), file("empty", "").string()});
    std::string error;
    EXPECT_EQ(HostIdentity::hostIdentifier(&error), std::nullopt);
    EXPECT_THAT(error, HasSubstr("Cannot read the machine id"));
    EXPECT_THAT(testRoot().readLog(), HasSubstr((root() / "missing").string()));
}

TEST_F(HostIdentityTest, GradeIsTheSystemProductEdition)
{
    EXPECT_EQ(HostIdentity::grade(*Singleton<InstalledProductManager>::instance()), regtest::SYSTEM_EDITION);
}

} // namespace
