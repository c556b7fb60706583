// Stands in for another release of the library: preloaded into the command,
// its version() is the one the command finds at run time.

#include <orvel-subscription/version.h>

const char* OrvelSubscription::version()
{
    return ORVEL_TEST_OTHER_VERSION;
}
