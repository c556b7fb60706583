#pragma once

// User-visible texts of the front ends (the command, the D-Bus service).
// They share the library's message domain "orvel-subscription" (bound while
// the library loads), so one catalog translates them all; the name I18n lets
// the same extraction keyword find them.

#include <fmt/format.h>

#include <libintl.h>

#include <string>

namespace frontend {

inline const char* translate(const char* message)
{
    return dgettext("orvel-subscription", message);
}

/// The translation of message with "{}" placeholders filled by args.
template <typename... Args> std::string I18n(const char* message, const Args&... args)
{
    const char* translated = translate(message);
    if constexpr (sizeof...(Args) == 0) {
        return translated;
    } else {
        try {
            return fmt::format(fmt::runtime(translated), args...);
        } catch (const fmt::format_error&) {
            // A catalog entry with mismatched placeholders must not stop the
            // command: fall back to the source text.
            return fmt::format(fmt::runtime(message), args...);
        }
    }
}

} // namespace frontend
