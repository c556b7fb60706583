/*
 * Reads the server's JSON answers into serial sets, a certificate and key, product ids,
 * organisations and a content access mode. A serial is accepted as a digit string or as a
 * non-negative whole number that fits in 64 bits, and is always returned as decimal text.
 * certificateSerials throws on the first unusable item. The other decoders skip what they do not
 * need, but the JSON library throws when a field they require is missing or has another type.
 */
#include "serverapi/decode.h"

#include "log/i18n.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace serverapi {

namespace {

// Decimal digits of a numeric serial, or no value for a number that is not
// a serial (negative, or beyond 64 bits).
std::optional<std::string> serialDigits(const web::json::number& number)
{
    // An integral JSON number is a serial only if it fits in uint64; negative values fail
    // is_uint64.
    if (number.is_integral()) {
        if (!number.is_uint64()) {
            return std::nullopt;
        }
        return std::to_string(number.to_uint64());
    }
    // A number held as a double still counts when it is whole: 42.0 becomes "42", while 42.5 and
    // -1.0 are refused.
    const double value = number.to_double();
    // 2^64 is exact as a double; anything at or above it does not fit. A
    // fraction is no serial at all.
    if (!(value >= 0.0) || value >= 18446744073709551616.0 || std::trunc(value) != value) {
        return std::nullopt;
    }
    return std::to_string(static_cast<std::uint64_t>(value));
}

std::optional<std::string> serialOf(const web::json::value& element)
{
    if (!element.is_object() || !element.has_field("serial")) {
        return std::nullopt;
    }
    const web::json::value& serial = element.at("serial");
    if (serial.is_string()) {
        const std::string& text = serial.as_string();
        // Only ASCII digits are allowed, with no sign or spaces; the text is kept as sent, so the
        // string "007" and the number 7 are different entries.
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return text;
        }
    } else if (serial.is_number()) {
        return serialDigits(serial.as_number());
    }
    return std::nullopt;
}

} // namespace

std::set<std::string> certificateSerials(const web::json::value& answer)
{
    if (!answer.is_array()) {
        throw std::invalid_argument(I18n("the answer is not a list but {}", answer.serialize()).str());
    }
    std::set<std::string> serials;
    // Counted from 1 for the message, so the first bad element is reported as item 1.
    size_t index = 0;
    for (const web::json::value& element : answer.as_array()) {
        ++index;
        std::optional<std::string> digits = serialOf(element);
        if (!digits) {
            throw std::invalid_argument(
                I18n("item {} ({}) has no serial that is a whole number", index, element.serialize()).str());
        }
        // Duplicate serials collapse into one set entry.
        serials.insert(std::move(*digits));
    }
    return serials;
}

std::optional<CertificateAndKey> certificateAndKey(const web::json::value& answer)
{
    // A non-array or an empty list gives no value instead of an exception.
    if (!answer.is_array() || answer.size() == 0) {
        return std::nullopt;
    }
    const web::json::value& certificate = answer.at(0);
    // Only the first element is read; at and as_string throw when "cert" or "key" is missing or is
    // not a string.
    return CertificateAndKey{certificate.at("cert").as_string(), certificate.at("key").as_string()};
}

std::set<std::string> providedProductIds(const web::json::value& answer)
{
    std::set<std::string> ids;
    if (!answer.is_array()) {
        return ids;
    }
    for (const web::json::value& entitlement : answer.as_array()) {
        // Entitlements without a pool are skipped, but a pool without a string productId throws.
        if (!entitlement.has_field("pool")) {
            continue;
        }
        const web::json::object& pool = entitlement.at("pool").as_object();
        ids.insert(pool.at("productId").as_string());
        const auto provided = pool.find("providedProducts");
        if (provided == pool.end() || !provided->second.is_array()) {
            continue;
        }
        for (const web::json::value& product : provided->second.as_array()) {
            if (product.has_string_field("productId")) {
                ids.insert(product.at("productId").as_string());
            }
        }
    }
    return ids;
}

std::vector<OrvelSubscription::Organization> organizations(const web::json::value& answer)
{
    std::vector<OrvelSubscription::Organization> owners;
    if (!answer.is_array()) {
        return owners;
    }
    for (const web::json::value& owner : answer.as_array()) {
        if (!owner.is_object()) {
            continue;
        }
        // Non-objects are skipped, but an object without a string "key" throws through at or
        // as_string.
        OrvelSubscription::Organization organization{owner.at("key").as_string(), {}};
        if (owner.has_string_field("displayName")) {
            organization.displayName = owner.at("displayName").as_string();
        }
        // A missing or empty display name falls back to the key.
        if (organization.displayName.empty()) {
            organization.displayName = organization.key;
        }
        owners.push_back(std::move(organization));
    }
    return owners;
}

std::string contentAccessMode(const web::json::value& owner)
{
    if (owner.is_object() && owner.has_string_field("contentAccessMode")) {
        return owner.at("contentAccessMode").as_string();
    }
    return "entitlement";
}

} // namespace serverapi
