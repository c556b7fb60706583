#include "pki/productname.h"

#include <optional>
#include <string_view>
#include <utility>

namespace utils {

namespace {

// \w of the classic locale.
bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// \s of the classic locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The edition and execution of a name of the form ^QX(\w+)\s+(\w+)\s+(\S+)$.
// Product names come from the server, so this is one scan: word and space
// characters never overlap, which leaves each run exactly one way to end.
std::optional<std::pair<std::string_view, std::string_view>> splitProductName(std::string_view name)
{
    if (name.substr(0, 2) != "QX") {
        return std::nullopt;
    }
    std::size_t pos = 2;
    auto run = [&name, &pos](bool (*belongs)(char)) {
        const std::size_t start = pos;
        while (pos < name.size() && belongs(name[pos])) {
            ++pos;
        }
        return name.substr(start, pos - start);
    };
    const std::string_view edition = run(isWordChar);
    const bool firstGap = !run(isSpace).empty();
    const std::string_view execution = run(isWordChar);
    const bool secondGap = !run(isSpace).empty();
    const std::string_view version = run([](char c) { return !isSpace(c); });
    if (edition.empty() || !firstGap || execution.empty() || !secondGap || version.empty() || pos != name.size()) {
        return std::nullopt;
    }
    return std::make_pair(edition, execution);
}

} // namespace

std::string getProductEdition(const std::string& name)
{
    const auto parts = splitProductName(name);
    return parts ? std::string(parts->first) : std::string();
}

std::string getProductExecution(const std::string& name)
{
    const auto parts = splitProductName(name);
    return parts ? std::string(parts->second) : std::string();
}

} // namespace utils
