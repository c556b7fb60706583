#include "config/configservice.h"

#include <orvel-subscription/orvelsubscription.h>

#include "config/config.h"
#include "config/configvalidator.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace OrvelSubscription {

namespace {

void reportConfigEvent(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "config"}, {"text", message.str()}});
}

} // namespace

ConfigService::ConfigService(Config& config) : m_config(&config)
{
    m_options[Config::SECTION_LOGGING][Config::KEY_LOGGING_FILE] = {makeGetter(&Config::logFile),
                                                                    makeSetter(&Config::setLogFile)};
    m_options[Config::SECTION_LOGGING][Config::KEY_LOG_FORMAT] = {makeGetter(&Config::logFormat),
                                                                  makeSetter(&Config::setLogFormat)};
    m_options[Config::SECTION_LOGGING][Config::KEY_SYSLOG] = {makeGetter(&Config::syslog),
                                                              makeSetter(&Config::setSyslog)};
    m_options[Config::SECTION_HEALTH][Config::KEY_HEALTH_TEXTFILE] = {makeGetter(&Config::healthTextfile),
                                                                      makeSetter(&Config::setHealthTextfile)};
    m_options[Config::SECTION_SERVER][Config::KEY_BASE_URL] = {makeGetter(&Config::baseUrl),
                                                               makeSetter(&Config::setBaseUrl)};
    m_options[Config::SECTION_SERVER][Config::KEY_INSECURE] = {makeGetter(&Config::insecure),
                                                               makeSetter(&Config::setInsecure)};
    m_options[Config::SECTION_SERVER][Config::KEY_PORT] = {makeGetter(&Config::port), makeSetter(&Config::setPort)};
    m_options[Config::SECTION_SERVER][Config::KEY_PREFIX] = {makeGetter(&Config::prefix),
                                                             makeSetter(&Config::setPrefix)};
    m_options[Config::SECTION_SERVER][Config::KEY_PROXY] = {makeGetter(&Config::proxy), makeSetter(&Config::setProxy)};
    // The content options have no setters of their own: any valid text.
    auto contentOption = [config = m_config](const char* key) -> Setter {
        return [config, key](const std::string& value) {
            return config->setValue(Config::SECTION_CONTENT, key, YAML::Node(value));
        };
    };
    m_options[Config::SECTION_CONTENT][Config::KEY_CONTENT_BASE_URL] = {makeGetter(&Config::contentBaseUrl),
                                                                        contentOption(Config::KEY_CONTENT_BASE_URL)};
    m_options[Config::SECTION_CONTENT][Config::KEY_MANAGE_REPOS] = {makeGetter(&Config::manageRepos),
                                                                    contentOption(Config::KEY_MANAGE_REPOS)};
    m_options[Config::SECTION_CONTENT][Config::KEY_CONTENT_APT] = {makeGetter(&Config::contentApt),
                                                                   contentOption(Config::KEY_CONTENT_APT)};
    m_options[Config::SECTION_CONTENT][Config::KEY_CONTENT_DNF] = {makeGetter(&Config::contentDnf),
                                                                   contentOption(Config::KEY_CONTENT_DNF)};
    m_options[Config::SECTION_CONTENT][Config::KEY_CONTENT_RELEASE] = {makeGetter(&Config::contentRelease),
                                                                       contentOption(Config::KEY_CONTENT_RELEASE)};
}

ConfigService::Getter ConfigService::makeGetter(std::string (Config::*getter)() const) const
{
    Config* config = m_config;
    return [config, getter] { return (config->*getter)(); };
}

ConfigService::Getter ConfigService::makeGetter(bool (Config::*getter)() const) const
{
    Config* config = m_config;
    return [config, getter] { return std::string((config->*getter)() ? "1" : "0"); };
}

ConfigService::Getter ConfigService::makeGetter(int (Config::*getter)() const) const
{
    Config* config = m_config;
    return [config, getter] { return std::to_string((config->*getter)()); };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*setter)(const std::string&)) const
{
    Config* config = m_config;
    return [config, setter](const std::string& value) { return (config->*setter)(value); };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*setter)(bool)) const
{
    Config* config = m_config;
    return [config, setter](const std::string& value) {
        if (value == "1" || value == "true") {
            return (config->*setter)(true);
        }
        if (value == "0" || value == "false") {
            return (config->*setter)(false);
        }
        Logger::print(Logger::WARNING, I18n("\"{}\" is not a bool value", value));
        return false;
    };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*setter)(int)) const
{
    Config* config = m_config;
    return [config, setter](const std::string& value) {
        const auto number = utils::strTo<int>(value);
        if (!number) {
            Logger::print(Logger::WARNING, I18n("\"{}\" is not an int value", value));
            return false;
        }
        return (config->*setter)(*number);
    };
}

std::optional<std::string> ConfigService::get(const std::string& section, const std::string& key) const
{
    try {
        return ConfigValidator::shown(section, key, m_options.at(section).at(key).first());
    } catch (const std::out_of_range&) {
        Logger::print(Logger::ERROR, I18n("Incorrect option: {}.{}", section, key));
        return std::nullopt;
    }
}

bool ConfigService::set(const std::string& section, const std::string& key, const std::string& value)
{
    reportConfigEvent(Logger::INFO, I18n("Config changed. Section: {}. Changes: {}={}", section, key,
                                         ConfigValidator::shown(section, key, value)));
    const Setter* setter = nullptr;
    try {
        setter = &m_options.at(section).at(key).second;
    } catch (const std::out_of_range&) {
        reportConfigEvent(Logger::ERROR, I18n("Incorrect option: {}.{}", section, key));
        return false;
    }
    return (*setter)(value);
}

ConfigService::OptionMap ConfigService::list() const
{
    OptionMap options;
    for (const auto& [section, keys] : m_options) {
        for (const auto& [key, accessors] : keys) {
            options[{section, key}] = ConfigValidator::shown(section, key, accessors.first());
        }
    }
    return options;
}

bool ConfigService::isValid(OptionMap* invalid) const
{
    return m_config->isValid(invalid);
}

bool ConfigService::save(std::string* error) const
{
    return m_config->save(error);
}

std::string configLoadError()
{
    return Singleton<Config>::instance()->loadError();
}

} // namespace OrvelSubscription
