// orvel-subscriptiond: the subscription service on the system bus. Callers
// other than root are authorised by polkit.

#include "daemon.h"

int main(int argc, char** argv)
{
    return orveld::runDaemon(argc, argv, orveld::makePolkitAuthorizer);
}
