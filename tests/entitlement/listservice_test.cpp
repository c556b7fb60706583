/*
 * Tests that build pool-list answers as JSON text and turn them into per-pool product records in
 * two ways: ListService::compileOutput works on a parsed JSON tree, and entitlement::readPoolList
 * reads the raw text. Both results are flattened to strings so they can be compared as records or
 * as "throws: " plus the exception text. Further tests cover single products from makeProduct,
 * server date parsing and validity, pool pattern matching, and reading an answer in pieces through
 * client::ArraySplitter feeding a PoolListReader. The fixture's provider has no coverage, so the
 * tests vary only the JSON and never the status code.
 */
#include "client/poolstream.h"
#include "entitlement/listservice.h"
#include "entitlement/poolrecords.h"
#include "entitlement/poolreader.h"
#include "entitlement/productstatus.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <sstream>
#include <string>

using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;

namespace {

// A parse failure surfaces as web::json::json_exception, which the helpers below report as
// "throws: " text. That lets text that is not JSON compare the same way a record error does.
web::json::value parse(const std::string& text)
{
    return web::json::value::parse(text);
}

// A product object as the gateway sends it; fields can be replaced by JSON text.
std::string product(const std::string& id, const std::string& name,
                    const std::string& extra = R"("quantity": 10, "consumed": 2)",
                    const std::string& licenses = R"([{"grade": "g1", "architecture": "x86_64", "version": "2.0"}])")
{
    // Id, name, extra members and licences are spliced in as raw JSON text. Callers therefore pass
    // quoted strings such as R"("a")", or bare tokens such as 5 or null, to test wrong types. For
    // example, product(R"("a")", R"("A")") yields {"productId": "a", "productName": "A",
    // "quantity": 10, "consumed": 2, "licenses": [...]}.
    return R"({"productId": )" + id + R"(, "productName": )" + name + ", " + extra + R"(, "licenses": )" + licenses +
           "}";
}

// The pool's own product fields come from self. A pool whose providedProducts is empty or null
// lists this self product, and the tests expect edition SE from its name.
std::string pool(const std::string& id, const std::string& provided,
                 const std::string& self = R"("productId": "self", "productName": "QXSE base 1.0")")
{
    // The id is raw JSON as well, so passing null or "" exercises the pools that the listing
    // leaves out.
    return R"({"id": )" + id + R"(, "providedProducts": )" + provided + ", " + self +
           R"(, "quantity": 5, "consumed": 0, "licenses": [{"grade": "g", "architecture": "a", "version": "v"}]})";
}

// Every field of every record, in order, so that two pool maps compare.
std::string flatten(const ListService::PoolMap& map)
{
    // Pools are written in map order, each product as its fields joined by '|' with lifeTime as
    // two numbers, then its details as key=value in map order. Two maps then compare as strings,
    // and a mismatch shows as a readable diff.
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

// Holds one status provider shared by every helper. Each helper reports an exception as text, so
// the failures of the two readers compare in a single EXPECT_EQ.
class ListOutputTest : public ::testing::Test {
protected:
    // What the listing makes of an answer, read both ways: the JSON tree
    // made into records, and the reader that goes from the text straight to
    // the records. Either the flattened records or "throws: " and the text.
    std::string fromTree(const std::string& json)
    {
        try {
            // Called without pattern or time, compileOutput keeps every pool; the four-argument
            // calls further down add a pattern and a current time.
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
        // A disagreement is recorded without stopping the test. compileOutput is then called again
        // uncaught, so a throw reaches EXPECT_THROW in the callers.
        EXPECT_EQ(fromText(json), fromTree(json)) << json;
        return ListService::compileOutput(parse(json), m_statuses);
    }

    // Nothing installed: every product is "Not subscribed".
    ProductStatusProvider m_statuses{std::vector<ProductStatusProvider::Coverage>{}};
};

TEST_F(ListOutputTest, PatternAndDatesReadTheSameFromTextAndTree)
{
    // A matches QXSE patterns only through its provided product 7001. B starts in 2030 and has a
    // null end. C ended in 2021. D has a number as its name and as its providedProducts, so
    // reading D throws.
    const std::string json = R"([
      {"id": "A", "productId": "100", "productName": "QXOS core 8", "licenses": null, "quantity": 1, "consumed": 0,
       "startDate": "2026-01-01T00:00:00+0000", "endDate": "2027-01-01T00:00:00+0000", "providedProducts": [
         {"productId": "7001", "productName": "QXSE base 2.0", "licenses": null, "quantity": 1, "consumed": 0}]},
      {"id": "B", "productId": "200", "productName": "Office suite", "providedProducts": null, "licenses": null,
       "quantity": 5, "consumed": 1, "startDate": "2030-01-01T00:00:00Z", "endDate": null},
      {"id": "C", "productId": "300", "productName": "Old tool", "providedProducts": [], "licenses": null,
       "quantity": 5, "consumed": 1, "startDate": "2020-01-01T00:00:00Z", "endDate": "2021-01-01T00:00:00Z"},
      {"id": "D", "productId": "400", "productName": 4, "providedProducts": 3}])";
    const std::time_t now = 1781000000; // June 2026
    // Matching ignores case, as "*SUITE" against "Office suite" shows. "7001" reaches A through a
    // provided product, "[23]00" picks B and C by productId, and "nothing*" keeps no pool.
    for (const char* pattern : {"qxse*", "*SUITE", "7001", "[23]00", "o*", "QXOS CORE ?", "nothing*"}) {
        SCOPED_TRACE(pattern);
        const std::string tree = flatten(ListService::compileOutput(parse(json), m_statuses, pattern, now));
        EXPECT_EQ(flatten(entitlement::readPoolList(json, m_statuses, pattern, now)), tree);
        // No pattern here matches anything in D, so D is dropped before its malformed members are
        // read and neither reader throws.
        EXPECT_EQ(tree.find("pool D"), std::string::npos) << tree;
    }
    // Pool D is malformed: it only counts when the listing keeps it.
    EXPECT_THROW(entitlement::readPoolList(json, m_statuses, "", now), web::json::json_exception);
    EXPECT_THROW(ListService::compileOutput(parse(json), m_statuses, "", now), web::json::json_exception);

    const auto matched = entitlement::readPoolList(json, m_statuses, "qxse*", now);
    ASSERT_EQ(matched.size(), 1u);
    // now, in June 2026, lies inside A's 2026 to 2027 term, so validity is "valid".
    EXPECT_EQ(matched.at("A").front().details.at("validity"), "valid");
    // "O*" matches "Office suite" (B) and "Old tool" (C) but not "QXOS core 8", which starts with
    // Q, so two pools remain.
    const auto old = entitlement::readPoolList(json, m_statuses, "O*", now);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old.at("C").front().details.at("validity"), "expired");
    // B's null endDate means no validity key is written, yet its startDate is still listed as the
    // server sent it.
    EXPECT_EQ(old.at("B").front().details.count("validity"), 0u);
    EXPECT_EQ(old.at("B").front().details.at("startDate"), "2030-01-01T00:00:00Z");
}

