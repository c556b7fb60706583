// list: pools the server offers, products installed, entitlements consumed.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/orvelsubscription.h>

#include <fmt/format.h>
#include <orvel-subscription/orvelsubscription.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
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
    // Translated once: a listing has a row for each of thousands of pools.
    static const std::string unlimited = I18n("Unlimited");
    static const std::string remaining = translate("{} of {}");
    if (total && *total < 0) {
        return unlimited;
    }
    const auto consumed = poolCount(detail(product, OrvelSubscription::Detail::Consumed));
    if (!total || !consumed) {
        return quantity;
    }
    return fmt::format(fmt::runtime(remaining), std::max(0LL, *total - *consumed), *total);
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
    static const std::string expired = I18n("Expired");
    static const std::string notYetValid = I18n("Not yet valid");
    static const std::string usedUpText = I18n("Used up");
    const std::string validity = detail(product, OrvelSubscription::Detail::Validity);
    if (validity == "expired") {
        return expired;
    }
    if (validity == "future") {
        return notYetValid;
    }
    if (usedUp(product)) {
        return usedUpText;
    }
    // The words for the codes a pool's product has, translated once.
    namespace Code = OrvelSubscription::ProductCode;
    static const std::string subscribed = I18n("Subscribed");
    static const std::string notSubscribed = I18n("Not subscribed");
    static const std::string future = I18n("Future");
    switch (product.code) {
    case Code::Subscribed:
        return subscribed;
    case Code::NotSubscribed:
        return notSubscribed;
    case Code::Expired:
        return expired;
    case Code::Future:
        return future;
    default:
        return productStatusText(product);
    }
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

// Rows kept for a listing too large to hold as records: each row is the
// text of its cells, once, in blocks of a shared store, and a few numbers.
// The rows of a pool id are printed in the order they came, the pools in
// the order of their ids, as the pool map orders them.
class RowStore {
public:
    struct Row {
        const char* text; ///< the sort key, then the cells, each ended by '\0'
        std::uint32_t keyLength;
        std::uint32_t size;
    };

    /// Room for size bytes that stay where they are.
    char* place(std::size_t size)
    {
        if (m_blocks.empty() || m_used + size > m_blockSize) {
            m_blockSize = std::max<std::size_t>(BLOCK, size);
            m_blocks.push_back(std::make_unique<char[]>(m_blockSize));
            m_used = 0;
        }
        char* at = m_blocks.back().get() + m_used;
        m_used += size;
        return at;
    }

    void add(std::string_view key, const std::string& body)
    {
        char* at = place(key.size() + body.size());
        std::memcpy(at, key.data(), key.size());
        std::memcpy(at + key.size(), body.data(), body.size());
        m_rows.push_back({at, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(body.size())});
    }

    /// The rows by key, those of one key in the order they came.
    std::vector<Row>& sorted()
    {
        std::stable_sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) { return key(a) < key(b); });
        return m_rows;
    }

    static std::string_view key(const Row& row) { return {row.text, row.keyLength}; }
    static std::string_view body(const Row& row) { return {row.text + row.keyLength, row.size}; }
    bool empty() const { return m_rows.empty(); }

private:
    static constexpr std::size_t BLOCK = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_blockSize = 0;
    std::size_t m_used = 0;
    std::vector<Row> m_rows;
};

constexpr std::size_t POOL_COLUMNS = 7;

