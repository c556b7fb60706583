#pragma once

#include <orvel-subscription/callbacks.h>

#include <functional>
#include <memory>

class Config;
class Consumer;
class InstalledProductManager;
class OrvelClient;

namespace OrvelSubscription {

/// The process's objects, each made on first use and never destroyed
/// (Singleton): the one configuration, identity and installed-product store
/// that the facade's operations and the default constructors share.
Config& processConfig();
Consumer& processConsumer();
InstalledProductManager& processInstalledProducts();

/// What a service works with: the one server client, the configuration, the
/// host's identity, the installed-product store and the front end's
/// handlers. The facade hands each service the process's objects; a test
/// can hand it others. Services take them from here and from nowhere else.
struct ServiceContext {
    std::shared_ptr<OrvelClient> client;
    Config& config;
    Consumer& consumer;
    /// Asked for only when used: the first use reads the product directories.
    std::function<InstalledProductManager&()> installedProducts;
    Callbacks frontEnd;

    /// The process's configuration, identity and installed products, with
    /// client and the handlers in force now.
    static ServiceContext processWide(std::shared_ptr<OrvelClient> client);
};

} // namespace OrvelSubscription
