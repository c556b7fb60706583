#pragma once

#include <cpprest/http_msg.h>

#include <string>

/// Traces of the conversation with the subscription server, printed in
/// colour to standard output, or as plain text to the front end's message
/// sink (level Debug) when one is installed. Each kind is switched on by its environment
/// variable ("1" or "true" in any letter case), read on every call:
/// OV_DEBUG_PRINT_REQUEST, OV_DEBUG_PRINT_REQUEST_HEADER,
/// OV_DEBUG_PRINT_REQUEST_BODY, OV_DEBUG_PRINT_RESPONSE.
///
/// Traces go around the logger and never change what is sent or received.
/// Secrets are never shown: the value of an Authorization (or
/// Proxy-Authorization) header is printed as its scheme followed by
/// "<redacted>", and the content of every PEM private key block
/// ("-----BEGIN ... PRIVATE KEY-----" to its END line) in a body or response
/// is replaced by "<redacted>", also where the block sits JSON-escaped in a
/// string.
namespace debug {

bool isEnvEnabled(const std::string& variable);
bool isDebugRequestEnabled();
bool isDebugRequestHeaderEnabled();
bool isDebugRequestBodyEnabled();
bool isDebugResponseEnabled();

void printRequest(const web::http::http_request& request);
void printHeaders(const web::http::http_headers& headers);
void printRequestBody(const web::http::http_request& request);
void printResponse(const web::http::http_response& response);

/// The header value as it may be shown.
std::string redactHeader(const std::string& name, const std::string& value);
/// text with the content of every private key block replaced, and every
/// "Authorization: ..." header line of a textual message redacted.
std::string redactSecrets(const std::string& text);

} // namespace debug
