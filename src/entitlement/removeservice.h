#pragma once

#include "entitlement/entitlementmanager.h"

#include <orvel-subscription/records.h>

#include <memory>
#include <string>

class OrvelClient;

/// Gives back one entitlement: the installed certificate whose serial
/// (upper-case hexadecimal, as listings show it) equals the given text is
/// looked up, the server deletes its entitlement, then its certificate and
/// key files are deleted.
///
/// Result codes: 1 removed, 3 the server does not know the entitlement
/// (nothing deleted locally), 5 failed. id and name are the entitlement id
/// and product name read from the certificate; serial is the given text.
class RemoveService {
public:
    explicit RemoveService(std::shared_ptr<OrvelClient> client);

    OrvelSubscription::ProductStatus remove(const std::string& serial);

private:
    std::shared_ptr<OrvelClient> m_client;
    EntitlementManager m_entitlementManager;
};
