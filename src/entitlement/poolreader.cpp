#include "entitlement/poolreader.h"

#include "client/poolstream.h"

#include "entitlement/poolrecords.h"
#include "entitlement/productstatus.h"
#include "log/i18n.h"
#include "log/logger.h"

#include <cpprest/json.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <unordered_set>
#include <vector>
#include <string>
#include <utility>

using OrvelSubscription::PoolMap;
using OrvelSubscription::ProductStatus;
using OrvelSubscription::ProductStatusProvider;
using PoolVisitor = entitlement::PoolListReader::Visitor;

namespace entitlement {

namespace {

/// Text that this reader does not take on; the JSON library reads it.
struct HandOver { };

/// Deeper than any pool list nests; deeper text goes to the JSON library,
/// which has its own limit.
constexpr int MAX_DEPTH = 64;

enum class Kind { Missing, Null, True, False, Number, String, Array, Object };

/// The bytes that end a run of a string's plain characters: its end, an
/// escape, and the control characters JSON does not allow in it.
constexpr std::array<bool, 256> STRING_STOP = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

/// One value as it stands in the text: a string without its quotes, any
/// other value whole.
struct Value {
    Kind kind = Kind::Missing;
    std::string_view text;
    bool escaped = false; // a string with a backslash in it
};

/// Checks the JSON grammar while it walks the text; anything it does not
/// accept is handed over.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_begin(text.data()), m_p(text.data()), m_end(text.data() + text.size())
    { }

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }
    bool atEnd()
    {
        skipSpace();
        return m_p == m_end;
    }
    /// Whether c comes next after white space.
    bool at(char c)
    {
        skipSpace();
        return m_p != m_end && *m_p == c;
    }
    /// Consumes c after white space if it is there.
    bool take(char c)
    {
        skipSpace();
        if (m_p != m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    void expect(char c)
    {
        if (!take(c)) {
            throw HandOver{};
        }
    }

    Value value(int depth = 0)
    {
        if (depth > MAX_DEPTH) {
            throw HandOver{};
        }
        skipSpace();
        if (m_p == m_end) {
            throw HandOver{};
        }
        const char* start = m_p;
        switch (*m_p) {
        case '"':
            return string();
        case '{':
            ++m_p;
            if (!take('}')) {
                do {
                    string();
                    expect(':');
                    value(depth + 1);
                } while (take(','));
                expect('}');
            }
            return {Kind::Object, std::string_view(start, static_cast<size_t>(m_p - start))};
        case '[':
            ++m_p;
            if (!take(']')) {
                do {
                    value(depth + 1);
                } while (take(','));
                expect(']');
            }
            return {Kind::Array, std::string_view(start, static_cast<size_t>(m_p - start))};
        case 't':
            return literal("true", Kind::True);
        case 'f':
            return literal("false", Kind::False);
        case 'n':
            return literal("null", Kind::Null);
        default:
            return number();
        }
    }

    Value string()
    {
        skipSpace();
        if (m_p == m_end || *m_p != '"') {
            throw HandOver{};
        }
        const char* start = ++m_p;
        bool escaped = false;
        while (m_p != m_end && *m_p != '"') {
            // Plain characters, most of any string, in a tight loop.
            while (m_p != m_end && !STRING_STOP[static_cast<unsigned char>(*m_p)]) {
                ++m_p;
            }
            if (m_p == m_end || *m_p == '"') {
                break;
            }
            const auto c = static_cast<unsigned char>(*m_p);
            if (c < 0x20) {
                throw HandOver{};
            }
            if (c == '\\') {
                escaped = true;
                if (++m_p == m_end) {
                    throw HandOver{};
                }
            }
            ++m_p;
        }
        if (m_p == m_end) {
            throw HandOver{};
        }
        Value result{Kind::String, std::string_view(start, static_cast<size_t>(m_p - start)), escaped};
        ++m_p;
        return result;
    }

private:
    Value literal(std::string_view word, Kind kind)
    {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) {
            throw HandOver{};
        }
        const char* start = m_p;
        m_p += word.size();
        return {kind, std::string_view(start, word.size())};
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    Value number()
    {
        const char* start = m_p;
        if (m_p != m_end && *m_p == '-') {
            ++m_p;
        }
        if (m_p == m_end || !digit(*m_p)) {
            throw HandOver{};
        }
        if (*m_p == '0' && m_p + 1 != m_end && digit(m_p[1])) {
            throw HandOver{};
        }
        while (m_p != m_end && digit(*m_p)) {
            ++m_p;
        }
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (m_p == m_end || !digit(*m_p)) {
                throw HandOver{};
            }
            while (m_p != m_end && digit(*m_p)) {
                ++m_p;
            }
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) {
                ++m_p;
            }
            if (m_p == m_end || !digit(*m_p)) {
                throw HandOver{};
            }
            while (m_p != m_end && digit(*m_p)) {
                ++m_p;
            }
        }
        return {Kind::Number, std::string_view(start, static_cast<size_t>(m_p - start))};
    }

public:
    /// Bytes read so far.
    std::size_t position() const { return static_cast<std::size_t>(m_p - m_begin); }

private:
    const char* m_begin;
    const char* m_p;
    const char* m_end;
};

