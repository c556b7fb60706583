#pragma once

#include "pki/certificate/certificate.h"

#include <string>

namespace pki {

/// The host's identity certificate: subject CN is the consumer UUID, O the
/// owner (organisation) key.
class ConsumerCert : public Certificate {
public:
    explicit ConsumerCert(const std::string& path);
    ~ConsumerCert() override;

    std::string getUuid() const;
    std::string getOwner() const;
};

} // namespace pki
