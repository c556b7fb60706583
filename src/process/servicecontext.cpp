#include "process/servicecontext.h"

#include "archive/exportservice.h"
#include "archive/importservice.h"
#include "client/orvelclient.h"
#include "config/config.h"
#include "store/entitlementmanager.h"
#include "store/installedproductmanager.h"
#include "store/consumer.h"
#include "store/intermediatecertificates.h"
#include "utils/singleton.h"

namespace OrvelSubscription {

ServiceContext ServiceContext::processWide(std::shared_ptr<OrvelClient> client)
{
    return {std::move(client), *Singleton<Config>::instance(), *Singleton<Consumer>::instance(),
            []() -> InstalledProductManager& { return *Singleton<InstalledProductManager>::instance(); }, callbacks()};
}

} // namespace OrvelSubscription

// The process's objects are bound here and in the facade only. The default
// constructors below exist for the process singletons, which build their
// object without arguments, and for code outside the services (tests and
// benchmarks written against the process's configuration); the services
// themselves are handed what they use.

Consumer::Consumer() : Consumer(*Singleton<Config>::instance())
{ }

InstalledProductManager::InstalledProductManager() : InstalledProductManager(*Singleton<Config>::instance())
{ }

EntitlementManager::EntitlementManager() : EntitlementManager(*Singleton<Config>::instance())
{ }

IntermediateCertificatesManager::IntermediateCertificatesManager()
    : IntermediateCertificatesManager(*Singleton<Config>::instance())
{ }

ImportService::ImportService(const utils::ExtractLimits& limits, OrvelSubscription::ProgressReporter progress)
    : ImportService(*Singleton<Config>::instance(), limits, std::move(progress))
{ }

ExportService::ExportService(const InstalledProductManager* products)
    : ExportService(*Singleton<Config>::instance(),
                    products ? *products : *Singleton<InstalledProductManager>::instance())
{ }

OrvelClient::OrvelClient() : OrvelClient(web::http::client::http_client_config())
{ }

// The identity is looked up only when a request needs it, as the facade's
// client is made before an operation has checked the install root and
// undone a killed import.
OrvelClient::OrvelClient(const web::http::client::http_client_config& http)
    : OrvelClient(
          *Singleton<Config>::instance(), []() -> const Consumer& { return *Singleton<Consumer>::instance(); }, http)
{ }
