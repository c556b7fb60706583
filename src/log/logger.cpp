#include "log/logger.h"

#include "log/frontendcalls.h"

#include <orvel-subscription/frontend.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string_view>

#include <cpprest/json.h>

namespace fs = std::filesystem;

namespace {

// Sink settings: filled by the load-time initialisation from the
// configuration, and by the setters afterwards.
struct Sinks {
    bool verbose{false};
    bool json{false};
    bool syslog{false};
    std::string file;
    // The install root the log file lies below; empty for the host's own.
    std::string root;
    bool refusalShown{false};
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

namespace {

// Opens the log file for appending below an install root without following
// a symbolic link at any component below the root, and without leaving the
// root through "..": the root is a host image whose links point into the
// host. On failure -1, with refusal set when the path is refused, else with
// errno telling why (ENOENT for a missing directory).
int openConfinedLogFile(const std::string& path, const std::string& root, std::optional<I18n>& refusal)
{
    std::vector<std::string> components;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
        for (const auto& component : fs::path(path.substr(root.size())).relative_path()) {
            if (!component.empty() && component != ".") {
                components.push_back(component.string());
            }
        }
    }
    if (components.empty() || std::find(components.begin(), components.end(), "..") != components.end()) {
        refusal = I18n("Refusing to write the log file {}: it does not lie inside the install root {}", path, root);
        return -1;
    }
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fs::path reached = root;
    for (size_t i = 0; dir >= 0 && i + 1 < components.size(); ++i) {
        reached /= components[i];
        const int next = ::openat(dir, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        struct stat status { };
        if (next < 0 && ::fstatat(dir, components[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            refusal = I18n("Refusing to write the log file {}: {} is a symbolic link", path, reached.string());
        }
        ::close(dir);
        dir = next;
        errno = error;
    }
    if (dir < 0) {
        return -1;
    }
    // O_NONBLOCK: a FIFO in the file's place must not hang the command.
    const int fd = ::openat(dir, components.back().c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
    const int error = errno;
    ::close(dir);
    if (fd < 0) {
        if (error == ELOOP) {
            refusal = I18n("Refusing to write the log file {}: it is a symbolic link", path);
        } else if (error == ENXIO) {
            // A FIFO or socket that nobody reads.
            refusal = I18n("Refusing to write the log file {}: it is not a regular file", path);
        }
        errno = error;
        return -1;
    }
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        refusal = I18n("Refusing to write the log file {}: it is not a regular file", path);
        return -1;
    }
    return fd;
}

void writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // write errors on the log file are ignored
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

void Logger::printToFile(const std::string& type, const std::vector<std::string>& messages)
{
    const std::string& path = sinks().file;
    if (path.empty()) {
        return;
    }
    int fd = -1;
    if (sinks().root.empty()) {
        std::error_code ec;
        const auto parent = fs::path(path).parent_path();
        const auto status = fs::status(parent, ec);
        if (parent.empty() || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
            return;
        }
        // 0640: log lines can name hosts, pools and files; the umask must not
        // make them readable to everyone.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0640);
        if (fd < 0) {
            const std::string text = I18n("Can`t open log file.").str();
            show(WARNING, text, true, text);
            return;
        }
    } else {
        std::optional<I18n> refusal;
        fd = openConfinedLogFile(path, sinks().root, refusal);
        if (fd < 0) {
            if (refusal) {
                // Once per configured file, not once per message.
                if (!sinks().refusalShown) {
                    sinks().refusalShown = true;
                    show(WARNING, refusal->str(), true, refusal->str());
                }
            } else if (errno != ENOENT) {
                const std::string text = I18n("Can`t open log file.").str();
                show(WARNING, text, true, text);
            }
            return;
        }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long seconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000000LL;
    std::string line;
    if (sinks().json) {
        web::json::value object = web::json::value::object();
        web::json::value array = web::json::value::array(messages.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            array[i] = web::json::value::string(messages[i]);
        }
        object["messages"] = array;
        object["time"] = web::json::value::number(static_cast<int64_t>(seconds));
        object["type"] = web::json::value::string(type);
        line = object.serialize();
    } else {
        time_t t = static_cast<time_t>(seconds);
        char buffer[64] = {};
        std::string stamp = ctime_r(&t, buffer) ? buffer : "";
        if (!stamp.empty() && stamp.back() == '\n') {
            stamp.pop_back();
        }
        line = stamp + ": " + type + ' ' + joinList(messages);
    }
    line += '\n';
    // One write per line: appends of concurrent writers do not interleave.
    writeAll(fd, line);
    ::close(fd);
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

void Logger::show(MessageType type, const std::string& text, bool shown, const std::string& consoleLine)
{
    const OrvelSubscription::MessageSink sink = OrvelSubscription::installedMessageSink();
    if (!sink) {
        if (shown) {
            std::cout << consoleLine << std::endl;
        }
        return;
    }
    // The sink receives every message; the verbose switch tells it which of
    // them the console would have shown.
    const bool verbose = sinks().verbose;
    sinks().verbose = verbose || shown;
    try {
        sink(static_cast<OrvelSubscription::MessageLevel>(type), text);
    } catch (...) {
        // A front end's failure to show a message does not stop the operation.
    }
    sinks().verbose = verbose;
}

bool Logger::hasMessageSink()
{
    return static_cast<bool>(OrvelSubscription::installedMessageSink());
}

bool Logger::isVerbose()
{
    return sinks().verbose;
}
void Logger::setVerbose(bool verbose)
{
    sinks().verbose = verbose;
}
void Logger::setLogFile(const std::string& path, const std::string& root)
{
    sinks().file = path;
    sinks().root = root == "/" ? std::string() : root;
    sinks().refusalShown = false;
}
void Logger::setJson(bool json)
{
    sinks().json = json;
}
void Logger::setSyslog(bool syslog)
{
    sinks().syslog = syslog;
}
const std::string& Logger::logFile()
{
    return sinks().file;
}
bool Logger::isJson()
{
    return sinks().json;
}
bool Logger::isSyslog()
{
    return sinks().syslog;
}
void Logger::setSyslogWriter(SyslogWriter writer)
{
    sinks().syslogWriter = std::move(writer);
}
