#pragma once

#include "pki/certificate/certificate.h"

class Config;

namespace utils {

/// The configured CA certificate (Config::getCaCert()) as the trusted root
/// for chain verification (pki::verifyCertificate, verifyChain,
/// verifyCertificates); a certificate that is not loaded when the file is
/// missing or holds no certificate.
pki::Certificate getCA(const Config& config);

} // namespace utils
