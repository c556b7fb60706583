#pragma once

// What the host is, as the server accounts for it: processors, memory,
// architecture, kernel, distribution and virtualisation. Facts that describe
// the image (the distribution) are read below the install root; those that
// describe the machine the image runs on (processors, memory, kernel,
// virtualisation, the firmware's system UUID) from the running system, since
// an image has none of its own.
//
// The check-in record remembers the digest of the facts and installed
// products that the server last accepted for a consumer, so that a refresh
// sends them only when they changed.

#include "utils/result.h"

#include <cpprest/json.h>

#include <filesystem>
#include <map>
#include <string>

namespace facts {

using FactMap = std::map<std::string, std::string>;

/// Where the facts are read. The defaults are the running system and the
/// install root in force; tests point them at trees of their own.
struct Sources {
    std::filesystem::path root;                     ///< image facts (os-release); empty: utils::installRoot()
    std::filesystem::path proc = "/proc";           ///< cpuinfo, meminfo
    std::filesystem::path sys = "/sys";             ///< cpu topology, DMI
    std::filesystem::path system = "/";             ///< the running system's root: marks of container managers
    std::string detectVirt = "systemd-detect-virt"; ///< run when found in PATH (or a path); empty: never
};

/// The sources the library reads facts from: the defaults, unless a test
/// pointed them at trees of its own.
Sources& configuredSources();

/// Every fact that can be read. A fact that cannot be read is left out
/// (dmi.system.uuid needs root, systemd-detect-virt may be missing); the
/// error is for a host where not even the processors and memory can be read.
utils::Result<FactMap> collect(const Sources& sources = configuredSources());

/// The facts as the server takes them: an object of text values.
web::json::value toJson(const FactMap& facts);

/// The SHA-256 digest (hexadecimal) of what a check-in sends, the facts and
/// the installed products, in a form that does not depend on member order.
std::string digest(const FactMap& facts, const web::json::value& installedProducts);

/// The last check-in the server accepted: for which consumer, and the digest
/// of what was sent. Kept in "<state dir>/checkin.json".
struct CheckIn {
    std::string uuid;
    std::string digest;
    std::time_t time = 0;
};

std::filesystem::path checkInFile();
/// Nothing recorded (or a file that cannot be read) gives an empty record:
/// the next refresh then checks in, which is the safe way to be wrong.
CheckIn lastCheckIn();
/// Replaces the record atomically.
utils::Status recordCheckIn(const CheckIn& checkIn);

} // namespace facts
