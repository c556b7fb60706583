#pragma once

#include <string_view>

// Private extensions under which the subscription server stores product data
// in entitlement and product certificates (enterprise arc 1.3.6.1.4.1.99917).
namespace pki::keys::product {

inline constexpr std::string_view id = "1.3.6.1.4.1.99917.1.2.1";
inline constexpr std::string_view name = "1.3.6.1.4.1.99917.1.2.2";
inline constexpr std::string_view version = "1.3.6.1.4.1.99917.1.2.3";
inline constexpr std::string_view arch = "1.3.6.1.4.1.99917.1.2.4";
/// Comma-separated tags the product provides; content sets require them.
inline constexpr std::string_view providedTags = "1.3.6.1.4.1.99917.1.2.5";
inline constexpr std::string_view execution = "1.3.6.1.4.1.99917.1.2.6";
inline constexpr std::string_view edition = "1.3.6.1.4.1.99917.1.2.7";

} // namespace pki::keys::product

// Extensions of a certificate that grants content: its version ("3.0") and
// the URL path prefixes it authorises (DER OCTET STRING of zlib-compressed
// text, one prefix per line).
namespace pki::keys::content {

inline constexpr std::string_view version = "1.3.6.1.4.1.99917.6";
inline constexpr std::string_view prefixes = "1.3.6.1.4.1.99917.7";

} // namespace pki::keys::content
