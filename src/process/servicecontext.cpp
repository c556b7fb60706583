/*
 * Hands out the process-wide Config, Consumer and InstalledProductManager singletons, and bundles
 * them with a client and the current handlers into a ServiceContext.
 */
#include "process/servicecontext.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "store/installedproductmanager.h"
#include "store/consumer.h"
#include "utils/singleton.h"

namespace OrvelSubscription {

Config& processConfig()
{
    return *Singleton<Config>::instance();
}

Consumer& processConsumer()
{
    return *Singleton<Consumer>::instance();
}

InstalledProductManager& processInstalledProducts()
{
    return *Singleton<InstalledProductManager>::instance();
}

ServiceContext ServiceContext::processWide(std::shared_ptr<OrvelClient> client)
{
    // processInstalledProducts is passed as a function and not called, so the product store is
    // built only when a service first calls installedProducts.
    return {std::move(client), processConfig(), processConsumer(), processInstalledProducts, callbacks()};
}

} // namespace OrvelSubscription
