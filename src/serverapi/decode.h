#pragma once

// The server's answers read into what the library uses. Each decoder throws
// (std::invalid_argument or the JSON library's exception) on an answer it
// cannot read whole; the operations (serverapi.h) turn that into a failure.

#include <orvel-subscription/callbacks.h>

#include <cpprest/json.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace serverapi {

/// An entitlement certificate with its key, as the server sends them.
struct CertificateAndKey {
    std::string cert;
    std::string key;
};

/// The decimal serials of the consumer's certificates. One item without a
/// serial that is a whole number makes the whole list unusable: refresh
/// removes what the list leaves out, so a list read in part would cost the
/// host entitlements the server still has.
std::set<std::string> certificateSerials(const web::json::value& answer);

/// The first certificate and key of the answer; nothing for an empty list
/// (the server leaves out serials it does not know).
std::optional<CertificateAndKey> certificateAndKey(const web::json::value& answer);

/// The products of the pools of the entitlements in the answer (each pool's
/// product and the products it provides).
std::set<std::string> providedProductIds(const web::json::value& answer);

/// Every owner object of the answer, in order, with its display name (the
/// key when it has none); an object without a key is not readable.
std::vector<OrvelSubscription::Organization> organizations(const web::json::value& answer);

/// The organisation's content access mode; "entitlement" when it names none.
std::string contentAccessMode(const web::json::value& owner);

} // namespace serverapi
