/*
 * Checks D-Bus method arguments before a method runs and refuses a bad one by throwing
 * sdbus::Error through invalidArgument, so each check returns normally only when its argument is
 * acceptable. Pool and product ids share one rule, isId, with the 128-character limit; serials,
 * repository labels, option names and Register options each have a rule of their own. The messages
 * name the listing method whose output gives valid values, so a caller can see where to take them
 * from.
 */
#include "arguments.h"

#include "names.h"
#include "text.h"

#include <sdbus-c++/Error.h>

#include <algorithm>
#include <cctype>

namespace orveld {

namespace {

// Long enough for any id or serial a server issues, short enough that a
// message quoting it stays readable.
const std::size_t MAX_ID_LENGTH = 128;

// The cast to unsigned char keeps std::isalnum defined for bytes above 127; which bytes count as
// letters follows the current C locale.
bool isIdCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Example: "8a85f98c-1.x" is an id; the empty text, any text of 129 characters and "pool id"
// (because of the space) are not.
bool isId(const std::string& text)
{
    return !text.empty() && text.size() <= MAX_ID_LENGTH && std::all_of(text.begin(), text.end(), isIdCharacter);
}

} // namespace

void invalidArgument(const std::string& message)
{
    throw sdbus::Error(error::INVALID_ARGUMENT, message);
}

void checkPoolId(const std::string& pool)
{
    if (!isId(pool)) {
        invalidArgument(I18n("Invalid pool id '{}': a pool id is 1 to {} letters, digits, '-', '_' or '.', as "
                             "ListPools(\"available\") lists them",
                             pool, MAX_ID_LENGTH));
    }
}

// Same length limit as ids, but only hexadecimal digits of either case: "00A1ff" passes, "0x1F"
// fails at 'x'.
void checkSerial(const std::string& serial)
{
    const bool hex = !serial.empty() && serial.size() <= MAX_ID_LENGTH &&
                     std::all_of(serial.begin(), serial.end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!hex) {
        invalidArgument(
            I18n("Invalid serial '{}': a serial is hexadecimal, as ListPools(\"consumed\") lists it", serial));
    }
}

// argument names the parameter in the message; a path passes as soon as its first character is
// '/'.
void checkAbsolutePath(const std::string& argument, const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        invalidArgument(I18n("Invalid {} '{}': give an absolute path (the service does not share the "
                             "caller's working directory)",
                             argument, path));
    }
}

// An empty list passes, since the loop has nothing to check; the first bad id ends the check.
void checkProductIds(const std::vector<std::string>& products)
{
    for (const auto& product : products) {
        if (!isId(product)) {
            invalidArgument(I18n("Invalid product id '{}': a product id is letters, digits, '-', '_' or '.', "
                                 "as ListPools(\"installed\") lists them",
                                 product));
        }
    }
}

// Unlike product ids, an empty list is refused; each label is at most 255 characters and upper
// case is refused, so "Base" fails.
void checkLabels(const std::vector<std::string>& labels)
{
    if (labels.empty()) {
        invalidArgument(I18n("No repository label given: name at least one, as ListRepositories lists them"));
    }
    for (const auto& label : labels) {
        const bool valid = !label.empty() && label.size() <= 255 && std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        });
        if (!valid) {
            invalidArgument(I18n("Invalid repository label '{}': a label is lower-case letters, digits, '.' or '-', "
                                 "as ListRepositories lists them",
                                 label));
        }
    }
}

// The unknown-name message lists every option in the set's sorted order, joined by ", ".
std::pair<std::string, std::string> checkOption(const std::string& name, const std::set<std::string>& options)
{
    if (options.count(name) == 0) {
        std::string known;
        for (const auto& option : options) {
            known += (known.empty() ? "" : ", ") + option;
        }
        invalidArgument(I18n("Unknown configuration option '{}': the options are {}", name, known));
    }
    // Splits at the first dot: "server.hostname" gives ("server", "hostname").
    const auto dot = name.find('.');
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Keys not given keep their defaults; serverUrlGiven tells an empty URL that was given apart from
// none. A known key with the wrong type, such as {"force": "yes"}, is refused naming the type
// letter b, and any other key is refused outright.
RegisterOptions checkRegisterOptions(const Dict& options)
{
    RegisterOptions parsed;
    for (const auto& [name, value] : options) {
        if (name == "serverUrl" && value.containsValueOfType<std::string>()) {
            parsed.serverUrl = value.get<std::string>();
            parsed.serverUrlGiven = true;
        } else if (name == "force" && value.containsValueOfType<bool>()) {
            parsed.force = value.get<bool>();
        } else if (name == "serverUrl" || name == "force") {
            invalidArgument(
                I18n("Invalid option '{}': its value must be of type {}", name, name == "force" ? "b" : "s"));
        } else {
            invalidArgument(I18n("Unknown option '{}': the options are serverUrl (s) and force (b)", name));
        }
    }
    return parsed;
}

} // namespace orveld
