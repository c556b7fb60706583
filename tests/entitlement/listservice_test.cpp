#include "entitlement/listservice.h"
#include "entitlement/poolreader.h"
#include "entitlement/productstatus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;

namespace {

web::json::value parse(const std::string& text)
{
    return web::json::value::parse(text);
}

// A product object as the gateway sends it; fields can be replaced by JSON text.
std::string product(const std::string& id, const std::string& name,
                    const std::string& extra = R"("quantity": 10, "consumed": 2)",
                    const std::string& licenses =
                        R"([{"grade": "g1", "architecture": "x86_64", "version": "2.0"}])")
{
    return R"({"productId": )" + id + R"(, "productName": )" + name + ", " + extra +
           R"(, "licenses": )" + licenses + "}";
}

std::string pool(const std::string& id, const std::string& provided,
                 const std::string& self = R"("productId": "self", "productName": "QXSE base 1.0")")
{
    return R"({"id": )" + id + R"(, "providedProducts": )" + provided + ", " + self +
           R"(, "quantity": 5, "consumed": 0, "licenses": [{"grade": "g", "architecture": "a", "version": "v"}]})";
}

// Every field of every record, in order, so that two pool maps compare.
std::string flatten(const ListService::PoolMap& map)
{
    std::ostringstream out;
    for (const auto& [pool, products] : map) {
        out << "pool " << pool << "\n";
        for (const ProductStatus& p : products) {
            out << "  " << p.code << "|" << p.message << "|" << p.id << "|" << p.name << "|" << p.serial << "|"
                << p.lifeTime.first << "|" << p.lifeTime.second;
            for (const auto& [key, value] : p.details) {
                out << "|" << key << "=" << value;
            }
            out << "\n";
        }
    }
    return out.str();
}

class ListOutputTest : public ::testing::Test {
protected:
    // What the listing makes of an answer, read both ways: the JSON tree
    // made into records, and the reader that goes from the text straight to
    // the records. Either the flattened records or "throws: " and the text.
    std::string fromTree(const std::string& json)
    {
        try {
            return flatten(ListService::compileOutput(parse(json), m_statuses));
        } catch (const web::json::json_exception& e) {
            return std::string("throws: ") + e.what();
        }
    }
    std::string fromText(const std::string& json)
    {
        try {
            return flatten(entitlement::readPoolList(json, m_statuses));
        } catch (const web::json::json_exception& e) {
            return std::string("throws: ") + e.what();
        }
    }

    // The records of the tree, after checking that the text reader agrees.
    ListService::PoolMap compile(const std::string& json)
    {
        EXPECT_EQ(fromText(json), fromTree(json)) << json;
        return ListService::compileOutput(parse(json), m_statuses);
    }

