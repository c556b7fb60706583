/*
 * Builds the process-wide service context from the given client and the singleton configuration
 * and identity; the installed-product manager is reached through a function that fetches its
 * singleton only when called.
 */
#include "servicecontext.h"

#include "config/config.h"
#include "entitlement/installedproductmanager.h"
#include "registration/consumer.h"
#include "singleton.h"

namespace OrvelSubscription {

ServiceContext ServiceContext::processWide(std::shared_ptr<OrvelClient> client)
{
    return {std::move(client), *Singleton<Config>::instance(), *Singleton<Consumer>::instance(),
            []() -> InstalledProductManager& { return *Singleton<InstalledProductManager>::instance(); }, callbacks()};
}

} // namespace OrvelSubscription
