#include "config/config.h"

#include "config/configvalidator.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text of a scalar value; YAML null reads as the empty text. Mappings
// and sequences have no text.
std::optional<std::string> scalarText(const YAML::Node& node)
{
    if (node.IsNull()) {
        return std::string();
    }
    if (node.IsScalar()) {
        return node.Scalar();
    }
    return std::nullopt;
}

// How a non-scalar value is shown in messages and validate results.
std::string displayText(const YAML::Node& node)
{
    if (auto text = scalarText(node)) {
        return *text;
    }
    YAML::Emitter out;
    out << YAML::Flow << node;
    return out.c_str();
}

template <typename T> T convert(const std::string& text);

template <> std::string convert<std::string>(const std::string& text)
{
    return text;
}

template <> int convert<int>(const std::string& text)
{
    // The validator has admitted one to five digits without a leading zero.
    return utils::strTo<int>(text).value_or(0);
}

template <> bool convert<bool>(const std::string& text)
{
    return text == "true" || text == "True" || text == "1";
}

// The backup names of a save: the configuration path and the local time,
// then, for further saves within the same second, a sequence number.
std::string backupName(const std::string& path, const std::tm& local, unsigned sequence)
{
    const std::string stamped = fmt::format("{}.{:%Y-%m-%d-%H:%M:%S}", path, local);
    return sequence == 0 ? stamped : fmt::format("{}.{}", stamped, sequence);
}

// Saves made within one second beyond this many would mean something keeps
// the names taken; give up rather than loop.
constexpr unsigned MAX_BACKUP_SEQUENCE = 10000;

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// What is at the configuration path when a save replaces it: a regular
// file (its bytes and permission bits), a symbolic link (its target text)
// or nothing. Read without following a link at the path itself.
struct OldFile {
    enum Kind { None, Regular, Link } kind{None};
    std::string content;
    mode_t mode{0644};
};

std::error_code readOldFile(const std::string& path, OldFile& old)
{
    // O_NONBLOCK: a FIFO put in the file's place must not hang the save.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            old.kind = OldFile::None;
            return {};
        }
        if (errno != ELOOP) {
            return lastError();
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return lastError();
        }
        old.kind = OldFile::Link;
        old.content.assign(target.data(), static_cast<size_t>(length));
        return {};
    }
    utils::AtReturn closeFd([fd] { ::close(fd); });
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        return lastError();
    }
    if (!S_ISREG(status.st_mode)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    old.kind = OldFile::Regular;
    old.mode = status.st_mode & 07777;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastError();
        }
        if (got == 0) {
            return {};
        }
        old.content.append(buffer, static_cast<size_t>(got));
    }
}

// Puts old under backup, which must not exist yet (EEXIST otherwise): an
// exclusive create, so that no other save can take or replace it.
std::error_code createBackup(const std::string& backup, const OldFile& old)
{
    if (old.kind == OldFile::Link) {
        return ::symlink(old.content.c_str(), backup.c_str()) == 0 ? std::error_code() : lastError();
    }
    const utils::FileCalls& calls = utils::fileCalls();
    const int fd = calls.open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, old.mode);
    if (fd < 0) {
        return lastError();
    }
    std::error_code ec;
    if (::fchmod(fd, old.mode) != 0) {
        ec = lastError();
    }
    std::string_view data = old.content;
    while (!ec && !data.empty()) {
        const ssize_t written = calls.write(fd, data.data(), data.size());
        if (written < 0 && errno != EINTR) {
            ec = lastError();
        } else if (written > 0) {
            data.remove_prefix(static_cast<size_t>(written));
        }
    }
    if (!ec && calls.fsync(fd) != 0) {
        ec = lastError();
    }
    if (calls.close(fd) != 0 && !ec) {
        ec = lastError();
    }
    if (ec) {
        ::unlink(backup.c_str());
    }
    return ec;
}

