#pragma once

// The subscription server's operations, one function each, above the
// transport (client/orvelclient.h): each sends one request through the
// client it is given, with the authentication the caller has set on it,
// and returns the answer read into what the library uses, or one Failure
// (serverapi/failure.h) saying why not. The services decide what a
// failure means for their operation; none of them reads a status code or
// an answer body of its own.

#include "serverapi/decode.h"
#include "serverapi/failure.h"

#include <cpprest/json.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class OrvelClient;

namespace serverapi {

/// How a deletion went.
enum class Deletion {
    Done,        ///< the server deleted it now
    AlreadyGone, ///< it was gone already, or our first request, whose answer was lost, deleted it
};

/// POST /consumers?owner=...: the new consumer (its uuid, owner, idCert).
/// Never sent twice: a failure with answerLost means it may have been made.
Result<web::json::value> registerConsumer(OrvelClient& client, const std::string& owner,
                                          const web::json::value& consumer,
                                          const std::vector<std::string>& activationKeys);

/// GET /consumers/UUID: the server's record of the consumer.
Result<web::json::value> getConsumer(OrvelClient& client, const std::string& uuid);

/// PUT /consumers/UUID: the members of update replace what the server has.
Status updateConsumer(OrvelClient& client, const std::string& uuid, const web::json::value& update);

/// POST /consumers/UUID: the consumer with a newly issued identity certificate.
Result<web::json::value> regenerateIdentity(OrvelClient& client, const std::string& uuid);

/// DELETE /consumers/UUID. A consumer the server had deleted already (410),
/// or that a lost first request deleted (404 to the second asking), is
/// AlreadyGone.
Result<Deletion> unregisterConsumer(OrvelClient& client, const std::string& uuid);

/// GET /users/USER/owners: the user's organisations, in the server's order.
Result<std::vector<OrvelSubscription::Organization>> getOwners(OrvelClient& client, const std::string& user);

/// GET /owners/KEY: the organisation's content access mode ("entitlement"
/// when it names none).
Result<std::string> getContentAccessMode(OrvelClient& client, const std::string& owner);

/// GET of the intermediate certificates the server publishes: their PEM text.
Result<std::string> getIntermediateCertificates(OrvelClient& client);

/// POST of an entitlement to pool poolId for the consumer: the products the
/// new entitlements provide. Never sent twice. A failure of kind Unreadable
/// means that the entitlement exists, only its products are not known.
Result<std::set<std::string>> attachPool(OrvelClient& client, const std::string& poolId, const std::string& grade);

/// GET of the serials of the consumer's certificates (serverapi::certificateSerials).
Result<std::set<std::string>> getCertificateSerials(OrvelClient& client);

/// GET of the certificate with that serial and its key; nothing when the
/// server does not know the serial.
Result<std::optional<CertificateAndKey>> getCertificate(OrvelClient& client, const std::string& serial);

/// DELETE of one entitlement of the consumer. Gone on the second asking
/// (our lost first request removed it) counts as removed.
Status removeEntitlement(OrvelClient& client, const std::string& uuid, const std::string& entitlementId);

/// DELETE of every entitlement of the consumer: how many the server says it
/// removed, nothing when it answered without a body (204). An answer with a
/// body that does not say how many is Unreadable, its text the cause: it may
/// come from something in between that removed nothing.
Result<std::optional<std::int64_t>> removeAllEntitlements(OrvelClient& client, const std::string& uuid);

} // namespace serverapi
