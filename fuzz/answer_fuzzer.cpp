// Server answers: the first byte chooses the status (and whether the answer
// says it is JSON), the rest is the body. The answer goes through every
// function that reads one: the pool list, the attach answer, the serial
// list, the certificate answer, the owner list, the consumer object and the
// error body, each given an answer of its own since a body is read once.

#include "fuzzroot.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "entitlement/attachservice.h"
#include "entitlement/certificatesync.h"
#include "store/installedproductmanager.h"
#include "entitlement/listservice.h"
#include "entitlement/poolrecords.h"
#include "entitlement/productstatus.h"
#include "store/consumer.h"
#include "registration/registerservice.h"
#include "serverapi/decode.h"
#include "utils/singleton.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using web::http::http_response;
using web::json::value;

constexpr web::http::status_code STATUSES[] = {200, 201, 204, 301, 400, 401, 403, 404, 410, 500, 503, 65535};

struct Answer {
    web::http::status_code status;
    std::string contentType;
    std::string body;

    // A body of bytes, as the network delivers it (a body set from a
    // std::string is read through a buffer of another character type, which
    // the sanitizer reports inside the HTTP library's headers).
    http_response make() const
    {
        http_response response(status);
        response.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        response.headers().set_content_type(contentType);
        return response;
    }
};

/// A malformed answer may raise the JSON library's exception: the services
/// and the front end turn that into a failed operation. Anything else (a
/// crash, a sanitizer report, a hang) is a finding.
void tolerate(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const web::json::json_exception&) {
    } catch (const std::exception&) { }
}

value parsed(const Answer& answer)
{
    // As the services read it: the declared type decides, except for the
    // owner and consumer answers (read with the type ignored).
    try {
        return answer.make().extract_json().get();
    } catch (const std::exception&) { }
    try {
        return answer.make().extract_json(true).get();
    } catch (const std::exception&) {
        return value::null();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzing::FuzzRoot& root = fuzzing::FuzzRoot::instance();
    if (size == 0) {
        return 0;
    }
    static OrvelClient client;
    const Answer answer{STATUSES[(data[0] & 0x7F) % std::size(STATUSES)],
                        (data[0] & 0x80) ? "text/plain" : "application/json",
                        std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
    const value body = parsed(answer);

    // The scratch root has no products or entitlements: every status is the
    // same, and read once.
    static const auto statuses = OrvelSubscription::ProductStatusProvider::current(
        *Singleton<Config>::instance(), *Singleton<InstalledProductManager>::instance());
    tolerate([&] { (void)ListService::compileOutput(body, statuses); });
    if (body.is_array()) {
        for (const value& element : body.as_array()) {
            tolerate([&] { (void)entitlement::makeProduct(element, statuses); });
        }
    }
    tolerate([&] { (void)OrvelSubscription::AttachService::extractProductIds(body); });
    tolerate([&] { (void)OrvelSubscription::CertificateSync::extractCertificateSerials(body); });
    tolerate([&] { (void)serverapi::certificateAndKey(body); });
    tolerate([&] { (void)OrvelSubscription::IntermediateState::ownerKeys(serverapi::organizations(body)); });
    tolerate([&] {
        Consumer consumer;
        consumer.fromJson(body);
        (void)consumer.isValid();
    });

    std::string message;
    OrvelClient::getResponseError(body, message);
    OrvelClient::printResponseError(body);
    client.getResponseError(answer.make(), message);
    tolerate([&] { OrvelClient::printResponseError(answer.make()); });
    tolerate([&] { (void)serverapi::contentAccessMode(body); });
    tolerate([&] { (void)serverapi::providedProductIds(body); });

    root.reset();
    return 0;
}