/// A cell as the table shows it, with its width in columns.
std::size_t shownCell(std::string& cell)
{
    // Printable ASCII, most of any table, is shown as it is.
    if (std::all_of(cell.begin(), cell.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
        return cell.size();
    }
    cell = visibleText(cell);
    return displayWidth(cell);
}

/// The pool table as Table prints it, from rows kept in a RowStore: the
/// cells of a row separated by '\0' (a shown cell never holds one).
void printPoolTable(std::ostream& out, std::vector<std::string> headers, RowStore& store,
                    const std::array<std::size_t, POOL_COLUMNS>& cellWidths)
{
    std::array<std::size_t, POOL_COLUMNS> widths = cellWidths;
    std::array<std::size_t, POOL_COLUMNS> headerWidths{};
    for (std::size_t i = 0; i < POOL_COLUMNS; ++i) {
        headerWidths[i] = shownCell(headers[i]);
        widths[i] = std::max(widths[i], headerWidths[i]);
    }
    std::string text;
    const auto flush = [&](bool always) {
        if (always || text.size() > 64 * 1024) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    };
    const auto line = [&](const auto& cellAt) {
        const std::size_t start = text.size();
        for (std::size_t i = 0; i < POOL_COLUMNS; ++i) {
            const auto [cell, width] = cellAt(i);
            text += cell;
            if (i + 1 < POOL_COLUMNS) {
                text.append(widths[i] - width + 2, ' ');
            }
        }
        // The last cell may be empty: no trailing blanks.
        const std::size_t last = text.find_last_not_of(' ');
        text.erase(last == std::string::npos || last < start ? start : last + 1);
        text += '\n';
        flush(false);
    };
    line([&](std::size_t i) { return std::pair<std::string_view, std::size_t>(headers[i], headerWidths[i]); });
    for (const RowStore::Row& row : store.sorted()) {
        std::string_view rest = RowStore::body(row);
        std::array<std::string_view, POOL_COLUMNS> cells;
        std::array<std::size_t, POOL_COLUMNS> cellWidth{};
        for (std::size_t i = 0; i < POOL_COLUMNS; ++i) {
            const std::size_t end = rest.find('\0');
            cells[i] = rest.substr(0, end);
            rest.remove_prefix(std::min(rest.size(), end + 1));
            const bool ascii =
                std::all_of(cells[i].begin(), cells[i].end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
            cellWidth[i] = ascii ? cells[i].size() : displayWidth(std::string(cells[i]));
        }
        line([&](std::size_t i) { return std::pair<std::string_view, std::size_t>(cells[i], cellWidth[i]); });
    }
    flush(true);
}

/// A text as a JSON string, as the JSON library writes one (records.h
/// texts may hold anything: what is not plain ASCII is left to it).
void appendJsonString(std::string& out, const std::string& text)
{
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (!plain) {
        // The replacement of broken UTF-8 and the escapes that toJson and
        // the JSON library's writer give the record's own text.
        ProductStatus carrier;
        carrier.id = text;
        const std::string object = toJson(carrier).at("id").serialize();
        out += object;
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

/// One product record as toJson(ProductStatus).serialize() writes it,
/// without building the JSON tree for the common record.
std::string productJson(const ProductStatus& product)
{
    namespace Detail = OrvelSubscription::Detail;
    for (const auto& [key, text] : product.details) {
        if (key == Detail::DeletedAtServer || key == Detail::Starts || key == Detail::Deleted ||
            key == Detail::Skipped || key == Detail::ExpiresSoon || key == Detail::AlreadyAttached) {
            return toJson(product).serialize();
        }
    }
    std::string out;
    out.reserve(512);
    out += "{\"code\":";
    out += std::to_string(product.code);
    out += ",\"details\":{";
    bool first = true;
    for (const auto& [key, text] : product.details) {
        if (!first) {
            out += ',';
        }
        first = false;
        appendJsonString(out, key);
        out += ':';
        if (key == Detail::Quantity || key == Detail::Consumed) {
            errno = 0;
            char* end = nullptr;
            const long long parsed = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
            if (text.empty()) {
                out += "null";
            } else if (errno != 0 || end != text.c_str() + text.size()) {
                appendJsonString(out, text);
            } else {
                out += std::to_string(parsed);
            }
        } else {
            appendJsonString(out, text);
        }
    }
    out += "},\"id\":";
    appendJsonString(out, product.id);
    out += ",\"lifeTime\":{\"notAfter\":";
    out += std::to_string(static_cast<int64_t>(product.lifeTime.second));
    out += ",\"notBefore\":";
    out += std::to_string(static_cast<int64_t>(product.lifeTime.first));
    out += "},\"message\":";
    appendJsonString(out, product.message);
    out += ",\"name\":";
    appendJsonString(out, product.name);
    out += ",\"serial\":";
    appendJsonString(out, product.serial);
    out += '}';
    return out;
}

/// What to do with a listing that failed: the same as matchingPools' map
/// with its one record under the empty key.
int failedListing(Session& session, const ProductStatus& failure)
{
    if (session.json()) {
        session.printJson(toJson(PoolMap{{"", {failure}}}));
    }
    session.failure(failure.message, failure.details);
    return EXIT_FAILED;
}

int listAvailableJson(Session& session, const std::string& pattern)
{
    RowStore store;
    const auto failure =
        OrvelSubscription::eachMatchingPool(pattern, [&store](const std::string& poolId, ProductStatus&& product) {
            store.add(poolId, productJson(product));
        });
    if (failure) {
        return failedListing(session, *failure);
    }
    // The map's object: pool ids in order, each with its records.
    std::string text = "{";
    std::string_view previous;
    bool first = true;
    for (const RowStore::Row& row : store.sorted()) {
        const std::string_view poolId = RowStore::key(row);
        if (first || poolId != previous) {
            if (!first) {
                text += "],";
            }
            appendJsonString(text, std::string(poolId));
            text += ":[";
        } else {
            text += ',';
        }
        first = false;
        previous = poolId;
        text += RowStore::body(row);
        if (text.size() > 64 * 1024) {
            session.out().write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    text += first ? "}\n" : "]}\n";
    session.out().write(text.data(), static_cast<std::streamsize>(text.size()));
    return EXIT_OK;
}

// A large organisation offers tens of thousands of pools: the answer is read
// as it comes and each record becomes the row it is shown as at once, so
// that only the rows' text is kept. The table is printed once the whole
// answer has been read: it is sorted by pool id and its columns are as wide
// as their widest cell, and a listing that fails part-way (the answer cut
// off or unreadable further on) prints no table at all, only the error,
// so that no part of a list passes for the whole of it.
int listAvailable(Session& session, const std::string& pattern)
{
    if (session.json()) {
        return listAvailableJson(session, pattern);
    }
    RowStore store;
    std::array<std::size_t, POOL_COLUMNS> widths{};
    std::string body;
    const auto failure = OrvelSubscription::eachMatchingPool(pattern, [&](const std::string& poolId,
                                                                          ProductStatus&& product) {
        std::array<std::string, POOL_COLUMNS> cells{poolId,
                                                    product.name.empty() ? product.id : product.id + " " + product.name,
                                                    detail(product, OrvelSubscription::Detail::Architecture),
                                                    availableText(product),
                                                    poolStatusText(product),
                                                    serverDay(detail(product, OrvelSubscription::Detail::StartDate)),
                                                    serverDay(detail(product, OrvelSubscription::Detail::EndDate))};
        body.clear();
        for (std::size_t i = 0; i < POOL_COLUMNS; ++i) {
            widths[i] = std::max(widths[i], shownCell(cells[i]));
            body += cells[i];
            body += '\0';
        }
        store.add(poolId, body);
    });
    if (failure) {
        return failedListing(session, *failure);
    }
    if (store.empty()) {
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
    printPoolTable(session.out(),
                   {I18n("Pool ID"), I18n("Product"), I18n("Arch"), I18n("Available"), I18n("Status"), I18n("Starts"),
                    I18n("Ends")},
                   store, widths);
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
