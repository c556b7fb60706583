// The requests of the server operations: one member of OrvelClient each,
// built here and sent through the transport (orvelclient.cpp).

#include "client/orvelclient.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
namespace json = web::json;

namespace {

const char* const JSON_TYPE = "application/json";

// Both headers are set on every request that calls this, including GET and DELETE without a body,
// so the server answers in JSON.
void setJsonHeaders(http_request& request)
{
    request.headers().add(web::http::header_names::content_type, JSON_TYPE);
    request.headers().add(web::http::header_names::accept, JSON_TYPE);
}

std::string pathQuery(const std::string& path, const std::string& query)
{
    // An empty query gives the bare path with no trailing "?"; for example "/consumers" with
    // "owner=x" gives "/consumers?owner=x".
    return query.empty() ? path : path + "?" + query;
}

/// A request that does the same when sent twice (RFC 9110, 9.2.2).
bool repeatable(const http_request& request)
{
    const auto& method = request.method();
    // POST is left out, so registerConsumer, regenerateIdentity and createEntitlement are sent
    // only once even when the server answers 429 or 503.
    return method == methods::GET || method == methods::HEAD || method == methods::PUT || method == methods::DEL;
}

OrvelClient::Sleeper& sleeper()
{
    // A function-local static: one sleeper for the whole process, shared by every client. It stays
    // empty unless setSleeper fills it, and send then sleeps the thread for real.
    static OrvelClient::Sleeper s_sleeper;
    return s_sleeper;
}

/// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), read without the
/// locale, which may name months otherwise.
std::optional<std::time_t> parseHttpDate(const std::string& text)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {};
    char month[4] = {};
    std::tm parts{};
    char zone[4] = {};
    // All eight fields must be read and the zone must be exactly "GMT". For "Sun, 06 Nov 1994
    // 08:49:37 GMT" this gives weekday "Sun", day 6, month "Nov", year 1994 and time 08:49:37. The
    // weekday is read but never checked.
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %3s", weekday, &parts.tm_mday, month, &parts.tm_year,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, zone) != 8 ||
        std::string(zone) != "GMT") {
        return std::nullopt;
    }
    // -1 stays when no name in MONTHS matches, which rejects the text below. The comparison is
    // case-sensitive, so "nov" fails; "Nov" gives 10.
    parts.tm_mon = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::string(month) == MONTHS[i]) {
            parts.tm_mon = i;
        }
    }
    if (parts.tm_mon < 0 || parts.tm_year < 1970) {
        return std::nullopt;
    }
    // tm_year counts from 1900, so 1994 becomes 94. timegm reads the fields as UTC whatever the
    // local time zone is, and its -1 failure value becomes no value.
    parts.tm_year -= 1900;
    const std::time_t when = timegm(&parts);
    return when == static_cast<std::time_t>(-1) ? std::nullopt : std::optional<std::time_t>(when);
}

std::string utcText(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    // The output, for example "1994-11-06 08:49:37 UTC" (23 characters), fits the 32-byte buffer.
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

/// How long to wait before asking an overloaded server again: what its
/// Retry-After says (seconds or a date), else 1, 2, 4 seconds; capped, plus
/// up to a fifth more (at least half a second) at random.
std::chrono::milliseconds retryDelay(const http_response& response, unsigned attempt)
{
    // The base wait is 2^attempt seconds: attempt 0 waits 1 s, 1 waits 2 s, 2 waits 4 s. The
    // exponent stops at 10 so the shift stays bounded.
    std::chrono::milliseconds wait = std::chrono::seconds(1LL << std::min(attempt, 10u));
    const auto header = response.headers().find("Retry-After");
    if (header != response.headers().end()) {
        const std::string value = header->second;
        // Only plain digits, at most eight of them, are read as seconds, so stoll cannot overflow.
        // A value with a sign, spaces or more digits is tried as a date instead.
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 9) {
            wait = std::chrono::seconds(std::stoll(value));
        } else if (const auto when = parseHttpDate(value)) {
            // A date already past gives a wait of 0 rather than a negative one.
            wait = std::chrono::seconds(std::max<std::int64_t>(0, *when - std::time(nullptr)));
        }
    }
    wait = std::min<std::chrono::milliseconds>(wait, OrvelClient::RETRY_WAIT_CAP);
    // Each thread seeds its own generator once, so threads never share its state.
    static thread_local std::mt19937 random{std::random_device{}()};
    // For example, a 4000 ms wait has a spread of 800 and returns 4000 to 4800 ms. A 1000 ms wait
    // has a spread of 200, raised to 500, and returns 1000 to 1500 ms.
    const auto spread = std::max<std::chrono::milliseconds::rep>(500, wait.count() / 5);
    return wait +
           std::chrono::milliseconds(std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, spread)(random));
}

} // namespace