TEST_F(ListOutputTest, ProductFieldsAndDetails)
{
    // Quantity -1 and consumed 7 are kept as text exactly as sent. details gathers these two, the
    // licence entry's grade, architecture and version, and the edition and execution taken from
    // the name.
    const ProductStatus p = entitlement::makeProduct(
        parse(product(R"("101")", R"("QXAB basic 2.0")", R"("quantity": -1, "consumed": 7)")), m_statuses);
    EXPECT_EQ(p.id, "101");
    EXPECT_EQ(p.name, "QXAB basic 2.0");
    // The fixture's provider covers nothing, so the code is NotSubscribed whatever the JSON says.
    EXPECT_EQ(p.code, OrvelSubscription::ProductCode::NotSubscribed);
    const std::map<std::string, std::string> expected{{"quantity", "-1"},         {"consumed", "7"},  {"grade", "g1"},
                                                      {"architecture", "x86_64"}, {"version", "2.0"}, {"edition", "AB"},
                                                      {"execution", "basic"}};
    EXPECT_EQ(p.details, expected);
}

TEST_F(ListOutputTest, EditionAndExecutionFromName)
{
    // "QXAB basic 2.0" splits into edition AB and execution basic. "Office suite", and the same
    // name with a fourth word added, give empty text for both. Both keys are still present, since
    // at() would throw otherwise.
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
        const ProductStatus p = entitlement::makeProduct(
            parse(product(R"("1")", web::json::value::string(c.name).serialize())), m_statuses);
        EXPECT_EQ(p.details.at("edition"), c.edition);
        EXPECT_EQ(p.details.at("execution"), c.execution);
    }
}

