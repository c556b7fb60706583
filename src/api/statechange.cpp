#include "api/statechange.h"

#include "archive/exportservice.h"
#include "archive/installtransaction.h"
#include "config/config.h"
#include "config/locations.h"
#include "process/servicecontext.h"
#include "store/consumer.h"
#include "store/entitlementmanager.h"
#include "utils/containment.h"
#include "utils/fileops.h"

namespace OrvelSubscription {

StateChange::StateChange(const std::string& operation) : m_lock(operation)
{
    if (!m_lock.held()) {
        m_error = m_lock.error();
    } else if (auto outside = utils::checkContained(managedLocations(processConfig()))) {
        m_error = *outside;
    } else if (!m_lock.nested()) {
        // An import killed halfway is undone before anything else
        // touches the certificate directories, and before the identity
        // is read: a half-imported one is no identity.
        InstallTransaction::recover({processConfig().intermediateCertDir(), processConfig().entitlementCertDir(),
                                     processConfig().consumerCertDir()});
        utils::removeStaleTemporaries(temporaryFileDirectories(processConfig()));
        static_cast<void>(EntitlementManager(processConfig()).removeUnpaired());
        ExportService::removeAbandonedTemporaries();
        processConfig().reread();
        processConsumer().reload();
    }
}

/// The containment check alone, for operations that only read.
std::optional<std::string> outsideRoot()
{
    return utils::checkContained(managedLocations(processConfig()));
}

} // namespace OrvelSubscription