void OrvelClient::setSleeper(Sleeper sleeper)
{
    ::sleeper() = std::move(sleeper);
}

void OrvelClient::noteServerDate(const http_response& response)
{
    const auto header = response.headers().find("Date");
    // With a transport failure or no Date header, m_serverTime and m_clockSkew keep whatever an
    // earlier answer set.
    if (response.status_code() == TRANSPORT_FAILURE || header == response.headers().end()) {
        return;
    }
    const auto when = parseHttpDate(header->second);
    if (!when) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    m_serverTime = *when;
    // Positive when the server is ahead: a server time of 1000 against a local time of 940 gives
    // 60.
    m_clockSkew = static_cast<std::int64_t>(*when) - static_cast<std::int64_t>(now);
    // A process-wide flag: exchange lets exactly one caller, on any thread and for any client,
    // print the warning. Later skews are still recorded but not shown.
    static std::atomic<bool> s_warned{false};
    if (std::llabs(*m_clockSkew) > CLOCK_SKEW_LIMIT.count() && !s_warned.exchange(true)) {
        Logger::printShown(Logger::WARNING,
                           I18n("This host's clock says {} but the server {} says {}: certificates are judged valid or "
                                "expired by the clock, so set it right (for example 'timedatectl set-ntp true').",
                                utcText(now), serverName(), utcText(*when)));
    }
}

