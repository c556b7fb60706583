// The process-wide switches of the program that links the library
// (orvel-subscription/frontend.h). The privilege test is utils::setIsRoot,
// kept where the checks that run it live.

#include <orvel-subscription/frontend.h>

#include "client/truststore.h"
#include "log/logger.h"

namespace OrvelSubscription {

void setVerbose(bool verbose)
{
    Logger::setVerbose(verbose);
}

bool isVerbose()
{
    return Logger::isVerbose();
}

void setSystemBundle(const std::string& file)
{
    transport::setSystemBundleFile(file);
}

} // namespace OrvelSubscription
