/*
 * Each operation sends one request through OrvelClient and turns the response into a Result: the
 * decoded answer, or success, for a wanted status, and a Failure otherwise. failureOf covers a
 * missing answer or an unwanted status. unreadable covers a success status whose body could not be
 * read. decoded and succeeded share the status test. unregisterConsumer, removeEntitlement and
 * removeAllEntitlements read the status themselves, because a retried DELETE can get 404 or 410
 * after its first answer was lost.
 */
#include "serverapi/serverapi.h"

#include "client/clientutils.h"
#include "client/orvelclient.h"
#include "log/i18n.h"

#include <exception>
#include <initializer_list>

using web::http::http_response;
namespace json = web::json;
using codes = web::http::status_codes;

namespace serverapi {

namespace {

// A linear scan; every wanted list here holds one or two codes.
bool among(web::http::status_code status, std::initializer_list<web::http::status_code> wanted)
{
    for (const auto code : wanted) {
        if (status == code) {
            return true;
        }
    }
    return false;
}

/// The failure of a request that got no answer, or an answer it does not
/// succeed with. Reads the body (the server's error text).
Failure failureOf(const OrvelClient& client, const http_response& response)
{
    Failure failure;
    // getResponseError fills the message with the server's error text or with the transport's
    // account.
    client.getResponseError(response, failure.message);
    // When no answer came, status stays 0 and the kind is Transport.
    if (response.status_code() == OrvelClient::TRANSPORT_FAILURE) {
        failure.kind = Failure::Kind::Transport;
        failure.answerLost = client.answerLost();
    } else {
        failure.kind = Failure::Kind::Refused;
        failure.status = response.status_code();
    }
    // Recorded for both kinds of failure, so callers can tell when the answer came to a second
    // DELETE.
    failure.retried = client.lastRequestRetried();
    return failure;
}

Failure unreadable(const http_response& response, const std::string& cause)
{
    Failure failure;
    // Said after what could not be done ("Cannot get owner: ...").
    failure.message = I18n("the server's answer could not be read ({}). Check that server.baseurl, server.port and "
                           "server.prefix name the subscription server, then try again",
                           cause)
                          .str();
    failure.cause = cause;
    failure.kind = Failure::Kind::Unreadable;
    // Keeps the success status that came with the unreadable body, such as 200.
    failure.status = response.status_code();
    return failure;
}

/// The answer, read by decode, when its status is one of wanted.
template <typename Decode>
auto decoded(const OrvelClient& client, const http_response& response,
             std::initializer_list<web::http::status_code> wanted, Decode decode)
    -> Result<decltype(decode(json::value()))>
{
    // With an unwanted status the body is read as the server's error text and is not decoded.
    if (!among(response.status_code(), wanted)) {
        return failureOf(client, response);
    }
    try {
        // extract_json(true) ignores the content type. Any exception from parsing or decoding,
        // whether a JSON type error or std::invalid_argument, becomes an Unreadable failure with
        // its what() text.
        return decode(response.extract_json(true).get());
    } catch (const std::exception& e) {
        return unreadable(response, e.what());
    }
}

Status succeeded(const OrvelClient& client, const http_response& response,
                 std::initializer_list<web::http::status_code> wanted)
{
    if (!among(response.status_code(), wanted)) {
        return failureOf(client, response);
    }
    return {};
}

// Passes the parsed JSON through unchanged for callers that read it themselves.
const auto asIs = [](const json::value& answer) { return answer; };

} // namespace

Result<json::value> registerConsumer(OrvelClient& client, const std::string& owner, const json::value& consumer,
                                     const std::vector<std::string>& activationKeys)
{
    return decoded(client, client.registerConsumer(owner, consumer, activationKeys), {codes::OK, codes::Created}, asIs);
}

Result<json::value> getConsumer(OrvelClient& client, const std::string& uuid)
{
    return decoded(client, client.getConsumer(uuid), {codes::OK}, asIs);
}

Status updateConsumer(OrvelClient& client, const std::string& uuid, const json::value& update)
{
    return succeeded(client, client.updateConsumer(uuid, update), {codes::OK, codes::NoContent});
}

Result<json::value> regenerateIdentity(OrvelClient& client, const std::string& uuid)
{
    return decoded(client, client.regenerateIdentity(uuid), {codes::OK}, asIs);
}

Result<Deletion> unregisterConsumer(OrvelClient& client, const std::string& uuid)
{
    const http_response response = client.unregisterConsumer(uuid);
    const auto code = response.status_code();
    // 200 and 204 mean the consumer was deleted now.
    if (code == codes::OK || code == codes::NoContent) {
        return Deletion::Done;
    }
    // 410 always counts as already deleted. A 404 counts only on a retried request, where the
    // first, unanswered attempt may have done the deletion; without a retry, a 404 is a refusal.
    if (code == codes::Gone || (client.lastRequestRetried() && code == codes::NotFound)) {
        return Deletion::AlreadyGone;
    }
    return failureOf(client, response);
}

Result<std::vector<OrvelSubscription::Organization>> getOwners(OrvelClient& client, const std::string& user)
{
    return decoded(client, client.getOwnersList(user), {codes::OK}, organizations);
}

Result<std::string> getContentAccessMode(OrvelClient& client, const std::string& owner)
{
    return decoded(client, client.getOwner(owner), {codes::OK}, contentAccessMode);
}

Result<std::string> getIntermediateCertificates(OrvelClient& client)
{
    const http_response response = client.getIntermediatesCertificates();
    if (response.status_code() != codes::OK) {
        return failureOf(client, response);
    }
    // The body is returned as text without parsing, and only status 200 counts.
    return utils::copyBody(response);
}

Result<std::set<std::string>> attachPool(OrvelClient& client, const std::string& poolId, const std::string& grade)
{
    return decoded(client, client.createEntitlement(poolId, grade), {codes::OK, codes::Created}, providedProductIds);
}

Result<std::set<std::string>> getCertificateSerials(OrvelClient& client)
{
    return decoded(client, client.getEntitlementSerialList(), {codes::OK}, certificateSerials);
}

Result<std::optional<CertificateAndKey>> getCertificate(OrvelClient& client, const std::string& serial)
{
    return decoded(client, client.getEntitlementCertificate(serial), {codes::OK}, certificateAndKey);
}

Status removeEntitlement(OrvelClient& client, const std::string& uuid, const std::string& entitlementId)
{
    const http_response response = client.remove(uuid, entitlementId);
    const auto code = response.status_code();
    // A retried removal that gets 404 or 410 is treated as done, because the first attempt, whose
    // answer was lost, may have removed it.
    if (client.lastRequestRetried() && (code == codes::NotFound || code == codes::Gone)) {
        return {};
    }
    return succeeded(client, response, {codes::OK, codes::NoContent});
}

Result<std::optional<std::int64_t>> removeAllEntitlements(OrvelClient& client, const std::string& uuid)
{
    const http_response response = client.removeAllEntitlements(uuid);
    const auto code = response.status_code();
    // 204 succeeds without a count; a 200 answer must carry an integer deletedRecords, so
    // {"deletedRecords": 3} gives 3.
    if (code == codes::NoContent) {
        return std::optional<std::int64_t>();
    }
    if (code != codes::OK) {
        return failureOf(client, response);
    }
    std::string shape;
    try {
        const json::value body = response.extract_json(true).get();
        if (body.is_object() && body.has_field("deletedRecords") && body.at("deletedRecords").is_integer()) {
            return std::optional<std::int64_t>(body.at("deletedRecords").as_number().to_int64());
        }
        // Any other body is serialized into the cause, so the message shows what arrived.
        shape = body.serialize();
    } catch (const std::exception& e) {
        shape = e.what();
    }
    // Both a body of the wrong shape and a body that could not be parsed end as an Unreadable
    // failure.
    return unreadable(response, shape);
}

} // namespace serverapi
