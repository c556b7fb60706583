#include "log/i18n.h"

#include <libintl.h>

#ifndef ORVEL_LOCALE_DIR
#define ORVEL_LOCALE_DIR "/usr/share/locale"
#endif

I18n::I18n(const char* message) : m_original(message), m_translated(translate(message))
{ }

I18n::I18n(I18n&& other) noexcept : m_original(std::move(other.m_original)), m_translated(std::move(other.m_translated))
{
    other.m_original.clear();
    other.m_translated.clear();
}

I18n& I18n::operator=(I18n&& other) noexcept
{
    if (this != &other) {
        m_original = std::move(other.m_original);
        m_translated = std::move(other.m_translated);
        other.m_original.clear();
        other.m_translated.clear();
    }
    return *this;
}

const char* I18n::translate(const char* message)
{
    return dgettext(DOMAIN, message);
}

// The process's locale is the program's to set (the command and the service
// do, from the environment): changing it here would change how numbers are
// read and printed in every program that links the library.
I18nInit::I18nInit()
{
    bindtextdomain(I18n::DOMAIN, ORVEL_LOCALE_DIR);
    bind_textdomain_codeset(I18n::DOMAIN, "UTF-8");
}
