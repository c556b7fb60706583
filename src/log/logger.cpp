#include "log/logger.h"

#include <orvel-subscription/frontend.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <syslog.h>

#include <cpprest/json.h>

namespace {

// Sink settings: filled by the load-time initialisation from the
// configuration, and by the setters afterwards.
struct Sinks {
    bool verbose{false};
    bool json{false};
    bool syslog{false};
    std::string file;
    Logger::SyslogWriter syslogWriter;
};

Sinks& sinks()
{
    static Sinks s;
    return s;
}

int syslogPriority(Logger::MessageType type)
{
    switch (type) {
    case Logger::INFO:
        return LOG_INFO;
    case Logger::WARNING:
        return LOG_WARNING;
    case Logger::ERROR:
        return LOG_ERR;
    default:
        return LOG_DEBUG;
    }
}

} // namespace

const std::string& Logger::typeToStr(MessageType type)
{
    static const std::map<MessageType, std::string> table{
        {INFO, "INFO"}, {WARNING, "WARNING"}, {ERROR, "ERROR"}, {DEBUG, "DEBUG"}};
    static const std::string unknown = "DEBUG";
    auto it = table.find(type);
    return it == table.end() ? unknown : it->second;
}

std::string Logger::joinList(const std::vector<std::string>& list)
{
    std::string joined;
    for (const auto& item : list) {
        joined += item;
        joined += ' ';
    }
    if (!joined.empty()) {
        joined.pop_back();
    }
    return joined;
}

void Logger::printToFile(const std::string& type, const std::vector<std::string>& messages)
{
    const std::string& path = sinks().file;
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    const auto status = std::filesystem::status(parent, ec);
    if (parent.empty() || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::none) {
        return;
    }
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) {
        std::cout << I18n("Can`t open log file.").str() << std::endl;
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long seconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000000LL;
    if (sinks().json) {
        web::json::value line = web::json::value::object();
        web::json::value array = web::json::value::array(messages.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            array[i] = web::json::value::string(messages[i]);
        }
        line["messages"] = array;
        line["time"] = web::json::value::number(static_cast<int64_t>(seconds));
        line["type"] = web::json::value::string(type);
        out << line.serialize() << '\n';
    } else {
        time_t t = static_cast<time_t>(seconds);
        char buffer[64] = {};
        std::string stamp = ctime_r(&t, buffer) ? buffer : "";
        if (!stamp.empty() && stamp.back() == '\n') {
            stamp.pop_back();
        }
        out << stamp << ": " << type << ' ' << joinList(messages) << '\n';
    }
    out.flush();
}

void Logger::printToSyslog(MessageType type, const std::string& message)
{
    if (!sinks().syslog) {
        return;
    }
    if (sinks().syslogWriter) {
        sinks().syslogWriter(syslogPriority(type), message);
        return;
    }
    openlog("orvel-subscription", LOG_PID | LOG_NDELAY, LOG_USER);
    syslog(syslogPriority(type), "%s", message.c_str());
    closelog();
}

void Logger::systemEvent(MessageType type, const std::map<std::string, std::string>& fields)
{
    std::string record = "type=SUBSCRIPTION";
    for (const auto& [key, value] : fields) {
        record += " " + key + "='" + value + "'";
    }
    printToSyslog(type, record);
}

void Logger::writeConsole(const std::string& line)
{
    std::cout << line << std::endl;
}

bool Logger::isVerbose() { return sinks().verbose; }
void Logger::setVerbose(bool verbose) { sinks().verbose = verbose; }
void Logger::setLogFile(const std::string& path) { sinks().file = path; }
void Logger::setJson(bool json) { sinks().json = json; }
void Logger::setSyslog(bool syslog) { sinks().syslog = syslog; }
const std::string& Logger::logFile() { return sinks().file; }
bool Logger::isJson() { return sinks().json; }
bool Logger::isSyslog() { return sinks().syslog; }
void Logger::setSyslogWriter(SyslogWriter writer) { sinks().syslogWriter = std::move(writer); }

// The front end's view of the verbose switch (orvel-subscription/frontend.h).
namespace OrvelSubscription {

void setVerbose(bool verbose)
{
    Logger::setVerbose(verbose);
}

bool isVerbose()
{
    return Logger::isVerbose();
}

} // namespace OrvelSubscription
