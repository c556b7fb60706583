#pragma once

// The library's result records as D-Bus dictionaries (a{sv}). Every record
// has "code" (int32), "message" (string) and "details" (a{ss}); a record's
// own payload follows under the name the library gives it, lists of records
// as aa{sv}, validity periods as "notBefore"/"notAfter" (int64 seconds since
// the epoch, 0 when unknown), as the command's JSON output has them.

#include <orvel-subscription/orvelsubscription.h>

#include <sdbus-c++/Types.h>

#include <list>
#include <map>
#include <string>
#include <vector>

namespace orveld {

using Dict = std::map<std::string, sdbus::Variant>;

Dict record(int code, const std::string& message, const std::map<std::string, std::string>& details = {});

Dict toDict(const OrvelSubscription::ClientStatus& status);
Dict toDict(const InterfaceCandidates::ServiceStatus& status);
/// "value" and "options" (a{ss} keyed by "section.key").
Dict toDict(const InterfaceCandidates::ConfigStatus& status);
/// "productIds" (as).
Dict toDict(const OrvelSubscription::AttachStatus& status);
/// "attached" (aa{sv}, one attach record per installed product).
Dict toDict(const OrvelSubscription::AutoAttachStatus& status);
/// "added", "removed" (as, serials).
Dict toDict(const OrvelSubscription::RefreshStatus& status);
/// "id", "name", "serial", "notBefore", "notAfter".
Dict toDict(const OrvelSubscription::ProductStatus& status);
/// "entitlements" (aa{sv}).
Dict toDict(const OrvelSubscription::ActivationStatus& status);
/// "uuid", "name", "organization", "organizationName", "serverUrl",
/// "fromServer" (b), "notBefore", "notAfter".
Dict toDict(const OrvelSubscription::IdentityStatus& status);
/// "removed" (aa{sv}).
Dict toDict(const OrvelSubscription::RemoveAllStatus& status);
/// "repositories": one dictionary per repository (label, name, type,
/// manager, url, offered, enabled, enabledBy, certificate, serial,
/// contentAccess, reachable, reason), "problems", "files".
Dict toDict(const OrvelSubscription::RepositoriesStatus& status);

std::vector<Dict> toDicts(const std::list<OrvelSubscription::ProductStatus>& statuses);

} // namespace orveld
