/*
 * Renders the library's result records for people and scripts. For text output, Table measures
 * each cell once as it will be shown, escaping control and invalid bytes through visibleText, then
 * pads columns to the widest cell when printed. For JSON, every record is built from statusObject,
 * detail and option text becomes numbers or booleans by key, and every string and key passes
 * through validUtf8. sequenceLength and decode are the shared UTF-8 reader beneath validUtf8,
 * visibleText and displayWidth.
 */
#include "output.h"

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace cli {

namespace {

using web::json::value;

// Declared ahead because it is defined in the later unnamed namespace block, which is the same
// namespace within this file.
std::string validUtf8(std::string_view text);

// JSON text is UTF-8: a byte that is not part of a valid sequence (a name
// from a broken or hostile source) cannot be written as it is and becomes
// U+FFFD, so that the document stays readable by every JSON parser.
value str(const std::string& text)
{
    return value::string(validUtf8(text));
}

// Scripts get numbers and truth values as such. The library's records carry
// every value as text; these are the ones that are not text by nature.
value number(const std::string& text)
{
    // An empty value becomes null rather than 0 or an empty string.
    if (text.empty()) {
        return value::null();
    }
    errno = 0;
    char* end = nullptr;
    // The whole text must be a base-10 integer within long long. "42" becomes 42, while "4x" stops
    // early and an out-of-range value sets ERANGE, so both stay strings. strtoll skips leading
    // blanks and takes a sign, so " -5" becomes -5.
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return str(text);
    }
    return value::number(static_cast<int64_t>(parsed));
}

value flag(const std::string& text)
{
    // Only these four spellings become booleans; anything else, such as "yes", stays a string.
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
    namespace Detail = OrvelSubscription::Detail;
    // Keys are matched by name; a key not listed here keeps its text as a string.
    if (key == Detail::Quantity || key == Detail::Consumed || key == Detail::DeletedAtServer || key == Detail::Starts) {
        return number(text);
    }
    if (key == Detail::Deleted || key == Detail::Skipped || key == Detail::ExpiresSoon ||
        key == Detail::AlreadyAttached) {
        return flag(text);
    }
    return str(text);
}

value optionValue(const std::pair<std::string, std::string>& option, const std::string& text)
{
    // Only the port of the server section becomes a number, while insecure and syslog become
    // booleans in whichever section they appear.
    if (option == std::pair<std::string, std::string>{"server", "port"}) {
        return number(text);
    }
    if (option.second == "insecure" || option.second == "syslog") {
        return flag(text);
    }
    return str(text);
}

} // namespace

Table::Table(std::vector<std::string> headers) : m_header(shown(std::move(headers)))
{ }

// Cells are taken by value so they can be rewritten in place. A cell "a", tab, "b" is stored as
// "a\x09b" with width 6, and print writes the stored text.
Table::Line Table::shown(std::vector<std::string> cells)
{
    // Widths are those of the text as shown, escapes included.
    Line line;
    line.widths.reserve(cells.size());
    for (auto& cell : cells) {
        // Printable ASCII, most of any table, is shown as it is.
        if (std::all_of(cell.begin(), cell.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
            line.widths.push_back(cell.size());
            continue;
        }
        cell = visibleText(cell);
        line.widths.push_back(displayWidth(cell));
    }
    line.cells = std::move(cells);
    return line;
}

void Table::addRow(std::vector<std::string> cells)
{
    // Missing cells become empty and extra ones are dropped, so every row has the header's column
    // count. print relies on this when it reads row.widths[i] for each header column.
    cells.resize(m_header.cells.size());
    m_rows.push_back(shown(std::move(cells)));
}

void Table::print(std::ostream& out) const
{
    // A column is as wide as its widest cell, header included.
    std::vector<std::size_t> widths = m_header.widths;
    for (const Line& row : m_rows) {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row.widths[i]);
        }
    }
    std::string text;
    const auto printLine = [&](const Line& row) {
        text.clear();
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            text += row.cells[i];
            if (i + 1 < row.cells.size()) {
                // Each column but the last is padded to its width plus two blanks. With widths {5,
                // 3}, a first cell "ab" of width 2 is followed by 5 blanks.
                text.append(widths[i] - row.widths[i] + 2, ' ');
            }
        }
        // The last cell may be empty: no trailing blanks.
        text.erase(text.find_last_not_of(' ') + 1);
        // For a line of nothing but blanks, find_last_not_of returns npos and npos + 1 wraps to 0,
        // so the whole line is erased before this newline.
        text += '\n';
        out << text;
    };
    printLine(m_header);
    for (const Line& row : m_rows) {
        printLine(row);
    }
}