// Keeps old under the first free backup name; the name taken, or the
// error with the name last tried.
std::error_code keepBackup(const std::string& path, const OldFile& old, std::string& backup)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    for (unsigned sequence = 0; sequence <= MAX_BACKUP_SEQUENCE; ++sequence) {
        backup = backupName(path, local, sequence);
        const std::error_code ec = createBackup(backup, old);
        if (ec != std::errc::file_exists) {
            return ec;
        }
    }
    return std::make_error_code(std::errc::file_exists);
}

} // namespace

Config::Config(const std::string& path) : m_root(YAML::NodeType::Map)
{
    setPath(path);
}

void Config::setPath(const std::string& path)
{
    m_path = path;
    m_root = YAML::Node(YAML::NodeType::Map);
    m_changes.clear();
    m_warnedInvalid.clear();
    m_valid = true;
    m_loadFailure.reset();

    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
        // Neither present nor absent (a parent cannot be searched): the
        // file may hold settings that cannot be honoured.
        m_loadFailure = LoadFailure{LoadFailure::Unreadable, ec.message()};
    } else if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A directory or device cannot hold a configuration (and the YAML
        // reader would leak its buffer on one).
        m_loadFailure = LoadFailure{LoadFailure::NotAFile, {}};
    } else if (fs::exists(status)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            m_loadFailure = LoadFailure{LoadFailure::Unreadable, std::strerror(errno)};
        } else {
            try {
                m_root = YAML::Load(in);
            } catch (const YAML::Exception& e) {
                LoadFailure failure{LoadFailure::Syntax, e.msg};
                if (!e.mark.is_null()) {
                    failure.line = e.mark.line + 1;
                    failure.column = e.mark.column + 1;
                }
                m_loadFailure = failure;
            } catch (const std::exception& e) {
                m_loadFailure = LoadFailure{LoadFailure::Unreadable, e.what()};
            }
        }
    }
    if (m_loadFailure) {
        m_root = YAML::Node(YAML::NodeType::Map);
        m_valid = false;
    }

    m_consumerCertDir = DEFAULT_CUNSUMER_CERT_DIR;
    m_entitlementCertDir = DEFAULT_ENTITLEMENT_CERT_DIR;
    m_productCertDir = DEFAULT_PRODUCT_CERT_DIR;
    m_systemProductCertDir = DEFAULT_SYSTEM_PRODUCT_CERT_DIR;
    m_intermediateCertDir = DEFAULT_INTERMEDIATE_CERT_DIR;
    m_caCert = DEFAULT_CA_CERT;
}

void Config::reread()
{
    // The fixed locations are not in the file: setPath would reset them.
    std::string Config::*const fixed[] = {&Config::m_consumerCertDir,     &Config::m_entitlementCertDir,
                                          &Config::m_productCertDir,      &Config::m_systemProductCertDir,
                                          &Config::m_intermediateCertDir, &Config::m_caCert};
    std::vector<std::string> kept;
    for (const auto location : fixed) {
        kept.push_back(this->*location);
    }
    const std::vector<Change> changes = m_changes;
    // A value already warned about in this run is not warned about again.
    const auto warned = m_warnedInvalid;
    setPath(m_path);
    m_warnedInvalid = warned;
    for (const Change& change : changes) {
        setValue(change.section, change.key, YAML::Node(change.value));
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        this->*fixed[i] = kept[i];
    }
}

std::optional<I18n> Config::loadFailureMessage() const
{
    if (!m_loadFailure) {
        return std::nullopt;
    }
    const LoadFailure& failure = *m_loadFailure;
    switch (failure.kind) {
    case LoadFailure::Syntax:
        if (failure.line > 0) {
            return I18n("{}: line {}, column {}: {}", m_path, failure.line, failure.column, failure.reason);
        }
        return I18n("{}: {}", m_path, failure.reason);
    case LoadFailure::Unreadable:
        return I18n("{} cannot be read: {}", m_path, failure.reason);
    case LoadFailure::NotAFile:
        break;
    }
    return I18n("{} is not a regular file", m_path);
}

