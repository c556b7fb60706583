#include "archive/exportservice.h"

#include "archivetest.h"
#include "certfactory.h"
#include "testroot.h"

#include "config/config.h"
#include "store/installedproductmanager.h"
#include "store/hostidentity.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <algorithm>
#include <orvel-subscription/orvelsubscription.h>

#include <cpprest/json.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using archivetest::ReadEntry;
using ::testing::HasSubstr;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const certfactory::MintedCert& issuer()
{
    static const certfactory::MintedCert ca = [] {
        auto plan = certfactory::rootCaPlan("Product CA");
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
    return ca;
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path machineId = m_root.root() / "machine-id";
        std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
        HostIdentity::setMachineIdFiles({machineId.string()});
        Logger::setSyslog(true);
        Logger::setSyslogWriter([this](int, const std::string& record) { m_syslog.push_back(record); });
    }
    void TearDown() override { HostIdentity::setMachineIdFiles({}); }

    void installProduct(const fs::path& directory, const std::string& id)
    {
        certfactory::ProductInfo product;
        product.id = id;
        product.name = "Product " + id;
        product.version = "1." + id;
        product.arch = "x86_64";
        auto plan = certfactory::productPlan(product, issuer());
        plan.key = certfactory::sharedKey();
        certfactory::writeFile(directory / (id + ".pem"), certfactory::mint(plan).certPem);
    }

    fs::path output() const { return m_root.root() / "export.tar.gz"; }
    std::string productPath(const std::string& id) const { return m_root.productDir().string() + "/" + id + ".pem"; }

    // Names, sizes, contents and the zeroed header fields of the entries.
    void expectProductEntries(const std::vector<ReadEntry>& entries, const std::vector<std::string>& ids)
    {
        ASSERT_EQ(entries.size(), ids.size() + 1);
        for (size_t i = 0; i < entries.size(); ++i) {
            const ReadEntry& entry = entries[i];
            SCOPED_TRACE(entry.name);
            const bool last = i == ids.size();
            EXPECT_EQ(entry.name, last ? "data.json" : productPath(ids[i]));
            if (!last) {
                EXPECT_EQ(entry.content, readFile(productPath(ids[i])));
            }
            EXPECT_EQ(entry.size, static_cast<la_int64_t>(entry.content.size()));
            EXPECT_EQ(entry.type, static_cast<unsigned>(AE_IFREG));
            EXPECT_EQ(entry.perm, 0u);
            EXPECT_EQ(entry.uid, 0);
            EXPECT_EQ(entry.gid, 0);
            EXPECT_EQ(entry.mtime, 0);
        }
    }

    bool hasEvent(const std::string& text) const
    {
        for (const auto& record : m_syslog) {
            if (record.find("action='export'") != std::string::npos &&
                record.find("text='" + text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Temporary files of exports beside the output.
    std::vector<std::string> temporaryFiles() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_root.root())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".orvel-export-") != std::string::npos) {
                found.push_back(name);
            }
        }
        return found;
    }

    // Runs an export in a child that is killed at its first write; child
    // is its process id.
    void killExportAtItsFirstWrite(const InstalledProductManager& products, pid_t& child)
    {
        child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            utils::fileCalls().write = [](int, const void*, size_t) -> ssize_t {
                ::raise(SIGKILL);
                return -1;
            };
            ExportService(&products).exportData(output().string(), {});
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the export was not killed";
    }

    TestRoot m_root;
    std::vector<std::string> m_syslog;
};

// The products and their certificates come from the configuration the
// service is handed, not from the process's.
TEST_F(ExportTest, DescribesTheProductsOfTheConfigurationItIsGiven)
{
    installProduct(m_root.productDir(), "69");
    const fs::path other = m_root.root() / "other/product";
    installProduct(other, "55");
    Config config((m_root.root() / "other/absent.yaml").string());
    ASSERT_TRUE(config.setProductCertDir(other.string()));
    ASSERT_TRUE(config.setSystemProductCertDir((m_root.root() / "other/product-os").string()));
    const InstalledProductManager products(config);

    ASSERT_TRUE(ExportService(config, products).exportData(output().string(), {}));

    const auto entries = archivetest::readArchive(output());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.front().name, (other / "55.pem").string());
    EXPECT_EQ(entries.front().content, readFile(other / "55.pem"));
    const web::json::value data = web::json::value::parse(entries.back().content);
    ASSERT_EQ(data.at("installedProducts").size(), 1u);
    EXPECT_EQ(data.at("installedProducts").at(0).at("productId").as_string(), "55");
}

