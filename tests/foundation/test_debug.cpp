#include "log/debug.h"
#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace http = web::http;

const std::string KEY_PEM = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nc2VjcmV0\n"
                            "-----END PRIVATE KEY-----\n";
const std::string CERT_PEM = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";

std::string green(const std::string& text)
{
    return "\x1b[32m" + text + "\x1b[0m";
}
std::string red(const std::string& text)
{
    return "\x1b[31m" + text + "\x1b[0m";
}
std::string blue(const std::string& text)
{
    return "\x1b[34m" + text + "\x1b[0m";
}
std::string yellow(const std::string& text)
{
    return "\x1b[33m" + text + "\x1b[0m";
}

class TraceTest : public TestRootFixture {
protected:
    template <typename F> std::string captured(F&& print)
    {
        testing::internal::CaptureStdout();
        print();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(TraceTest, SwitchesAcceptOneAndTrueInAnyCase)
{
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true},   {"true", true}, {"TRUE", true}, {"True", true},
        {"yes", false},        {"on", false}, {"2", false},   {"", false},    {"true ", false},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        testRoot().setEnv("OV_DEBUG_PRINT_REQUEST", value);
        EXPECT_EQ(debug::isDebugRequestEnabled(), enabled);
        EXPECT_FALSE(debug::isDebugResponseEnabled());
    }
    testRoot().setEnv("OV_DEBUG_PRINT_REQUEST_HEADER", "1");
    testRoot().setEnv("OV_DEBUG_PRINT_REQUEST_BODY", "true");
    testRoot().setEnv("OV_DEBUG_PRINT_RESPONSE", "TRUE");
    EXPECT_TRUE(debug::isDebugRequestHeaderEnabled());
    EXPECT_TRUE(debug::isDebugRequestBodyEnabled());
    EXPECT_TRUE(debug::isDebugResponseEnabled());
}

TEST_F(TraceTest, RequestLine)
{
    http::http_request request(http::methods::POST);
    request.set_request_uri("/api/consumers?owner=org");
    const std::string out = captured([&] { debug::printRequest(request); });
    EXPECT_EQ(out, green("Request:") + " " + red("POST") + " " + red("/api/consumers?owner=org") + " " +
                       red(request.http_version().to_utf8string()) + "\n");
}

TEST_F(TraceTest, HeaderBlock)
{
    http::http_request request(http::methods::GET);
    EXPECT_EQ(captured([&] { debug::printHeaders(request.headers()); }), green("Headers:") + "\n" + blue("{ }") + "\n");

    request.headers().add("Content-Type", "application/json");
    request.headers().add("Accept", "application/json");
    EXPECT_EQ(captured([&] { debug::printHeaders(request.headers()); }),
              green("Headers:") + "\n" +
                  blue("{\n    \"Accept\": \"application/json\",\n    \"Content-Type\": \"application/json\"\n}") +
                  "\n");
}

TEST_F(TraceTest, AuthorizationValueIsRedacted)
{
    http::http_request request(http::methods::GET);
    request.headers().add("authorization", "Basic YWRtaW46c2VjcmV0");
    request.headers().add("Proxy-Authorization", "opaque-token");
    const std::string out = captured([&] { debug::printHeaders(request.headers()); });
    EXPECT_THAT(out, HasSubstr("\"authorization\": \"Basic <redacted>\""));
    EXPECT_THAT(out, HasSubstr("\"Proxy-Authorization\": \"<redacted>\""));
    EXPECT_THAT(out, Not(HasSubstr("YWRtaW46c2VjcmV0")));
    EXPECT_THAT(out, Not(HasSubstr("opaque-token")));
    // The request itself still carries the credentials.
    EXPECT_EQ(request.headers()["authorization"], "Basic YWRtaW46c2VjcmV0");
}

TEST_F(TraceTest, BodyIsPrintedAndStillSent)
{
    http::http_request request(http::methods::POST);
    EXPECT_EQ(captured([&] { debug::printRequestBody(request); }), green("Body:") + " " + yellow("{ }") + "\n");

    const std::string body = R"({"name":"host","facts":{"arch":"x86_64"}})";
    request.set_body(body, "application/json");
    EXPECT_EQ(captured([&] { debug::printRequestBody(request); }), green("Body:") + " " + yellow(body) + "\n");
    EXPECT_EQ(request.extract_string().get(), body);
}

TEST_F(TraceTest, PrivateKeyInBodyIsRedacted)
{
    // Raw PEM text and the JSON-escaped form a key takes inside a document.
    web::json::value document;
    document["cert"] = web::json::value::string(CERT_PEM);
    document["key"] = web::json::value::string(KEY_PEM);
    for (const std::string& body : {CERT_PEM + KEY_PEM, document.serialize()}) {
        http::http_request request(http::methods::POST);
        request.set_body(body);
        const std::string out = captured([&] { debug::printRequestBody(request); });
        EXPECT_THAT(out, Not(HasSubstr("c2VjcmV0")));
        EXPECT_THAT(out, Not(HasSubstr("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC")));
        EXPECT_THAT(out, HasSubstr("-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----"));
        EXPECT_THAT(out, HasSubstr("MIIBcert"));
        EXPECT_EQ(request.extract_string().get(), body);
    }
}

TEST_F(TraceTest, KeyBlocksOfEveryKindAndUnterminatedOnes)
{
    EXPECT_EQ(debug::redactSecrets("a-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END RSA PRIVATE KEY-----b"),
              "a-----BEGIN RSA PRIVATE KEY-----<redacted>-----END RSA PRIVATE KEY-----b");
    EXPECT_EQ(debug::redactSecrets("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAA"),
              "-----BEGIN ENCRYPTED PRIVATE KEY-----<redacted>");
    EXPECT_EQ(debug::redactSecrets("-----BEGIN EC PRIVATE KEY-----X-----END PRIVATE KEY-----tail"),
              "-----BEGIN EC PRIVATE KEY-----<redacted>");
    EXPECT_EQ(debug::redactSecrets(CERT_PEM), CERT_PEM);
    EXPECT_EQ(debug::redactSecrets("-----BEGIN "), "-----BEGIN ");
}

TEST_F(TraceTest, ResponseIsPrintedWhenComplete)
{
    http::http_response response(http::status_codes::OK);
    web::json::value body;
    body["uuid"] = web::json::value::string("b5f1");
    body["idCert"]["key"] = web::json::value::string(KEY_PEM);
    response.set_body(body);
    response.headers().add("Authorization", "Bearer abc.def");
    // As the HTTP library does once a received body is complete.
    response._get_impl()->_complete(0);

    const std::string out = captured([&] { debug::printResponse(response); });
    EXPECT_EQ(out.rfind(green("Response:") + " \x1b[31mHTTP/1.1 200 OK", 0), 0u) << out;
    EXPECT_THAT(out, HasSubstr("\"uuid\":\"b5f1\""));
    EXPECT_THAT(out, Not(HasSubstr("c2VjcmV0")));
    EXPECT_THAT(out, Not(HasSubstr("abc.def")));
    EXPECT_THAT(out, HasSubstr("Authorization: Bearer <redacted>"));
    // Printing did not consume the body.
    EXPECT_EQ(response.extract_json().get().at("uuid").as_string(), "b5f1");
}

} // namespace
