/*
 * Keeps one process-wide install root and judges whether paths really lead below it once links are
 * followed. escapesRoot resolves a path with weakly_canonical, or an open descriptor through
 * /proc. It then compares the result with the root component by component. DirectoryContainment
 * caches that judgement for a whole directory, and checkContained turns the first escape into a
 * logged error message.
 */
#include "utils/containment.h"

#include "log/i18n.h"
#include "log/logger.h"

#include <system_error>

namespace fs = std::filesystem;

namespace utils {

namespace {

fs::path& rootValue()
{
    // A function-local static is ready on first use; its default "/" turns every check off.
    static fs::path s_root = "/";
    return s_root;
}

// Components are compared whole: "/srv/root/etc" is below "/srv/root", but "/srv/rootx" is not,
// because "rootx" differs from "root".
bool isBelow(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) {
            continue; // a trailing separator of the root
        }
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

} // namespace

void setInstallRoot(const fs::path& root)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(root, ec);
    // When the root cannot be resolved it is kept as given.
    rootValue() = ec ? root : canonical;
}

const fs::path& installRoot()
{
    return rootValue();
}

std::optional<fs::path> escapesRoot(const fs::path& path)
{
    const fs::path& root = installRoot();
    // An empty path has nothing to resolve and is treated as inside.
    if (root == "/" || path.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) {
        // A loop of links or an unreadable directory: nothing can be said to
        // stay inside.
        return path;
    }
    if (isBelow(resolved, root)) {
        return std::nullopt;
    }
    // The resolved target is returned so that messages can name where the path leads.
    return resolved;
}

std::optional<fs::path> escapesRoot(int fd, const fs::path& path)
{
    const fs::path& root = installRoot();
    if (root == "/") {
        return std::nullopt;
    }
    std::error_code ec;
    // The /proc/self/fd entry names the file the descriptor actually has open.
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // A descriptor with no file path, such as a pipe, reads back as a non-absolute name, so the
    // path is judged instead.
    if (ec || !opened.is_absolute()) {
        return escapesRoot(path);
    }
    if (isBelow(opened, root)) {
        return std::nullopt;
    }
    return opened;
}

// True when the directory itself resolves inside the root.
DirectoryContainment::DirectoryContainment(const fs::path& directory) : m_directoryInside(!escapesRoot(directory))
{ }

std::optional<fs::path> DirectoryContainment::escapes(const fs::directory_entry& entry) const
{
    std::error_code ec;
    // Only a non-link entry of an inside directory is accepted without resolving. A link, an
    // outside directory or an error in telling the type falls back to full resolution.
    if (m_directoryInside && !entry.is_symlink(ec) && !ec) {
        return std::nullopt;
    }
    return escapesRoot(entry.path());
}

std::optional<std::string> checkContained(const std::vector<fs::path>& paths)
{
    for (const fs::path& path : paths) {
        if (const auto outside = escapesRoot(path)) {
            // Stops at the first escaping path and returns the message the logger reports.
            return Logger::report(Logger::ERROR,
                                  I18n("{} leads outside the install root {} (to {}); refusing to use it. Remove the "
                                       "link or point it inside the root.",
                                       path.string(), installRoot().string(), outside->string()));
        }
    }
    return std::nullopt;
}

} // namespace utils
