// orvel-subscriptiond: the subscription service on the system bus. Callers
// other than root are authorised by polkit.

#include "daemon.h"

#include <clocale>

int main(int argc, char** argv)
{
    // Messages in the system's language; the library leaves the locale to
    // the program.
    std::setlocale(LC_ALL, "");
    return orveld::runDaemon(argc, argv, orveld::makePolkitAuthorizer);
}
