#pragma once

#include "pki/certificate/certificate.h"

#include <cpprest/containerstream.h>
#include <cpprest/http_msg.h>

#include <string>

namespace utils {

/// The server's root CA certificate from the configured CA file: the trust
/// anchor for chain verification.
pki::Certificate getCA();

/// The body of a message read to its end; empty when it has no body stream.
template <typename Message>
std::string copyBody(const Message& message)
{
    auto body = message.body();
    if (!body.is_valid()) {
        return {};
    }
    concurrency::streams::container_buffer<std::string> buffer;
    body.read_to_end(buffer).get();
    return std::move(buffer.collection());
}

} // namespace utils
