/*
 * Puts the OrvelLicense facade behind the free functions of OrvelSubscription and
 * InterfaceCandidates. Each free function fetches the process-wide Singleton<OrvelLicense>
 * instance and forwards its arguments to the member with the same purpose. The members do not
 * touch the client they construct. Each one answers with a failure status carrying NOT_AVAILABLE
 * and a failure code, or with an empty map, no value or false. registerClient alone adds a step:
 * when registration does not report code 2, it follows up with a clientStatus query.
 */
#include <orvel-subscription/orvelsubscription.h>

#include "client/orvelclient.h"
#include "singleton.h"

namespace OrvelSubscription {

namespace {

// Until a service is wired in, its entry point reports a failure record.
const char* const NOT_AVAILABLE = "Operation is not available";

} // namespace

// The client is built together with the facade, on the first Singleton instance() call; none of
// the members below use it.
OrvelLicense::OrvelLicense() : m_client(std::make_shared<OrvelClient>()) {}

InterfaceCandidates::ServiceStatus OrvelLicense::clear()
{
    // Code 1, the message and an empty third part reach callers of InterfaceCandidates::clear
    // unchanged.
    return {1, NOT_AVAILABLE, {}};
}

std::optional<std::string> OrvelLicense::configGet(const std::string&, const std::string&)
{
    return std::nullopt;
}

bool OrvelLicense::configSet(const std::string&, const std::string&, const std::string&)
{
    return false;
}

std::map<std::pair<std::string, std::string>, std::string> OrvelLicense::configList()
{
    return {};
}

bool OrvelLicense::configSave(std::string* error)
{
    // error may be null. In that case only the message is skipped; the result is false either way.
    if (error) {
        *error = NOT_AVAILABLE;
    }
    return false;
}

bool OrvelLicense::configValidate(std::map<std::pair<std::string, std::string>, std::string>*)
{
    return false;
}

std::list<ProductStatus> OrvelLicense::import(const std::string&)
{
    // The list holds exactly one entry with code 5, so a caller walking it sees one failed product
    // rather than an empty list.
    ProductStatus status;
    status.code = 5;
    status.message = NOT_AVAILABLE;
    return {status};
}

bool OrvelLicense::exportData(const std::string&, const std::set<std::string>&)
{
    return false;
}

ClientStatus OrvelLicense::unregister(const std::string&)
{
    return {2, NOT_AVAILABLE, {}};
}

ClientStatus OrvelLicense::clientStatus()
{
    return {2, NOT_AVAILABLE, {}};
}

PoolMap OrvelLicense::pools(bool)
{
    ProductStatus status;
    status.code = 5;
    status.message = NOT_AVAILABLE;
    // A single entry under the empty key carries the failed status, so code that lists pools still
    // finds the message.
    return {{"", {status}}};
}

AttachStatus OrvelLicense::attach(const std::string&)
{
    AttachStatus status;
    // Only the message is set; every other AttachStatus field keeps its default.
    status.message = NOT_AVAILABLE;
    return status;
}

AutoAttachStatus OrvelLicense::autoAttach()
{
    AutoAttachStatus status;
    status.code = 2;
    status.message = NOT_AVAILABLE;
    return status;
}

ProductStatus OrvelLicense::remove(const std::string&)
{
    ProductStatus status;
    status.code = 5;
    status.message = NOT_AVAILABLE;
    return status;
}

ClientStatus OrvelLicense::registerClient(std::string_view, std::string_view, std::string_view,
                                          const std::string&, const std::string&, bool)
{
    return {2, NOT_AVAILABLE, {}};
}

// Free entry points: each forwards to the facade singleton.

ClientStatus clientStatus()
{
    return Singleton<OrvelLicense>::instance()->clientStatus();
}

ClientStatus registerClient(const std::string& user, const std::string& password,
                            const std::string& serverUrl, const std::string& organization,
                            bool force)
{
    // The host identifier comes from the host-identity provider once it exists.
    const std::string hwid;
    auto* facade = Singleton<OrvelLicense>::instance();
    ClientStatus status =
        facade->registerClient(user, password, organization, serverUrl, hwid, force);
    // Code 2 is the failure code of every ClientStatus returned above. On it, the registration's
    // own status is passed back. Otherwise, the caller receives a fresh clientStatus reading
    // instead.
    if (status.code == 2) {
        return status;
    }
    return facade->clientStatus();
}

ClientStatus unregisterClient(const std::string& serverUrl)
{
    return Singleton<OrvelLicense>::instance()->unregister(serverUrl);
}

AttachStatus attach(const std::string& poolId)
{
    return Singleton<OrvelLicense>::instance()->attach(poolId);
}

AutoAttachStatus autoAttach()
{
    return Singleton<OrvelLicense>::instance()->autoAttach();
}

ProductStatus remove(const std::string& serial)
{
    return Singleton<OrvelLicense>::instance()->remove(serial);
}

PoolMap pools(bool available)
{
    return Singleton<OrvelLicense>::instance()->pools(available);
}

std::list<ProductStatus> import(const std::string& archivePath)
{
    return Singleton<OrvelLicense>::instance()->import(archivePath);
}

bool exportData(const std::string& archivePath, const std::set<std::string>& selection)
{
    return Singleton<OrvelLicense>::instance()->exportData(archivePath, selection);
}

} // namespace OrvelSubscription

namespace InterfaceCandidates {

ServiceStatus clear()
{
    return Singleton<OrvelSubscription::OrvelLicense>::instance()->clear();
}

} // namespace InterfaceCandidates
