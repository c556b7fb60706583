#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

// A user-visible message, held twice: in the source language (for log files
// and syslog, which read the same in every locale) and translated through the
// "orvel-subscription" gettext domain (for the console and result records).
// Arguments fill "{}" placeholders at construction.
class I18n {
public:
    static constexpr const char* DOMAIN = "orvel-subscription";

    I18n() = default;
    explicit I18n(const char* message);

    template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0)>>
    I18n(const char* format, const Args&... args)
    {
        m_original = vformat(format, original(args)...);
        const char* translatedFormat = translate(format);
        if (translatedFormat == format) {
            m_translated = vformat(format, translated(args)...);
            return;
        }
        try {
            m_translated = vformat(translatedFormat, translated(args)...);
        } catch (const fmt::format_error&) {
            // A catalog entry whose placeholders do not match its source must
            // not take the caller down: show the source text instead.
            m_translated = vformat(format, translated(args)...);
        }
    }

    I18n(const I18n&) = default;
    I18n& operator=(const I18n&) = default;
    I18n(I18n&& other) noexcept;
    I18n& operator=(I18n&& other) noexcept;

    const std::string& original() const { return m_original; }
    const std::string& str() const { return m_translated; }
    const char* c_str() const { return m_translated.c_str(); }

    operator const char*() const { return c_str(); }
    operator const std::string&() const { return str(); }

    /// dgettext in the library's domain.
    static const char* translate(const char* message);

private:
    template <typename T> static const auto& original(const T& value)
    {
        if constexpr (std::is_same_v<T, I18n>) {
            return value.original();
        } else {
            return value;
        }
    }

    template <typename T> static const auto& translated(const T& value)
    {
        if constexpr (std::is_same_v<T, I18n>) {
            return value.str();
        } else {
            return value;
        }
    }

    // String literals arrive as arrays; the store keeps its own copies.
    template <typename T> static auto arg(const T& value)
    {
        if constexpr (std::is_array_v<T>) {
            return static_cast<const char*>(value);
        } else {
            return value;
        }
    }

    template <typename... Args> static std::string vformat(const char* format, const Args&... args)
    {
        fmt::dynamic_format_arg_store<fmt::format_context> store;
        (store.push_back(arg(args)), ...);
        return fmt::vformat(format, store);
    }

    std::string m_original;
    std::string m_translated;
};

// Sets the locale from the environment and binds the message domain while
// the library is being loaded.
class I18nInit {
public:
    I18nInit();
    static I18nInit s_init;
};