    // Nothing installed: every product is "Not subscribed".
    ProductStatusProvider m_statuses{std::vector<ProductStatusProvider::Coverage>{}};
};

TEST_F(ListOutputTest, ProductFieldsAndDetails)
{
    const ProductStatus p = ListService::makeProduct(
        parse(product(R"("101")", R"("QXAB basic 2.0")", R"("quantity": -1, "consumed": 7)")),
        m_statuses);
    EXPECT_EQ(p.id, "101");
    EXPECT_EQ(p.name, "QXAB basic 2.0");
    EXPECT_EQ(p.code, 1);
    const std::map<std::string, std::string> expected{
        {"quantity", "-1"}, {"consumed", "7"},    {"grade", "g1"},       {"architecture", "x86_64"},
        {"version", "2.0"}, {"edition", "AB"},    {"execution", "basic"}};
    EXPECT_EQ(p.details, expected);
}

TEST_F(ListOutputTest, EditionAndExecutionFromName)
{
    const struct {
        const char* name;
        const char* edition;
        const char* execution;
    } cases[] = {
        {"QXAB basic 2.0", "AB", "basic"},
        {"Office suite", "", ""},
        {"QXAB basic 2.0 beta", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductStatus p = ListService::makeProduct(
            parse(product(R"("1")", web::json::value::string(c.name).serialize())), m_statuses);
        EXPECT_EQ(p.details.at("edition"), c.edition);
        EXPECT_EQ(p.details.at("execution"), c.execution);
    }
}

TEST_F(ListOutputTest, IntegersStayExact)
{
    const ProductStatus p = ListService::makeProduct(
        parse(product(R"("1")", R"("n")",
                      R"("quantity": 1136728618843292596, "consumed": 18446744073709551615)")),
        m_statuses);
    EXPECT_EQ(p.details.at("quantity"), "1136728618843292596");
    EXPECT_EQ(p.details.at("consumed"), "18446744073709551615");
}

// The real server sends null for members without a value.
TEST_F(ListOutputTest, NullMembersListAsEmptyText)
{
    const ProductStatus p = ListService::makeProduct(
        parse(product(R"("7")", "null", R"("quantity": null, "consumed": 0)",
                      R"([{"grade": null, "architecture": "x86_64", "version": null}])")),
        m_statuses);
    EXPECT_EQ(p.id, "7");
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.details.at("quantity"), "");
    EXPECT_EQ(p.details.at("grade"), "");
    EXPECT_EQ(p.details.at("architecture"), "x86_64");
    EXPECT_EQ(p.details.at("version"), "");

    const ProductStatus noLicence =
        ListService::makeProduct(parse(product(R"("8")", R"("n")", R"("quantity": 1, "consumed": 0)", "null")),
                                 m_statuses);
    EXPECT_EQ(noLicence.details.at("grade"), "");
    EXPECT_EQ(noLicence.details.at("version"), "");
}

TEST_F(ListOutputTest, MalformedProductThrows)
{
    const struct {
        const char* what;
        std::string json;
        const char* error;
    } cases[] = {
        {"missing productName", R"({"productId": "1", "quantity": 1, "consumed": 1, "licenses": [{}]})",
         "Key not found"},
        {"missing version", product(R"("1")", R"("n")", R"("quantity": 1, "consumed": 1)",
                                    R"([{"grade": "g", "architecture": "a"}])"),
         "Key not found"},
        {"missing consumed", product(R"("1")", R"("n")", R"("quantity": 1)"), "Key not found"},
        {"empty licenses", product(R"("1")", R"("n")", R"("quantity": 1, "consumed": 1)", "[]"),
         "index out of bounds"},
        {"id not a string", product("5", R"("n")"), "not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ListService::makeProduct(parse(c.json), m_statuses);
            ADD_FAILURE() << "no exception";
        } catch (const web::json::json_exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The same product in a pool, read from the text.
        EXPECT_EQ(fromText(R"([{"id": "P", "providedProducts": [)" + c.json + "]}]"),
                  std::string("throws: ") + c.error);
    }
}

TEST_F(ListOutputTest, PoolsAndTheirProducts)
{
    const auto map = compile("[" + pool(R"("P1")", "[" + product(R"("a")", R"("A")") + "," +
                                                      product(R"("b")", R"("B")") + "]") +
                             "," + pool(R"("P2")", "[]") + "]");
    ASSERT_EQ(map.size(), 2u);
    const auto& p1 = map.at("P1");
    ASSERT_EQ(p1.size(), 2u);
    EXPECT_EQ(p1.front().id, "a");
    EXPECT_EQ(p1.back().id, "b");
    // A pool without provided products lists itself.
    const auto& p2 = map.at("P2");
    ASSERT_EQ(p2.size(), 1u);
    EXPECT_EQ(p2.front().id, "self");
    EXPECT_EQ(p2.front().details.at("quantity"), "5");
    EXPECT_EQ(p2.front().details.at("edition"), "SE");
}

TEST_F(ListOutputTest, DuplicatePoolIds)
{
    // Two elements with products collect both lists; an empty one after
    // them is dropped, and one before them is extended by the later products.
    const auto map = compile("[" + pool(R"("P")", "[" + product(R"("a")", R"("A")") + "]") + "," +
                             pool(R"("P")", "[" + product(R"("b")", R"("B")") + "]") + "," +
                             pool(R"("P")", "[]") + "," + pool(R"("Q")", "[]") + "," +
                             pool(R"("Q")", "[" + product(R"("c")", R"("C")") + "]") + "]");
    ASSERT_EQ(map.size(), 2u);
    std::vector<std::string> p, q;
    for (const auto& s : map.at("P")) p.push_back(s.id);
    for (const auto& s : map.at("Q")) q.push_back(s.id);
    EXPECT_EQ(p, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q, (std::vector<std::string>{"self", "c"}));
}

TEST_F(ListOutputTest, EmptyAndNullEdges)
{
    EXPECT_TRUE(compile("[]").empty());
    // A null providedProducts is no products; a pool without id is left out,
    // so a listing never looks like a failed one.
    const auto map = compile("[" + pool(R"("P")", "null") + "," + pool("null", "[]") + "," +
                             pool(R"("")", "[]") + "]");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("P").front().id, "self");
    EXPECT_EQ(map.count(ListService::ERROR_RESPONSE_STATUS), 0u);
}

TEST_F(ListOutputTest, MalformedPoolListThrows)
{
    EXPECT_THROW(compile(R"({"id": "P"})"), web::json::json_exception);
    EXPECT_THROW(compile(R"([{"providedProducts": []}])"), web::json::json_exception);
    EXPECT_THROW(compile(R"([{"id": "P"}])"), web::json::json_exception);
    EXPECT_THROW(compile("[" + pool(R"("P")", R"("x")") + "]"), web::json::json_exception);
}

// The reader of the answer's text gives what the JSON tree gives, records or
// exception text, on every form an answer can take: escapes, numbers the
// reader hands to the JSON library, members in any order and repeated, white
// space, text that is not JSON, and an error in a record followed by one in
// the text (the text's is reported, as the tree is parsed whole first).
TEST_F(ListOutputTest, TextReaderAgreesWithTree)
{
    const std::string good = pool(R"("P")", "[" + product(R"("a")", R"("A")") + "]");
    const struct {
        const char* what;
        std::string json;
    } cases[] = {
        {"plain", "[" + good + "," + pool(R"("Q")", "[]") + "]"},
        {"white space everywhere", " \n[ " + pool(R"("P")", "[ ]") + " ,\t" + good + " ]\r\n"},
        {"escaped strings", "[" + pool(R"("P\u0031")", "[" + product(R"("a\"b")", R"("QX\u00c4B basic \ud83d\ude00")") + "]") + "]"},
        {"escaped member name", R"([{"i\u0064": "P", "providedProducts": null, "productId": "1", "productName": "n", "licenses": null, "quantity": 1, "consumed": 0}])"},
        {"repeated member", R"([{"id": "P", "id": "Q", "providedProducts": null, "productId": "1", "productName": "n", "licenses": null, "quantity": 1, "consumed": 0}])"},
        {"members in another order, unknown ones of every type",
         R"([{"x": {"y": [1, 2.5, true, false, null, "s", {}]}, "consumed": 3, "quantity": -4, "licenses": [null, 5], "productName": "QXSE base 1", "productId": "9", "providedProducts": [], "id": "P"}])"},
        {"fraction and exponent", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 2.5, "consumed": 1e3)") + "]") + "]"},
        {"integers at the 64-bit edges", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": -9223372036854775808, "consumed": 18446744073709551616)") + "]") + "]"},
        {"licence not an object", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 1, "consumed": 1)", R"(["x"])") + "]") + "]"},
        {"licences an object", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 1, "consumed": 1)", R"({"grade": "g"})") + "]") + "]"},
        {"quantity a string", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": "1", "consumed": 1)") + "]") + "]"},
        {"product not an object", "[" + pool(R"("P")", "[7]") + "]"},
        {"pool not an object", R"([[]])"},
        {"not an array", R"({"id": "P"})"},
        {"empty text", ""},
        {"not JSON", "<html>busy</html>"},
        {"cut short", "[" + good},
        {"trailing text", "[" + good + "] x"},
        {"leading zero", "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 01, "consumed": 1)") + "]") + "]"},
        {"record error, then a text error", R"([{"id": "P"}, {"id": )"},
        {"record errors in two pools", R"([{"id": "P"}, {"id": "Q", "providedProducts": 3}])"},
        {"deep nesting", "[{\"id\": \"P\", \"x\": " + std::string(200, '[') + std::string(200, ']') + "}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tree;
        try {
            tree = flatten(ListService::compileOutput(parse(c.json), m_statuses));
        } catch (const web::json::json_exception& e) {
            tree = std::string("throws: ") + e.what();
        }
        EXPECT_EQ(fromText(c.json), tree);
    }
}

} // namespace