template <typename Build> http_response OrvelClient::send(Build&& build, BodyReader* reader)
{
    // The count is per call of send: it limits this call's retries and is shown in the warning.
    m_overloadRetries = 0;
    for (;;) {
        std::optional<http_request> request;
        try {
            // build runs again on every attempt, so any state it reads inside, such as the
            // consumer's uuid, is read anew. Any exception it throws ends the call through
            // failTransport with an empty response.
            request = build();
        } catch (const std::invalid_argument& e) {
            failTransport(I18n("Cannot send the request: \"{}\" is not a valid path segment.", e.what()));
            return http_response();
        } catch (const std::exception& e) {
            failTransport(I18n("Cannot send the request: {}", e.what()));
            return http_response();
        }
        // The server refuses an identity whose validity has ended, in the
        // handshake or with 401; saying so here names the date and the way
        // out instead of a TLS error.
        if (m_callback == Callback::Certificate) {
            // Checked before every attempt, and only when the client authenticates with the
            // consumer certificate.
            if (const auto expired = expiredIdentityMessage(m_consumer())) {
                failTransport(I18n(expired->c_str()));
                return http_response();
            }
        }
        if (reader != nullptr) {
            // The reader is prepared with each new request before it is sent, so a retry starts it
            // over.
            reader->prepare(*request);
        }
        http_response response = execRequest(*request, reader);
        // Done before the status test, so 429 and 503 answers also update the clock skew.
        noteServerDate(response);
        const auto status = response.status_code();
        // With 429 or 503 on a repeatable request, the loop goes on until MAX_RETRIES retries have
        // run, so at most MAX_RETRIES + 1 requests are sent.
        if ((status != web::http::status_codes::TooManyRequests &&
             status != web::http::status_codes::ServiceUnavailable) ||
            !repeatable(*request) || m_overloadRetries >= MAX_RETRIES) {
            return response;
        }
        // Uses the count before it is raised: the first retry passes attempt 0 and waits about 1
        // s.
        const std::chrono::milliseconds wait = retryDelay(response, m_overloadRetries);
        ++m_overloadRetries;
        Logger::printShown(Logger::WARNING, I18n("The server {} is overloaded ({}); asking again in {} ms ({} of {}).",
                                                 serverName(), status, wait.count(), m_overloadRetries, MAX_RETRIES));
        // The installed sleeper replaces the real sleep. It receives the same wait and decides how
        // long, if at all, to block.
        if (::sleeper()) {
            ::sleeper()(wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

template <typename Build> http_response OrvelClient::sendDelete(Build&& build)
{
    // A DELETE is sent a second time only when it failed in transport and the transport marked the
    // answer as lost. build is passed as an lvalue so it can be used again for that second send.
    http_response response = send(build);
    if (response.status_code() != TRANSPORT_FAILURE || !m_answerLost) {
        return response;
    }
    Logger::print(Logger::WARNING, I18n("The server's answer was lost; asking once more on a new connection."));
    response = send(build);
    // Set after the second send whatever it returns, so callers can tell that the request went
    // twice.
    m_retried = true;
    return response;
}

http_response OrvelClient::registerConsumer(const std::string& owner, const json::value& consumer,
                                            const std::vector<std::string>& activationKeys)
{
    return send([&] {
        http_request request(methods::POST);
        std::string query = makeQuerry({{"owner", owner}}, false);
        if (!activationKeys.empty()) {
            // The comma separates the keys, so it stays unencoded.
            std::string keys;
            for (const std::string& key : activationKeys) {
                // Each key is percent-encoded on its own and joined with commas. Keys "k1" and
                // "k2" add "&activation_keys=k1,k2".
                keys += (keys.empty() ? "" : ",") + web::uri::encode_data_string(key);
            }
            query += "&activation_keys=" + keys;
        }
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers"}), query)));
        setJsonHeaders(request);
        // Sent as bytes: the library's text and JSON body setters reinterpret
        // a char buffer as bytes, which the sanitizers rightly reject.
        const std::string body = consumer.serialize();
        request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        return request;
    });
}

http_response OrvelClient::getConsumer(const std::string& uuid)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::updateConsumer(const std::string& uuid, const json::value& update)
{
    return send([&] {
        http_request request(methods::PUT);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        const std::string body = update.serialize();
        request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        return request;
    });
}

http_response OrvelClient::regenerateIdentity(const std::string& uuid)
{
    return send([&] {
        // A POST with no body to the consumer's path. Being POST, it is never repeated on 429 or
        // 503.
        http_request request(methods::POST);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getOwnersList(const std::string& user)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"users", user, "owners"})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getOwner(const std::string& key)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"owners", key})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::unregisterConsumer(const std::string& uuid)
{
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getIntermediatesCertificates()
{
    return send([&] {
        // Published beside the API, not under the gateway prefix.
        http_request request(methods::GET);
        // A fixed absolute path: makePath and its prefix are not applied.
        request.set_request_uri(web::uri("/system/ca-certificate"));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::createEntitlement(const std::string& poolId, const std::string& grade)
{
    return send([&] {
        // Read inside build, so each attempt uses the consumer's uuid at that moment.
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::POST);
        request.set_request_uri(web::uri(pathQuery(makePath({"consumers", uuid, "entitlements"}),
                                                   makeQuerry({{"pool", poolId}, {"grade", grade}}, false))));
        return request;
    });
}

http_response OrvelClient::getEntitlementSerialList()
{
    return send([&] {
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "certificates", "serials"})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::getEntitlementCertificate(const std::string& serial)
{
    return send([&] {
        const std::string uuid = m_consumer().getUuid();
        http_request request(methods::GET);
        request.set_request_uri(web::uri(
            pathQuery(makePath({"consumers", uuid, "certificates"}), makeQuerry({{"serials", serial}}, false))));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::listPools(const std::string& owner, const std::string& uuid)
{
    return send([&] {
        http_request request(methods::GET);
        request.set_request_uri(
            web::uri(pathQuery(makePath({"owners", owner, "pools"}), makeQuerry({{"consumer", uuid}}, false))));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::listPools(const std::string& owner, const std::string& uuid, BodyReader& reader)
{
    // Same request as the overload above, but the reader is handed to send, which prepares it for
    // each attempt and passes it to execRequest.
    return send(
        [&] {
            http_request request(methods::GET);
            request.set_request_uri(
                web::uri(pathQuery(makePath({"owners", owner, "pools"}), makeQuerry({{"consumer", uuid}}, false))));
            setJsonHeaders(request);
            return request;
        },
        &reader);
}

http_response OrvelClient::remove(const std::string& uuid, const std::string& entitlementId)
{
    // sendDelete gives this DELETE its single resend when the answer is lost.
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "entitlements", entitlementId})));
        setJsonHeaders(request);
        return request;
    });
}

http_response OrvelClient::removeAllEntitlements(const std::string& uuid)
{
    return sendDelete([&] {
        http_request request(methods::DEL);
        request.set_request_uri(web::uri(makePath({"consumers", uuid, "entitlements"})));
        setJsonHeaders(request);
        return request;
    });
}
