#pragma once

#include "pki/certificate/certificate.h"

#include <set>
#include <string>

namespace pki {

/// An entitlement certificate, one per attached subscription. Its serial is
/// known to the server and the stores in hexadecimal, so that is what
/// getSerialNumber() gives here, also through a Certificate reference.
class EntitlementCert : public Certificate {
public:
    explicit EntitlementCert(const std::string& path);
    ~EntitlementCert() override;

    /// Upper-case hexadecimal as BN_bn2hex prints it: 255 -> "FF", 15 -> "0F".
    std::string getSerialNumber() const override;

    /// Subject CN: the entitlement id.
    std::string getId() const;
    /// The product name extension.
    std::string getName() const;
    /// The product id extension as a one-element set (an empty string when
    /// the extension is missing).
    std::set<std::string> getProductList() const;
};

} // namespace pki
