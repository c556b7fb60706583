#pragma once

#include <cpprest/http_msg.h>

#include <string>

namespace transport {

/// The whole body of an answer that has been read to its end, moved out of
/// the HTTP library's buffer into one string. The library's stream is
/// consumed: its blocks are handed back as they are copied, so a large
/// answer is held about once, not once per copy the library's own
/// extraction makes. An answer without a body stream gives "".
std::string takeBody(const web::http::http_response& response);

} // namespace transport
