#pragma once

#include "log/i18n.h"

#include <orvel-subscription/export.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// The library's one logging facility: every message goes in one call to the
// log file (plain or JSON lines), to syslog and to the front end's message
// sink, or without one, when verbose, to standard output. Files and syslog
// get the source text; the sink and the console the translation.
class Logger {
public:
    enum MessageType { INFO = 0, WARNING = 1, ERROR = 2, DEBUG = 3 };

    template <typename... Pieces> static void print(MessageType type, const Pieces&... pieces)
    {
        emit(type, isVerbose(), pieces...);
    }

    /// print, shown whatever the verbose setting: for the few warnings a
    /// user must see. The setting itself is not touched, so nothing else
    /// printed meanwhile (by another thread, say) is shown with it.
    template <typename... Pieces> static void printShown(MessageType type, const Pieces&... pieces)
    {
        emit(type, true, pieces...);
    }

    /// Shows text to the user: hands it to the front end's message sink when
    /// one is installed (what the sink throws is ignored), else writes
    /// consoleLine to standard output when shown. While the sink runs,
    /// isVerbose() is true exactly when the console would have shown it.
    static void show(MessageType type, const std::string& text, bool shown, const std::string& consoleLine);
    /// The front end installed a message sink: nothing goes to the console.
    static bool hasMessageSink();

    /// Logs the pieces and returns their display text for the record that
    /// reports the same outcome: the one way a service reports a failure, so
    /// that the log and the record cannot tell different stories.
    template <typename... Pieces> [[nodiscard]] static std::string report(MessageType type, const Pieces&... pieces)
    {
        print(type, pieces...);
        return log(pieces...);
    }

    /// Display text of the pieces (translated where a piece is an I18n).
    template <typename... Pieces> static std::string log(const Pieces&... pieces)
    {
        std::vector<std::string> list;
        (list.push_back(display(pieces)), ...);
        return joinList(list);
    }

    /// Appends the source-language text of each piece to list.
    template <typename... Pieces> static void logOriginal(std::vector<std::string>& list, const Pieces&... pieces)
    {
        (list.push_back(source(pieces)), ...);
    }

    static void systemEvent(MessageType type, const std::map<std::string, std::string>& fields);
    static void printToFile(const std::string& type, const std::vector<std::string>& messages);
    static void printToSyslog(MessageType type, const std::string& message);
    static std::string joinList(const std::vector<std::string>& list);
    static const std::string& typeToStr(MessageType type);

    // Exported: the front end decides when messages are echoed.
    ORVEL_EXPORT static bool isVerbose();
    ORVEL_EXPORT static void setVerbose(bool verbose);

    // Sinks are configured once while the library loads (from the
    // configuration); these let a test point them elsewhere afterwards.
    /// path is the log file; a non-empty root other than "/" is the
    /// install root it lies below, inside which no symbolic link and no
    /// ".." is followed on the way to the file (the root is an image whose
    /// links point into the host).
    static void setLogFile(const std::string& path, const std::string& root = {});
    static void setJson(bool json);
    static void setSyslog(bool syslog);
    static const std::string& logFile();
    static bool isJson();
    static bool isSyslog();

    /// Receives each syslog record (priority, message) in place of the
    /// openlog/syslog/closelog sequence; an empty writer restores syslog.
    /// Lets tests see what would reach syslog.
    using SyslogWriter = std::function<void(int priority, const std::string& message)>;
    static void setSyslogWriter(SyslogWriter writer);

private:
    template <typename... Pieces> static void emit(MessageType type, bool shown, const Pieces&... pieces)
    {
        std::vector<std::string> list;
        logOriginal(list, pieces...);
        printToFile(typeToStr(type), list);
        printToSyslog(type, joinList(list));
        if (shown || hasMessageSink()) {
            const std::string text = log(pieces...);
            show(type, text, shown, typeToStr(type) + " " + text);
        }
    }

    template <typename T> static std::string source(const T& piece)
    {
        if constexpr (std::is_same_v<T, I18n>) {
            return piece.original();
        } else {
            return streamed(piece);
        }
    }

    template <typename T> static std::string display(const T& piece)
    {
        if constexpr (std::is_same_v<T, I18n>) {
            return piece.str();
        } else {
            return streamed(piece);
        }
    }

    template <typename T> static std::string streamed(const T& piece)
    {
        // Paths go through their stream operator, which quotes them.
        if constexpr (!std::is_same_v<T, std::filesystem::path> && std::is_convertible_v<const T&, std::string>) {
            return std::string(piece);
        } else {
            std::ostringstream out;
            out << piece;
            return out.str();
        }
    }
};
