#include "config/config.h"

#include "config/configvalidator.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>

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

template <typename T>
T convert(const std::string& text);

template <>
std::string convert<std::string>(const std::string& text)
{
    return text;
}

template <>
int convert<int>(const std::string& text)
{
    // The validator has admitted one to five digits without a leading zero.
    return utils::strTo<int>(text).value_or(0);
}

template <>
bool convert<bool>(const std::string& text)
{
    return text == "true" || text == "True" || text == "1";
}

std::string backupName(const std::string& path)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{}.{:%Y-%m-%d-%H:%M:%S}", path, local);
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
    m_valid = true;

    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
        // Neither present nor absent (a parent cannot be searched): the
        // file may hold settings that cannot be honoured.
        m_valid = false;
    } else if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A directory or device cannot hold a configuration (and the YAML
        // reader would leak its buffer on one).
        m_valid = false;
    } else if (fs::exists(status)) {
        try {
            m_root = YAML::LoadFile(path);
        } catch (const std::exception&) {
            m_root = YAML::Node(YAML::NodeType::Map);
            m_valid = false;
        }
    }

    m_consumerCertDir = DEFAULT_CUNSUMER_CERT_DIR;
    m_entitlementCertDir = DEFAULT_ENTITLEMENT_CERT_DIR;
    m_productCertDir = DEFAULT_PRODUCT_CERT_DIR;
    m_systemProductCertDir = DEFAULT_SYSTEM_PRODUCT_CERT_DIR;
    m_intermediateCertDir = DEFAULT_INTERMEDIATE_CERT_DIR;
    m_caCert = DEFAULT_CA_CERT;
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
        Logger::print(Logger::ERROR, I18n("{}.{} has invalid value. Return default", section, key));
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
        Logger::print(Logger::ERROR, I18n("Invalid value \"{}\" for {}.{}", displayText(value), section, key));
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
    return true;
}

bool Config::isValid(OptionMap* invalid) const
{
    if (invalid) {
        invalid->clear();
    }
    if (!m_valid) {
        Logger::print(Logger::WARNING, I18n("Invalid yaml config file"));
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
                Logger::print(Logger::WARNING, I18n("{}.{} has an invalid value", sectionName, key));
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

bool Config::save(std::string* error) const
{
    I18n message;
    if (!utils::isRoot(message)) {
        if (error) {
            *error = message.str();
        }
        Logger::print(Logger::ERROR, message);
        return false;
    }

    // Write through a symbolic link rather than replace it.
    std::error_code ec;
    fs::path target = m_path;
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec) {
            target = m_path;
        }
    }
    const auto oldStatus = fs::status(target, ec);
    const mode_t mode =
        fs::is_regular_file(oldStatus) ? static_cast<mode_t>(oldStatus.permissions() & fs::perms::mask) : 0644;
    {
        // The two warnings are shown whatever the caller's verbose setting.
        const bool verbose = Logger::isVerbose();
        Logger::setVerbose(true);
        utils::AtReturn restoreVerbose([verbose] { Logger::setVerbose(verbose); });
        Logger::print(Logger::WARNING, I18n("Comments in config file are disappearing on saving"));

        // Keep the old file under the backup name without ever taking it
        // away from the configuration path: a copy of it.
        if (fs::is_regular_file(oldStatus)) {
            const std::string backup = backupName(m_path);
            if (!utils::preserveFile(target, backup)) {
                Logger::print(Logger::WARNING, I18n("Old config saved to {}", backup));
            }
        }
    }

    YAML::Emitter out;
    if (m_root.IsNull()) {
        out << YAML::Node(YAML::NodeType::Map);
    } else {
        out << m_root;
    }
    std::string document = out.c_str();
    document += '\n';
    ec = utils::writeFileAtomic(target, document, mode);
    if (ec) {
        if (error) {
            *error = I18n("Cannot save config file").str();
        }
        Logger::print(Logger::ERROR, I18n("Cannot save config to {}", m_path), ec.message());
        return false;
    }
    return true;
}
