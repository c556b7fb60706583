/*
 * Process-wide helpers: a scope guard that runs a function on destruction, a replaceable privilege
 * test, and readers for the process id, the host name, a fresh temporary path, a directory's
 * regular files and the pieces of a separated string.
 */
#include "utils/utils.h"

#include "log/i18n.h"
#include "log/logger.h"

#include <orvel-subscription/frontend.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace fs = std::filesystem;

namespace utils {

namespace {

// Function-local so that a privilege test made by another translation unit's
// static initialisation already finds the default predicate.
std::function<bool()>& privilegePredicate()
{
    static std::function<bool()> predicate = [] { return getuid() == 0; };
    return predicate;
}

} // namespace

AtReturn::AtReturn(const std::function<void()>& function) : m_function(function)
{ }

AtReturn::~AtReturn()
{
    // Built without a function, or after set() with an empty one, the guard does nothing at scope
    // end.
    if (m_function) {
        m_function();
    }
}

void AtReturn::set(const std::function<void()>& function)
{
    m_function = function;
}

void setIsRoot(const std::function<bool()>& predicate)
{
    privilegePredicate() = predicate;
}

bool isRoot()
{
    return privilegePredicate()();
}

bool isRoot(I18n& message)
{
    if (isRoot()) {
        return true;
    }
    // On success message is left as it was.
    message = I18n("Insufficient user privileges (use sudo)");
    return false;
}

std::string getPidDir()
{
    return std::to_string(getpid());
}

fs::path genTempPath()
{
    boost::uuids::random_generator generator;
    return fs::temp_directory_path() / boost::uuids::to_string(generator());
}

std::vector<std::string_view> splitSkippingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Trace of "/a//b/": separators are found at 0, 2, 3 and 5; only the spans 1..2 and 4..5 are
    // non-empty, giving "a" and "b", and start then equals the size 6, so the trailing separator
    // adds nothing.
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

std::string getHostname()
{
    const long maximum = sysconf(_SC_HOST_NAME_MAX);
    if (maximum == -1) {
        Logger::print(Logger::ERROR, I18n("Error getting maximum hostname length."));
        return "hostname";
    }
    // One byte more than the maximum, all zero, while gethostname gets only the maximum, so the
    // string stays terminated even if the name is cut short.
    std::vector<char> buffer(static_cast<size_t>(maximum) + 1, '\0');
    if (gethostname(buffer.data(), static_cast<size_t>(maximum)) != 0) {
        Logger::print(Logger::ERROR, I18n("Error getting host name."));
        return "hostname";
    }
    return std::string(buffer.data());
}

std::vector<fs::path> getFiles(const fs::path& directory)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // is_regular_file follows a symbolic link, so a link to a regular
        // file is taken under its own path; a dangling link is not.
        std::error_code ec;
        // With an error_code the test returns false instead of throwing, so an entry whose status
        // cannot be read is skipped.
        if (entry.is_regular_file(ec)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

} // namespace utils
