#pragma once

// Reading what a certificate file grants in content. A certificate that
// grants content carries, after the certificate in the same PEM file, a
// block "ENTITLEMENT CONTENT" (base64 of zlib-compressed JSON) and a block
// "CONTENT SIGNATURE" (a SHA-256 signature of the compressed bytes by the
// certificate's issuer). The block is trusted only when the signature
// verifies against the issuer and the issuer chains to the configured CA.
// The format is described in docs/content.md.

#include "content/contentset.h"
#include "utils/result.h"

#include <filesystem>

class Config;

namespace content {

/// The content granted by the certificate file at certPath (its key is
/// keyPath), checked against config's CA. A certificate without a content
/// block grants nothing (an empty list of sets, not an error). An error
/// names the file and why its content is not used: a block without a valid
/// signature, an issuer that does not chain to the CA, a block that inflates
/// past the limit or lists too many sets, malformed JSON.
utils::Result<GrantedContent> readGrantedContent(const std::filesystem::path& certPath,
                                                 const std::filesystem::path& keyPath, const Config& config);

} // namespace content
