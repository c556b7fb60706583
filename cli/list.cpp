// list: pools the server offers, products installed, entitlements consumed.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/orvelsubscription.h>

namespace cli {

namespace {

using namespace OrvelSubscription;

std::string detail(const ProductStatus& status, const std::string& key)
{
    auto it = status.details.find(key);
    return it == status.details.end() ? std::string() : it->second;
}

// A negative pool quantity means no limit.
std::string quantityText(const std::string& quantity)
{
    if (!quantity.empty() && quantity.front() == '-') {
        return I18n("Unlimited");
    }
    return quantity;
}

std::string entitlementStatusText(const ProductStatus& status)
{
    switch (status.code) {
    case 0:
        return I18n("Valid");
    case 2:
        return I18n("Expired");
    case 4:
        return I18n("Not yet valid");
    default:
        return status.message;
    }
}

// A pool list the library cannot read (not JSON, a member missing, a pool
// without licences) raises an exception; it is shown as the failed listing
// it is, so that the user learns what failed and --json still prints its
// one document.
PoolMap availablePools()
{
    try {
        return OrvelSubscription::pools(true);
    } catch (const std::exception& e) {
        ProductStatus failure;
        failure.code = 5;
        failure.message = I18n("Cannot read the server's pool list: {}", e.what());
        return {{"", {failure}}};
    }
}

int listAvailable(Session& session)
{
    const PoolMap pools = availablePools();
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
        session.result(I18n("No subscription pools are available to this host."));
        return EXIT_OK;
    }
    Table table({I18n("Pool ID"), I18n("Product ID"), I18n("Product name"), I18n("Version"), I18n("Arch"),
                 I18n("Quantity"), I18n("Consumed"), I18n("Status")});
    for (const auto& [poolId, products] : pools) {
        for (const auto& product : products) {
            table.addRow({poolId, product.id, product.name, detail(product, "version"),
                          detail(product, "architecture"), quantityText(detail(product, "quantity")),
                          detail(product, "consumed"), productStatusText(product)});
        }
    }
    table.print(session.out());
    return EXIT_OK;
}

int listInstalled(Session& session)
{
    const PoolMap pools = OrvelSubscription::pools(false);
    auto local = pools.find("0");
    std::list<ProductStatus> products = local == pools.end() ? std::list<ProductStatus>() : local->second;
    // By id, not in the order the directories happen to be read.
    products.sort([](const ProductStatus& a, const ProductStatus& b) { return a.id < b.id; });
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
        table.addRow({product.id, product.name, detail(product, "version"), detail(product, "architecture"),
                      productStatusText(product), product.serial, formatDate(product.lifeTime.first),
                      formatDate(product.lifeTime.second)});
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
    if (entitlements.size() == 1 && entitlements.front().code == 5 && entitlements.front().serial.empty()) {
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
    Table table({I18n("Serial"), I18n("Entitlement ID"), I18n("Product ID"), I18n("Product name"),
                 I18n("Starts"), I18n("Ends"), I18n("Status")});
    for (const auto& entitlement : entitlements) {
        table.addRow({entitlement.serial, entitlement.id, detail(entitlement, "productId"), entitlement.name,
                      formatDate(entitlement.lifeTime.first), formatDate(entitlement.lifeTime.second),
                      entitlementStatusText(entitlement)});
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
    std::string synopsis() const override { return "--available | --installed | --consumed"; }
    std::vector<OptionDef> options() const override
    {
        return {
            {"available", "", I18n("pools that the server offers this host (needs registration)")},
            {"installed", "", I18n("products installed on this host and whether they are subscribed")},
            {"consumed", "", I18n("entitlement certificates installed on this host")},
        };
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        requireOneOf(parsed, {"available", "installed", "consumed"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        if (parsed.has("available")) {
            return listAvailable(session);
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
