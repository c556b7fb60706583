#pragma once

#include <orvel-subscription/orvelsubscription.h>

#include <functional>
#include <optional>
#include <string>

namespace OrvelSubscription {

/// Automatic attach: for every installed product, attach the pool that the
/// server offers for it. Built from the facade's own operations, which are
/// handed in so that the choice of pools can be exercised without a server.
///
/// Result codes: 0 every attempt succeeded, 1 at least one attempt failed,
/// 2 no installed products, 3 the pool list could not be obtained, 4 the host
/// is not registered.
class AutoAttachService {
public:
    struct Steps {
        std::function<ClientStatus()> clientStatus;
        std::function<PoolMap(bool available)> pools;
        std::function<AttachStatus(const std::string& poolId)> attach;
    };

    explicit AutoAttachService(Steps steps);

    AutoAttachStatus autoAttach();

    /// The lowest pool id whose product list is headed by productId. Only the
    /// head of a list is compared: a pool serves the product it was created for.
    static std::optional<std::string> findPool(const PoolMap& available,
                                               const std::string& productId);

private:
    Steps m_steps;
};

} // namespace OrvelSubscription
