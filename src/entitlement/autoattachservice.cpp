#include "entitlement/autoattachservice.h"

#include "entitlement/listservice.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <algorithm>
#include <utility>

namespace OrvelSubscription {

AutoAttachService::AutoAttachService(Steps steps) : m_steps(std::move(steps)) {}

std::optional<std::string> AutoAttachService::findPool(const PoolMap& available,
                                                       const std::string& productId)
{
    // The map is ordered by pool id, so the first match is the lowest id.
    for (const auto& [poolId, products] : available) {
        if (!products.empty() && products.front().id == productId) {
            return poolId;
        }
    }
    return std::nullopt;
}

AutoAttachStatus AutoAttachService::autoAttach()
{
    AutoAttachStatus result;

    const ClientStatus client = m_steps.clientStatus();
    if (client.code != 0) {
        result.code = 4;
        result.message = client.message;
        return result;
    }

    // Read once: an attach made in the loop does not change the choice for a
    // later product.
    const PoolMap available = m_steps.pools(true);
    const auto failed = available.find(ListService::ERROR_RESPONSE_STATUS);
    if (failed != available.end()) {
        result.code = 3;
        if (!failed->second.empty()) {
            result.message = failed->second.front().message;
        }
        return result;
    }

    const PoolMap local = m_steps.pools(false);
    const auto installed = local.find(ListService::LOCAL_POOL);
    if (installed == local.end() || installed->second.empty()) {
        const I18n message = I18n("Could not find installed products");
        Logger::print(Logger::WARNING, message);
        result.code = 2;
        result.message = message.str();
        return result;
    }

    for (const ProductStatus& product : installed->second) {
        if (const auto poolId = findPool(available, product.id)) {
            result.attached.push_back(m_steps.attach(*poolId));
            continue;
        }
        const I18n message = I18n("Could not find a suitable pool for product {} {}", product.id,
                           product.name);
        Logger::print(Logger::WARNING, message);
        AttachStatus none;
        none.code = 2;
        none.message = message.str();
        result.attached.push_back(std::move(none));
    }

    const bool allAttached = std::all_of(result.attached.begin(), result.attached.end(),
                                         [](const AttachStatus& s) { return s.code == 0; });
    result.code = allAttached ? 0 : 1;
    result.message = I18n("Auto attach was completed successfully").str();
    return result;
}

} // namespace OrvelSubscription
