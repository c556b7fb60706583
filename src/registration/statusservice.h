#pragma once

#include "servicecontext.h"

#include <orvel-subscription/records.h>

#include <string>
#include <utility>

/// Whether this host is registered, judged from the identity files alone;
/// the server is not asked.
class StatusService {
public:
    explicit StatusService(const OrvelSubscription::ServiceContext& context);

    /// (message, registered): both identity files exist and the certificate
    /// names a consumer.
    std::pair<std::string, bool> isRegistered() const;
    /// code 0 with details "uuid" and "owner" (the organisation's key) when
    /// registered, else code 1.
    OrvelSubscription::ClientStatus clientStatus();

private:
    const Consumer& m_consumer;
};
