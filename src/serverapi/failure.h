#pragma once

#include "utils/result.h"

#include <map>
#include <string>

namespace serverapi {

/// Why a server operation gave no result. The message is the one sentence
/// for the administrator: the transport's account of a request that got no
/// answer, or the words for the server's refusal (its own text when it
/// sent one; a wrong password, a refused identity and a deleted consumer
/// each say what to run next). The cause holds what lies under an answer
/// that could not be read (the decoder's text, or the answer itself).
struct Failure : utils::Error {
    enum class Kind {
        Transport,  ///< no answer came (status is 0)
        Refused,    ///< the server answered with a status the operation does not succeed with
        Unreadable, ///< the server answered with success, but not in the form the operation gives
    };
    Kind kind = Kind::Transport;
    /// The server's HTTP status; 0 when no answer came.
    int status = 0;
    /// No answer came, after the request may have reached the server: for
    /// an operation that changes state, the server may have carried it out.
    bool answerLost = false;
    /// The request was a DELETE asked a second time after its first answer
    /// was lost; the answer is the second one's.
    bool retried = false;

    bool refused(int withStatus) const { return kind == Kind::Refused && status == withStatus; }
    /// The server has deleted this host's consumer (410 to a request made
    /// with the consumer certificate): every later request gets the same.
    bool consumerDeleted() const { return refused(410); }
};

template <typename T> using Result = utils::Result<T, Failure>;
using Status = Result<void>;

/// The failure's message, logged as an error when the server answered (a
/// transport failure has been logged by the transport itself).
std::string reportFailure(const Failure& failure);

/// Adds OrvelSubscription::Detail::Deleted = "true" to details when the
/// server refused because it has deleted this host's consumer, so that front
/// ends tell the user to register again or clean up.
void noteConsumerDeleted(const Failure& failure, std::map<std::string, std::string>& details);

} // namespace serverapi
