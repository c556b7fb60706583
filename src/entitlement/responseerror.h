#pragma once

#include <orvel-subscription/records.h>

#include <cpprest/http_msg.h>

#include <map>
#include <string>

class OrvelClient;

namespace entitlement {

/// The error text of a failed server call, logged as an error when the call
/// reached the server (a transport failure is logged by the client itself).
/// The body is read once: a response's body stream cannot be read twice.
std::string reportResponseError(const OrvelClient& client, const web::http::http_response& response);

/// Adds OrvelSubscription::Detail::Deleted = "true" to details when response
/// is 410: the server refused because it has deleted this host's consumer
/// (410 Gone to a request made with the consumer certificate). Every later
/// request gets the same answer, so front ends tell the user to register
/// again or clean up.
void noteConsumerDeleted(const web::http::http_response& response, std::map<std::string, std::string>& details);

} // namespace entitlement
