#pragma once

#include "store/entitlementmanager.h"
#include "log/frontendcalls.h"
#include "process/servicecontext.h"

#include <orvel-subscription/records.h>

#include <memory>
#include <string>
#include <vector>

class OrvelClient;

namespace OrvelSubscription {

class CertificateSync;

/// Brings the host's entitlement certificates in line with what the server
/// holds for the consumer: fetches every listed serial whose certificate or
/// key is missing here, and removes local entitlements whose serials the
/// server no longer lists. This is how a host recovers from an attach whose
/// answer or certificate download was lost, and how it learns of
/// entitlements removed elsewhere.
///
/// Nothing is removed when the server's list cannot be obtained. A serial
/// that cannot be fetched leaves the others alone; the record lists what
/// changed either way.
class RefreshService {
public:
    /// context's progress handler hears of every certificate fetched or
    /// removed, in the order of the work (first those fetched, then those
    /// removed), as steps of operation.
    explicit RefreshService(ServiceContext context, const char* operation = Operation::Refresh);

    RefreshStatus refresh();
    /// The first half of refresh() alone: fetches what the host lacks and
    /// removes nothing (after a registration, whose new consumer the local
    /// files may predate, e.g. an offline import).
    RefreshStatus fetchMissing();

private:
    RefreshStatus run(bool removeUnlisted);
    /// Fetches missing, then removes unlisted, each a step of the progress;
    /// the serials (as listings show them) that failed.
    std::vector<std::string> apply(CertificateSync& downloads, const std::vector<std::string>& missing,
                                   const std::vector<std::string>& unlisted, RefreshStatus& result);
    /// The record's code and message for what was done and what failed.
    static void conclude(const std::vector<std::string>& failed, RefreshStatus& result);

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
    EntitlementManager m_entitlementManager;
    ProgressReporter m_progress;
};

} // namespace OrvelSubscription
