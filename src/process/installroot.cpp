/*
 * InstallRoot points the process at a system image mounted below a directory. Each fixed path is
 * prefixed with the root, and apply() pushes those paths into the process configuration, state
 * directory, host identity and log settings, then reloads the consumer. The order in apply
 * matters: the configuration path is set before its locations, and the log settings are read only
 * after that.
 */
#include "process/installroot.h"

#include "log/logger.h"
#include "store/consumer.h"
#include "store/hostidentity.h"
#include "utils/containment.h"
#include "process/servicecontext.h"
#include "utils/statelock.h"

namespace OrvelSubscription {

InstallRoot::InstallRoot(std::filesystem::path root) : m_root(std::move(root))
{ }

std::string InstallRoot::below(const std::string& path) const
{
    // A root of "/" leaves paths unchanged. Any other root is joined by plain concatenation, so
    // only an absolute path gets a separator: "/mnt/img" and "/etc/x" give "/mnt/img/etc/x".
    if (m_root == "/") {
        return path;
    }
    return m_root.string() + path;
}

std::string InstallRoot::configFile() const
{
    return below(Config::CONFIG_PATH);
}

Config::Locations InstallRoot::locations() const
{
    return {below(Config::DEFAULT_CUNSUMER_CERT_DIR),       below(Config::DEFAULT_ENTITLEMENT_CERT_DIR),
            below(Config::DEFAULT_INTERMEDIATE_CERT_DIR),   below(Config::DEFAULT_PRODUCT_CERT_DIR),
            below(Config::DEFAULT_SYSTEM_PRODUCT_CERT_DIR), below(Config::DEFAULT_CA_CERT)};
}

std::string InstallRoot::stateDir() const
{
    return below("/var/lib/orvel-subscription");
}

std::vector<std::string> InstallRoot::machineIdFiles() const
{
    // The host root hands HostIdentity an empty list; any other root names the image's two
    // machine-id files.
    if (m_root == "/") {
        return {};
    }
    return {below("/etc/machine-id"), below("/var/lib/dbus/machine-id")};
}

std::string InstallRoot::logFile(const std::string& configured) const
{
    // An empty configured log file stays empty instead of becoming the root directory itself.
    return configured.empty() ? std::string() : below(configured);
}

void InstallRoot::apply() const
{
    Config* config = &processConfig();
    // setPath resets the fixed locations to the host's; the root's replace
    // them.
    config->setPath(configFile());
    // Must follow setPath, which would otherwise reset these locations to the host's.
    config->setLocations(locations());
    utils::setStateDir(stateDir());
    utils::setInstallRoot(m_root);
    HostIdentity::setMachineIdFiles(machineIdFiles());

    // The log settings were taken from the host's file at load; the root's
    // own file decides from now on.
    Logger::setLogFile(logFile(config->logFile()), m_root.string());
    Logger::setSyslog(config->syslog());
    Logger::setJson(config->logJson());

    // Reloaded last, once the locations, state directory and identity files all point into the
    // root.
    processConsumer().reload();
}

} // namespace OrvelSubscription
