#pragma once

#include "utils/result.h"

#include <memory>
#include <string>

class Config;
class OrvelClient;

/// Fetches the intermediate chain from the server and stores it in the
/// directory that config names.
class IntermediateCertificatesService {
public:
    IntermediateCertificatesService(std::shared_ptr<OrvelClient> client, const Config& config);

    /// Root only. Uses the client's current authentication; the chain
    /// downloaded and stored, or why not (logged).
    [[nodiscard]] utils::Status downloadIntermediatesCertificates();
    /// The download alone, the chain's PEM text: for a caller that stores the
    /// chain only once it knows the host will use that server (a forced
    /// registration).
    [[nodiscard]] utils::Result<std::string> fetch();

private:
    std::shared_ptr<OrvelClient> m_client;
    const Config& m_config;
};
