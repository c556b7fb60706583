#pragma once

#include "store/entitlementmanager.h"
#include "log/frontendcalls.h"
#include "process/servicecontext.h"
#include "store/health.h"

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
    /// What a refresh of the host does, the timer's run included: checks
    /// the identity's validity, asks the server for the consumer (which
    /// renews an identity near its end), checks in the facts and installed
    /// products when they changed, brings the entitlement certificates in
    /// line (refresh()), and writes the health record. An unattended run
    /// that finds the consumer deleted at the server (410) removes the local
    /// identity and certificates, as clean does, and records why; an
    /// interactive one only says so. details: "identity" = "renewed",
    /// "checkin" = "sent" or "unchanged", "deleted" = "true", "cleaned" =
    /// "true" (unattended, after a 410).
    RefreshStatus refreshHost(bool unattended);
    /// The first half of refresh() alone: fetches what the host lacks and
    /// removes nothing (after a registration, whose new consumer the local
    /// files may predate, e.g. an offline import).
    RefreshStatus fetchMissing();

private:
    RefreshStatus run(bool removeUnlisted);
    RefreshStatus lifecycle(bool unattended, health::Record& record);
    /// The record's view of the host after the run, and the run's outcome.
    void noteHealth(const RefreshStatus& result, health::Record& record);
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
