#include "utils/utils.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/fileops.h"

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

std::string getHostname()
{
    const long maximum = sysconf(_SC_HOST_NAME_MAX);
    if (maximum == -1) {
        Logger::print(Logger::ERROR, I18n("Error getting maximum hostname length."));
        return "hostname";
    }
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
        if (entry.is_regular_file(ec)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

std::pair<std::string, bool> copyFiles(const std::vector<fs::path>& files, const fs::path& destination)
{
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) {
            return {I18n("Cannot create directory {}: {}", destination.string(), ec.message()).str(), false};
        }
    }
    for (const auto& file : files) {
        const fs::path target = destination / file.filename();
        // Copies replace their target atomically with the source's permission
        // bits, so an interrupted copy never leaves a half-written certificate
        // or key and a private key is never readable by others on the way.
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return {std::error_code(errno ? errno : EIO, std::generic_category()).message(), false};
        }
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return {std::error_code(EIO, std::generic_category()).message(), false};
        }
        const auto perms = fs::status(file, ec).permissions();
        if (ec) {
            return {ec.message(), false};
        }
        ec = writeFileAtomic(target, data, static_cast<mode_t>(perms) & 0777);
        if (ec) {
            return {ec.message(), false};
        }
        Logger::print(Logger::INFO, I18n("Copied file {}", target.string()));
    }
    return {I18n("Files copied successful").str(), true};
}

} // namespace utils
