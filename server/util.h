#pragma once

// Small helpers of the local subscription server: random identifiers in the
// forms the real server uses, its date format, and URL decoding.

#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace orvelserver {

/// 32 lower-case hexadecimal digits, the form of owner, pool, entitlement and certificate ids.
std::string randomHexId();
/// A random (version 4) UUID in the dashed form, the form of consumer UUIDs.
std::string randomUuid();

/// "2026-08-21T14:51:27+0000", the server's date form (UTC).
std::string formatDate(std::time_t when);
/// "Sun, 06 Nov 1994 08:49:37 GMT", the form of the HTTP Date header.
std::string httpDate(std::time_t when);
/// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" with an optional "Z" or "+0000";
/// nullopt when the text has another form.
std::optional<std::time_t> parseDate(const std::string& text);

/// Percent-decoding of one path segment or query component; `plusIsSpace`
/// for query strings. nullopt on a malformed escape.
std::optional<std::string> percentDecode(const std::string& text, bool plusIsSpace);

/// Splits "a=1&b=2" into decoded pairs; a key repeated keeps its first value.
/// nullopt when any component has a malformed escape.
std::optional<std::multimap<std::string, std::string>> parseQuery(const std::string& query);

} // namespace orvelserver
