#pragma once

// A fresh temporary root for one test. Every location the library reads or
// writes is pointed into it, so no test touches the host's /etc/pki,
// /etc/orvel-subscription or /usr/share/orvel-subscription:
//
//   <root>/etc/orvel-subscription/common.yaml      configuration file (absent)
//   <root>/etc/pki/consumer                          consumer identity
//   <root>/etc/pki/entitlement                       entitlement certificates
//   <root>/etc/pki/intermediate                      intermediate CA chain
//   <root>/usr/share/orvel-subscription/product      product certificates
//   <root>/usr/share/orvel-subscription/product-os   system product certificates
//   <root>/usr/share/orvel-subscription/ca/ca-candlepin-root.crt  (path only)
//   <root>/var/log/orvel-subscription.log            log file (plain, no syslog)
//
// The directories are created empty. The privilege test answers "root",
// verbose output is off, the locale is "C" (messages untranslated), the
// OV_DEBUG_* tracing switches and the proxy variables are unset. The
// destructor restores what the constructor changed (configuration path and
// locations, logger settings, privilege test, file-call seam, locale,
// tracing and proxy variables, locale and message-domain binding) and
// removes the directory.
//
// Usage: a member `TestRoot m_root;` in a fixture, or derive from
// TestRootFixture and use `root()`.

#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

class TestRoot {
public:
    TestRoot();
    ~TestRoot();

    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path configFile() const;
    std::filesystem::path logFile() const;
    std::filesystem::path consumerDir() const;
    std::filesystem::path entitlementDir() const;
    std::filesystem::path intermediateDir() const;
    std::filesystem::path productDir() const;
    std::filesystem::path systemProductDir() const;
    std::filesystem::path caCert() const;

    Config* config() const;

    /// Writes text as the configuration file and loads it (locations stay
    /// in the root).
    void loadConfig(const std::string& text);
    /// Loads the configuration file again (after a test wrote it itself).
    void reloadConfig();

    /// The log file's content, empty when there is none.
    std::string readLog() const;

    /// Sets (or, with no value, unsets) an environment variable for this
    /// test; the destructor restores it. Only for variables TestRoot saves:
    /// LC_ALL, LC_MESSAGES, LANG, LANGUAGE, the OV_DEBUG_* tracing switches and
    /// the proxy variables (https_proxy, no_proxy, ... in both cases).
    void setEnv(const std::string& name, const std::optional<std::string>& value);

private:
    void pointLocations();

    std::filesystem::path m_root;
    std::string m_savedConfigPath;
    std::map<std::string, std::string> m_savedLocations;
    std::map<std::string, std::optional<std::string>> m_savedEnv;
    std::string m_savedLocale;
    std::string m_savedDomainDir;
    bool m_savedVerbose{false};
    bool m_savedJson{false};
    bool m_savedSyslog{false};
    std::string m_savedLogFile;
    std::string m_savedStateDir;
};

/// A GoogleTest fixture with a TestRoot per test.
class TestRootFixture : public ::testing::Test {
protected:
    TestRoot& testRoot() { return m_testRoot; }
    const std::filesystem::path& root() const { return m_testRoot.root(); }

private:
    TestRoot m_testRoot;
};
