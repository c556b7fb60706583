#pragma once

#include "certfactory.h"
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Gives each test a fresh temporary directory and a log file inside it, so
// that a test can read back the lines the code under test logged. Syslog
// and console output are switched off and restored afterwards.
class PkiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pki-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_savedLogFile = Logger::logFile();
        m_savedVerbose = Logger::isVerbose();
        Logger::setLogFile((m_dir / "test.log").string());
        Logger::setSyslog(false);
        Logger::setJson(false);
        Logger::setVerbose(false);
    }

    void TearDown() override
    {
        Logger::setLogFile(m_savedLogFile);
        Logger::setVerbose(m_savedVerbose);
        std::error_code ec;
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    /// Writes text to a file in the test directory and returns its path.
    std::string put(const std::string& name, const std::string& text) const
    {
        const std::string file = path(name);
        certfactory::writeFile(file, text);
        return file;
    }

    static std::string readFile(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string readLog() const { return readFile(path("test.log")); }

    std::filesystem::path m_dir;

private:
    std::string m_savedLogFile;
    bool m_savedVerbose = false;
};

// Fast fixtures: one EC key for every certificate unless a case needs its own.
inline certfactory::CertPlan fast(certfactory::CertPlan plan)
{
    plan.key = certfactory::sharedKey(certfactory::KeyType::EcP256);
    return plan;
}

inline certfactory::MintedCert mintFast(certfactory::CertPlan plan)
{
    return certfactory::mint(fast(std::move(plan)));
}

// Certificate authorities get keys of their own: a key shared with an
// unrelated CA would make its signatures verify too.
inline certfactory::MintedCert mintCa(certfactory::CertPlan plan)
{
    plan.keyType = certfactory::KeyType::EcP256;
    return certfactory::mint(plan);
}

/// A UTC calendar time as seconds since the epoch.
inline std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}
