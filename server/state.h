#pragma once

// The server's mutable state: the pools with their consumed counts and the
// consumers registered since the start (or the last reset), with their
// entitlements. Guarded by the service's mutex.

#include "dataset.h"
#include "issuer.h"

#include <cpprest/json.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvelserver {

struct Entitlement {
    std::string id;
    std::string poolId;
    std::string certId; ///< id of the certificate object
    IssuedCert cert;
    std::time_t created = 0;
};

struct ConsumerRecord {
    std::string id; ///< internal 32-hex id
    std::string uuid;
    std::string name;
    std::string owner; ///< owner key
    std::string username;
    std::string type = "system";
    web::json::value facts = web::json::value::object();
    web::json::value installedProducts = web::json::value::array();
    std::string idCertId;
    IssuedCert idCert;
    std::time_t created = 0;
    std::time_t updated = 0;
    std::time_t lastCheckin = 0; ///< 0: never checked in
    unsigned checkins = 0;       ///< PUT /consumers/UUID received
    unsigned identitiesIssued = 1;
    bool deleted = false;
    std::vector<Entitlement> entitlements;
    /// Organisation mode only: the content-access certificate (no pool).
    std::optional<Entitlement> contentAccess;

    /// The entitlement certificates and the content-access certificate, in listing order.
    std::vector<const Entitlement*> certificates() const;
};

struct State {
    std::vector<Pool> pools;
    std::map<std::string, ConsumerRecord> consumers; ///< by UUID, deleted ones kept for 410

    Pool* findPool(const std::string& id);
};

} // namespace orvelserver
