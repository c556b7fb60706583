#pragma once

// The edge between the library and its callers. The public functions promise
// result records, so nothing thrown below them may reach the caller: a file
// system error, an answer of the server that the JSON layer cannot read, an
// exhausted allocation. Each public function runs its work through
// atBoundary, which turns whatever escaped into the function's own failure
// record with a message that names the cause.

#include "log/i18n.h"

#include <string>
#include <utility>

namespace OrvelSubscription {

/// The exception in flight, in words an administrator can act on:
/// "{operation} failed: {cause}". Logged as an error. Call only from a
/// catch block. Never throws.
std::string describeCurrentException(const I18n& operation) noexcept;

/// work(), or, when it throws, failure(message) with the message of
/// describeCurrentException. The record built by failure is the
/// function's documented failure; if even building it throws (memory is
/// exhausted), failure is tried once more with an empty message.
template <typename Work, typename Failure>
auto atBoundary(const I18n& operation, Work&& work, Failure&& failure) -> decltype(work())
{
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        const std::string message = describeCurrentException(operation);
        try {
            return failure(message);
        } catch (...) {
            return failure(std::string());
        }
    }
}

} // namespace OrvelSubscription
