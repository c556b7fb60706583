#pragma once

#include "utils/result.h"
#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <optional>
#include <string>
#include <utility>

/// Whether this host is registered, judged from the identity files alone;
/// the server is not asked.
class StatusService {
public:
    explicit StatusService(const OrvelSubscription::ServiceContext& context);

    /// What to tell about a registered host (both identity files exist and
    /// the certificate names a consumer), or why the host is not registered.
    utils::Result<std::string> isRegistered() const;
    /// Why this user cannot tell whether the host is registered (the
    /// identity directory or certificate cannot be read), or nothing.
    std::optional<std::string> unreadable() const;
    /// code 0 with details "uuid" and "owner" (the organisation's key) when
    /// registered, code 1 when not, Failed when this user cannot read the
    /// identity to tell.
    OrvelSubscription::ClientStatus clientStatus();

private:
    const Consumer& m_consumer;
};