/// Whether a member's name is one of those a record reads. Names are short
/// and most differ in length or first letter: compared here, in line,
/// rather than by a call for each of the forty members of a pool.
inline bool sameName(std::string_view name, std::string_view wanted)
{
    if (name.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != wanted[i]) {
            return false;
        }
    }
    return true;
}

/// The members of an object that a record reads; the others are only
/// checked for their grammar.
template <size_t N> struct Members {
    const std::string_view (&names)[N];
    Value values[N];

    explicit Members(const std::string_view (&keys)[N]) : names(keys) { }

    /// Reads the object that text holds. A name with an escape, or one of
    /// these names twice, is left to the JSON library's way of looking
    /// members up.
    void read(std::string_view text)
    {
        Scanner scanner(text);
        read(scanner);
    }

    /// Reads the object at the scanner's position, up to its end.
    void read(Scanner& scanner)
    {
        scanner.expect('{');
        if (scanner.take('}')) {
            return;
        }
        do {
            const Value key = scanner.string();
            if (key.escaped) {
                throw HandOver{};
            }
            scanner.expect(':');
            const Value value = scanner.value(1);
            for (size_t i = 0; i < N; ++i) {
                if (sameName(key.text, names[i])) {
                    if (values[i].kind != Kind::Missing) {
                        throw HandOver{};
                    }
                    values[i] = value;
                    break; // the names differ: no other can match
                }
            }
        } while (scanner.take(','));
        scanner.expect('}');
    }

    const Value& at(size_t i) const
    {
        if (values[i].kind == Kind::Missing) {
            throw web::json::json_exception("Key not found");
        }
        return values[i];
    }
};

/// The elements of the array that text holds.
template <typename Each> void forEachElement(std::string_view text, Each&& each)
{
    Scanner scanner(text);
    scanner.expect('[');
    if (scanner.take(']')) {
        return;
    }
    do {
        each(scanner.value(1));
    } while (scanner.take(','));
    scanner.expect(']');
}

/// What as_string gives, as textMember reads it: null is empty text.
std::string text(const Value& value)
{
    if (value.kind == Kind::Null) {
        return {};
    }
    if (value.kind != Kind::String) {
        throw web::json::json_exception("not a string");
    }
    if (!value.escaped) {
        return std::string(value.text);
    }
    // Escapes are rare in these members; the JSON library decodes them.
    std::string quoted;
    quoted.reserve(value.text.size() + 2);
    quoted += '"';
    quoted += value.text;
    quoted += '"';
    return web::json::value::parse(quoted).as_string();
}

/// What integerMember gives: a plain integer in decimal, null as empty text.
std::string integer(const Value& value)
{
    if (value.kind == Kind::Null) {
        return {};
    }
    if (value.kind != Kind::Number) {
        throw web::json::json_exception("not a number");
    }
    if (value.text.find_first_of(".eE") == std::string_view::npos) {
        const std::string digits(value.text);
        errno = 0;
        char* end = nullptr;
        if (digits.front() == '-') {
            const long long number = std::strtoll(digits.c_str(), &end, 10);
            if (errno == 0 && *end == '\0') {
                return std::to_string(number);
            }
        } else {
            const unsigned long long number = std::strtoull(digits.c_str(), &end, 10);
            if (errno == 0 && *end == '\0') {
                return std::to_string(number);
            }
        }
    }
    // A fraction, an exponent or a number past 64 bits.
    throw HandOver{};
}

