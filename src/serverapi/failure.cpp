/*
 * Logs a server failure that carries a message and marks a deleted consumer in a details map for
 * front ends.
 */
#include "serverapi/failure.h"

#include "log/logger.h"

#include <orvel-subscription/records.h>

namespace serverapi {

std::string reportFailure(const Failure& failure)
{
    // Transport failures are skipped here, and an empty message logs nothing.
    if (failure.kind != Failure::Kind::Transport && !failure.message.empty()) {
        Logger::print(Logger::ERROR, failure.message);
    }
    return failure.message;
}

void noteConsumerDeleted(const Failure& failure, std::map<std::string, std::string>& details)
{
    if (failure.consumerDeleted()) {
        details[OrvelSubscription::Detail::Deleted] = "true";
    }
}

} // namespace serverapi
