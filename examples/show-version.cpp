// Prints the version of the headers the program was built with and of the
// library it runs against, and the C++ standard it was compiled as. Exits
// with 1 when the library cannot serve the program: another major version,
// or an older release than the headers (it may lack what they declare).

#include <orvel-subscription/version.h>

#include <cstdio>
#include <iostream>

int main()
{
    const char* running = OrvelSubscription::version();
    std::cout << "headers " << ORVEL_SUBSCRIPTION_VERSION_STRING << '\n'
              << "library " << running << '\n'
              << "c++ " << __cplusplus << '\n';

    int major = 0;
    int minor = 0;
    int patch = 0;
    if (std::sscanf(running, "%d.%d.%d", &major, &minor, &patch) != 3) {
        std::cerr << "The library reports no version in the form MAJOR.MINOR.PATCH: " << running << '\n';
        return 1;
    }
    const bool older = minor < ORVEL_SUBSCRIPTION_VERSION_MINOR ||
                       (minor == ORVEL_SUBSCRIPTION_VERSION_MINOR && patch < ORVEL_SUBSCRIPTION_VERSION_PATCH);
    if (major != ORVEL_SUBSCRIPTION_VERSION_MAJOR || older) {
        std::cerr << "This program needs liborvel-subscription " << ORVEL_SUBSCRIPTION_VERSION_MAJOR << '.'
                  << ORVEL_SUBSCRIPTION_VERSION_MINOR << '.' << ORVEL_SUBSCRIPTION_VERSION_PATCH << " or a later "
                  << ORVEL_SUBSCRIPTION_VERSION_MAJOR << ".x release; found " << running << '\n';
        return 1;
    }
    return 0;
}
