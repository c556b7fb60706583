/*
 * Gives each test a fresh temporary directory laid out like a system root, and points the Config
 * singleton, the Logger, the state directory, the locale and selected environment variables at it.
 * The constructor first records every value it will touch, then redirects them, and the destructor
 * puts each back before deleting the tree. loadConfig and reloadConfig rewrite or re-read the
 * root's config file. setEnv changes only the variables that are saved, so each change is undone
 * when the TestRoot goes away.
 */
#include "testroot.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/statelock.h"
#include "utils/singleton.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The constructor saves and clears these variables, and the destructor restores them. setEnv
// rejects any name not listed here.
const char* const SAVED_VARIABLES[] = {
    "LC_ALL",
    "LC_MESSAGES",
    "LANG",
    "LANGUAGE",
    "OV_DEBUG_PRINT_REQUEST",
    "OV_DEBUG_PRINT_REQUEST_HEADER",
    "OV_DEBUG_PRINT_REQUEST_BODY",
    "OV_DEBUG_PRINT_RESPONSE",
    "ORVEL_SUBSCRIPTION_LOCK_WAIT",
    // A developer's proxy would carry every test's requests to the local server.
    "https_proxy",
    "HTTPS_PROXY",
    "http_proxy",
    "HTTP_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
};

// An unset variable becomes nullopt and an empty one becomes "", so the destructor can unset what
// was unset instead of leaving it set but empty.
std::optional<std::string> getEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// nullopt unsets the variable; any other value overwrites the current one.
void putEnv(const std::string& name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

// mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory, so the
// returned path (e.g. /tmp/orvel-test-a1B2c3) is the created one.
fs::path makeRoot()
{
    std::string pattern = (fs::temp_directory_path() / "orvel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary test root");
    }
    return pattern;
}

} // namespace

// Every saved value is read before anything is changed; otherwise the destructor would restore
// this root's settings instead of the caller's.
TestRoot::TestRoot() : m_root(makeRoot())
{
    Config* cfg = config();
    m_savedConfigPath = cfg->path();
    m_savedLocations = {
        {"consumer", cfg->consumerCertDir()},         {"entitlement", cfg->entitlementCertDir()},
        {"product", cfg->productCertDir()},           {"systemProduct", cfg->systemProductCertDir()},
        {"intermediate", cfg->intermediateCertDir()}, {"ca", cfg->getCaCert()},
    };
    for (const char* name : SAVED_VARIABLES) {
        m_savedEnv[name] = getEnv(name);
    }
    const char* locale = std::setlocale(LC_ALL, nullptr);
    m_savedLocale = locale ? locale : "C";
    // Passing nullptr only queries the current directory of the text domain and leaves it
    // unchanged.
    const char* domainDir = bindtextdomain(I18n::DOMAIN, nullptr);
    m_savedDomainDir = domainDir ? domainDir : "";
    m_savedVerbose = Logger::isVerbose();
    m_savedJson = Logger::isJson();
    m_savedSyslog = Logger::isSyslog();
    m_savedLogFile = Logger::logFile();

    // The certificate and log paths name files, so only their parent directories are created.
    for (const auto& dir : {consumerDir(), entitlementDir(), intermediateDir(), productDir(), systemProductDir(),
                            caCert().parent_path(), configFile().parent_path(), logFile().parent_path()}) {
        fs::create_directories(dir);
    }
    // Every test starts untranslated, untraced and without a proxy, whatever
    // the developer's environment; a test that wants one sets it.
    for (const char* name : SAVED_VARIABLES) {
        ::unsetenv(name);
    }
    ::setenv("LC_ALL", "C", 1);
    std::setlocale(LC_ALL, "C");

    // pointLocations runs after setPath, so the root's certificate directories are the ones in
    // force whatever the path change set.
    cfg->setPath(configFile().string());
    pointLocations();
    Logger::setLogFile(logFile().string());
    Logger::setJson(false);
    Logger::setSyslog(false);
    Logger::setVerbose(false);
    // Tests see the process as root regardless of the real user.
    utils::setIsRoot([] { return true; });
    m_savedStateDir = utils::stateDir();
    utils::setStateDir((m_root / "var/lib/orvel-subscription").string());
}

