#pragma once

// Entry points of liborvel-subscription. Every function forwards to the
// process-wide facade OrvelSubscription::OrvelLicense, which builds one
// short-lived service per call and returns its result record. Failures are
// reported inside the records; one caller drives the interface at a time.

#include <orvel-subscription/export.h>
#include <orvel-subscription/records.h>
#include <orvel-subscription/version.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

class OrvelClient;

namespace OrvelSubscription {

using PoolMap = std::map<std::string, std::list<ProductStatus>>;

/// The facade: owns the process's one server client.
class ORVEL_EXPORT OrvelLicense {
public:
    OrvelLicense();

    InterfaceCandidates::ServiceStatus clear();

    std::optional<std::string> configGet(const std::string& section, const std::string& key);
    bool configSet(const std::string& section, const std::string& key, const std::string& value);
    std::map<std::pair<std::string, std::string>, std::string> configList();
    bool configSave(std::string* error = nullptr);
    bool configValidate(std::map<std::pair<std::string, std::string>, std::string>* invalid = nullptr);

    std::list<ProductStatus> import(const std::string& archivePath);
    bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

    ClientStatus unregister(const std::string& serverUrl);
    ClientStatus clientStatus();
    PoolMap pools(bool available);
    AttachStatus attach(const std::string& poolId);
    AutoAttachStatus autoAttach();
    ProductStatus remove(const std::string& serial);
    ClientStatus registerClient(std::string_view user, std::string_view password,
                                std::string_view organization, const std::string& serverUrl,
                                const std::string& hwid, bool force);

private:
    std::shared_ptr<OrvelClient> m_client;
};

ORVEL_EXPORT ClientStatus clientStatus();
ORVEL_EXPORT ClientStatus registerClient(const std::string& user, const std::string& password,
                                         const std::string& serverUrl,
                                         const std::string& organization, bool force);
ORVEL_EXPORT ClientStatus unregisterClient(const std::string& serverUrl);
ORVEL_EXPORT AttachStatus attach(const std::string& poolId);
ORVEL_EXPORT AutoAttachStatus autoAttach();
ORVEL_EXPORT ProductStatus remove(const std::string& serial);
/// The same as remove(serial), under a name that C's ::remove(const char*)
/// cannot take over: with "using namespace OrvelSubscription", remove("A1")
/// still calls ::remove, which deletes a file named A1, because a string
/// literal matches const char* better than const std::string&. Front ends
/// that use the namespace call this one.
ORVEL_EXPORT ProductStatus removeEntitlement(const std::string& serial);
ORVEL_EXPORT PoolMap pools(bool available);
ORVEL_EXPORT std::list<ProductStatus> import(const std::string& archivePath);
ORVEL_EXPORT bool exportData(const std::string& archivePath, const std::set<std::string>& selection);

} // namespace OrvelSubscription

namespace InterfaceCandidates {

ORVEL_EXPORT ServiceStatus clear();
ORVEL_EXPORT ConfigStatus config(ConfigStatus::Command command,
                                 const std::pair<std::string, std::string>& option,
                                 const std::string& value);

} // namespace InterfaceCandidates