constexpr std::string_view PRODUCT_KEYS[] = {"productName", "productId", "licenses", "quantity", "consumed"};
constexpr std::string_view LICENSE_KEYS[] = {"grade", "architecture", "version"};
constexpr std::string_view POOL_KEYS[] = {"id",       "providedProducts", "productName", "productId", "licenses",
                                          "quantity", "consumed",         "startDate",   "endDate"};
constexpr std::string_view NAME_KEYS[] = {"productId", "productName"};

/// What optionalText gives: the text of a string, empty for anything else.
std::string optional(const Value& value)
{
    return value.kind == Kind::String ? text(value) : std::string();
}

/// Whether the product id or name of an object matches, as poolMatches
/// reads them.
bool namesMatch(const std::string& pattern, const Value& object)
{
    if (object.kind != Kind::Object) {
        return false;
    }
    Members<2> names(NAME_KEYS);
    names.read(object.text);
    return entitlement::globMatches(pattern, optional(names.values[0])) ||
           entitlement::globMatches(pattern, optional(names.values[1]));
}

/// makeProduct over an object's members, in its order of access.
ProductStatus product(const Members<5>& members, const ProductStatusProvider& statuses)
{
    entitlement::ProductFields fields;
    fields.name = text(members.at(0));
    fields.id = text(members.at(1));
    const Value& licenses = members.at(2);
    if (licenses.kind != Kind::Null) {
        if (licenses.kind != Kind::Array) {
            throw web::json::json_exception("not an array");
        }
        Value first;
        forEachElement(licenses.text, [&first](const Value& element) {
            if (first.kind == Kind::Missing) {
                first = element;
            }
        });
        if (first.kind == Kind::Missing) {
            throw web::json::json_exception("index out of bounds");
        }
        if (first.kind != Kind::Null) {
            if (first.kind != Kind::Object) {
                throw web::json::json_exception("not an object");
            }
            Members<3> license(LICENSE_KEYS);
            license.read(first.text);
            fields.grade = text(license.at(0));
            fields.architecture = text(license.at(1));
            fields.version = text(license.at(2));
        }
    }
    fields.quantity = integer(members.at(3));
    fields.consumed = integer(members.at(4));
    return entitlement::makeProduct(std::move(fields), statuses);
}

ProductStatus productOf(const Value& value, const ProductStatusProvider& statuses)
{
    if (value.kind != Kind::Object) {
        throw web::json::json_exception("not an object");
    }
    Members<5> members(PRODUCT_KEYS);
    members.read(value.text);
    return product(members, statuses);
}

/// Where a reader puts a pool's records: the pool ids it has given out, and
/// the visitor that takes the records.
struct Sink {
    std::unordered_set<std::string>& seen;
    const PoolVisitor& visit;
};

void addPool(const Members<9>& members, const Sink& sink, const ProductStatusProvider& statuses,
             const std::string& pattern, std::time_t now)
{
    const std::string poolId = text(members.at(0));
    if (poolId.empty()) {
        Logger::print(Logger::WARNING, I18n("Skipping a pool without id in server response"));
        return;
    }
    const Value& provided = members.values[1];
    if (!pattern.empty()) {
        bool matches = entitlement::globMatches(pattern, optional(members.values[3])) ||
                       entitlement::globMatches(pattern, optional(members.values[2]));
        if (!matches && provided.kind == Kind::Array) {
            forEachElement(provided.text,
                           [&](const Value& element) { matches = matches || namesMatch(pattern, element); });
        }
        if (!matches) {
            return;
        }
    }
    members.at(1);
    if (provided.kind != Kind::Null && provided.kind != Kind::Array) {
        throw web::json::json_exception("not an array");
    }
    const std::map<std::string, std::string> dates =
        entitlement::poolValidity(optional(members.values[7]), optional(members.values[8]), now);
    const auto withDates = [&dates](ProductStatus status) {
        status.details.insert(dates.begin(), dates.end());
        return status;
    };
    // A pool's records are all made before any is given out, so that a
    // pool is listed whole or, when one of its products cannot be read,
    // not at all.
    std::vector<ProductStatus> products;
    if (provided.kind == Kind::Array) {
        forEachElement(provided.text,
                       [&](const Value& element) { products.push_back(withDates(productOf(element, statuses))); });
    }
    if (products.empty()) {
        // A pool without provided products stands for its own product; an
        // earlier entry for the same id wins.
        if (sink.seen.count(poolId) != 0) {
            return;
        }
        Members<5> self(PRODUCT_KEYS);
        for (size_t i = 0; i < 5; ++i) {
            self.values[i] = members.values[i + 2];
        }
        products.push_back(withDates(product(self, statuses)));
    }
    sink.seen.insert(poolId);
    for (ProductStatus& status : products) {
        sink.visit(poolId, std::move(status));
    }
}

} // namespace

