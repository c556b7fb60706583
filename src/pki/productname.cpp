#include "pki/productname.h"

#include <regex>

namespace utils {

namespace {

std::string productNamePart(const std::string& name, size_t group)
{
    static const std::regex pattern(R"(^QX(\w+)\s+(\w+)\s+(\S+)$)", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) {
        return {};
    }
    return match[group].str();
}

} // namespace

std::string getProductEdition(const std::string& name)
{
    return productNamePart(name, 1);
}

std::string getProductExecution(const std::string& name)
{
    return productNamePart(name, 2);
}

} // namespace utils
