#pragma once

#include "process/servicecontext.h"
#include "store/health.h"

#include <orvel-subscription/records.h>

namespace OrvelSubscription {

/// What a refresh of the host does, the timer's run included: checks the
/// identity's validity, asks the server for the consumer (which renews an
/// identity near its end), checks in the facts and installed products when
/// they changed, brings the entitlement certificates in line
/// (RefreshService), and writes the health record. An unattended run that
/// finds the consumer deleted at the server (410) removes the local identity
/// and certificates, as clean does, and records why; an interactive one
/// only says so.
class HostRefreshService {
public:
    explicit HostRefreshService(ServiceContext context) : m_context(std::move(context)) { }

    /// details: "identity" = "renewed", "checkin" = "sent" or "unchanged",
    /// "deleted" = "true", "cleaned" = "true" (unattended, after a 410),
    /// "cause" = "identity-expired".
    RefreshStatus refresh(bool unattended);

private:
    RefreshStatus lifecycle(bool unattended, health::Record& record);
    /// The record's view of the host after the run, and the run's outcome.
    void noteHealth(const RefreshStatus& result, health::Record& record);

    ServiceContext m_context;
};

} // namespace OrvelSubscription