TestRoot::~TestRoot()
{
    // The syslog writer is cleared rather than restored, because no earlier value of it was saved.
    Logger::setSyslogWriter({});
    Logger::setVerbose(m_savedVerbose);
    Logger::setJson(m_savedJson);
    Logger::setSyslog(m_savedSyslog);
    Logger::setLogFile(m_savedLogFile);
    // The root check goes back to the real uid test, not to whatever function was installed
    // before.
    utils::setIsRoot([] { return getuid() == 0; });
    utils::fileCalls() = utils::defaultFileCalls();
    utils::setStateDir(m_savedStateDir);

    Config* cfg = config();
    cfg->setPath(m_savedConfigPath);
    cfg->setConsumerCertDir(m_savedLocations["consumer"]);
    cfg->setEntitlementCertDir(m_savedLocations["entitlement"]);
    cfg->setProductCertDir(m_savedLocations["product"]);
    cfg->setSystemProductCertDir(m_savedLocations["systemProduct"]);
    cfg->setIntermediateCertDir(m_savedLocations["intermediate"]);
    cfg->setCaCert(m_savedLocations["ca"]);

    for (const auto& [name, value] : m_savedEnv) {
        putEnv(name, value);
    }
    std::setlocale(LC_ALL, m_savedLocale.c_str());
    // If no directory was known at start, the domain binding is left as the test set it.
    if (!m_savedDomainDir.empty()) {
        bindtextdomain(I18n::DOMAIN, m_savedDomainDir.c_str());
    }

    // Passing an error code keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

fs::path TestRoot::configFile() const
{
    return m_root / "etc/orvel-subscription/common.yaml";
}
fs::path TestRoot::logFile() const
{
    return m_root / "var/log/orvel-subscription.log";
}
fs::path TestRoot::consumerDir() const
{
    return m_root / "etc/pki/consumer";
}
fs::path TestRoot::entitlementDir() const
{
    return m_root / "etc/pki/entitlement";
}
fs::path TestRoot::intermediateDir() const
{
    return m_root / "etc/pki/intermediate";
}
fs::path TestRoot::productDir() const
{
    return m_root / "usr/share/orvel-subscription/product";
}
fs::path TestRoot::systemProductDir() const
{
    return m_root / "usr/share/orvel-subscription/product-os";
}
fs::path TestRoot::caCert() const
{
    return m_root / "usr/share/orvel-subscription/ca/ca-candlepin-root.crt";
}

Config* TestRoot::config() const
{
    return Singleton<Config>::instance();
}

void TestRoot::pointLocations()
{
    Config* cfg = config();
    cfg->setConsumerCertDir(consumerDir().string());
    cfg->setEntitlementCertDir(entitlementDir().string());
    cfg->setProductCertDir(productDir().string());
    cfg->setSystemProductCertDir(systemProductDir().string());
    cfg->setIntermediateCertDir(intermediateDir().string());
    cfg->setCaCert(caCert().string());
}

void TestRoot::loadConfig(const std::string& text)
{
    // The temporary stream is flushed and closed at the end of this statement, before reloadConfig
    // reads the file.
    std::ofstream(configFile()) << text;
    reloadConfig();
}

void TestRoot::reloadConfig()
{
    config()->setPath(configFile().string());
    pointLocations();
}

std::string TestRoot::readLog() const
{
    std::ifstream in(logFile());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TestRoot::setEnv(const std::string& name, const std::optional<std::string>& value)
{
    // Names outside SAVED_VARIABLES would outlive the test, so they throw std::invalid_argument.
    if (!m_savedEnv.count(name)) {
        throw std::invalid_argument("TestRoot does not restore " + name);
    }
    putEnv(name, value);
}
