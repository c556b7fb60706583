#pragma once

#include <memory>
#include <string>

class Config;
class OrvelClient;

/// Fetches the intermediate chain from the server and stores it in the
/// directory that config names.
class IntermediateCertificatesService {
public:
    IntermediateCertificatesService(std::shared_ptr<OrvelClient> client, const Config& config);

    /// Root only. Uses the client's current authentication; true when the
    /// chain was downloaded and stored.
    /// On failure error, when given, receives why.
    [[nodiscard]] bool downloadIntermediatesCertificates(std::string* error = nullptr);
    /// The download alone, into pem: for a caller that stores the chain only
    /// once it knows the host will use that server (a forced registration).
    [[nodiscard]] bool fetch(std::string& pem, std::string* error = nullptr);

private:
    std::shared_ptr<OrvelClient> m_client;
    const Config& m_config;
};