TEST_F(ExportTest, AllProductsSortedByIdThenTheHostDocument)
{
    for (const char* id : {"2000", "69", "100"}) {
        installProduct(m_root.productDir(), id);
    }
    // A system product: its certificate comes from the system product
    // directory, where it was read.
    installProduct(m_root.systemProductDir(), "479");
    const InstalledProductManager products;
    ASSERT_EQ(products.getCount(), 4u);

    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));

    auto entries = archivetest::readArchive(output());
    const std::string system = (m_root.systemProductDir() / "479.pem").string();
    const auto os = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == system; });
    ASSERT_NE(os, entries.end());
    EXPECT_EQ(os->content, readFile(system));
    entries.erase(os);
    expectProductEntries(entries, {"100", "2000", "69"});
    const std::string document = entries.back().content;
    const web::json::value data = web::json::value::parse(document);
    // Compact and key-sorted: exactly what cpprest writes back for it, and
    // no white space outside the strings (the product names hold spaces).
    EXPECT_EQ(document, data.serialize());
    EXPECT_EQ(document.find_first_of("\n\t"), std::string::npos);
    EXPECT_EQ(document.find("\":\x20"), std::string::npos);
    EXPECT_EQ(document.find(",\x20\""), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& member : data.as_object()) {
        keys.push_back(member.first);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"algoVersion", "arch", "grade", "hwid", "installedProducts", "name", "type"}));
    size_t previous = 0;
    for (const auto& key : keys) {
        const size_t at = document.find("\"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, previous) << key;
        previous = at;
    }
    struct utsname names { };
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(data.at("type").as_string(), "system");
    EXPECT_EQ(data.at("name").as_string(), utils::getHostname());
    EXPECT_EQ(data.at("arch").as_string(), names.machine);
    EXPECT_EQ(data.at("algoVersion").as_string(), HostIdentity::versionTag());
    EXPECT_EQ(data.at("hwid").as_string(), HostIdentity::hostIdentifier().value());
    EXPECT_EQ(data.at("grade").as_string(), HostIdentity::grade(products));
    EXPECT_EQ(data.at("installedProducts"), products.toJson());
    EXPECT_EQ(data.at("installedProducts").size(), 4u);
    EXPECT_TRUE(hasEvent("System information has been exported"));
}

TEST_F(ExportTest, SelectionWithAnUnknownId)
{
    for (const char* id : {"69", "100", "7"}) {
        installProduct(m_root.productDir(), id);
    }
    const InstalledProductManager products;

    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {"69", "nope", "100"}));

    const auto entries = archivetest::readArchive(output());
    expectProductEntries(entries, {"100", "69"});
    const web::json::value data = web::json::value::parse(entries.back().content);
    const auto& installed = data.at("installedProducts");
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed, products.toJson({"69", "100"}));
    EXPECT_THAT(m_root.readLog(), HasSubstr("WARNING Product id nope could not be found"));
}

TEST_F(ExportTest, NoProductsGivesOnlyTheHostDocument)
{
    const InstalledProductManager products;

    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));

    const auto entries = archivetest::readArchive(output());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "data.json");
    const web::json::value data = web::json::value::parse(entries[0].content);
    EXPECT_TRUE(data.at("installedProducts").is_array());
    EXPECT_EQ(data.at("installedProducts").size(), 0u);
}

// The new archive takes the place and the mode of the old one; a link is
// followed to the file it names.
TEST_F(ExportTest, ExistingOutputIsReplaced)
{
    std::ofstream(output()) << std::string(100000, 'j');
    fs::permissions(output(), fs::perms(0640));
    const fs::path link = m_root.root() / "link.tar.gz";
    fs::create_symlink(output(), link);
    const InstalledProductManager products;

    ASSERT_TRUE(ExportService(&products).exportData(link.string(), {}));

    ASSERT_EQ(archivetest::readArchive(output()).size(), 1u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(output()).permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// A link that another user planted in a shared directory such as /tmp is
// not followed, not even as one link of a chain: the export would replace
// the file that user chose. Links of root and of the process's own user are
// followed (above).
TEST_F(ExportTest, LinkPlantedByAnotherUserIsNotFollowed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    constexpr uid_t NOBODY = 65534;
    const fs::path shared = m_root.root() / "tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path victim = m_root.root() / "shadow";
    std::ofstream(victim) << "root's own file\n";
    fs::permissions(victim, fs::perms(0640));
    const InstalledProductManager products;

    struct Case {
        const char* name;
        uid_t first;  // owner of the link at the output path
        uid_t second; // owner of the link it names, which names the victim
    };
    const Case cases[] = {
        {"planted link", NOBODY, NOBODY},
        {"own link to a planted one", ::geteuid(), NOBODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = shared / "export.tar.gz";
        const fs::path middle = shared / "middle";
        fs::remove(link);
        fs::remove(middle);
        fs::create_symlink(victim, middle);
        ASSERT_EQ(::lchown(middle.c_str(), c.second, c.second), 0);
        fs::create_symlink(middle, link);
        ASSERT_EQ(::lchown(link.c_str(), c.first, c.first), 0);

        EXPECT_FALSE(ExportService(&products).exportData(link.string(), {}));

        EXPECT_EQ(readFile(victim), "root's own file\n");
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask, fs::perms(0640));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), middle);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(shared)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_THAT(left, ::testing::UnorderedElementsAre("export.tar.gz", "middle"));
        const fs::path refused = c.first == NOBODY ? link : middle;
        EXPECT_THAT(m_root.readLog(), HasSubstr("Cannot open archive " + link.string() + ": " + refused.string() +
                                                " is a symbolic link owned by uid 65534"));
    }
}

