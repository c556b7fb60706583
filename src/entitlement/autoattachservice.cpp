/*
 * Runs automatic attach through the three injected steps. It checks registration, reads the
 * offered pool map once, then walks the installed products in listing order. A product is skipped
 * when a current or future certificate covers it; otherwise it is attached to the lowest-id pool
 * headed by that product, or set aside when no pool offers it. The installed listing is read again
 * only after an attach that returned Attached, through the current lambda. Set-aside products are
 * judged after every attach, and the final code counts the records that do not leave their product
 * subscribed.
 */
#include "entitlement/autoattachservice.h"

#include "entitlement/listservice.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace OrvelSubscription {

namespace {

/// The record of productId in an installed-product listing when an
/// entitlement certificate covers it, now or from a later date: a product
/// whose entitlement has not begun yet is not attached again at every run.
const ProductStatus* subscribed(const std::list<ProductStatus>& installed, const std::string& productId)
{
    // Both Subscribed and Future count as covered; when the listing holds several records for one
    // id, the first matching one is returned.
    const auto it = std::find_if(installed.begin(), installed.end(), [&](const ProductStatus& p) {
        return p.id == productId && (p.code == ProductCode::Subscribed || p.code == ProductCode::Future);
    });
    // The pointer points into the list passed in, so it holds only until that list is replaced;
    // autoAttach hands it to skipped before current() can read the listing again.
    return it == installed.end() ? nullptr : &*it;
}

// A covered product gets a success record (code Attached, no downloading note), so subscribedBy
// counts it as subscribed.
AttachStatus skipped(const ProductStatus& product, const ProductStatus& covered)
{
    AttachStatus status;
    status.code = AttachCode::Attached;
    status.details = {{OrvelSubscription::Detail::Skipped, "true"},
                      {OrvelSubscription::Detail::ProductId, product.id},
                      {OrvelSubscription::Detail::Serial, covered.serial}};
    // For an entitlement that begins later, the message gives its start day converted with
    // fmt::gmtime, and Starts carries the raw lifeTime.first number.
    if (covered.code == ProductCode::Future) {
        status.message =
            Logger::report(Logger::INFO, I18n("Product {} {} is already subscribed from {}", product.id, product.name,
                                              fmt::format("{:%Y-%m-%d}", fmt::gmtime(covered.lifeTime.first))));
        status.details[OrvelSubscription::Detail::Starts] = std::to_string(covered.lifeTime.first);
        return status;
    }
    status.message =
        Logger::report(Logger::INFO, I18n("Product {} {} is already subscribed", product.id, product.name));
    return status;
}

// Used only after every attach of the run, for a product that is still not covered; the record is
// Failed and the warning is logged.
AttachStatus noPool(const ProductStatus& product)
{
    AttachStatus none;
    none.code = AttachCode::Failed;
    none.message = Logger::report(Logger::WARNING,
                                  I18n("Could not find a suitable pool for product {} {}", product.id, product.name));
    return none;
}

/// The product is subscribed after this record: attached with all its
/// certificates, or skipped.
bool subscribedBy(const AttachStatus& status)
{
    // An attach whose certificates were not all fetched leaves the product not subscribed here,
    // although the server holds the entitlement.
    return status.code == AttachCode::Attached && status.details.count(OrvelSubscription::Detail::Downloading) == 0;
}

} // namespace

AutoAttachService::AutoAttachService(Steps steps, ProgressReporter progress)
    : m_steps(std::move(steps)), m_progress(std::move(progress))
{ }

std::optional<std::string> AutoAttachService::findPool(const PoolMap& available, const std::string& productId)
{
    // The map is ordered by pool id, so the first match is the lowest id.
    for (const auto& [poolId, products] : available) {
        // A pool with an empty product list is passed over, and a pool that provides productId
        // only further down its list is not chosen.
        if (!products.empty() && products.front().id == productId) {
            return poolId;
        }
    }
    return std::nullopt;
}

std::list<ProductStatus> AutoAttachService::installedProducts()
{
    PoolMap local = m_steps.pools(false);
    const auto installed = local.find(ListService::LOCAL_POOL);
    // Only the records under ListService::LOCAL_POOL are taken; a missing key gives an empty list,
    // which autoAttach reports as no installed products.
    return installed == local.end() ? std::list<ProductStatus>() : std::move(installed->second);
}

