#pragma once

#include <filesystem>
#include <vector>

class Config;

/// The library's locations under config: configuration file, log file,
/// identity, entitlement and intermediate directories, product directories,
/// CA file and state directory. What the containment check walks.
std::vector<std::filesystem::path> managedLocations(const Config& config);

/// The directories the library writes its temporary files in: config's
/// consumer, entitlement, intermediate and configuration directories.
std::vector<std::filesystem::path> temporaryFileDirectories(const Config& config);
