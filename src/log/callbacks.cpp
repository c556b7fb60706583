// The front end's handlers. They live beside the logger, the lowest layer
// that calls one (the message sink), so that every layer above can reach them.

#include <orvel-subscription/callbacks.h>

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

} // namespace OrvelSubscription
