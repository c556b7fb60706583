#pragma once

#include <orvel-subscription/export.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class I18n;

namespace utils {

/// Runs a function when the scope ends: clean-ups that must happen on every
/// return path. An exception escaping from the function ends the process.
class AtReturn {
public:
    explicit AtReturn(const std::function<void()>& function = {});
    ~AtReturn();

    AtReturn(const AtReturn&) = delete;
    AtReturn& operator=(const AtReturn&) = delete;

    /// Replaces the function; the replaced one is dropped without being called.
    void set(const std::function<void()>& function);

private:
    std::function<void()> m_function;
};

/// Replaces the process-wide privilege test (a front end may bring its own;
/// tests pretend to be root). Not to be called while an operation runs.
ORVEL_EXPORT void setIsRoot(const std::function<bool()>& predicate);

/// Answers the privilege test. By default: the real user id is 0, so a
/// set-user-id program run by an ordinary user does not pass.
/// Throws std::bad_function_call after setIsRoot with an empty function.
ORVEL_EXPORT bool isRoot();

/// isRoot(); when it fails, message becomes
/// "Insufficient user privileges (use sudo)".
[[nodiscard]] bool isRoot(I18n& message);

/// The process id in decimal.
std::string getPidDir();

/// The temporary directory joined with a fresh random (version 4) UUID.
/// Nothing is created.
std::filesystem::path genTempPath();

/// The non-empty pieces of text between separators ("/a//b/" by '/' gives
/// "a" and "b"). The views point into text.
std::vector<std::string_view> splitSkippingEmpty(std::string_view text, char separator);

/// The host name, or "hostname" when it cannot be read.
std::string getHostname();

/// Every regular file below directory, at any depth, in walk order.
/// Throws std::filesystem::filesystem_error when a directory cannot be opened.
std::vector<std::filesystem::path> getFiles(const std::filesystem::path& directory);

/// Reads a T from text with stream extraction (leading white space skipped,
/// trailing characters ignored); no value when nothing can be read.
template <typename T> std::optional<T> strTo(const std::string& text)
{
    std::istringstream in(text);
    T value{};
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

} // namespace utils
