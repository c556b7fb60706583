// What the library sets up while it is being loaded, in one translation unit:
// within a unit, dynamic initialisation runs in the order of the definitions,
// so the order below is the load order. Across units it would be
// unspecified, which is why nothing else in the library has load-time code
// that depends on other units, and why everything used here is reached
// through a function (or is a constant) rather than a namespace-scope object
// of another unit:
//
// 1. The Config constants: constexpr members of Config; no code runs.
// 2. The validator table: a constexpr table in ConfigValidator; no code runs.
// 3. The logger settings: Singleton<Config> is created (reading the
//    configuration file) and the log file, the syslog switch and the JSON
//    switch are taken from it. They are not read again.
// 4. The locale from the environment and the message domain bound to the
//    catalog directory (I18nInit::s_init).
// 5. The privilege predicate: a function-local static in utils.cpp that
//    starts as the real-user-id test, so it is in place before any caller,
//    load-time or not, can ask.
//
// The logger's own state lives in a function-local static as well, so a
// message printed during step 3 (an invalid logging option) finds it; such
// a message reaches only the console, since the sinks are not set yet.

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace {

struct LoggerSettings {
    LoggerSettings()
    {
        const Config* config = Singleton<Config>::instance();
        Logger::setLogFile(config->logFile());
        Logger::setSyslog(config->syslog());
        Logger::setJson(config->logJson());
    }
};

const LoggerSettings s_loggerSettings;

} // namespace

I18nInit I18nInit::s_init;