TEST_F(ListOutputTest, IntegersStayExact)
{
    // Both numbers are beyond what a double holds exactly, and the second is the largest unsigned
    // 64-bit value. The details must keep their decimal text digit for digit.
    const ProductStatus p = entitlement::makeProduct(
        parse(product(R"("1")", R"("n")", R"("quantity": 1136728618843292596, "consumed": 18446744073709551615)")),
        m_statuses);
    EXPECT_EQ(p.details.at("quantity"), "1136728618843292596");
    EXPECT_EQ(p.details.at("consumed"), "18446744073709551615");
}

// The real server sends null for members without a value.
TEST_F(ListOutputTest, NullMembersListAsEmptyText)
{
    // A null name, quantity, grade or version each lists as empty text, while the non-null
    // architecture keeps its value.
    const ProductStatus p =
        entitlement::makeProduct(parse(product(R"("7")", "null", R"("quantity": null, "consumed": 0)",
                                               R"([{"grade": null, "architecture": "x86_64", "version": null}])")),
                                 m_statuses);
    EXPECT_EQ(p.id, "7");
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.details.at("quantity"), "");
    EXPECT_EQ(p.details.at("grade"), "");
    EXPECT_EQ(p.details.at("architecture"), "x86_64");
    EXPECT_EQ(p.details.at("version"), "");

    // A null licenses member gives empty grade and version instead of throwing.
    const ProductStatus noLicence = entitlement::makeProduct(
        parse(product(R"("8")", R"("n")", R"("quantity": 1, "consumed": 0)", "null")), m_statuses);
    EXPECT_EQ(noLicence.details.at("grade"), "");
    EXPECT_EQ(noLicence.details.at("version"), "");
}