AutoAttachStatus AutoAttachService::autoAttach()
{
    AutoAttachStatus result;

    const ClientStatus client = m_steps.clientStatus();
    if (client.code != ClientCode::Registered) {
        result.code = AutoAttachCode::NotRegistered;
        result.message = client.message;
        return result;
    }

    // Read once: an attach made in the loop does not change the choice for a
    // later product.
    const PoolMap available = m_steps.pools(true);
    // A failed listing carries its reason under ERROR_RESPONSE_STATUS; the first record's message
    // and details are passed on, so a "deleted" note reaches the caller, and an empty record list
    // leaves the message empty.
    const auto failed = available.find(ListService::ERROR_RESPONSE_STATUS);
    if (failed != available.end()) {
        result.code = AutoAttachCode::NoPoolList;
        if (!failed->second.empty()) {
            result.message = failed->second.front().message;
            result.details = failed->second.front().details;
        }
        return result;
    }

    std::list<ProductStatus> installed = installedProducts();
    if (installed.empty()) {
        const I18n message = I18n("Could not find installed products");
        result.code = AutoAttachCode::NoInstalledProducts;
        result.message = Logger::report(Logger::WARNING, message);
        return result;
    }

    // One record per installed product, in the listing's order. After an
    // attach the listing is read again: the new certificates may cover
    // later products as well.
    const std::vector<ProductStatus> products(installed.begin(), installed.end());
    // products is a fixed copy, so result.attached[i] always belongs to products[i] while
    // installed is replaced by later reads.
    result.attached.resize(products.size());
    bool attachedSinceRead = false;
    // The first call uses the listing read above; a new read happens only when an attach succeeded
    // since the last one. Example: with three products where only the second is attached, the
    // check of the third reads once, and the set-aside checks reuse that read.
    const auto current = [&]() -> const std::list<ProductStatus>& {
        if (attachedSinceRead) {
            installed = installedProducts();
            attachedSinceRead = false;
        }
        return installed;
    };
    std::vector<std::size_t> withoutPool;
    for (std::size_t i = 0; i < products.size(); ++i) {
        const ProductStatus& product = products[i];
        const std::string label = product.name.empty() ? product.id : product.name;
        // Progress is reported before each decision as step i + 1 of the total, e.g. 2 of 3 for
        // the second product.
        if (const ProductStatus* covered = subscribed(current(), product.id)) {
            m_progress.report(i + 1, products.size(), I18n("{} is already subscribed", label).str());
            result.attached[i] = skipped(product, *covered);
        } else if (const auto poolId = findPool(available, product.id)) {
            m_progress.report(i + 1, products.size(), I18n("Attaching {}", label).str());
            result.attached[i] = m_steps.attach(*poolId);
            // A failed attach does not cause a new read; once set, the flag stays until current()
            // clears it.
            attachedSinceRead = attachedSinceRead || result.attached[i].code == AttachCode::Attached;
        } else {
            m_progress.report(i + 1, products.size(), I18n("No pool offers {}", label).str());
            withoutPool.push_back(i);
        }
    }
    // Judged after every attach: another product's pool may have covered them.
    for (const std::size_t i : withoutPool) {
        // Covered by now means skipped, else noPool; these checks see every attach of the run.
        const ProductStatus* covered = subscribed(current(), products[i].id);
        result.attached[i] = covered ? skipped(products[i], *covered) : noPool(products[i]);
    }

    // Example: three products, one skipped, one attached with a downloading note, one with no
    // pool, gives 2, and the message reads "2 of 3".
    const auto notSubscribed = static_cast<std::size_t>(std::count_if(
        result.attached.begin(), result.attached.end(), [](const AttachStatus& s) { return !subscribedBy(s); }));
    if (notSubscribed == 0) {
        result.code = AutoAttachCode::AllSubscribed;
        result.message = I18n("Auto attach was completed successfully").str();
        return result;
    }
    const I18n message = I18n("Auto attach was not completed: {} of {} installed products are not subscribed",
                              notSubscribed, products.size());
    result.code = AutoAttachCode::SomeNotSubscribed;
    result.message = Logger::report(Logger::WARNING, message);
    return result;
}

} // namespace OrvelSubscription