namespace {

/// Length of the valid UTF-8 sequence at text[i] (shortest form, no
/// surrogates, at most U+10FFFF), or 0 when the byte there starts none.
std::size_t sequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Every byte below 0x80 counts as a one-byte sequence, controls included. Leads C0 and C1 fall
    // outside the ranges below because they could only encode overlong forms.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the second byte must be A0 or more to exclude overlong forms. After ED it must
        // stop at 9F, so surrogates D800 to DFFF are rejected.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 the second byte must be 90 or more to exclude overlong forms. After F4 it must
        // stop at 8F, keeping code points within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes 80 to BF in lead position and leads F5 to FF start no sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        // Only the second byte has narrowed bounds; later bytes accept any continuation value.
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

char32_t decode(std::string_view text, std::size_t i, std::size_t length)
{
    static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // length must come from sequenceLength and be nonzero. leadMask, indexed by length, keeps the
    // payload bits of the lead byte, and each continuation byte adds six bits. For bytes C3 A9, C3
    // & 1F is 3, then (3 << 6) | 0x29 gives 0xE9.
    char32_t code = static_cast<unsigned char>(text[i]) & leadMask[length];
    for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return code;
}

void appendEscape(std::string& out, const char* prefix, unsigned value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    out += prefix;
    // Writes exactly digits hex digits, most significant first: value 0x1B with 2 digits appends
    // "1b" after the prefix.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

// Characters that take two columns (East Asian wide and full-width forms,
// the common emoji blocks) or none (combining marks, zero-width spaces).
unsigned columns(char32_t code)
{
    // Nothing below the combining diacritical marks is wide or zero-width.
    if (code < 0x0300) {
        return 1;
    }
    static const std::pair<char32_t, char32_t> zero[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
        {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
    static const std::pair<char32_t, char32_t> wide[] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    const auto within = [code](const auto& ranges) {
        return std::any_of(std::begin(ranges), std::end(ranges),
                           [code](const auto& range) { return code >= range.first && code <= range.second; });
    };
    if (within(zero)) {
        return 0;
    }
    // A code in neither list takes one column.
    return within(wide) ? 2 : 1;
}

std::string validUtf8(std::string_view text)
{
    std::string valid;
    valid.reserve(text.size());
    // Each invalid byte is replaced on its own. A three-byte sequence cut to two bytes therefore
    // yields two replacement characters, each three bytes long where the input had one.
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = sequenceLength(text, i); length > 0) {
            valid.append(text, i, length);
            i += length;
        } else {
            valid += "\xef\xbf\xbd";
            ++i;
        }
    }
    return valid;
}

} // namespace

std::string visibleText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        // C0 controls and DEL arrive here with length 1 and are caught by the byte test. They and
        // invalid bytes are written as the raw byte in hex, so a newline becomes "\x0a".
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            appendEscape(shown, "\\x", byte, 2);
            ++i;
            continue;
        }
        if (const char32_t code = decode(text, i, length); code >= 0x80 && code <= 0x9F) {
            appendEscape(shown, "\\u", code, 4);
        } else {
            shown.append(text, i, length);
        }
        i += length;
    }
    return shown;
}

std::size_t displayWidth(const std::string& text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII, most of any table, takes one column a byte.
        if (const auto byte = static_cast<unsigned char>(text[i]); byte >= 0x20 && byte < 0x7F) {
            ++width;
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            // A byte that is not UTF-8 is never shown raw; count it as one.
            ++width;
            ++i;
            continue;
        }
        // Control bytes also reach here with length 1, and columns counts them as one.
        width += columns(decode(text, i, length));
        i += length;
    }
    return width;
}

