#pragma once

#include "pki/certificate/certificate.h"

#include <string>
#include <vector>

namespace pki {

/// A product certificate installed with a product; its fields are private
/// extensions (pki::keys::product), empty where the extension is missing.
class ProductCert : public Certificate {
public:
    explicit ProductCert(const std::string& path);
    ~ProductCert() override;

    std::string getId() const;
    std::string getName() const;
    std::string getVersion() const;
    std::string getArch() const;
    std::string getEdition() const;
    std::string getExecution() const;
    /// The provided tags, in extension order, without empty items or
    /// surrounding blanks; empty when the product provides none.
    std::vector<std::string> getProvidedTags() const;
};

} // namespace pki