std::string Config::loadError() const
{
    const auto message = loadFailureMessage();
    return message ? message->str() : std::string();
}

std::string Config::baseUrl() const
{
    return getOrDefault<std::string>(SECTION_SERVER, KEY_BASE_URL, DEFAULT_URL);
}

int Config::port() const
{
    return getOrDefault<int>(SECTION_SERVER, KEY_PORT, DEFAULT_PORT);
}

std::string Config::prefix() const
{
    return getOrDefault<std::string>(SECTION_SERVER, KEY_PREFIX, DEFAULT_PREFIX);
}

bool Config::insecure() const
{
    return getOrDefault<bool>(SECTION_SERVER, KEY_INSECURE, DEFAULT_INSECURE);
}

std::string Config::proxy() const
{
    return getOrDefault<std::string>(SECTION_SERVER, KEY_PROXY, "");
}

std::string Config::logFile() const
{
    return getOrDefault<std::string>(SECTION_LOGGING, KEY_LOGGING_FILE, "");
}

bool Config::syslog() const
{
    return getOrDefault<bool>(SECTION_LOGGING, KEY_SYSLOG, DEFAULT_SYSLOG);
}

std::string Config::logFormat() const
{
    return getOrDefault<std::string>(SECTION_LOGGING, KEY_LOG_FORMAT, DEFAULT_LOG_FORMAT);
}

bool Config::logJson() const
{
    return logFormat() == "json";
}

std::string Config::contentBaseUrl() const
{
    const std::string configured = getOrDefault<std::string>(SECTION_CONTENT, KEY_CONTENT_BASE_URL, "");
    if (!configured.empty()) {
        return configured;
    }
    // The server URL's host: past the scheme, up to a port or path.
    std::string host = baseUrl();
    if (const auto scheme = host.find("://"); scheme != std::string::npos) {
        host.erase(0, scheme + 3);
    }
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find_first_of(":/"));
    }
    return "https://" + host + ":" + std::to_string(DEFAULT_CONTENT_PORT) + DEFAULT_CONTENT_PATH;
}

bool Config::manageRepos() const
{
    return getOrDefault<bool>(SECTION_CONTENT, KEY_MANAGE_REPOS, DEFAULT_MANAGE_REPOS);
}

std::string Config::contentApt() const
{
    return getOrDefault<std::string>(SECTION_CONTENT, KEY_CONTENT_APT, DEFAULT_CONTENT_MANAGER);
}

std::string Config::contentDnf() const
{
    return getOrDefault<std::string>(SECTION_CONTENT, KEY_CONTENT_DNF, DEFAULT_CONTENT_MANAGER);
}

std::string Config::contentRelease() const
{
    return getOrDefault<std::string>(SECTION_CONTENT, KEY_CONTENT_RELEASE, "");
}

bool Config::setBaseUrl(const std::string& value)
{
    return setValue(SECTION_SERVER, KEY_BASE_URL, YAML::Node(value));
}

bool Config::setPort(int value)
{
    return setValue(SECTION_SERVER, KEY_PORT, YAML::Node(std::to_string(value)));
}

bool Config::setPrefix(const std::string& value)
{
    return setValue(SECTION_SERVER, KEY_PREFIX, YAML::Node(value));
}

bool Config::setInsecure(bool value)
{
    return setValue(SECTION_SERVER, KEY_INSECURE, YAML::Node(std::string(value ? "true" : "false")));
}

bool Config::setProxy(const std::string& value)
{
    return setValue(SECTION_SERVER, KEY_PROXY, YAML::Node(value));
}

bool Config::setLogFile(const std::string& value)
{
    return setValue(SECTION_LOGGING, KEY_LOGGING_FILE, YAML::Node(value));
}

