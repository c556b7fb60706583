#include "output.h"

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace cli {

namespace {

using web::json::value;

value str(const std::string& text)
{
    return value::string(text);
}

// Scripts get numbers and truth values as such. The library's records carry
// every value as text; these are the ones that are not text by nature.
value number(const std::string& text)
{
    if (text.empty()) {
        return value::null();
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return str(text);
    }
    return value::number(static_cast<int64_t>(parsed));
}

value flag(const std::string& text)
{
    if (text == "true" || text == "1") {
        return value::boolean(true);
    }
    if (text == "false" || text == "0") {
        return value::boolean(false);
    }
    return str(text);
}

value detailValue(const std::string& key, const std::string& text)
{
    if (key == "quantity" || key == "consumed") {
        return number(text);
    }
    if (key == "deleted" || key == "skipped" || key == "expiresSoon") {
        return flag(text);
    }
    return str(text);
}

value optionValue(const std::pair<std::string, std::string>& option, const std::string& text)
{
    if (option == std::pair<std::string, std::string>{"server", "port"}) {
        return number(text);
    }
    if (option.second == "insecure" || option.second == "syslog") {
        return flag(text);
    }
    return str(text);
}

} // namespace

Table::Table(std::vector<std::string> headers) : m_headers(std::move(headers)) {}

void Table::addRow(std::vector<std::string> cells)
{
    cells.resize(m_headers.size());
    m_rows.push_back(std::move(cells));
}

void Table::print(std::ostream& out) const
{
    std::vector<std::size_t> widths;
    for (const auto& header : m_headers) {
        widths.push_back(displayWidth(header));
    }
    for (const auto& row : m_rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    auto printRow = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size()) {
                line.append(widths[i] - displayWidth(cells[i]) + 2, ' ');
            }
        }
        // The last cell may be empty: no trailing blanks.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    printRow(m_headers);
    for (const auto& row : m_rows) {
        printRow(row);
    }
}

std::size_t displayWidth(const std::string& text)
{
    // Count every byte that does not continue a multi-byte sequence.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string formatDate(time_t when)
{
    if (when == 0) {
        return {};
    }
    std::tm local{};
    if (!localtime_r(&when, &local)) {
        return {};
    }
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

std::string productStatusText(const OrvelSubscription::ProductStatus& status)
{
    namespace Code = OrvelSubscription::ProductCode;
    switch (status.code) {
    case Code::Subscribed:
        return I18n("Subscribed");
    case Code::NotSubscribed:
        return I18n("Not subscribed");
    case Code::Expired:
        return I18n("Expired");
    case Code::Future:
        return I18n("Future");
    default:
        return status.message;
    }
}

value toJson(const std::map<std::string, std::string>& details)
{
    value object = value::object();
    for (const auto& [key, text] : details) {
        object[key] = detailValue(key, text);
    }
    return object;
}

namespace {

/// The fields every result record starts with.
template <typename Status>
value statusObject(const Status& status)
{
    value object = value::object();
    object["code"] = value::number(status.code);
    object["message"] = str(status.message);
    return object;
}

/// A record with nothing beyond code, message and details.
template <typename Status>
value plainStatus(const Status& status)
{
    value object = statusObject(status);
    object["details"] = toJson(status.details);
    return object;
}

} // namespace

value toJson(const OrvelSubscription::ClientStatus& status)
{
    return plainStatus(status);
}

value toJson(const InterfaceCandidates::ServiceStatus& status)
{
    return plainStatus(status);
}

value toJson(const InterfaceCandidates::ConfigStatus& status, bool typed)
{
    const auto typedValue = [typed](const std::pair<std::string, std::string>& option, const std::string& text) {
        return typed ? optionValue(option, text) : str(text);
    };
    // Options nest by section: {"server": {"port": 443, ...}, ...}.
    value options = value::object();
    for (const auto& [option, text] : status.options) {
        if (!options.has_field(option.first)) {
            options[option.first] = value::object();
        }
        options[option.first][option.second] = typedValue(option, text);
    }
    value object = statusObject(status);
    // The value of the one option a get or set concerns has that option's type.
    object["value"] = status.options.size() == 1 ? typedValue(status.options.begin()->first, status.value)
                                                 : str(status.value);
    object["options"] = options;
    return object;
}

value toJson(const OrvelSubscription::AttachStatus& status)
{
    value products = value::array();
    std::size_t i = 0;
    for (const auto& id : status.productIds) {
        products[i++] = str(id);
    }
    value object = statusObject(status);
    object["productIds"] = products;
    object["details"] = toJson(status.details);
    return object;
}

value toJson(const OrvelSubscription::RefreshStatus& status)
{
    const auto serials = [](const std::set<std::string>& items) {
        value list = value::array();
        std::size_t i = 0;
        for (const auto& item : items) {
            list[i++] = str(item);
        }
        return list;
    };
    value object = statusObject(status);
    object["added"] = serials(status.added);
    object["removed"] = serials(status.removed);
    object["details"] = toJson(status.details);
    return object;
}

value toJson(const OrvelSubscription::AutoAttachStatus& status)
{
    value attached = value::array();
    for (std::size_t i = 0; i < status.attached.size(); ++i) {
        attached[i] = toJson(status.attached[i]);
    }
    value object = statusObject(status);
    object["attached"] = attached;
    object["details"] = toJson(status.details);
    return object;
}

value toJson(const OrvelSubscription::ProductStatus& status)
{
    // Validity as seconds since the epoch, 0 when no certificate backs it.
    value lifeTime = value::object();
    lifeTime["notBefore"] = value::number(static_cast<int64_t>(status.lifeTime.first));
    lifeTime["notAfter"] = value::number(static_cast<int64_t>(status.lifeTime.second));
    value object = statusObject(status);
    object["id"] = str(status.id);
    object["name"] = str(status.name);
    object["serial"] = str(status.serial);
    object["details"] = toJson(status.details);
    object["lifeTime"] = lifeTime;
    return object;
}

value toJson(const std::list<OrvelSubscription::ProductStatus>& statuses)
{
    value array = value::array();
    std::size_t i = 0;
    for (const auto& status : statuses) {
        array[i++] = toJson(status);
    }
    return array;
}

value toJson(const OrvelSubscription::PoolMap& pools)
{
    value object = value::object();
    for (const auto& [poolId, products] : pools) {
        object[poolId] = toJson(products);
    }
    return object;
}

} // namespace cli
