#include "fixtures.h"

#include "store/installedproductmanager.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace regtest {

const certfactory::MintedCert& testCa()
{
    static const certfactory::MintedCert ca = [] {
        certfactory::CertPlan plan = certfactory::rootCaPlan("Registration Test CA");
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
    return ca;
}

void writeIdentity(const fs::path& directory, const std::string& uuid, const std::string& owner, bool withKey)
{
    certfactory::CertPlan plan = certfactory::consumerPlan(uuid, owner, testCa());
    plan.key = certfactory::sharedKey();
    const certfactory::MintedCert cert = certfactory::mint(plan);
    certfactory::writeFile(directory / "cert.pem", cert.certPem);
    if (withKey) {
        certfactory::writeFile(directory / "key.pem", cert.keyPem, 0600);
    }
}

certfactory::MintedCert entitlement(const std::string& entitlementId, const std::string& productId)
{
    certfactory::ProductInfo product;
    product.id = productId;
    product.name = "Product " + productId;
    certfactory::CertPlan plan = certfactory::entitlementPlan(entitlementId, product, testCa());
    plan.key = certfactory::sharedKey();
    return certfactory::mint(plan);
}

unsigned mode(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

certfactory::MintedCert productCert(const std::string& id, const std::string& name, const std::string& version,
                                    const std::string& arch, const std::string& edition = {})
{
    certfactory::ProductInfo product;
    product.id = id;
    product.name = name;
    product.version = version;
    product.arch = arch;
    if (!edition.empty()) {
        product.edition = edition;
    }
    certfactory::CertPlan plan = certfactory::productPlan(product, testCa());
    plan.key = certfactory::sharedKey();
    return certfactory::mint(plan);
}

/// Loads the installed-product store of the process from product
/// certificates made for it, before any test can create it empty, and
/// points the machine id at a file of known content.
class InstalledProductsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        TestRoot root;
        certfactory::writeFile(root.productDir() / "7101.pem",
                               productCert("7101", "QXDB standard 14", "14", "x86_64").certPem);
        certfactory::writeFile(root.productDir() / "7201.pem",
                               productCert("7201", "Office suite", "5.1", "noarch").certPem);
        certfactory::writeFile(
            root.systemProductDir() / "7001.pem",
            productCert(SYSTEM_PRODUCT_ID, "QXSE base 2.0", "2.0", "x86_64", SYSTEM_EDITION).certPem);
        ASSERT_EQ(Singleton<InstalledProductManager>::instance()->getCount(), 3u);

        m_machineIdFile = fs::temp_directory_path() / ("orvel-machine-id-" + std::to_string(::getpid()));
        certfactory::writeFile(m_machineIdFile, std::string(MACHINE_ID) + "\n");
        HostIdentity::setMachineIdFiles({m_machineIdFile.string()});
    }

    void TearDown() override
    {
        HostIdentity::setMachineIdFiles({});
        std::error_code ec;
        fs::remove(m_machineIdFile, ec);
    }

private:
    fs::path m_machineIdFile;
};

[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new InstalledProductsEnvironment);

} // namespace

} // namespace regtest
