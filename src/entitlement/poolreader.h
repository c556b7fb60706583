#pragma once

#include <orvel-subscription/orvelsubscription.h>

#include <ctime>
#include <string>
#include <string_view>

namespace OrvelSubscription {
class ProductStatusProvider;
}

namespace entitlement {

/// Reads the server's pool list, as JSON text, straight into the listing's
/// records: one pass over the text, no JSON tree, only the members a record
/// shows are decoded. The result and every exception (web::json's, with
/// its words) are those of entitlement::compilePoolList over the parsed
/// text. Text that is not a well-formed JSON array, and the rare forms this
/// reader does not decode itself (a repeated member, a number that is not a
/// plain integer), are handed to the JSON library, so they end exactly as
/// they did there. pattern and now are compilePoolList's.
OrvelSubscription::PoolMap readPoolList(std::string_view text, const OrvelSubscription::ProductStatusProvider& statuses,
                                        const std::string& pattern = {}, std::time_t now = std::time(nullptr));

} // namespace entitlement
