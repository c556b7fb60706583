/*
 * Checks two static readers of server JSON: one turns a serial list into a set of decimal serial
 * strings, the other collects product ids from an attach answer. Each case parses literal JSON
 * with web::json::value::parse and compares the returned set. For refused serial lists, it
 * compares the exact text of the std::invalid_argument that is thrown.
 */
#include "entitlement/attachservice.h"
#include "entitlement/certificatesync.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using OrvelSubscription::AttachService;
using OrvelSubscription::CertificateSync;

namespace {

// Parses and extracts in one step, so each case can be written as a JSON literal. The result is a
// set, which ignores order and merges repeated serials.
std::set<std::string> serials(const std::string& json)
{
    return CertificateSync::extractCertificateSerials(web::json::value::parse(json));
}

TEST(AttachExtract, CertificateSerials)
{
    // Numbers and strings of decimal digits are both accepted. 1e3 counts because its value, 1000,
    // is whole. Keys of an item other than serial are ignored.
    const struct {
        const char* json;
        std::set<std::string> expected;
    } cases[] = {
        // Random 63-bit serials must not pass through a double.
        {R"([{"serial": 1136728618843292596}])", {"1136728618843292596"}},
        {R"([{"serial": 9223372036854775807}, {"serial": 18446744073709551615}])",
         {"9223372036854775807", "18446744073709551615"}},
        {R"([{"serial": 1234}, {"serial": "5678"}])", {"1234", "5678"}},
        {R"([{"serial": 1e3}, {"id": null, "serial": 7, "revoked": null}])", {"1000", "7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serials(c.json), c.expected);
    }
    // An empty list is a valid answer with no serials, unlike null or an object, which are refused
    // below.
    EXPECT_EQ(serials("[]"), std::set<std::string>{});
}

// One item that is no serial makes the whole list unusable, whatever the
// others hold: refresh would otherwise remove what the list leaves out.
TEST(AttachExtract, ListWithAnItemWithoutSerialIsRefused)
{
    // The expected text gives the item's position counted from 1 and quotes the item as serialised
    // back. So 7.9 shows with full double precision and 1e20 shows as 1e+20.
    const struct {
        const char* json;
        const char* reason;
    } cases[] = {
        {R"([{"serial": 1}, {"serial": null}])", R"(item 2 ({"serial":null}) has no serial that is a whole number)"},
        {"[5]", "item 1 (5) has no serial that is a whole number"},
        {R"([{"serial": "x"}])", R"(item 1 ({"serial":"x"}) has no serial that is a whole number)"},
        {R"([{"serial": "5A"}])", R"(item 1 ({"serial":"5A"}) has no serial that is a whole number)"},
        {R"([{"serial": ""}])", R"(item 1 ({"serial":""}) has no serial that is a whole number)"},
        {R"([{"serial": 7.9}])", R"(item 1 ({"serial":7.9000000000000004}) has no serial that is a whole number)"},
        {R"([{"serial": -5}])", R"(item 1 ({"serial":-5}) has no serial that is a whole number)"},
        {R"([{"serial": 1e20}])", R"(item 1 ({"serial":1e+20}) has no serial that is a whole number)"},
        {R"([{"serial": {"id": 1}}])", R"(item 1 ({"serial":{"id":1}}) has no serial that is a whole number)"},
        {R"([{"serial": true}])", R"(item 1 ({"serial":true}) has no serial that is a whole number)"},
        {R"([{"id": 3}])", R"(item 1 ({"id":3}) has no serial that is a whole number)"},
        {R"({"serial": 1})", R"(the answer is not a list but {"serial":1})"},
        {"null", "the answer is not a list but null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            serials(c.json);
            // Reaching this point means the reader returned a set instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared, so any change of wording in the reader breaks these
            // cases.
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
}

TEST(AttachExtract, ProductIds)
{
    const auto ids = [](const std::string& json) {
        return AttachService::extractProductIds(web::json::value::parse(json));
    };
    // Collected: each pool's own productId and the productId of every provided product. Passed
    // over: provided entries without productId, a null provided list, and items without a pool.
    // The repeated id 1 appears once.
    EXPECT_EQ(ids(R"([
        {"pool": {"productId": "1", "providedProducts": [{"productId": "1"}, {"productId": "2"}]}},
        {"pool": {"productId": "2", "providedProducts": [{"productId": "3"}, {"productName": "x"}]}},
        {"pool": {"productId": "4", "providedProducts": null}},
        {"id": "no pool"}
    ])"),
              (std::set<std::string>{"1", "2", "3", "4"}));
    // An answer that is an object rather than a list yields an empty set, not an error.
    EXPECT_TRUE(ids(R"({"pool": {"productId": "1"}})").empty());
    // A pool without its product id is a malformed answer.
    EXPECT_THROW(ids(R"([{"pool": {"providedProducts": []}}])"), web::json::json_exception);
}

} // namespace
