// list: pools the server offers, products installed, entitlements consumed.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/orvelsubscription.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cli {

namespace {

using namespace OrvelSubscription;

std::string detail(const ProductStatus& status, const std::string& key)
{
    auto it = status.details.find(key);
    return it == status.details.end() ? std::string() : it->second;
}

// A pool's quantity or consumed count; nullopt when the server sent none
// or something else than a whole number.
std::optional<long long> poolCount(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        return used == text.size() ? std::optional<long long>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What is left of a pool, "8 of 10"; a negative quantity means no limit.
// One column instead of quantity and consumed keeps the table narrow.
std::string availableText(const ProductStatus& product)
{
    const std::string quantity = detail(product, OrvelSubscription::Detail::Quantity);
    const auto total = poolCount(quantity);
    if (total && *total < 0) {
        return I18n("Unlimited");
    }
    const auto consumed = poolCount(detail(product, OrvelSubscription::Detail::Consumed));
    if (!total || !consumed) {
        return quantity;
    }
    return I18n("{} of {}", std::max(0LL, *total - *consumed), *total);
}

// Used up as the server counts it: it refuses a pool whose consumed count
// has reached a quantity that is not unlimited.
bool usedUp(const ProductStatus& product)
{
    const auto total = poolCount(detail(product, OrvelSubscription::Detail::Quantity));
    const auto consumed = poolCount(detail(product, OrvelSubscription::Detail::Consumed));
    return total && consumed && *total >= 0 && *consumed >= *total;
}

std::string entitlementStatusText(const ProductStatus& status)
{
    switch (status.code) {
    case EntitlementCode::Valid:
        return I18n("Valid");
    case EntitlementCode::Expired:
        return I18n("Expired");
    case EntitlementCode::NotYetValid:
        return I18n("Not yet valid");
    default:
        return status.message;
    }
}

// The calendar day of a server date ("2026-08-21T14:51:27+0000"), as the
// server counts it; other text is shown as it is.
std::string serverDay(const std::string& date)
{
    const bool dated = date.size() >= 10 && date[4] == '-' && date[7] == '-';
    return dated ? date.substr(0, 10) : date;
}

// What keeps a pool from entitling the host now, when something does;
// otherwise the product's status on this host. Told here rather than
// beside a date, so that one marked pool does not widen every row.
std::string poolStatusText(const ProductStatus& product)
{
    const std::string validity = detail(product, OrvelSubscription::Detail::Validity);
    if (validity == "expired") {
        return I18n("Expired");
    }
    if (validity == "future") {
        return I18n("Not yet valid");
    }
    if (usedUp(product)) {
        return I18n("Used up");
    }
    return productStatusText(product);
}

// Numeric product ids in numeric order ("69" before "479"), others after
// them in text order.
bool productIdBefore(const std::string& a, const std::string& b)
{
    const auto numeric = [](const std::string& id) {
        return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool numericA = numeric(a);
    const bool numericB = numeric(b);
    if (numericA != numericB) {
        return numericA;
    }
    if (numericA) {
        const std::string trimmedA = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
        const std::string trimmedB = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (trimmedA.size() != trimmedB.size()) {
            return trimmedA.size() < trimmedB.size();
        }
        if (trimmedA != trimmedB) {
            return trimmedA < trimmedB;
        }
    }
    return a < b;
}

// "Valid", with the days left when the entitlement ends within the warning
// period that the library marks.
std::string consumedStatusText(const ProductStatus& entitlement)
{
    if (entitlement.code != EntitlementCode::Valid ||
        detail(entitlement, OrvelSubscription::Detail::ExpiresSoon) != "true") {
        return entitlementStatusText(entitlement);
    }
    const std::time_t left = entitlement.lifeTime.second - std::time(nullptr);
    const long days = static_cast<long>(left / (24 * 60 * 60));
    return days < 1 ? I18n("Valid, expires within a day") : I18n("Valid, expires in {} days", days);
}

int listAvailable(Session& session, const std::string& pattern)
{
    const PoolMap pools = OrvelSubscription::matchingPools(pattern);
    if (session.json()) {
        session.printJson(toJson(pools));
    }
    if (auto failed = pools.find(""); failed != pools.end()) {
        if (failed->second.empty()) {
            session.error(I18n("Cannot list the available pools"));
        } else {
            session.failure(failed->second.front().message, failed->second.front().details);
        }
        return EXIT_FAILED;
    }
    if (session.json()) {
        return EXIT_OK;
    }
    if (pools.empty()) {
        if (pattern.empty()) {
            session.result(I18n("No subscription pools are available to this host."));
        } else if (pattern.find_first_of("*?[") == std::string::npos) {
            // A pattern without wildcards matches whole names only.
            session.result(I18n("No subscription pools available to this host match {}. The pattern matches "
                                "whole names and ids: try '*{}*' to find it inside them.",
                                pattern, pattern));
        } else {
            session.result(I18n("No subscription pools available to this host match {}.", pattern));
        }
        return EXIT_OK;
    }
    // Narrow enough for a 120-column terminal with ordinary names: the
    // product's id and name share a column, the version (mostly part of the
    // name) is left to --json, and what is left of the quantity is one number.
    Table table({I18n("Pool ID"), I18n("Product"), I18n("Arch"), I18n("Available"), I18n("Status"), I18n("Starts"),
                 I18n("Ends")});
    for (const auto& [poolId, products] : pools) {
        for (const auto& product : products) {
            table.addRow({poolId, product.name.empty() ? product.id : product.id + " " + product.name,
                          detail(product, OrvelSubscription::Detail::Architecture), availableText(product),
                          poolStatusText(product), serverDay(detail(product, OrvelSubscription::Detail::StartDate)),
                          serverDay(detail(product, OrvelSubscription::Detail::EndDate))});
        }
    }
    table.print(session.out());
    return EXIT_OK;
}

int listInstalled(Session& session)
{
    const PoolMap pools = OrvelSubscription::pools(false);
    // A store that cannot be read is an error, never "nothing installed".
    if (auto failed = pools.find(""); failed != pools.end()) {
        if (session.json()) {
            session.printJson(toJson(pools));
        }
        if (failed->second.empty()) {
            session.error(I18n("Cannot list the installed products"));
        } else {
            session.failure(failed->second.front().message, failed->second.front().details);
        }
        return EXIT_FAILED;
    }
    auto local = pools.find(OrvelSubscription::LOCAL_POOL);
    std::list<ProductStatus> products = local == pools.end() ? std::list<ProductStatus>() : local->second;
    products.sort([](const ProductStatus& a, const ProductStatus& b) { return productIdBefore(a.id, b.id); });
    if (session.json()) {
        session.printJson(toJson(products));
        return EXIT_OK;
    }
    if (products.empty()) {
        session.result(I18n("No installed products were found."));
        return EXIT_OK;
    }
    Table table({I18n("Product ID"), I18n("Product name"), I18n("Version"), I18n("Arch"), I18n("Status"),
                 I18n("Serial"), I18n("Starts"), I18n("Ends")});
    for (const auto& product : products) {
        table.addRow({product.id, product.name, detail(product, OrvelSubscription::Detail::Version),
                      detail(product, OrvelSubscription::Detail::Architecture), productStatusText(product),
                      product.serial, formatDate(product.lifeTime.first), formatDate(product.lifeTime.second)});
    }
    table.print(session.out());
    return EXIT_OK;
}

int listConsumed(Session& session)
{
    const std::list<ProductStatus> entitlements = installedEntitlements();
    if (session.json()) {
        session.printJson(toJson(entitlements));
    }
    // A store that cannot be read at all is one record without a serial.
    if (entitlements.size() == 1 && entitlements.front().code == EntitlementCode::Unreadable &&
        entitlements.front().serial.empty()) {
        session.error(entitlements.front().message);
        return EXIT_FAILED;
    }
    if (session.json()) {
        return EXIT_OK;
    }
    if (entitlements.empty()) {
        session.result(I18n("No entitlement certificates are installed."));
        return EXIT_OK;
    }
    Table table({I18n("Serial"), I18n("Entitlement ID"), I18n("Product ID"), I18n("Product name"), I18n("Starts"),
                 I18n("Ends"), I18n("Status")});
    for (const auto& entitlement : entitlements) {
        table.addRow({entitlement.serial, entitlement.id, detail(entitlement, OrvelSubscription::Detail::ProductId),
                      entitlement.name, formatDate(entitlement.lifeTime.first), formatDate(entitlement.lifeTime.second),
                      consumedStatusText(entitlement)});
    }
    table.print(session.out());
    return EXIT_OK;
}

class ListCommand : public Command {
public:
    std::string name() const override { return "list"; }
    std::string summary() const override
    {
        return I18n("List available pools, installed products or consumed entitlements");
    }
    std::string synopsis() const override { return "--available [--matches PATTERN] | --installed | --consumed"; }
    std::vector<OptionDef> options() const override
    {
        return {
            {"available", "", I18n("pools that the server offers this host (needs registration)")},
            {"matches", "PATTERN",
             I18n("with --available: only pools with a product whose name or id matches PATTERN (shell "
                  "wildcards * ? [...], any case)")},
            {"installed", "", I18n("products installed on this host and whether they are subscribed")},
            {"consumed", "", I18n("entitlement certificates installed on this host")},
        };
    }
    std::string description() const override
    {
        return I18n("Pools show what is left of their quantity and their start and end dates; their status "
                    "says when a pool is used up, not yet valid or expired. Consumed entitlements that end "
                    "within 30 days say how many days are left. Installed products are sorted by product id.");
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        requireOneOf(parsed, {"available", "installed", "consumed"});
        if (parsed.has("matches") && !parsed.has("available")) {
            throw UsageError(I18n("Option {} works only with {}", "--matches", "--available"));
        }
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("available")) {
            return listAvailable(session, parsed.value("matches").value_or(""));
        }
        if (parsed.has("installed")) {
            return listInstalled(session);
        }
        return listConsumed(session);
    }
};

} // namespace

void addListCommands(CommandList& list)
{
    list.push_back(std::make_unique<ListCommand>());
}

} // namespace cli
