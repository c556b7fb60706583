#pragma once

// JSON objects in the form the real server gives them: every member of the
// kind present (null where unset), further members than the library reads,
// dates as "2026-08-21T14:51:27+0000".

#include "dataset.h"
#include "state.h"

#include <cpprest/json.h>

#include <string>

namespace orvelserver {

struct ObjectContext {
    const DataSet& data;
    std::time_t started; ///< creation date of the objects of the data set
};

web::json::value ownerObject(const Owner& owner, const ObjectContext& ctx);
/// The short owner form nested in consumers and pools.
web::json::value ownerRef(const Owner& owner);
web::json::value poolObject(const Pool& pool, const ObjectContext& ctx);
web::json::value consumerObject(const ConsumerRecord& consumer, const ObjectContext& ctx);
/// Certificate object: "id", "key", "cert", "serial" (full serial object), dates.
web::json::value certificateObject(const std::string& id, const IssuedCert& cert, std::time_t created);
/// Entry of the serial list: only "serial" carries a value.
web::json::value serialListEntry(const std::string& serial);
web::json::value entitlementObject(const Entitlement& entitlement, const ConsumerRecord& consumer, const Pool& pool,
                                   const ObjectContext& ctx);
/// The error body: "displayMessage", "requestUuid" and, for a deleted consumer, "deletedId".
web::json::value errorObject(const std::string& message, const std::string& requestUuid,
                             const std::string& deletedId = {});

/// A JSON number holding a decimal serial exactly (64-bit integer, never a double).
web::json::value serialNumber(const std::string& decimal);

} // namespace orvelserver
