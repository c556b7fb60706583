/*
 * Turns the server's JSON pool objects into listing records. compilePoolList walks the array and
 * hands each pool to compilePool, which skips pools without an id or not matching the glob
 * pattern, works out the pool's dates once, and builds one record per provided product (or one for
 * the pool itself) through makeProduct. makeProduct starts from the ProductStatusProvider's record
 * for the product id and sets id, name and the detail fields from the JSON over it. The has/add
 * callbacks let compilePool feed a PoolMap or any other collector in list order. parseServerDate
 * and poolValidity turn the pool's start and end text into the "validity" detail.
 */
#include "entitlement/poolrecords.h"

#include "entitlement/productstatus.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/productname.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;

namespace entitlement {

namespace {

// The server sends null for members without a value; such a member lists as
// empty text. A missing member still raises the JSON library's exception.
std::string textMember(const web::json::value& object, const std::string& key)
{
    // at() raises the JSON library's exception for a missing key, and as_string() does so for a
    // value that is neither null nor a string.
    const web::json::value& value = object.at(key);
    return value.is_null() ? std::string() : value.as_string();
}

std::string integerMember(const web::json::value& object, const std::string& key)
{
    const web::json::value& value = object.at(key);
    if (value.is_null()) {
        return {};
    }
    // as_number() raises for a non-number; a non-integral number keeps its JSON spelling, so 2.5
    // lists as "2.5".
    const web::json::number& number = value.as_number();
    if (!number.is_integral()) {
        return value.serialize();
    }
    // Negative numbers are held signed, all others unsigned: read each as
    // what it is so that no value passes through a double.
    return number.is_uint64() ? std::to_string(number.to_uint64()) : std::to_string(number.to_int64());
}

// A lasting empty array lets a null "providedProducts" be referenced like a real one without
// binding to a temporary.
const web::json::value s_noProducts = web::json::value::array();

/// A member that may be missing or null: empty text then.
std::string optionalText(const web::json::value& object, const char* key)
{
    if (!object.has_field(key)) {
        return {};
    }
    const web::json::value& value = object.at(key);
    // Unlike textMember, nothing raises here: a number, an object or a null all read as empty
    // text.
    return value.is_string() ? value.as_string() : std::string();
}

/// The pool's validity as every record of the pool carries it.
std::map<std::string, std::string> poolDates(const web::json::value& pool, std::time_t now)
{
    return poolValidity(optionalText(pool, "startDate"), optionalText(pool, "endDate"), now);
}

/// "YYYY-MM-DDTHH:MM:SS" at the start of text, every field in digits, into
/// parts as sscanf("%4d-%2d-%2dT%2d:%2d:%2d") fills them.
bool readFixedDate(const std::string& text, std::tm& parts)
{
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd";
    // The shape is 19 characters; shorter text goes to the sscanf path in parseServerDate.
    if (text.size() < sizeof SHAPE - 1) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof SHAPE; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) {
            return false;
        }
    }
    // Every place was checked as a digit above, so no sign, space or overflow can reach this sum.
    const auto number = [&text](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    parts.tm_year = number(0, 4);
    // The month stays 1-based, as sscanf would leave it; parseServerDate checks its range and
    // converts it.
    parts.tm_mon = number(5, 2);
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    return true;
}

bool memberMatches(const std::string& pattern, const web::json::value& object, const char* key)
{
    return globMatches(pattern, optionalText(object, key));
}

} // namespace

std::optional<std::time_t> parseServerDate(const std::string& text)
{
    std::tm parts{};
    int consumed = 0;
    // The form the server writes, a digit in every place, is read directly
    // (a listing reads two dates per pool); any other text as sscanf reads it.
    if (readFixedDate(text, parts)) {
        // Matches the %n count of the sscanf branch, so the fraction and zone are read from the
        // same position either way.
        consumed = 19;
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                           &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
               consumed != 19) {
        // Fails when a field is missing or the six fields do not span exactly 19 characters, as
        // with "2026-8-21T...", where consumed falls short.
        return std::nullopt;
    }
    std::size_t pos = static_cast<std::size_t>(consumed);
    // The digits of a fraction of a second are skipped, never used.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
    }
    long offset = 0;
    const std::string zone = text.substr(pos);
    // The zone must be the whole remainder: "Z", "+HHMM" or "+HH:MM". Empty text, or anything
    // after the zone, gives nullopt.
    if (zone == "Z") {
        offset = 0;
    } else if ((zone.size() == 5 || (zone.size() == 6 && zone[3] == ':')) && (zone[0] == '+' || zone[0] == '-')) {
        const std::string digits = zone.size() == 5 ? zone.substr(1) : zone.substr(1, 2) + zone.substr(4);
        const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        if (!std::all_of(digits.begin(), digits.end(), isDigit)) {
            return std::nullopt;
        }
        // "+05:30" gives digits "0530" and offset (5*60+30)*60 = 19800; subtracting it below turns
        // local time into UTC.
        offset = (std::stol(digits.substr(0, 2)) * 60 + std::stol(digits.substr(2))) * 60;
        if (zone[0] == '-') {
            offset = -offset;
        }
    } else {
        return std::nullopt;
    }
    if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0; timegm reads the parts as UTC.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return timegm(&parts) - offset;
}