PoolListReader::PoolListReader(const ProductStatusProvider& statuses, std::string pattern, std::time_t now,
                               PoolVisitor visit)
    : m_statuses(statuses), m_pattern(std::move(pattern)), m_now(now), m_visit(std::move(visit))
{ }

PoolListReader::~PoolListReader() = default;

bool PoolListReader::add(std::string_view element)
{
    if (!m_grammarError.empty()) {
        return false;
    }
    const Sink sink{m_seen, m_visit};
    try {
        Scanner scanner(element);
        if (m_failure || !scanner.at('{')) {
            // Past an error only the grammar counts; an element that is not
            // an object is the error.
            scanner.value(1);
            if (!scanner.atEnd()) {
                throw HandOver{};
            }
            if (!m_failure) {
                m_failure = std::make_exception_ptr(web::json::json_exception("not an object"));
            }
            return true;
        }
        // One pass over the pool: its members are checked and the ones a
        // record shows are kept as they are read.
        Members<9> members(POOL_KEYS);
        members.read(scanner);
        if (!scanner.atEnd()) {
            throw HandOver{};
        }
        try {
            addPool(members, sink, m_statuses, m_pattern, m_now);
        } catch (const web::json::json_exception&) {
            m_failure = std::current_exception();
        }
        return true;
    } catch (const HandOver&) { }
    // What the reader does not take on itself (a repeated member, a number
    // that is not a plain integer, deep nesting), or text that is not JSON:
    // the JSON library reads this one element.
    web::json::value pool;
    try {
        pool = web::json::value::parse(std::string(element));
    } catch (const web::json::json_exception& e) {
        m_grammarError = e.what();
        return false;
    }
    if (m_failure) {
        return true;
    }
    try {
        entitlement::compilePool(
            pool, m_statuses, m_pattern, m_now, [this](const std::string& id) { return m_seen.count(id) != 0; },
            [this](const std::string& id, ProductStatus&& status) {
                m_seen.insert(id);
                m_visit(id, std::move(status));
            });
    } catch (const web::json::json_exception&) {
        m_failure = std::current_exception();
    }
    return true;
}

std::size_t PoolListReader::addLeading(std::string_view text)
{
    if (m_failure || !m_grammarError.empty() || text.empty() || text.front() != '{') {
        return 0;
    }
    Scanner scanner(text);
    Members<9> members(POOL_KEYS);
    try {
        members.read(scanner);
    } catch (const HandOver&) {
        // Not whole in text, or not plain: add() takes it.
        return 0;
    }
    const std::size_t length = scanner.position();
    try {
        addPool(members, Sink{m_seen, m_visit}, m_statuses, m_pattern, m_now);
    } catch (const web::json::json_exception&) {
        m_failure = std::current_exception();
    } catch (const HandOver&) {
        // A member this reader does not decode itself: the JSON library
        // reads the pool. Nothing of it has been given out.
        add(text.substr(0, length));
    }
    return length;
}

void PoolListReader::finish() const
{
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}

PoolMap readPoolList(std::string_view text, const ProductStatusProvider& statuses, const std::string& pattern,
                     std::time_t now)
{
    PoolMap result;
    PoolListReader reader(statuses, pattern, now, [&result](const std::string& poolId, ProductStatus&& product) {
        result[poolId].push_back(std::move(product));
    });
    client::ArraySplitter splitter([&reader](std::string_view element) { return reader.add(element); },
                                   [&reader](std::string_view text) { return reader.addLeading(text); });
    if (!splitter.feed(text) || !splitter.finish()) {
        // Not a well-formed array: the JSON library says why, as it did
        // when it read every answer.
        return entitlement::compilePoolList(web::json::value::parse(std::string(text)), statuses, pattern, now);
    }
    // The whole text is checked before a record's error is raised, as the
    // JSON library parses it whole before the records are made.
    reader.finish();
    return result;
}

} // namespace entitlement
