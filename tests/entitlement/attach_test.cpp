#include "entitlement/attachservice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using OrvelSubscription::AttachService;

namespace {

std::set<std::string> serials(const std::string& json)
{
    return AttachService::extractCertificateSerials(web::json::value::parse(json));
}

TEST(AttachExtract, CertificateSerials)
{
    const struct {
        const char* json;
        std::set<std::string> expected;
    } cases[] = {
        // Random 63-bit serials must not pass through a double.
        {R"([{"serial": 1136728618843292596}])", {"1136728618843292596"}},
        {R"([{"serial": 9223372036854775807}, {"serial": 18446744073709551615}])",
         {"9223372036854775807", "18446744073709551615"}},
        {R"([{"serial": 1234}, {"serial": "5A"}])", {"1234", "5A"}},
        {R"([{"serial": 7.9}, {"serial": 1e3}])", {"7", "1000"}},
        // Not serials: negative or beyond 64 bits; a fraction truncates to 0.
        {R"([{"serial": -5}, {"serial": 1e20}, {"serial": -0.5}])", {"0"}},
        {R"([{"serial": {"id": 1}}, {"serial": null}, {"serial": true}, {"id": 3}, 4])", {}},
        {R"({"serial": 1})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serials(c.json), c.expected);
    }
    EXPECT_EQ(serials("[]"), std::set<std::string>{});
}

TEST(AttachExtract, ProductIds)
{
    const auto ids = [](const std::string& json) {
        return AttachService::extractProductIds(web::json::value::parse(json));
    };
    EXPECT_EQ(ids(R"([
        {"pool": {"productId": "1", "providedProducts": [{"productId": "1"}, {"productId": "2"}]}},
        {"pool": {"productId": "2", "providedProducts": [{"productId": "3"}, {"productName": "x"}]}},
        {"pool": {"productId": "4", "providedProducts": null}},
        {"id": "no pool"}
    ])"),
              (std::set<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(ids(R"({"pool": {"productId": "1"}})").empty());
    // A pool without its product id is a malformed answer.
    EXPECT_THROW(ids(R"([{"pool": {"providedProducts": []}}])"), web::json::json_exception);
}

} // namespace
