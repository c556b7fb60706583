#pragma once

#include "store/entitlementmanager.h"
#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

class OrvelClient;

/// Gives back one entitlement: the installed certificate whose serial
/// (hexadecimal, as listings show it; either case and leading zeros are
/// accepted) equals the given text is looked up, the server deletes its
/// entitlement, then its certificate and key files are deleted. Or gives
/// back all of them with one request.
///
/// Result codes: 1 removed, 3 the server does not know the entitlement
/// (nothing deleted locally), 5 failed. id and name are the entitlement id
/// and product name read from the certificate; serial is the given text.
class RemoveService {
public:
    explicit RemoveService(const OrvelSubscription::ServiceContext& context);

    OrvelSubscription::ProductStatus remove(const std::string& serial);

    /// The server drops every entitlement of the consumer (those the host
    /// lacks locally included), then every local entitlement certificate
    /// and key is deleted, one record per certificate. A server refusal
    /// deletes nothing here.
    OrvelSubscription::RemoveAllStatus removeAll();

    /// A hexadecimal serial in the form listings show: upper case, without
    /// leading zeros.
    static std::string canonicalSerial(const std::string& serial);

private:
    /// Asks the server to drop every entitlement of the consumer; how many it
    /// says it dropped goes to details. The record's message, logged, when
    /// it did not, or may not have.
    std::optional<std::string> removeAllAtServer(std::map<std::string, std::string>& details);
    /// Deletes the files of the certificates, one record each, then any key
    /// left without its certificate; false when anything stayed.
    bool removeFiles(const std::list<pki::EntitlementCert>& certificates,
                     std::list<OrvelSubscription::ProductStatus>& removed);

    std::shared_ptr<OrvelClient> m_client;
    const Config& m_config;
    const Consumer& m_consumer;
    EntitlementManager m_entitlementManager;
};
