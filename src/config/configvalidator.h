#pragma once

#include "config/optionnames.h"

#include <cstddef>

#include <string>

/// Checks of option values. Each takes the value text and answers; none
/// logs. Each is one scan of the value, linear in time and flat in stack,
/// so values from a hostile file cost no more than their length. Paths and
/// URLs longer than MAX_VALUE_LENGTH (the kernel's PATH_MAX) are refused:
/// nothing the system could open is that long.
namespace utils::Validators {

constexpr size_t MAX_VALUE_LENGTH = 4096;

bool prefix(const std::string& value);
bool insecure(const std::string& value);
bool syslog(const std::string& value);
bool port(const std::string& value);
bool file(const std::string& value);
bool logFormat(const std::string& value);
bool baseUrl(const std::string& value);
/// Empty, or [http://][user[:password]@]host[:port][/]: the only proxy the
/// HTTP library can tunnel through is a plain HTTP one.
bool proxy(const std::string& value);
/// Empty (the default), or an https URL as for the server.
bool contentBaseUrl(const std::string& value);
/// auto, true or false.
bool packageManager(const std::string& value);
/// Empty, or 1 to 64 of [A-Za-z0-9._-]: it becomes a segment of URLs.
bool release(const std::string& value);
/// Marks an option without a check: accepts nothing.
bool unknown(const std::string& value);

} // namespace utils::Validators

/// The check for one (section, key) pair of the configuration.
class ConfigValidator {
public:
    using Validator = bool (*)(const std::string&);

    struct Entry {
        const char* section;
        const char* key;
        Validator validator;
        /// What a valid value looks like, for the message that refuses one.
        const char* expected;
    };

    ConfigValidator(const std::string& section, const std::string& key);

    /// True when the option is known (has a check of its own).
    bool isValid() const;
    bool operator()(const std::string& value) const;

    /// Section, key and check of every known option. A constant table: it
    /// needs no initialisation code, so it is there before any load-time
    /// code of any translation unit asks for it.
    static constexpr Entry s_validatorsMap[] = {
        {options::SECTION_SERVER, options::KEY_PREFIX, utils::Validators::prefix, "an absolute path (/PATH)"},
        {options::SECTION_SERVER, options::KEY_INSECURE, utils::Validators::insecure, "true or false"},
        {options::SECTION_SERVER, options::KEY_PORT, utils::Validators::port, "a number from 1 to 65535"},
        {options::SECTION_SERVER, options::KEY_BASE_URL, utils::Validators::baseUrl,
         "an https URL (https://HOST[:PORT][/PATH])"},
        {options::SECTION_SERVER, options::KEY_PROXY, utils::Validators::proxy,
         "an http proxy (http://[USER[:PASSWORD]@]HOST[:PORT]) or empty"},
        {options::SECTION_LOGGING, options::KEY_LOGGING_FILE, utils::Validators::file,
         "an absolute file path or empty"},
        {options::SECTION_LOGGING, options::KEY_SYSLOG, utils::Validators::syslog, "true or false"},
        {options::SECTION_LOGGING, options::KEY_LOG_FORMAT, utils::Validators::logFormat, "plain or json"},
        {options::SECTION_CONTENT, options::KEY_CONTENT_BASE_URL, utils::Validators::contentBaseUrl,
         "an https URL (https://HOST[:PORT][/PATH]) or empty"},
        {options::SECTION_CONTENT, options::KEY_MANAGE_REPOS, utils::Validators::insecure, "true or false"},
        {options::SECTION_CONTENT, options::KEY_CONTENT_APT, utils::Validators::packageManager, "auto, true or false"},
        {options::SECTION_CONTENT, options::KEY_CONTENT_DNF, utils::Validators::packageManager, "auto, true or false"},
        {options::SECTION_CONTENT, options::KEY_CONTENT_RELEASE, utils::Validators::release,
         "a release such as 12 or 9.4 (letters, digits, '.', '_', '-') or empty"},
        {options::SECTION_HEALTH, options::KEY_HEALTH_TEXTFILE, utils::Validators::file,
         "an absolute file path or empty"},
    };

    /// What a valid value of the option looks like (translated); empty for
    /// an unknown option.
    std::string expected() const;
    /// The value as messages, logs and listings may show it: a proxy's
    /// password is replaced by "****".
    static std::string shown(const std::string& section, const std::string& key, const std::string& value);

private:
    Validator m_validator;
    const char* m_expected = nullptr;
};
