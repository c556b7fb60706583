#pragma once

#include "log/frontendcalls.h"

#include <orvel-subscription/orvelsubscription.h>

#include <functional>
#include <optional>
#include <string>

namespace OrvelSubscription {

/// Automatic attach: for every installed product, attach the pool that the
/// server offers for it. Built from the facade's own operations, which are
/// handed in so that the choice of pools can be exercised without a server.
///
/// Running it again is harmless: a product that a valid local entitlement
/// certificate covers already (the installed-product listing says
/// "Subscribed", code 0) is skipped, so a second run consumes nothing. Its
/// record has code 0, no product ids, the message "Product {id} {name} is
/// already subscribed" and details "skipped" = "true", "productId" and
/// "serial" (the covering certificate's, as remove() takes it). An
/// expired or not yet valid certificate does not count. The listing is read
/// again after each attach, so a product that an earlier attach of the same
/// run covered is skipped too; products for which no pool is offered are
/// judged last, after every attach of the run.
///
/// Result codes: 0 every installed product is subscribed (attached now or
/// before), 1 at least one is not (its attach failed, no pool offers it, or
/// its certificates could not be fetched: a "downloading" note), 2 no
/// installed products, 3 the pool list could not be obtained (details as
/// the failed listing's, "deleted" among them), 4 the host is not
/// registered. The message says the same: "Auto attach was completed
/// successfully" only with code 0.
class AutoAttachService {
public:
    struct Steps {
        std::function<ClientStatus()> clientStatus;
        std::function<PoolMap(bool available)> pools;
        std::function<AttachStatus(const std::string& poolId)> attach;
    };

    /// progress hears of each installed product in turn (step i of the
    /// number of installed products), before it is attached or skipped.
    explicit AutoAttachService(Steps steps, ProgressReporter progress = {});

    AutoAttachStatus autoAttach();

    /// The lowest pool id whose product list is headed by productId. Only the
    /// head of a list is compared: a pool serves the product it was created for.
    static std::optional<std::string> findPool(const PoolMap& available, const std::string& productId);

private:
    /// The installed products with their current subscription state; empty
    /// when there are none.
    std::list<ProductStatus> installedProducts();

    Steps m_steps;
    ProgressReporter m_progress;
};

} // namespace OrvelSubscription