bool Config::setSyslog(bool value)
{
    return setValue(SECTION_LOGGING, KEY_SYSLOG, YAML::Node(std::string(value ? "true" : "false")));
}

bool Config::setLogFormat(const std::string& value)
{
    return setValue(SECTION_LOGGING, KEY_LOG_FORMAT, YAML::Node(value));
}

std::string Config::healthTextfile() const
{
    return getOrDefault<std::string>(SECTION_HEALTH, KEY_HEALTH_TEXTFILE, "");
}

bool Config::setHealthTextfile(const std::string& value)
{
    return setValue(SECTION_HEALTH, KEY_HEALTH_TEXTFILE, YAML::Node(value));
}

bool Config::setConsumerCertDir(const std::string& value)
{
    m_consumerCertDir = value;
    return true;
}

bool Config::setEntitlementCertDir(const std::string& value)
{
    m_entitlementCertDir = value;
    return true;
}

bool Config::setProductCertDir(const std::string& value)
{
    m_productCertDir = value;
    return true;
}

bool Config::setSystemProductCertDir(const std::string& value)
{
    m_systemProductCertDir = value;
    return true;
}

bool Config::setIntermediateCertDir(const std::string& value)
{
    m_intermediateCertDir = value;
    return true;
}

bool Config::setCaCert(const std::string& value)
{
    m_caCert = value;
    return true;
}

void Config::setLocations(const Locations& locations)
{
    m_consumerCertDir = locations.consumerCertDir;
    m_entitlementCertDir = locations.entitlementCertDir;
    m_intermediateCertDir = locations.intermediateCertDir;
    m_productCertDir = locations.productCertDir;
    m_systemProductCertDir = locations.systemProductCertDir;
    m_caCert = locations.caCert;
}

std::optional<YAML::Node> Config::getValueNode(const std::string& section, const std::string& key) const
{
    // Lookups through a const node never insert entries.
    const YAML::Node& root = m_root;
    if (!root.IsMap()) {
        return std::nullopt;
    }
    const YAML::Node sectionNode = root[section];
    if (!sectionNode.IsDefined() || !sectionNode.IsMap()) {
        return std::nullopt;
    }
    const YAML::Node value = sectionNode[key];
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return value;
}

namespace {

std::string defaultText(const std::string& value)
{
    return value.empty() ? I18n("none").str() : value;
}
std::string defaultText(bool value)
{
    return value ? "true" : "false";
}
std::string defaultText(int value)
{
    return std::to_string(value);
}

std::mutex& warnedMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

} // namespace

void Config::warnInvalid(const std::string& section, const std::string& key, const std::string& value,
                         const std::string& defaultText) const
{
    {
        const std::lock_guard<std::mutex> guard(warnedMutex());
        if (!m_warnedInvalid.emplace(section, key).second) {
            return;
        }
    }
    const ConfigValidator validator(section, key);
    // Shown whatever the verbose setting: a setting silently replaced by
    // its default sends requests somewhere the administrator did not mean.
    Logger::printShown(Logger::WARNING,
                       I18n("{}: {}.{} = \"{}\" is not valid (expected {}); using the default ({}).", m_path, section,
                            key, ConfigValidator::shown(section, key, value), validator.expected(), defaultText));
}

template <typename T>
T Config::getOrDefault(const std::string& section, const std::string& key, const T& defaultValue) const
{
    const auto node = getValueNode(section, key);
    if (!node) {
        return defaultValue;
    }
    const ConfigValidator validator(section, key);
    if (!validator.isValid()) {
        Logger::print(Logger::ERROR, I18n("Unknown option: {}.{}", section, key));
        return defaultValue;
    }
    const auto text = scalarText(*node);
    if (!text || !validator(*text)) {
        warnInvalid(section, key, displayText(*node), defaultText(defaultValue));
        return defaultValue;
    }
    return convert<T>(*text);
}

template std::string Config::getOrDefault<std::string>(const std::string&, const std::string&,
                                                       const std::string&) const;