std::map<std::string, std::string> poolValidity(const std::string& startDate, const std::string& endDate,
                                                std::time_t now)
{
    std::map<std::string, std::string> dates{{OrvelSubscription::Detail::StartDate, startDate},
                                             {OrvelSubscription::Detail::EndDate, endDate}};
    const auto start = parseServerDate(startDate);
    const auto end = parseServerDate(endDate);
    if (start && end) {
        // Both ends count as valid here: with start 1000 and end 2000, now 2000 is "valid" and
        // 2001 is "expired". When either date cannot be read, only the two texts are listed and no
        // "validity" key is set.
        dates[OrvelSubscription::Detail::Validity] = now < *start ? "future" : now > *end ? "expired" : "valid";
    }
    return dates;
}

bool globMatches(const std::string& pattern, const std::string& text)
{
    // Empty text never matches, not even "*"; fnmatch returns 0 on a match.
    return !text.empty() && ::fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

bool poolMatches(const web::json::value& pool, const std::string& pattern)
{
    if (pattern.empty()) {
        return true;
    }
    // optionalText makes a missing or non-string member a non-match instead of an exception.
    if (memberMatches(pattern, pool, "productId") || memberMatches(pattern, pool, "productName")) {
        return true;
    }
    if (!pool.has_field("providedProducts") || !pool.at("providedProducts").is_array()) {
        return false;
    }
    // Entries that are not objects are passed over.
    for (const web::json::value& product : pool.at("providedProducts").as_array()) {
        if (product.is_object() &&
            (memberMatches(pattern, product, "productId") || memberMatches(pattern, product, "productName"))) {
            return true;
        }
    }
    return false;
}

ProductStatus makeProduct(const web::json::value& product, const ProductStatusProvider& statuses)
{
    ProductFields fields;
    fields.name = textMember(product, "productName");
    fields.id = textMember(product, "productId");
    const web::json::value& licenses = product.at("licenses");
    // A null "licenses" leaves grade, architecture and version empty; otherwise only the first
    // license is read, and at(0) on an empty array raises.
    const web::json::value* license = licenses.is_null() ? &licenses : &licenses.at(0);
    if (!license->is_null()) {
        fields.grade = textMember(*license, "grade");
        fields.architecture = textMember(*license, "architecture");
        fields.version = textMember(*license, "version");
    }
    fields.quantity = integerMember(product, "quantity");
    fields.consumed = integerMember(product, "consumed");
    return makeProduct(std::move(fields), statuses);
}

ProductStatus makeProduct(ProductFields&& fields, const ProductStatusProvider& statuses)
{
    ProductStatus status = statuses.status(fields.id);
    status.id = std::move(fields.id);
    status.name = std::move(fields.name);
    // Assigned, not emplaced: these keys replace the provider's values, even with empty text.
    status.details[OrvelSubscription::Detail::Quantity] = std::move(fields.quantity);
    status.details[OrvelSubscription::Detail::Consumed] = std::move(fields.consumed);
    status.details[OrvelSubscription::Detail::Grade] = std::move(fields.grade);
    status.details[OrvelSubscription::Detail::Architecture] = std::move(fields.architecture);
    status.details[OrvelSubscription::Detail::Version] = std::move(fields.version);
    // The provider knows the installed product; its values take precedence
    // over what the name suggests.
    status.details.emplace(OrvelSubscription::Detail::Edition, utils::getProductEdition(status.name));
    status.details.emplace(OrvelSubscription::Detail::Execution, utils::getProductExecution(status.name));
    return status;
}

void compilePool(const web::json::value& pool, const ProductStatusProvider& statuses, const std::string& pattern,
                 std::time_t now, const std::function<bool(const std::string&)>& has,
                 const std::function<void(const std::string&, ProductStatus&&)>& add)
{
    // A missing "id" raises; a null one reads as empty and is skipped with a warning.
    const std::string poolId = textMember(pool, "id");
    if (poolId.empty()) {
        Logger::print(Logger::WARNING, I18n("Skipping a pool without id in server response"));
        return;
    }
    // A filtered-out pool adds nothing and does not mark its id as seen.
    if (!poolMatches(pool, pattern)) {
        return;
    }
    // Worked out once per pool, since every record of the pool gets the same dates.
    const std::map<std::string, std::string> dates = poolDates(pool, now);
    const auto withDates = [&](ProductStatus status) {
        // insert keeps any key the record already has.
        status.details.insert(dates.begin(), dates.end());
        return status;
    };
    const web::json::value& member = pool.at("providedProducts");
    // A missing member raises in at(), and a value other than null or an array raises in
    // as_array().
    const web::json::array& provided = member.is_null() ? s_noProducts.as_array() : member.as_array();
    if (provided.size() > 0) {
        // All records are built before any is added, so a product that raises leaves none of this
        // pool's records behind.
        std::vector<ProductStatus> products;
        for (const web::json::value& product : provided) {
            products.push_back(withDates(makeProduct(product, statuses)));
        }
        for (ProductStatus& product : products) {
            add(poolId, std::move(product));
        }
        return;
    }
    // A pool without provided products stands for its own product; an
    // earlier entry for the same id wins.
    if (!has(poolId)) {
        add(poolId, withDates(makeProduct(pool, statuses)));
    }
}

OrvelSubscription::PoolMap compilePoolList(const web::json::value& pools, const ProductStatusProvider& statuses,
                                           const std::string& pattern, std::time_t now)
{
    OrvelSubscription::PoolMap result;
    // as_array() raises when the list is not an array.
    for (const web::json::value& pool : pools.as_array()) {
        compilePool(
            pool, statuses, pattern, now, [&result](const std::string& id) { return result.count(id) != 0; },
            [&result](const std::string& id, ProductStatus&& product) { result[id].push_back(std::move(product)); });
    }
    return result;
}

} // namespace entitlement