TEST_F(ListOutputTest, MalformedProductThrows)
{
    // Each case's what() text is compared exactly. The same product, as the only provided product
    // of pool P, must make readPoolList throw with the same words.
    const struct {
        const char* what;
        std::string json;
        const char* error;
    } cases[] = {
        {"missing productName", R"({"productId": "1", "quantity": 1, "consumed": 1, "licenses": [{}]})",
         "Key not found"},
        {"missing version",
         product(R"("1")", R"("n")", R"("quantity": 1, "consumed": 1)", R"([{"grade": "g", "architecture": "a"}])"),
         "Key not found"},
        {"missing consumed", product(R"("1")", R"("n")", R"("quantity": 1)"), "Key not found"},
        {"empty licenses", product(R"("1")", R"("n")", R"("quantity": 1, "consumed": 1)", "[]"), "index out of bounds"},
        {"id not a string", product("5", R"("n")"), "not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            entitlement::makeProduct(parse(c.json), m_statuses);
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
    // P1 lists its two provided products in their order; P2 has none.
    const auto map =
        compile("[" + pool(R"("P1")", "[" + product(R"("a")", R"("A")") + "," + product(R"("b")", R"("B")") + "]") +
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
    const auto map =
        compile("[" + pool(R"("P")", "[" + product(R"("a")", R"("A")") + "]") + "," +
                pool(R"("P")", "[" + product(R"("b")", R"("B")") + "]") + "," + pool(R"("P")", "[]") + "," +
                pool(R"("Q")", "[]") + "," + pool(R"("Q")", "[" + product(R"("c")", R"("C")") + "]") + "]");
    ASSERT_EQ(map.size(), 2u);
    // Ids are collected in list order, so the checks below test the order of appending as well as
    // the contents.
    std::vector<std::string> p, q;
    for (const auto& s : map.at("P"))
        p.push_back(s.id);
    for (const auto& s : map.at("Q"))
        q.push_back(s.id);
    EXPECT_EQ(p, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q, (std::vector<std::string>{"self", "c"}));
}

TEST_F(ListOutputTest, EmptyAndNullEdges)
{
    EXPECT_TRUE(compile("[]").empty());
    // A null providedProducts is no products; a pool without id is left out,
    // so a listing never looks like a failed one.
    const auto map = compile("[" + pool(R"("P")", "null") + "," + pool("null", "[]") + "," + pool(R"("")", "[]") + "]");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("P").front().id, "self");
    // The dropped pools must not surface under ListService::ERROR_RESPONSE_STATUS.
    EXPECT_EQ(map.count(ListService::ERROR_RESPONSE_STATUS), 0u);
}

TEST_F(ListOutputTest, MalformedPoolListThrows)
{
    // In order: a top-level object, a pool without id, a pool with id but no providedProducts
    // member at all (unlike null), and providedProducts as a string. Each throws from both
    // readers, and compile has already checked that they agree.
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
    // One well-formed pool with one product, reused as the base of several cases.
    const std::string good = pool(R"("P")", "[" + product(R"("a")", R"("A")") + "]");
    const struct {
        const char* what;
        std::string json;
    } cases[] = {
        {"plain", "[" + good + "," + pool(R"("Q")", "[]") + "]"},
        {"white space everywhere", " \n[ " + pool(R"("P")", "[ ]") + " ,\t" + good + " ]\r\n"},
        {"escaped strings",
         "[" + pool(R"("P\u0031")", "[" + product(R"("a\"b")", R"("QX\u00c4B basic \ud83d\ude00")") + "]") + "]"},
        {"escaped member name",
         R"([{"i\u0064": "P", "providedProducts": null, "productId": "1", "productName": "n", "licenses": null, "quantity": 1, "consumed": 0}])"},
        {"repeated member",
         R"([{"id": "P", "id": "Q", "providedProducts": null, "productId": "1", "productName": "n", "licenses": null, "quantity": 1, "consumed": 0}])"},
        {"members in another order, unknown ones of every type",
         R"([{"x": {"y": [1, 2.5, true, false, null, "s", {}]}, "consumed": 3, "quantity": -4, "licenses": [null, 5], "productName": "QXSE base 1", "productId": "9", "providedProducts": [], "id": "P"}])"},
        {"fraction and exponent",
         "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 2.5, "consumed": 1e3)") + "]") + "]"},
        {"integers at the 64-bit edges",
         "[" +
             pool(R"("P")", "[" +
                                product(R"("a")", R"("A")",
                                        R"("quantity": -9223372036854775808, "consumed": 18446744073709551616)") +
                                "]") +
             "]"},
        {"licence not an object",
         "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 1, "consumed": 1)", R"(["x"])") + "]") +
             "]"},
        {"licences an object",
         "[" +
             pool(R"("P")",
                  "[" + product(R"("a")", R"("A")", R"("quantity": 1, "consumed": 1)", R"({"grade": "g"})") + "]") +
             "]"},
        {"quantity a string",
         "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": "1", "consumed": 1)") + "]") + "]"},
        {"product not an object", "[" + pool(R"("P")", "[7]") + "]"},
        {"pool not an object", R"([[]])"},
        {"not an array", R"({"id": "P"})"},
        {"empty text", ""},
        {"not JSON", "<html>busy</html>"},
        {"cut short", "[" + good},
        {"trailing text", "[" + good + "] x"},
        {"leading zero",
         "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 01, "consumed": 1)") + "]") + "]"},
        {"record error, then a text error", R"([{"id": "P"}, {"id": )"},
        {"record errors in two pools", R"([{"id": "P"}, {"id": "Q", "providedProducts": 3}])"},
        {"deep nesting", "[{\"id\": \"P\", \"x\": " + std::string(200, '[') + std::string(200, ']') + "}]"},
    };
    // The tree side is computed inline, and each case is a single string comparison whose failure
    // message shows both results.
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

