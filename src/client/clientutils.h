#pragma once

#include <cpprest/http_msg.h>

#include <string>
#include <vector>

namespace utils {

/// The body of a message read to its end; empty when it has no body stream.
template <typename Message> std::string copyBody(const Message& message)
{
    if (!message.body().is_valid()) {
        return {};
    }
    // Read through the HTTP library's own code: stream buffer templates
    // instantiated here trip the sanitizer's type check across the library
    // boundary.
    const std::vector<unsigned char> bytes = message.extract_vector().get();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace utils
