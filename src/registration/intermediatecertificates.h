#pragma once

#include <memory>
#include <string>
#include <system_error>

class OrvelClient;

/// Owns the intermediate chain file, "intermediate-chain.pem" in the
/// intermediate certificate directory: the server's intermediate CA
/// certificates as it published them.
class IntermediateCertificatesManager {
public:
    /// Captures the configured intermediate certificate directory.
    IntermediateCertificatesManager();

    /// The chain file path (a trailing "/" of the directory is not doubled).
    std::string makePath() const;
    /// Replaces the chain file with pem.
    [[nodiscard]] bool saveCertificate(const std::string& pem);
    /// Deletes the chain file; true when it is gone (or was never there).
    /// With errorCode, failures are reported there; without it they throw
    /// std::filesystem::filesystem_error.
    [[nodiscard]] bool clear(std::error_code* errorCode);

private:
    std::string m_dir;
};

/// Fetches the intermediate chain from the server and stores it.
class IntermediateCertificatesService {
public:
    explicit IntermediateCertificatesService(std::shared_ptr<OrvelClient> client);

    /// Root only. Uses the client's current authentication; true when the
    /// chain was downloaded and stored.
    /// On failure error, when given, receives why.
    [[nodiscard]] bool downloadIntermediatesCertificates(std::string* error = nullptr);

private:
    std::shared_ptr<OrvelClient> m_client;
};
