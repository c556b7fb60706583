#include <orvel-subscription/version.h>

namespace OrvelSubscription {

// Compiled into the library, so a program sees the release it runs
// against, not the headers it was built with.
const char* version()
{
    return ORVEL_SUBSCRIPTION_VERSION_STRING;
}

} // namespace OrvelSubscription
