/*
 * Keeps the process-wide install root: setRoot makes the requested directory absolute and
 * canonical, applies it through InstallRoot and records it for root() to return. Until a call
 * succeeds, root() returns "/".
 */
#include <orvel-subscription/root.h>

#include "process/boundary.h"
#include "process/installroot.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <filesystem>

namespace OrvelSubscription {

namespace {

namespace fs = std::filesystem;

// A function-local static is initialized on first use, so a caller during static initialization
// still sees "/".
std::string& currentRoot()
{
    static std::string root = "/";
    return root;
}

bool takeRoot(const std::string& dir, std::string* error)
{
    std::error_code ec;
    // An empty dir means "/". Canonicalization runs only on an existing directory, so a missing
    // path fails the check below.
    fs::path root = fs::absolute(dir.empty() ? fs::path("/") : fs::path(dir), ec);
    if (!ec && fs::is_directory(root, ec)) {
        root = fs::weakly_canonical(root, ec);
    }
    if (ec || !fs::is_directory(root)) {
        const std::string message = Logger::report(Logger::ERROR, I18n("Root directory {} does not exist", dir));
        if (error) {
            *error = message;
        }
        return false;
    }

    // Applied before it is recorded: if apply throws, root() keeps returning the previous root.
    InstallRoot(root).apply();
    currentRoot() = root.string();
    return true;
}

} // namespace

bool setRoot(const std::string& dir, std::string* error)
{
    return atBoundary(
        I18n("Taking the files below {}", dir), [&] { return takeRoot(dir, error); },
        [&](const std::string& message) {
            if (error) {
                *error = message;
            }
            return false;
        });
}

std::string root()
{
    return currentRoot();
}

} // namespace OrvelSubscription