template bool Config::getOrDefault<bool>(const std::string&, const std::string&, const bool&) const;
template int Config::getOrDefault<int>(const std::string&, const std::string&, const int&) const;

bool Config::setValue(const std::string& section, const std::string& key, const YAML::Node& value)
{
    const ConfigValidator validator(section, key);
    if (!validator.isValid()) {
        Logger::print(Logger::ERROR, I18n("Unknown option: {}.{}", section, key));
        return false;
    }
    const auto text = scalarText(value);
    if (!text || !validator(*text)) {
        Logger::print(Logger::ERROR, I18n("Invalid value \"{}\" for {}.{}: expected {}",
                                          ConfigValidator::shown(section, key, displayText(value)), section, key,
                                          validator.expected()));
        return false;
    }
    // A scalar document or section holds no options; the new option takes
    // its place.
    if (!m_root.IsMap()) {
        m_root = YAML::Node(YAML::NodeType::Map);
    }
    if (!m_root[section].IsMap()) {
        m_root[section] = YAML::Node(YAML::NodeType::Map);
    }
    m_root[section][key] = YAML::Node(*text);
    m_changes.emplace_back(Change{section, key, *text});
    return true;
}

bool Config::isValid(OptionMap* invalid) const
{
    if (invalid) {
        invalid->clear();
    }
    if (!m_valid) {
        if (const auto reason = loadFailureMessage()) {
            Logger::print(Logger::WARNING, I18n("Invalid yaml config file: {}", *reason));
        } else {
            Logger::print(Logger::WARNING, I18n("Invalid yaml config file"));
        }
        return false;
    }
    if (!m_root.IsMap()) {
        return true;
    }
    bool result = true;
    for (const auto& section : m_root) {
        if (!section.second.IsMap()) {
            continue;
        }
        const std::string sectionName = displayText(section.first);
        for (const auto& option : section.second) {
            const std::string key = displayText(option.first);
            const ConfigValidator validator(sectionName, key);
            const auto text = scalarText(option.second);
            if (!validator.isValid()) {
                Logger::print(Logger::WARNING, I18n("Unknown option: {}.{}", sectionName, key));
            } else if (!text || !validator(*text)) {
                Logger::print(Logger::WARNING,
                              I18n("{}.{} has an invalid value (expected {})", sectionName, key, validator.expected()));
            } else {
                continue;
            }
            result = false;
            if (invalid) {
                (*invalid)[{sectionName, key}] = displayText(option.second);
            }
        }
    }
    return result;
}

namespace {

/// On the host the package makes the configuration directory; under an
/// install root the first save may have to, from the root down to the
/// file. 0755 whatever the umask: a directory others could write to would
/// let them replace the configuration. A directory that cannot be made
/// shows up as the save's own error.
void makeParentDirectories(const std::string& path)
{
    const std::filesystem::path& root = utils::installRoot();
    if (root.empty() || root == "/") {
        return;
    }
    const std::filesystem::path below = std::filesystem::path(path).parent_path().lexically_relative(root);
    if (below.empty() || *below.begin() == "..") {
        return;
    }
    std::filesystem::path directory = root;
    for (const auto& part : below) {
        directory /= part;
        if (::mkdir(directory.c_str(), 0755) == 0) {
            ::chmod(directory.c_str(), 0755);
        }
    }
}

} // namespace

namespace {

/// Logs why a save failed (shown whatever the verbose setting when asked
/// to) and hands the text to the caller; false.
bool saveFailed(std::string* error, const I18n& message, bool shown)
{
    if (shown) {
        Logger::printShown(Logger::ERROR, message);
    } else {
        Logger::print(Logger::ERROR, message);
    }
    const std::string text = Logger::log(message);
    if (error) {
        *error = text;
    }
    return false;
}

} // namespace

