#pragma once

#include <optional>
#include <string>
#include <vector>

class InstalledProductManager;

/// The three strings that describe this host to the server: the host
/// identifier ("hwid"), the version tag of the way it was made
/// ("algoVersion") and the host's grade ("grade"). The server only stores
/// and compares them.
///
/// - Host identifier: the SHA-256 digest, in lower-case hexadecimal, of the
///   systemd machine id (the first usable one of "/etc/machine-id" and
///   "/var/lib/dbus/machine-id", surrounding white space removed). It stays
///   the same across runs and reboots, and the raw machine id never leaves
///   the host. A file that is missing, empty or still "uninitialized" is
///   skipped; when neither gives an id there is no identifier, and
///   registration stops with a message rather than send an empty one.
/// - Version tag: "sha256-machine-id/1"; a different derivation gets a new tag
///   so that the server can tell identifiers of different kinds apart.
/// - Grade: the edition of the host's system product certificate, empty when
///   there is no (single) system product among the installed products.
class HostIdentity {
public:
    static constexpr const char* VERSION_TAG = "sha256-machine-id/1";

    /// The identifier, or nothing with the reason in *error.
    static std::optional<std::string> hostIdentifier(std::string* error = nullptr);
    static std::string versionTag();
    /// The edition of the one system product among products.
    static std::string grade(const InstalledProductManager& products);

    /// Where the machine id is looked for, in order. Tests point these at
    /// files of their own; an empty list restores the system locations.
    static std::vector<std::string> machineIdFiles();
    static void setMachineIdFiles(const std::vector<std::string>& files);
};
