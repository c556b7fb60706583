/*
 * Creates one temporary install root per process, creates its directories and points the
 * configuration singleton, logger, privilege test and state directory into it. Hands out its
 * standard paths, writes input bytes below it, empties the per-input parts between inputs, and
 * deletes the whole tree when the process exits.
 */
#include "fuzzroot.h"

#include "config/config.h"
#include "log/logger.h"
#include "utils/singleton.h"
#include "utils/statelock.h"
#include "utils/utils.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace fuzzing {

FuzzRoot& FuzzRoot::instance()
{
    // A function-local static is built on the first call and destroyed at exit, and the destructor
    // then deletes the tree.
    static FuzzRoot root;
    return root;
}

FuzzRoot::FuzzRoot()
{
    std::string pattern = (fs::temp_directory_path() / "orvel-fuzz-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so pattern holds the created directory
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary fuzzing root");
    }
    m_path = pattern;
    for (const auto& dir : {configFile().parent_path(), entitlementDir(), consumerDir(), intermediateDir(),
                            productDir(), systemProductDir(), m_path / "var/log", m_path / "tmp"}) {
        fs::create_directories(dir);
    }
    // Keeps request-trace and proxy settings of the surrounding environment out of every run.
    for (const char* name : {"OV_DEBUG_PRINT_REQUEST", "OV_DEBUG_PRINT_REQUEST_HEADER", "OV_DEBUG_PRINT_REQUEST_BODY",
                             "OV_DEBUG_PRINT_RESPONSE", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("LC_ALL", "C", 1);
    // The variable reaches child processes started later; setlocale switches this already running
    // process.
    std::setlocale(LC_ALL, "C");

    // Every location must point into the root before the first input, since the services read them
    // from this shared configuration.
    Config* config = Singleton<Config>::instance();
    config->setPath(configFile().string());
    config->setConsumerCertDir(consumerDir().string());
    config->setEntitlementCertDir(entitlementDir().string());
    config->setIntermediateCertDir(intermediateDir().string());
    config->setProductCertDir(productDir().string());
    config->setSystemProductCertDir(systemProductDir().string());
    config->setCaCert((m_path / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt").string());
    Logger::setLogFile((m_path / "var/log/orvel-subscription.log").string(), m_path.string());
    Logger::setSyslog(false);
    Logger::setJson(false);
    Logger::setVerbose(false);
    Logger::setSyslogWriter([](int, const std::string&) {});
    utils::setIsRoot([] { return true; });
    utils::setStateDir((m_path / "var/lib/orvel-subscription").string());
}

FuzzRoot::~FuzzRoot()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(m_path, ec);
}

fs::path FuzzRoot::configFile() const
{
    return m_path / "etc/orvel-subscription/common.yaml";
}
fs::path FuzzRoot::entitlementDir() const
{
    return m_path / "etc/pki/entitlement";
}
fs::path FuzzRoot::consumerDir() const
{
    return m_path / "etc/pki/consumer";
}
fs::path FuzzRoot::intermediateDir() const
{
    return m_path / "etc/pki/intermediate";
}
fs::path FuzzRoot::productDir() const
{
    return m_path / "usr/share/orvel-subscription/product";
}
fs::path FuzzRoot::systemProductDir() const
{
    return m_path / "usr/share/orvel-subscription/product-os";
}

fs::path FuzzRoot::write(const std::string& relative, const uint8_t* data, size_t size) const
{
    const fs::path file = m_path / relative;
    fs::create_directories(file.parent_path());
    // Truncating keeps a shorter input from leaving bytes of the previous one behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // One check after the write covers both a file that could not be opened and a failed write.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

void FuzzRoot::reset() const
{
    for (const auto& dir : {entitlementDir(), consumerDir(), intermediateDir(), m_path / "tmp"}) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        // Recreated at once, so the next input finds empty directories rather than missing ones.
        fs::create_directories(dir);
    }
    // Refusals are logged; over millions of inputs the log would fill the disk.
    std::error_code ec;
    fs::remove(m_path / "var/log/orvel-subscription.log", ec);
}

} // namespace fuzzing