namespace {

fs::path g_plantedTarget;

// Stands for another process that learnt the temporary name: a second name
// for a file of root's is put there just before the export creates it.
int openAfterPlanting(const char* path, int flags, mode_t mode)
{
    if (std::string(path).find(".orvel-export-") != std::string::npos) {
        ::link(g_plantedTarget.c_str(), path);
    }
    return ::open(path, flags, mode);
}

} // namespace

// The temporary file is always a new one: whatever stands at its name is
// neither truncated nor written, and the export fails instead.
TEST_F(ExportTest, TemporaryFileIsCreatedNew)
{
    const fs::path victim = m_root.root() / "shadow";
    std::ofstream(victim) << "root's own file\n";
    g_plantedTarget = victim;
    const InstalledProductManager products;
    utils::fileCalls().open = openAfterPlanting;

    EXPECT_FALSE(ExportService(&products).exportData(output().string(), {}));

    utils::fileCalls() = utils::defaultFileCalls();
    EXPECT_EQ(readFile(victim), "root's own file\n");
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_THAT(m_root.readLog(), HasSubstr("Cannot open archive " + output().string() + ": "));
}

// Under an install root a product certificate is read only where it lies
// below the root; one that leads out (here to a directory whose name merely
// begins like the root's) is left out of the archive. The product list may
// be older than the link: the service keeps it for its lifetime.
TEST_F(ExportTest, ProductCertificateLeadingOutOfTheRootIsNotRead)
{
    installProduct(m_root.productDir(), "1");
    installProduct(m_root.productDir(), "2");
    const InstalledProductManager products;
    ASSERT_EQ(products.getCount(), 2u);
    const fs::path lookalike = m_root.root().string() + "-outside";
    fs::create_directories(lookalike);
    const utils::AtReturn removeOutside([&] { fs::remove_all(lookalike); });
    std::ofstream(lookalike / "2.pem") << "the managing host's own file\n";
    fs::remove(productPath("2"));
    fs::create_symlink(lookalike / "2.pem", productPath("2"));
    utils::setInstallRoot(m_root.root());
    const utils::AtReturn restore([] { utils::setInstallRoot("/"); });

    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));

    const auto entries = archivetest::readArchive(output());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, productPath("1"));
    EXPECT_EQ(entries[1].name, "data.json");
    for (const auto& entry : entries) {
        EXPECT_THAT(entry.content, ::testing::Not(HasSubstr("managing host")));
    }
    EXPECT_THAT(m_root.readLog(), HasSubstr("Skipping " + productPath("2") + ": it leads outside the install root"));
}

TEST_F(ExportTest, OutputInMissingDirectoryFailsAtOpen)
{
    const fs::path path = m_root.root() / "missing" / "export.tar.gz";
    const InstalledProductManager products;

    EXPECT_FALSE(ExportService(&products).exportData(path.string(), {}));

    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(m_root.readLog(), HasSubstr("WARNING Cannot open archive " + path.string() + ": "));
    EXPECT_TRUE(hasEvent("Cannot open archive"));
}

