#include "client/bodytext.h"

#include <cpprest/streams.h>

#include <vector>

// This file is built without the sanitizer's dynamic type check: the HTTP
// library's stream-buffer classes are templates, and the copy of their type
// information instantiated here is hidden inside this library, so the check
// takes the library's own objects for foreign ones. Nothing else is exempt.

namespace transport {

std::string takeBody(const web::http::http_response& response)
{
    Concurrency::streams::streambuf<uint8_t> buffer = response.body().streambuf();
    if (!buffer) {
        return {};
    }
    std::string text;
    text.reserve(buffer.in_avail());
    for (;;) {
        uint8_t* block = nullptr;
        size_t count = 0;
        if (!buffer.acquire(block, count)) {
            // A buffer without direct access: the library reads it itself.
            const std::vector<unsigned char> rest = response.extract_vector().get();
            text.append(rest.begin(), rest.end());
            break;
        }
        if (block == nullptr || count == 0) {
            if (block != nullptr) {
                buffer.release(block, 0);
            }
            break;
        }
        text.append(reinterpret_cast<const char*>(block), count);
        buffer.release(block, count);
    }
    return text;
}

} // namespace transport
