#pragma once

#include <cpprest/http_msg.h>

#include <string>

class OrvelClient;

namespace entitlement {

/// The error text of a failed server call, logged as an error when the call
/// reached the server (a transport failure is logged by the client itself).
/// The body is read once: a response's body stream cannot be read twice.
std::string reportResponseError(const OrvelClient& client,
                                const web::http::http_response& response);

} // namespace entitlement
