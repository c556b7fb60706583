#pragma once

#include <memory>
#include <string>
#include <system_error>

class Config;
class OrvelClient;

/// Owns the intermediate chain file, "intermediate-chain.pem" in the
/// intermediate certificate directory: the server's intermediate CA
/// certificates as it published them.
class IntermediateCertificatesManager {
public:
    /// Captures config's intermediate certificate directory.
    explicit IntermediateCertificatesManager(const Config& config);
    /// Over the process's configuration (defined with the other process-wide
    /// bindings in servicecontext.cpp). For code outside the services.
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
