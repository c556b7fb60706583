#pragma once

// The sections and keys of the configuration file. Apart from the
// configuration itself, so that the checks of their values need not know
// the class that reads them.
namespace options {

inline constexpr const char* SECTION_SERVER = "server";
inline constexpr const char* SECTION_LOGGING = "logging";
inline constexpr const char* KEY_BASE_URL = "baseurl";
inline constexpr const char* KEY_PORT = "port";
inline constexpr const char* KEY_PREFIX = "prefix";
inline constexpr const char* KEY_INSECURE = "insecure";
inline constexpr const char* KEY_PROXY = "proxy";
inline constexpr const char* KEY_LOGGING_FILE = "file";
inline constexpr const char* KEY_SYSLOG = "syslog";
inline constexpr const char* KEY_LOG_FORMAT = "format";
inline constexpr const char* SECTION_HEALTH = "health";
inline constexpr const char* KEY_HEALTH_TEXTFILE = "textfile";
inline constexpr const char* SECTION_CONTENT = "content";
inline constexpr const char* KEY_CONTENT_BASE_URL = "base_url";
inline constexpr const char* KEY_MANAGE_REPOS = "manage_repos";
inline constexpr const char* KEY_CONTENT_APT = "apt";
inline constexpr const char* KEY_CONTENT_DNF = "dnf";
inline constexpr const char* KEY_CONTENT_RELEASE = "release";

} // namespace options
