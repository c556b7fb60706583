#pragma once

#include <string>
#include <system_error>

class Config;

/// Owns the intermediate chain file, "intermediate-chain.pem" in the
/// intermediate certificate directory: the server's intermediate CA
/// certificates as it published them.
class IntermediateCertificatesManager {
public:
    /// Captures config's intermediate certificate directory.
    explicit IntermediateCertificatesManager(const Config& config);
    /// Over the process's configuration. For code outside the services.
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
