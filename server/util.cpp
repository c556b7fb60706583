/*
 * Makes the server's random identifiers, its date texts and its URL decoding. randomHex draws
 * bytes from OpenSSL's RAND_bytes and randomUuid reshapes 32 of its digits into a version-4 UUID.
 * The date functions work in UTC through gmtime_r and timegm. parseQuery runs percentDecode over
 * each key and value.
 */
#include "util.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace orvelserver {

namespace {

std::string randomHex(std::size_t bytes)
{
    // At most 32 bytes fit the buffer; a larger request, or a RAND_bytes failure, throws rather
    // than returning any text.
    std::array<unsigned char, 32> raw{};
    if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        // High nibble first: the byte 0xa7 becomes "a7".
        text += digits[raw[i] >> 4];
        text += digits[raw[i] & 0x0f];
    }
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string randomHexId()
{
    return randomHex(16);
}

std::string randomUuid()
{
    std::string hex = randomHex(16);
    hex[12] = '4';                             // version 4
    // Position 16 starts the fourth group; keeping the low two bits of its value maps it onto 8,
    // 9, a or b, e.g. 'e' (14 & 3 = 2) becomes 'a'. hexValue never returns -1 here, as randomHex
    // writes only lower-case hex digits.
    hex[16] = "89ab"[hexValue(hex[16]) & 0x3]; // RFC 4122 variant
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string formatDate(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    // The offset can be a fixed "+0000" because gmtime_r has broken the time down in UTC.
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+0000", &parts);
    return text;
}

std::string httpDate(std::time_t when)
{
    // Not strftime: the day and month names must not follow the locale.
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday], parts.tm_mday,
                  MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<std::time_t> parseDate(const std::string& text)
{
    std::tm parts{};
    int consumed = 0;
    // %n records how many characters the three fields took; requiring 10 accepts only the full
    // width, so "2026-8-21" (9 characters) is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &consumed) != 3 ||
        consumed != 10) {
        return std::nullopt;
    }
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        int more = 0;
        if ((rest[0] != 'T' && rest[0] != ' ') ||
            std::sscanf(rest.c_str() + 1, "%2d:%2d:%2d%n", &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &more) != 3 ||
            more != 8) {
            return std::nullopt;
        }
        // Skips the separator and the eight time characters: "2026-08-21T14:51:27+0000" leaves
        // "+0000".
        rest = rest.substr(9);
        if (rest.size() > 4 && rest[0] == '.') { // milliseconds, as older servers print them
            rest = rest.substr(4);
        }
        if (!rest.empty() && rest != "Z" && rest != "+0000" && rest != "+00:00") {
            return std::nullopt;
        }
    }
    // struct tm counts years from 1900 and months from 0: 2026-08 becomes 126 and 7.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31) {
        return std::nullopt;
    }
    return timegm(&parts);
}

std::optional<std::string> percentDecode(const std::string& text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more characters, so a trailing "%" or "%4" returns nullopt.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::multimap<std::string, std::string>> parseQuery(const std::string& query)
{
    std::multimap<std::string, std::string> result;
    std::size_t start = 0;
    // The `<=` reads the piece after the last '&'; an empty query gives one empty piece and so an
    // empty map.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        std::string piece = query.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            auto key = percentDecode(piece.substr(0, eq), true);
            // A piece without '=' is a key with an empty value: "a=1&&b" gives a→"1" and b→"".
            auto value = percentDecode(eq == std::string::npos ? std::string() : piece.substr(eq + 1), true);
            if (!key || !value) {
                return std::nullopt;
            }
            result.emplace(*key, *value);
        }
        start = end + 1;
    }
    return result;
}

} // namespace orvelserver
