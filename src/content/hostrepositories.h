#pragma once

// The host's repository definitions as the public operations see them: kept
// in step after every operation that changes certificates, removed with the
// registration, listed and switched on request. The facade only calls these;
// the state lock and the privilege check stay with it.

#include <orvel-subscription/records.h>

#include <string>
#include <vector>

class Config;

namespace content {

/// After a change of certificates the repository definitions follow them.
/// What keeps some from being written is shown as warnings: it never fails
/// the operation that changed the certificates.
void syncRepositories(const Config& config);

/// Unregistering or cleaning: the repositories go with the certificates.
void dropRepositories(const Config& config);

/// The repositories the certificates offer now, and those left out with why.
/// Writes nothing.
OrvelSubscription::RepositoriesStatus listRepositories(const Config& config);

/// Records the administrator's choice for each label and rewrites the
/// definitions. The caller holds the state lock.
OrvelSubscription::RepositoriesStatus setRepositoriesEnabled(const Config& config,
                                                             const std::vector<std::string>& labels, bool enabled);

} // namespace content
