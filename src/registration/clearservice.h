#pragma once

#include <orvel-subscription/records.h>

class Config;
class Consumer;

/// Forgets the host's subscription state locally, without telling the
/// server: the consumer certificate and key, the entitlement certificates
/// and keys, and the intermediate chain are deleted and the in-memory
/// identity reloaded. Root only. Unlike unregistration, every stage is
/// attempted even after an earlier one failed, so that as much as possible
/// is gone; no stage throws.
class ClearService {
public:
    /// The files are those of consumer and of the directories config names.
    ClearService(const Config& config, Consumer& consumer);

    /// code 0 "The system has been cleared", or code 1 with "Insufficient
    /// user privileges (use sudo)" or "The system has not been cleared"
    /// (the failed stages are logged).
    InterfaceCandidates::ServiceStatus clear();

private:
    const Config& m_config;
    Consumer& m_consumer;
};