// Write errors after the archive was opened: reported, and the path keeps
// what it held before (nothing, or the previous archive); no temporary file
// stays beside it.
TEST_F(ExportTest, WriteErrorsLeaveThePreviousArchive)
{
    for (const char* id : {"1", "2"}) {
        installProduct(m_root.productDir(), id);
    }
    const InstalledProductManager products;
    struct Case {
        const char* name;
        void (*inject)(utils::FileCalls&);
        const char* logged;
    };
    const Case cases[] = {
        {"write ENOSPC",
         [](utils::FileCalls& c) {
             c.write = [](int, const void*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         },
         "No space left on device"},
        {"write EIO",
         [](utils::FileCalls& c) {
             c.write = [](int, const void*, size_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         "Input/output error"},
        {"fsync EIO",
         [](utils::FileCalls& c) {
             c.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "Input/output error"},
        {"rename EXDEV",
         [](utils::FileCalls& c) {
             c.rename = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         "Invalid cross-device link"},
    };
    for (const bool previous : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (previous ? ", previous archive" : ", no previous archive"));
            fs::remove(output());
            if (previous) {
                std::ofstream(output()) << "previous archive";
            }
            utils::fileCalls() = utils::defaultFileCalls();
            c.inject(utils::fileCalls());

            EXPECT_FALSE(ExportService(&products).exportData(output().string(), {}));

            utils::fileCalls() = utils::defaultFileCalls();
            if (previous) {
                EXPECT_EQ(readFile(output()), "previous archive");
            } else {
                EXPECT_FALSE(fs::exists(output()));
            }
            EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
            EXPECT_THAT(m_root.readLog(),
                        HasSubstr("ERROR Cannot write archive " + output().string() + ": " + c.logged));
        }
    }
}

// A killed export leaves the previous archive; its temporary file is
// removed by the next export to the same path.
TEST_F(ExportTest, KilledExportLeavesThePreviousArchive)
{
    installProduct(m_root.productDir(), "1");
    const InstalledProductManager products;
    std::ofstream(output()) << "previous archive";

    pid_t child = -1;
    ASSERT_NO_FATAL_FAILURE(killExportAtItsFirstWrite(products, child));
    EXPECT_EQ(readFile(output()), "previous archive");
    ASSERT_EQ(temporaryFiles().size(), 1u);
    // Private while it is not complete.
    struct stat st { };
    ASSERT_EQ(::stat((m_root.root() / temporaryFiles().front()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));

    EXPECT_EQ(archivetest::readArchive(output()).size(), 2u);
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// The export noted its temporary file in the state directory: the next
// command removes it whatever path the export went to, and no other file.
TEST_F(ExportTest, KilledExportsTemporaryFileGoesWithTheNextCommand)
{
    installProduct(m_root.productDir(), "1");
    const InstalledProductManager products;
    std::ofstream(output()) << "previous archive";
    const fs::path notes = m_root.root() / "var/lib/orvel-subscription/exports";

    pid_t child = -1;
    ASSERT_NO_FATAL_FAILURE(killExportAtItsFirstWrite(products, child));
    ASSERT_EQ(temporaryFiles().size(), 1u);
    EXPECT_TRUE(fs::exists(notes / std::to_string(child)));
    // Something else under the same kind of name beside it stays.
    const fs::path other = m_root.root() / (".other.orvel-export-" + std::to_string(child) + ".tmp");
    std::ofstream(other) << "not the export's";

    ExportService::removeAbandonedTemporaries();

    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{other.filename().string()});
    EXPECT_EQ(readFile(output()), "previous archive");
    EXPECT_FALSE(fs::exists(notes / std::to_string(child)));
    // A completed export leaves no note.
    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));
    EXPECT_TRUE(fs::is_empty(notes));
}

// A device is never removed, even when writing to it failed.
TEST_F(ExportTest, FullDeviceFailsWithoutRemovingIt)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const InstalledProductManager products;

    EXPECT_FALSE(ExportService(&products).exportData("/dev/full", {}));

    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_THAT(m_root.readLog(), HasSubstr("ERROR Cannot write archive /dev/full"));
}

TEST_F(ExportTest, EntryPointReachesTheExport)
{
    ASSERT_TRUE(OrvelSubscription::exportData(output().string(), {}));

    const auto entries = archivetest::readArchive(output());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().name, "data.json");
}

} // namespace

namespace {

std::string capture(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

// The archive as the tar tool sees it on the machine it is carried to.
TEST_F(ExportTest, TarToolReadsTheArchive)
{
    if (std::system("tar --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no tar tool";
    }
    installProduct(m_root.productDir(), "42");
    const InstalledProductManager products;
    ASSERT_TRUE(ExportService(&products).exportData(output().string(), {}));

    const std::string listing = capture("tar --numeric-owner -tvzf '" + output().string() + "'");
    const std::string document = capture("tar -xzOf '" + output().string() + "' data.json");

    EXPECT_THAT(listing, HasSubstr("---------- 0/0"));
    EXPECT_THAT(listing, HasSubstr(productPath("42")));
    EXPECT_THAT(listing, HasSubstr(" data.json"));
    EXPECT_LT(listing.find(productPath("42")), listing.find(" data.json"));
    EXPECT_EQ(web::json::value::parse(document).at("installedProducts").size(), 1u);
}

} // namespace
