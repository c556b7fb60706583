#pragma once

// The one place that knows how the files of an entitlement are named in the
// entitlement directory: the certificate "SERIAL.pem" and its private key
// "SERIAL-key.pem", SERIAL in decimal.

#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view CERT_SUFFIX = ".pem";
inline constexpr std::string_view KEY_SUFFIX = "-key.pem";

/// "SERIAL.pem".
std::string certificateFileName(const std::string& serial);
/// "SERIAL-key.pem".
std::string keyFileName(const std::string& serial);
/// name ends in "-key.pem" (after at least one character).
bool isKeyFileName(std::string_view name);
/// The serial a certificate or key file name carries: name without its
/// suffix. name must end in ".pem".
std::string serialOfFileName(const std::string& name);

} // namespace store