std::string formatDate(time_t when)
{
    // A zero time means no date and gives an empty string, as does a failed conversion.
    if (when == 0) {
        return {};
    }
    std::tm local{};
    if (!localtime_r(&when, &local)) {
        return {};
    }
    char buffer[32] = {};
    // Uses local time; the fixed format fits the 32-byte buffer for any four-digit year.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

std::string productStatusText(const OrvelSubscription::ProductStatus& status)
{
    namespace Code = OrvelSubscription::ProductCode;
    // Codes without a label here show the record's own message instead.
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
        // Keys come out in the map's sorted order. Each key is made valid UTF-8, while the raw key
        // picks the value's type.
        object[validUtf8(key)] = detailValue(key, text);
    }
    return object;
}

namespace {

/// The fields every result record starts with.
template <typename Status> value statusObject(const Status& status)
{
    value object = value::object();
    object["code"] = value::number(status.code);
    object["message"] = str(status.message);
    return object;
}

/// A record with nothing beyond code, message and details.
template <typename Status> value plainStatus(const Status& status)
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
    // With typed false, every option value stays a string.
    const auto typedValue = [typed](const std::pair<std::string, std::string>& option, const std::string& text) {
        return typed ? optionValue(option, text) : str(text);
    };
    // Options nest by section: {"server": {"port": 443, ...}, ...}.
    value options = value::object();
    for (const auto& [option, text] : status.options) {
        const std::string section = validUtf8(option.first);
        // A section object is created the first time one of its options appears.
        if (!options.has_field(section)) {
            options[section] = value::object();
        }
        options[section][validUtf8(option.second)] = typedValue(option, text);
    }
    // A record holding only server.port with value "443" gets "value": 443; with several options,
    // or none, the value stays a string.
    value object = statusObject(status);
    // The value of the one option a get or set concerns has that option's type.
    object["value"] =
        status.options.size() == 1 ? typedValue(status.options.begin()->first, status.value) : str(status.value);
    object["options"] = options;
    return object;
}

value toJson(const OrvelSubscription::AttachStatus& status)
{
    value products = value::array();
    std::size_t i = 0;
    // Indexing past the end of a JSON array grows it, so the products fill in order from index 0.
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
    // The sets yield their serials in sorted order.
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

void addHealth(value& object, const OrvelSubscription::HealthStatus& health)
{
    // A zero time means unknown and is written as null.
    const auto time = [](time_t when) { return when ? value::number(static_cast<int64_t>(when)) : value::null(); };
    object["contentAccessMode"] = health.contentAccessMode.empty() ? value::null() : str(health.contentAccessMode);
    object["identityNotAfter"] = time(health.identityNotAfter);
    // An empty serial means no earliest certificate, written as null rather than an object.
    if (health.earliest.serial.empty()) {
        object["earliestNotAfter"] = value::null();
    } else {
        value earliest = value::object();
        earliest["serial"] = str(health.earliest.serial);
        earliest["product"] = str(health.earliest.product);
        earliest["notAfter"] = time(health.earliest.notAfter);
        object["earliestNotAfter"] = earliest;
    }
    object["lastSuccessfulRefresh"] = time(health.lastSuccessfulRefresh);
    // A nonzero failure time marks that a failure was recorded.
    if (health.lastFailure) {
        value failure = value::object();
        failure["time"] = time(health.lastFailure);
        failure["cause"] = str(health.lastFailureCause);
        object["lastFailure"] = failure;
    } else {
        object["lastFailure"] = value::null();
    }
    object["refreshFailures"] = value::number(static_cast<uint64_t>(health.refreshFailures));
    // clockSkewKnown alone decides null, so a known skew of 0 is written as 0.
    object["clockSkewSeconds"] =
        health.clockSkewKnown ? value::number(static_cast<int64_t>(health.clockSkew)) : value::null();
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
    // Unlike the health times, zero is kept here as the number 0, not null.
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
        // Each pool id becomes a key holding that pool's products as an array.
        object[validUtf8(poolId)] = toJson(products);
    }
    return object;
}

} // namespace cli
