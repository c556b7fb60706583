#pragma once

#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <memory>
#include <string>

class OrvelClient;

namespace OrvelSubscription {

/// Ends the host's registration: deletes the consumer at the server, then
/// the local identity, the entitlements and the intermediate chain.
class UnregisterService {
public:
    explicit UnregisterService(const ServiceContext& context);

    /// code 1 when the host is no longer (or was never) registered, 2 on
    /// failure; a server that refuses leaves everything local in place.
    ClientStatus unregisterClient(const std::string& serverUrl);

private:
    std::shared_ptr<OrvelClient> m_client;
    Config& m_config;
    Consumer& m_consumer;
};

} // namespace OrvelSubscription
