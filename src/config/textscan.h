#pragma once

// The character classes the checks of option values and the server URL
// parser scan with.

#include <string_view>

namespace utils::Validators {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [-A-Za-z0-9]
inline bool isHostNameChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

inline bool allOf(std::string_view text, bool (*predicate)(char))
{
    for (const char c : text) {
        if (!predicate(c)) {
            return false;
        }
    }
    return true;
}

} // namespace utils::Validators
