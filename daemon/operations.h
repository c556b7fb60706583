#pragma once

// The service's methods over the library's public interface: each runs one
// library operation and turns its record into a dictionary. Everything here
// runs on the service's worker thread, one call at a time, as the library
// asks of its callers.

#include "arguments.h"
#include "records.h"

#include <orvel-subscription/callbacks.h>
#include <orvel-subscription/records.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orveld {

class Operations {
public:
    using ProgressSink = std::function<void(const OrvelSubscription::Progress&)>;

    /// Takes the install root (setRoot) and installs the front-end handlers:
    /// progress goes to onProgress, the library's messages to standard error
    /// (warnings and errors; every message with verbose), and an account's
    /// organisations are noted instead of asked for. Throws
    /// std::runtime_error when the root cannot be used.
    Operations(std::string root, ProgressSink onProgress, bool verbose);
    ~Operations();
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    /// Before every call: the configuration and the identity are read again
    /// from the root, so that a command run between two calls is seen.
    void begin();

    /// "section.key" of every configuration option.
    const std::set<std::string>& configOptions() const { return m_configOptions; }
    /// Serials of the installed entitlement certificates.
    std::set<std::string> entitlementSerials() const;
    /// The repository definition files as written now (empty when none):
    /// what changed tells whether the repositories did.
    std::string repositoryDefinitions() const;

    /// The host's health record (OrvelSubscription::health()); the
    /// object's properties.
    OrvelSubscription::HealthStatus health();
    /// The directory where the refresh writes the health record, below the root.
    std::string stateDir() const;

    Dict status();
    Dict identity(bool askServer);
    Dict registerUser(const std::string& user, const std::string& password, const std::string& organization,
                      const RegisterOptions& options);
    Dict registerWithKeys(const std::string& organization, const std::vector<std::string>& keys,
                          const RegisterOptions& options);
    Dict unregister();
    /// kind: "available" (pattern narrows it), "installed" or "consumed".
    Dict listPools(const std::string& kind, const std::string& pattern);
    Dict attach(const std::string& pool);
    Dict autoAttach();
    Dict remove(const std::string& serial);
    Dict removeAll();
    Dict refresh();
    Dict importArchive(const std::string& path);
    Dict exportArchive(const std::string& path, const std::vector<std::string>& products);
    Dict configGet(const std::pair<std::string, std::string>& option);
    Dict configList();
    Dict configSet(const std::pair<std::string, std::string>& option, const std::string& value);
    Dict clean();
    Dict listRepositories();
    Dict setRepositoriesEnabled(const std::vector<std::string>& labels, bool enabled);

private:
    /// Writes the configuration file; the record of the save.
    InterfaceCandidates::ConfigStatus saveConfig();
    /// Register's serverUrl is kept in the configuration once registered, as
    /// the command does: every later call reads the file again.
    void keepServer(Dict& result, const RegisterOptions& options, const std::string& before);

    std::string m_root;
    std::set<std::string> m_configOptions;
    std::vector<OrvelSubscription::Organization> m_organizations;
    // The library's warnings during the current call (from begin()).
    std::vector<std::string> m_warnings;
};

} // namespace orveld
