#pragma once

#include <cpprest/http_msg.h>

#include <map>
#include <string>

class OrvelClient;

namespace entitlement {

/// The error text of a failed server call, logged as an error when the call
/// reached the server (a transport failure is logged by the client itself).
/// The body is read once: a response's body stream cannot be read twice.
std::string reportResponseError(const OrvelClient& client, const web::http::http_response& response);

/// Key of the details entry, value "true", of a record whose request the
/// server refused because it has deleted this host's consumer (410 Gone to a
/// request made with the consumer certificate). Every later request gets the
/// same answer, so front ends tell the user to register again or clean up.
inline constexpr const char* DETAIL_CONSUMER_DELETED = "deleted";

/// Adds the DETAIL_CONSUMER_DELETED entry to details when response is 410.
void noteConsumerDeleted(const web::http::http_response& response, std::map<std::string, std::string>& details);

} // namespace entitlement
