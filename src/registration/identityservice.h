#pragma once

#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <memory>

class OrvelClient;

namespace OrvelSubscription {

/// Describes the host's consumer identity: the UUID, organisation and
/// validity that the identity certificate carries, the configured server
/// and, when asked, what the server keeps about the consumer (its name and
/// the organisation's display name), which also confirms that the server
/// still has it. Reads only; changes nothing here or at the server.
class IdentityService {
public:
    explicit IdentityService(ServiceContext context);

    /// See IdentityStatus for the codes.
    IdentityStatus identity(bool askServer);

private:
    /// Fills the server's view into status (code and message included).
    void askServer(IdentityStatus& status);

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
};

} // namespace OrvelSubscription