namespace {

// The first six spellings are one instant, written with offsets +0000, +0230 and -0500, with
// milliseconds, with Z and with +01:00, so all yield 1767225600. A bare date, a missing zone,
// month 13, a broken offset, trailing text or empty text yield nullopt.
TEST(PoolDates, ReadInTheFormsServersWrite)
{
    struct Case {
        const char* text;
        std::optional<std::time_t> expected;
    };
    const Case cases[] = {
        {"2026-01-01T00:00:00+0000", 1767225600},
        {"2026-01-01T02:30:00+0230", 1767225600},
        {"2025-12-31T19:00:00-0500", 1767225600},
        {"2026-01-01T00:00:00.000+0000", 1767225600},
        {"2026-01-01T00:00:00Z", 1767225600},
        {"2026-01-01T01:00:00+01:00", 1767225600},
        {"2030-06-30T12:00:00+0000", 1909051200},
        {"2026-01-01", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-13-01T00:00:00+0000", std::nullopt},
        {"2026-01-01T00:00:00+00x0", std::nullopt},
        {"2026-01-01T00:00:00+0000 trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(entitlement::parseServerDate(c.text), c.expected);
    }
}

TEST_F(ListOutputTest, EveryProductCarriesThePoolsDatesAndValidity)
{
    // Pools are placed around this instant: one spanning it, one starting after it, one ended
    // before it, one with unreadable dates and one without dates.
    const std::time_t now = 1800000000; // 2027-01-15
    const auto dated = [](const std::string& id, const std::string& start, const std::string& end) {
        std::string text = pool(id, "[" + product(R"("a")", R"("A")") + "," + product(R"("b")", R"("B")") + "]");
        // Removes the pool's closing brace so that the date members can be appended and the object
        // closed again.
        text.pop_back();
        return text + R"(, "startDate": )" + start + R"(, "endDate": )" + end + "}";
    };
    const auto map = ListService::compileOutput(
        parse("[" + dated(R"("current")", R"("2026-01-01T00:00:00+0000")", R"("2028-01-01T00:00:00+0000")") + "," +
              dated(R"("future")", R"("2027-02-01T00:00:00+0000")", R"("2028-01-01T00:00:00+0000")") + "," +
              dated(R"("expired")", R"("2025-01-01T00:00:00+0000")", R"("2026-06-01T00:00:00+0000")") + "," +
              dated(R"("unreadable")", R"("soon")", "null") + "," + pool(R"("undated")", "[]") + "]"),
        m_statuses, {}, now);

    struct Case {
        const char* pool;
        const char* start;
        const char* end;
        const char* validity; // nullptr: none
    };
    const Case cases[] = {
        {"current", "2026-01-01T00:00:00+0000", "2028-01-01T00:00:00+0000", "valid"},
        {"future", "2027-02-01T00:00:00+0000", "2028-01-01T00:00:00+0000", "future"},
        {"expired", "2025-01-01T00:00:00+0000", "2026-06-01T00:00:00+0000", "expired"},
        {"unreadable", "soon", "", nullptr},
        {"undated", "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pool);
        // Every product of a pool, both provided ones here, carries the pool's dates. Unreadable
        // or missing dates list as text ("soon") or as empty, with no validity key.
        for (const ProductStatus& product : map.at(c.pool)) {
            EXPECT_EQ(product.details.at("startDate"), c.start);
            EXPECT_EQ(product.details.at("endDate"), c.end);
            EXPECT_EQ(product.details.count("validity"), c.validity ? 1u : 0u);
            if (c.validity) {
                EXPECT_EQ(product.details.at("validity"), c.validity);
            }
        }
    }
    // A pool that has not started yet is still listed with both of its products.
    EXPECT_EQ(map.at("future").size(), 2u);
}

// Per the cases below, a pattern is a case-insensitive glob over the pool's productId and name and
// the provided products' ids. The pattern must match a whole value ("Main" fails against "Main
// Suite"), a null name is not the text "null", and an empty pattern matches every pool.
TEST(PoolPattern, ThePoolsOwnProductCountsToo)
{
    // The main product is not among the provided ones.
    const auto pool = web::json::value::parse(
        R"({"id": "P", "productId": "MAIN-1", "productName": "Main Suite",
            "providedProducts": [{"productId": "7", "productName": null}]})");
    struct Case {
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"main-*", true}, {"*SUITE", true}, {"7", true},     {"?", true}, {"[0-9]", true},
        {"Main", false},  {"8", false},     {"null", false}, {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(entitlement::poolMatches(pool, c.pattern), c.matches);
    }
}

} // namespace

namespace {

// What the listing makes of an answer that arrives in pieces of a given
// size: the records in the order they were handed over (by pool id, as the
// map holds them), or what stopped the reading.
struct PieceResult {
    // Flattened records, filled only when the reading ended without any error.
    std::string records;
    // The reader's grammar error, else the splitter's error, else "throws: " plus the record
    // exception from reader.finish().
    std::string error;
};

// The splitter hands each complete list element to PoolListReader::add and its other text to
// addLeading, and the reader's callback appends each product to its pool in map. Feeding stops as
// soon as feed returns false, and splitter.finish() runs only when every piece went in.
PieceResult readInPieces(const std::string& text, std::size_t pieceSize, const ProductStatusProvider& statuses)
{
    ListService::PoolMap map;
    entitlement::PoolListReader reader(
        statuses, "", 1781000000,
        [&map](const std::string& poolId, ProductStatus&& product) { map[poolId].push_back(std::move(product)); });
    client::ArraySplitter splitter([&reader](std::string_view element) { return reader.add(element); },
                                   [&reader](std::string_view rest) { return reader.addLeading(rest); });
    bool reading = true;
    for (std::size_t at = 0; reading && at < text.size(); at += pieceSize) {
        reading = splitter.feed(std::string_view(text).substr(at, pieceSize));
    }
    if (reading) {
        splitter.finish();
    }
    PieceResult result;
    result.error = !reader.grammarError().empty() ? reader.grammarError() : splitter.error();
    // reader.finish() runs only after a clean read, so a record exception is never reported over a
    // grammar error.
    if (result.error.empty()) {
        try {
            reader.finish();
        } catch (const web::json::json_exception& e) {
            result.error = std::string("throws: ") + e.what();
        }
    }
    if (result.error.empty()) {
        result.records = flatten(map);
    }
    return result;
}

// The answer read as it arrives, in pieces of any size (a piece ending in
// the middle of a string, after a backslash, between two pools), gives the
// records the whole text gives, and a record's error the same words; text
// that is not a list is an error wherever the pieces end.
TEST_F(ListOutputTest, PiecesOfAnyLengthReadAsTheWholeText)
{
    std::string many = "[";
    for (int i = 0; i < 300; ++i) {
        many += (i ? ", " : "") + pool("\"P" + std::to_string(i) + "\"",
                                       i % 3 ? "[]" : "[" + product(R"("a\"b")", R"("QX\u00c4B basic 2")") + "]");
    }
    many += "]";
    const std::string good = pool(R"("P")", "[" + product(R"("a")", R"("A")") + "]");
    const struct {
        const char* what;
        std::string json;
        bool readable; ///< a list the JSON library reads (records or a record's error)
    } cases[] = {
        {"many pools, escapes", many, true},
        {"white space between everything", " \n[ " + good + " ,\t" + pool(R"("Q")", "[ ]") + " ]\r\n", true},
        {"empty list", " [ ] ", true},
        {"a record's error", R"([{"id": "P"}, )" + good + "]", true},
        {"repeated member, handed to the JSON library",
         R"([{"id": "P", "id": "Q", "providedProducts": null, "productId": "1", "productName": "n", "licenses": null, "quantity": 1, "consumed": 0}])",
         true},
        {"fraction",
         "[" + pool(R"("P")", "[" + product(R"("a")", R"("A")", R"("quantity": 2.5, "consumed": 1)") + "]") + "]",
         true},
        {"not an object", "[" + good + ", 7]", true},
        {"cut short", "[" + good + ", " + good.substr(0, good.size() / 2), false},
        {"cut after a pool", "[" + good + ",", false},
        {"garbage between pools", "[" + good + " x " + good + "]", false},
        {"broken pool", "[" + good + R"(, {"id": "P",, }])", false},
        {"text after the list", "[" + good + "] x", false},
        {"not a list", R"({"id": "P"})", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A piece one byte longer than the text feeds everything at once, which serves as the
        // baseline for every other size.
        const PieceResult whole = readInPieces(c.json, c.json.size() + 1, m_statuses);
        if (c.readable) {
            // A readable list must give what the whole-text reader gives: the records, or the same
            // exception text. An empty list gives empty text on both sides.
            EXPECT_EQ(whole.records.empty() ? whole.error : whole.records, fromText(c.json));
        } else {
            // Broken text only has to yield some error and no records; the words themselves are
            // not compared with fromText.
            EXPECT_FALSE(whole.error.empty());
            EXPECT_EQ(whole.records, "");
        }
        // Sizes from 1 byte upward cut the text at every kind of place, including inside escapes
        // and between pools.
        for (const std::size_t size : {1, 2, 3, 7, 100, 4096}) {
            SCOPED_TRACE(size);
            const PieceResult pieces = readInPieces(c.json, size, m_statuses);
            EXPECT_EQ(pieces.records, whole.records);
            // For broken text only the presence of an error must agree; the exact words are
            // compared just for readable cases.
            EXPECT_EQ(pieces.error.empty(), whole.error.empty()) << pieces.error;
            if (c.readable) {
                EXPECT_EQ(pieces.error, whole.error);
            }
        }
    }
}

// The splitter's words name where the answer stopped being a list.
TEST(ArraySplitter, SaysWhereTheAnswerStopsBeingAList)
{
    // Byte positions count from 1: in "[{} {}]" the second '{' is byte 5, and the cut-short text
    // is 14 bytes long.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"<html>", "the answer is not a list: it begins with '<' (byte 1)"},
        {"[{}] }", "the answer goes on after the end of the list (byte 6)"},
        {"[{} {}]", "the answer has '{' at byte 5, where a ',' or ']' belongs after a pool"},
        {"[{}, {\"id\": \"x", "the answer ends after 14 bytes, before the list does: it was cut short"},
        {"", "the answer is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Accepts every element and passes only one callback, so the messages come from the
        // splitter's own grammar checks.
        client::ArraySplitter splitter([](std::string_view) { return true; });
        if (splitter.feed(c.text)) {
            splitter.finish();
        }
        EXPECT_EQ(splitter.error(), c.error);
    }
}

} // namespace
