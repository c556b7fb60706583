#pragma once

#include "config/config.h"

#include <filesystem>
#include <string>
#include <vector>

namespace OrvelSubscription {

/// Every location of the library below one install root, derived in one
/// place: the configuration file, the fixed certificate locations, the
/// state directory, the machine-id files and the log file. "/" gives the
/// host's own locations.
class InstallRoot {
public:
    /// root must be absolute and canonical.
    explicit InstallRoot(std::filesystem::path root);

    const std::filesystem::path& path() const { return m_root; }
    /// path (absolute) as seen from the root.
    std::string below(const std::string& path) const;

    std::string configFile() const;
    Config::Locations locations() const;
    std::string stateDir() const;
    /// Empty for "/": the host identity's own list.
    std::vector<std::string> machineIdFiles() const;
    /// The configured log file below the root; empty stays empty (no file).
    std::string logFile(const std::string& configured) const;

    /// Points the process's objects at these locations: the configuration
    /// (read again from the root's own file), the state directory, the
    /// containment check, the machine-id files and the logger, whose settings
    /// the root's file decides from now on; an identity loaded before is
    /// replaced by the root's own.
    void apply() const;

private:
    std::filesystem::path m_root;
};

} // namespace OrvelSubscription
