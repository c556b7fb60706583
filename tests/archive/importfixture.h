#pragma once

// Shared by the import tests: a fresh root per test with its own temporary
// directory (TMPDIR), certificates minted once per process, and the
// system events that the import reports.

#include "archivetest.h"
#include "certfactory.h"
#include "testroot.h"

#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace importtest {

namespace fs = std::filesystem;
using archivetest::Member;

struct Certificates {
    certfactory::MintedCert root;
    certfactory::MintedCert intermediate;
};

inline const Certificates& certificates()
{
    static const Certificates certs = [] {
        Certificates c;
        auto rootPlan = certfactory::rootCaPlan("Test Root CA");
        rootPlan.key = certfactory::sharedKey();
        c.root = certfactory::mint(rootPlan);
        auto caPlan = certfactory::intermediatePlan("Test Intermediate CA", c.root);
        caPlan.key = certfactory::sharedKey();
        c.intermediate = certfactory::mint(caPlan);
        return c;
    }();
    return certs;
}

/// An entitlement certificate for one product; expired ones ended yesterday.
inline std::string entitlementPem(const std::string& productId, bool expired = false)
{
    certfactory::ProductInfo product;
    product.id = productId;
    product.name = "Product " + productId;
    auto plan = certfactory::entitlementPlan("ent-" + productId, product, certificates().intermediate);
    plan.key = certfactory::sharedKey();
    if (expired) {
        plan.notBefore = std::time(nullptr) - 10 * 24 * 3600;
        plan.notAfter = std::time(nullptr) - 24 * 3600;
    }
    return certfactory::mint(plan).certPem;
}

inline const std::string& keyPem()
{
    static const std::string pem = certfactory::sharedKey().pem();
    return pem;
}

/// What a working bundle holds: the chain, one entitlement with its key and
/// a consumer identity.
inline std::vector<Member> goodBundle()
{
    return {
        archivetest::directory("intermediate"),
        archivetest::file("intermediate/ca.pem", certificates().intermediate.certPem),
        archivetest::file("entitlement/11.pem", entitlementPem("100")),
        archivetest::file("entitlement/11-key.pem", keyPem()),
        archivetest::file("consumer/cert.pem", certificates().intermediate.certPem),
        archivetest::file("consumer/key.pem", keyPem()),
    };
}

inline std::set<std::string> names(const fs::path& directory)
{
    std::set<std::string> result;
    if (!fs::exists(directory)) {
        return result;
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
        result.insert(entry.path().filename().string());
    }
    return result;
}

class ImportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* saved = std::getenv("TMPDIR");
        m_savedTmpdir = saved ? std::optional<std::string>(saved) : std::nullopt;
        fs::create_directories(temporaryRoot());
        setTmpdir(temporaryRoot().string());
        fs::create_directories(bundleDir());
        Logger::setSyslog(true);
        Logger::setSyslogWriter([this](int, const std::string& record) { m_syslog.push_back(record); });
    }

    void TearDown() override
    {
        if (m_savedTmpdir) {
            ::setenv("TMPDIR", m_savedTmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    void setTmpdir(const std::string& value) { ::setenv("TMPDIR", value.c_str(), 1); }

    /// TMPDIR during the test: an import leaves nothing there (it stages its
    /// files in the target directories).
    fs::path temporaryRoot() const { return m_root.root() / "tmp"; }
    fs::path bundleDir() const { return m_root.root() / "bundles"; }

    fs::path writeBundle(const std::vector<Member>& members, archivetest::Format format = archivetest::Format::TarGz,
                         const std::string& name = "bundle.tar.gz")
    {
        const fs::path path = bundleDir() / name;
        archivetest::writeArchive(path, members, format);
        return path;
    }

    /// The system directories the import copies into hold nothing.
    void expectNothingCopied()
    {
        EXPECT_TRUE(names(m_root.intermediateDir()).empty());
        EXPECT_TRUE(names(m_root.entitlementDir()).empty());
        EXPECT_TRUE(names(m_root.consumerDir()).empty());
    }

    void expectTemporaryRemoved()
    {
        EXPECT_TRUE(names(temporaryRoot()).empty()) << "scratch file left in TMPDIR";
        // Nor a staged file, a link to a replaced file or a journal.
        for (const fs::path& directory : {m_root.intermediateDir(), m_root.entitlementDir(), m_root.consumerDir()}) {
            for (const auto& name : names(directory)) {
                EXPECT_EQ(name.rfind(".orvel-import-", 0), std::string::npos) << directory / name;
            }
        }
    }

    bool hasEvent(const std::string& text) const
    {
        for (const auto& record : m_syslog) {
            if (record.find("action='import'") != std::string::npos &&
                record.find("text='" + text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TestRoot m_root;
    std::vector<std::string> m_syslog;

private:
    std::optional<std::string> m_savedTmpdir;
};

} // namespace importtest