std::optional<I18n> Config::saveRefusal() const
{
    I18n message;
    if (!utils::isRoot(message)) {
        return message;
    }
    // Writing the document would replace whatever the administrator put in
    // a file that did not load with defaults and the few options set since.
    if (const auto reason = loadFailureMessage()) {
        return I18n("Not saving: the configuration file could not be loaded ({}). Correct or remove it, then run the "
                    "command again.",
                    *reason);
    }
    return std::nullopt;
}

void Config::replayChanges(YAML::Node& document) const
{
    for (const Change& change : m_changes) {
        if (!document.IsMap()) {
            document = YAML::Node(YAML::NodeType::Map);
        }
        if (!document[change.section].IsMap()) {
            document[change.section] = YAML::Node(YAML::NodeType::Map);
        }
        document[change.section][change.key] = YAML::Node(change.value);
    }
}

std::string Config::documentText(const YAML::Node& document)
{
    YAML::Emitter out;
    if (document.IsNull()) {
        out << YAML::Node(YAML::NodeType::Map);
    } else {
        out << document;
    }
    std::string text = out.c_str();
    text += '\n';
    return text;
}

bool Config::save(std::string* error) const
{
    const auto fail = [error](const I18n& message, bool shown = false) { return saveFailed(error, message, shown); };
    if (const std::optional<I18n> refused = saveRefusal()) {
        return fail(*refused);
    }

    makeParentDirectories(m_path);
    // The copy made below; removed again when the save fails, so that a full
    // disk does not collect a dated copy at every try.
    std::string backup;
    OldFile old;
    if (const std::error_code ec = readOldFile(m_path, old)) {
        return fail(I18n("Cannot save config file: {} cannot be read ({})", m_path, ec.message()));
    }
    // The warnings, and the failure to keep the old file, are shown
    // whatever the caller's verbose setting.
    Logger::printShown(Logger::WARNING, I18n("Comments in config file are disappearing on saving"));

    // The old file is copied, never moved away: the configuration path
    // holds a complete file at every moment.
    if (old.kind != OldFile::None) {
        if (const std::error_code ec = keepBackup(m_path, old, backup)) {
            return fail(I18n("Cannot save config file: the old file cannot be kept as {} ({})", backup, ec.message()),
                        true);
        }
    }

    // Another run may have saved since this one loaded the file (the state
    // lock orders saves, it does not merge them): what is written is the
    // file as it is now with this run's changes on top, so neither run's
    // update is lost.
    YAML::Node merged = m_root;
    if (old.kind == OldFile::Regular) {
        try {
            merged = YAML::Load(old.content);
        } catch (const YAML::Exception& e) {
            return fail(I18n("Not saving: {} was changed meanwhile and no longer loads (line {}, column {}: {}). "
                             "Correct or remove it, then run the command again.",
                             m_path, e.mark.line + 1, e.mark.column + 1, e.msg));
        }
        replayChanges(merged);
    }

    return writeDocument(merged, old.kind == OldFile::Regular ? old.mode : 0644, old.kind != OldFile::None, backup,
                         error);
}

bool Config::writeDocument(const YAML::Node& document, mode_t mode, bool replacing, const std::string& backup,
                           std::string* error) const
{
    // A link at the path is replaced by the new file, not written through:
    // its target may lie outside the configuration directory.
    if (const std::error_code ec = utils::writeFileAtomic(m_path, documentText(document), mode)) {
        if (!backup.empty()) {
            ::unlink(backup.c_str());
        }
        if (error) {
            *error = replacing
                         ? I18n("Cannot save config file {}: {}; the file is unchanged", m_path, ec.message()).str()
                         : I18n("Cannot save config file {}: {}", m_path, ec.message()).str();
        }
        Logger::print(Logger::ERROR, I18n("Cannot save config to {}", m_path), ec.message());
        return false;
    }
    if (!backup.empty()) {
        Logger::printShown(Logger::WARNING, I18n("Old config saved to {}", backup));
    }
    return true;
}
