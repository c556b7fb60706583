// The configuration file and its checks: the input is a common.yaml. It is
// loaded, every option read with every type and validated, every option set
// (from the input's own text, so that long and odd values reach the
// checks), the whole document saved below the fuzzing root and read again.

#include "fuzzroot.h"

#include "config/config.h"
#include "config/configvalidator.h"
#include "config/parseurl.h"
#include "utils/utils.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

void readEverything(const Config& config)
{
    (void)config.loadError();
    (void)config.baseUrl();
    (void)config.port();
    (void)config.prefix();
    (void)config.insecure();
    (void)config.logFile();
    (void)config.syslog();
    (void)config.logFormat();
    (void)config.logJson();
    for (const auto& entry : ConfigValidator::s_validatorsMap) {
        (void)config.getValueNode(entry.section, entry.key);
        (void)config.getOrDefault<std::string>(entry.section, entry.key, "");
        (void)config.getOrDefault<bool>(entry.section, entry.key, false);
        (void)config.getOrDefault<int>(entry.section, entry.key, 0);
    }
    Config::OptionMap invalid;
    (void)config.isValid(&invalid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzing::FuzzRoot& root = fuzzing::FuzzRoot::instance();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = root.write("etc/orvel-subscription/common.yaml", data, size);

    Config config(file.string());
    readEverything(config);

    for (const auto& entry : ConfigValidator::s_validatorsMap) {
        (void)entry.validator(text);
        (void)ConfigValidator(entry.section, entry.key)(text);
        (void)config.setValue(entry.section, entry.key, YAML::Node(text));
    }
    (void)ConfigValidator("server", text).isValid();
    (void)config.setValue("server", text, YAML::Node(text));
    (void)config.setBaseUrl(text);
    (void)config.setPrefix(text);
    (void)config.setLogFile(text);
    (void)config.setLogFormat(text);
    (void)config.setPort(static_cast<int>(size) - 1);
    (void)config.setInsecure(size % 2 == 0);
    (void)config.setSyslog(size % 3 == 0);
    readEverything(config);
    // The URL parser writes into the process's configuration; that one
    // points into the fuzzing root as well.
    (void)utils::parseUrl(text);

    std::string error;
    if (config.save(&error)) {
        Config reread(file.string());
        readEverything(reread);
    }
    std::error_code ec;
    std::filesystem::remove_all(file.parent_path(), ec);
    return 0;
}
