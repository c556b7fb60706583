#pragma once

#include <ctime>
#include <optional>
#include <string>

/// What an import reports of an entitlement certificate, read from its PEM
/// text with exactly the meaning pki::EntitlementCert gives the same fields.
///
/// Why not pki::EntitlementCert: OpenSSL 3 decodes the public key of every
/// certificate it parses through its provider machinery, which costs about
/// 250 microseconds a certificate, far more than everything else an import
/// does with it; a bundle of 10,000 entitlements would spend seconds on keys
/// it never looks at. Here the DER structure is walked with OpenSSL's
/// primitive decoders instead, and the fields are converted by the same
/// functions the certificate classes use. The walk checks the structure of
/// the certificate and of the fields it reads; names and the key are skipped.
struct EntitlementSummary {
    /// Upper-case hexadecimal, as EntitlementCert::getSerialNumber.
    std::string serial;
    /// As Certificate::getLifeTime.
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    /// As Certificate::isValid: within the validity period now.
    bool valid = false;
    /// The product id and name extensions, as Certificate::getCustomField.
    std::string productId;
    std::string productName;
};

/// The first "CERTIFICATE" PEM block of text, summarised; nothing when there
/// is none or it is not a well-formed certificate.
std::optional<EntitlementSummary> summarizeEntitlement(const std::string& pem);
