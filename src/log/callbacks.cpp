// The front end's handlers. They live beside the logger, the lowest layer
// that calls one (the message sink), so that every layer above can reach them.

#include "log/frontendcalls.h"

#include <mutex>

namespace OrvelSubscription {

namespace {

std::mutex& callbacksMutex()
{
    static std::mutex mutex;
    return mutex;
}

Callbacks& installed()
{
    static Callbacks handlers;
    return handlers;
}

} // namespace

void setCallbacks(Callbacks handlers)
{
    const std::lock_guard<std::mutex> guard(callbacksMutex());
    installed() = std::move(handlers);
}

Callbacks callbacks()
{
    // A copy: the caller runs a handler without holding the lock, so a
    // handler may itself ask for the handlers.
    const std::lock_guard<std::mutex> guard(callbacksMutex());
    return installed();
}

MessageSink installedMessageSink()
{
    // Asked for every logged message: only the sink is copied.
    const std::lock_guard<std::mutex> guard(callbacksMutex());
    return installed().message;
}

std::optional<std::string> chooseOrganization(const OrganizationChooser& chooser,
                                              const std::vector<Organization>& choices)
{
    try {
        return chooser(choices);
    } catch (...) {
        // A chooser that fails has chosen nothing.
        return std::nullopt;
    }
}

ProgressReporter::ProgressReporter(ProgressHandler handler, const char* operation)
    : m_handler(std::move(handler)), m_operation(operation)
{ }

void ProgressReporter::report(std::size_t step, std::size_t total, const std::string& text) const
{
    if (!m_handler) {
        return;
    }
    try {
        m_handler(Progress{m_operation, step, total, text});
    } catch (...) {
        // Progress is for the user's eyes; the operation goes on.
    }
}

} // namespace OrvelSubscription
