/*
 * Builds two path lists from a Config: the locations the library manages, and the directories it
 * writes temporary files in.
 */
#include "config/locations.h"

#include "config/config.h"
#include "log/logger.h"
#include "utils/statelock.h"

namespace fs = std::filesystem;

std::vector<fs::path> managedLocations(const Config& config)
{
    std::vector<fs::path> paths{config.path(),
                                config.consumerCertDir(),
                                config.entitlementCertDir(),
                                config.intermediateCertDir(),
                                config.productCertDir(),
                                config.systemProductCertDir(),
                                config.getCaCert(),
                                utils::stateDir()};
    // The log file is added only when Logger reports a non-empty name, so no empty path enters the
    // list.
    if (const std::string log = Logger::logFile(); !log.empty()) {
        paths.emplace_back(log);
    }
    return paths;
}

std::vector<fs::path> temporaryFileDirectories(const Config& config)
{
    // The configuration file's directory comes from its parent path, e.g. "/etc/app/app.conf"
    // gives "/etc/app".
    return {config.consumerCertDir(), config.entitlementCertDir(), config.intermediateCertDir(),
            fs::path(config.path()).parent_path()};
}
