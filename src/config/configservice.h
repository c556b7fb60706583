#pragma once

#include "config/config.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace OrvelSubscription {

/// The configuration as text addressed by (section, key): what the facade's
/// configuration entry points use. Built per call; all state is in the
/// Config it is given, and changes stay in memory until save().
class ConfigService {
public:
    using Getter = std::function<std::string()>;
    using Setter = std::function<bool(const std::string&)>;
    using OptionMap = Config::OptionMap;

    /// config must outlive the service.
    explicit ConfigService(Config& config);

    /// The option's value as text; no value (logged) for an unknown option.
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    /// Converts and stores the value; every call is reported as a
    /// configuration event, also when it fails.
    bool set(const std::string& section, const std::string& key, const std::string& value);
    /// All seven options with their effective values, sorted by section and key.
    OptionMap list() const;
    bool isValid(OptionMap* invalid = nullptr) const;
    [[nodiscard]] bool save(std::string* error = nullptr) const;

private:
    Getter makeGetter(std::string (Config::*getter)() const) const;
    Getter makeGetter(bool (Config::*getter)() const) const;
    Getter makeGetter(int (Config::*getter)() const) const;
    Setter makeSetter(bool (Config::*setter)(const std::string&)) const;
    Setter makeSetter(bool (Config::*setter)(bool)) const;
    Setter makeSetter(bool (Config::*setter)(int)) const;

    Config* m_config;
    std::map<std::string, std::map<std::string, std::pair<Getter, Setter>>> m_options;
};

} // namespace OrvelSubscription
