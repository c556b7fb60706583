#include <orvel-subscription/root.h>

#include "process/boundary.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/singleton.h"
#include "utils/containment.h"
#include "utils/statelock.h"

#include <filesystem>

namespace OrvelSubscription {

namespace {

namespace fs = std::filesystem;

std::string& currentRoot()
{
    static std::string root = "/";
    return root;
}

// path (absolute) as seen from root: "/" leaves it as it is.
std::string below(const fs::path& root, const std::string& path)
{
    if (root == "/") {
        return path;
    }
    return root.string() + path;
}

bool takeRoot(const std::string& dir, std::string* error)
{
    std::error_code ec;
    fs::path root = fs::absolute(dir.empty() ? fs::path("/") : fs::path(dir), ec);
    if (!ec && fs::is_directory(root, ec)) {
        root = fs::weakly_canonical(root, ec);
    }
    if (ec || !fs::is_directory(root)) {
        const std::string message = Logger::report(Logger::ERROR, I18n("Root directory {} does not exist", dir));
        if (error) {
            *error = message;
        }
        return false;
    }

    Config* config = Singleton<Config>::instance();
    // setPath resets the fixed locations to their defaults, which are then
    // taken below the root.
    config->setPath(below(root, Config::CONFIG_PATH));
    config->setConsumerCertDir(below(root, Config::DEFAULT_CUNSUMER_CERT_DIR));
    config->setEntitlementCertDir(below(root, Config::DEFAULT_ENTITLEMENT_CERT_DIR));
    config->setIntermediateCertDir(below(root, Config::DEFAULT_INTERMEDIATE_CERT_DIR));
    config->setProductCertDir(below(root, Config::DEFAULT_PRODUCT_CERT_DIR));
    config->setSystemProductCertDir(below(root, Config::DEFAULT_SYSTEM_PRODUCT_CERT_DIR));
    config->setCaCert(below(root, Config::DEFAULT_CA_CERT));
    utils::setStateDir(below(root, "/var/lib/orvel-subscription"));
    utils::setInstallRoot(root);
    if (root == "/") {
        HostIdentity::setMachineIdFiles({});
    } else {
        HostIdentity::setMachineIdFiles({below(root, "/etc/machine-id"), below(root, "/var/lib/dbus/machine-id")});
    }

    // The log settings were taken from the host's file at load; the root's
    // own file decides from now on.
    const std::string logFile = config->logFile();
    Logger::setLogFile(logFile.empty() ? std::string() : below(root, logFile), root.string());
    Logger::setSyslog(config->syslog());
    Logger::setJson(config->logJson());

    // An identity loaded before is replaced by the root's own.
    Singleton<Consumer>::instance()->reload();

    currentRoot() = root.string();
    return true;
}

} // namespace

bool setRoot(const std::string& dir, std::string* error)
{
    return atBoundary(
        I18n("Taking the files below {}", dir), [&] { return takeRoot(dir, error); },
        [&](const std::string& message) {
            if (error) {
                *error = message;
            }
            return false;
        });
}

std::string root()
{
    return currentRoot();
}

} // namespace OrvelSubscription
