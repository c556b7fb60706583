#include "helpers.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libintl.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const char* const GERMAN = "de_DE.UTF-8";

// Switches this process to the German locale, reading catalogs of the
// library's domain from localeDir. False when the system lacks the locale.
bool useGerman(TestRoot& testRoot, const fs::path& localeDir)
{
    testRoot.setEnv("LC_ALL", std::string(GERMAN));
    testRoot.setEnv("LANGUAGE", std::string("de"));
    if (!std::setlocale(LC_ALL, "")) {
        return false;
    }
    bindtextdomain(I18n::DOMAIN, localeDir.c_str());
    return true;
}

// A binary message catalog (the .mo format) with the given entries.
void writeCatalog(const fs::path& file, std::map<std::string, std::string> entries)
{
    entries[""] = "Content-Type: text/plain; charset=UTF-8\n";
    const uint32_t count = static_cast<uint32_t>(entries.size());
    const uint32_t originals = 28;
    const uint32_t translations = originals + 8 * count;
    uint32_t offset = translations + 8 * count;
    std::vector<uint32_t> header{0x950412de, 0, count, originals, translations, 0, offset};
    std::vector<uint32_t> table;
    std::string strings;
    for (const auto& [id, text] : entries) {
        table.push_back(static_cast<uint32_t>(id.size()));
        table.push_back(offset + static_cast<uint32_t>(strings.size()));
        strings += id + '\0';
    }
    for (const auto& [id, text] : entries) {
        table.push_back(static_cast<uint32_t>(text.size()));
        table.push_back(offset + static_cast<uint32_t>(strings.size()));
        strings += text + '\0';
    }
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size() * 4));
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * 4));
    out << strings;
}

TEST(I18nTest, SourceAndTranslationAgreeInCLocale)
{
    const I18n plain("Config file is valid");
    EXPECT_EQ(plain.original(), "Config file is valid");
    EXPECT_EQ(plain.str(), plain.original());

    const I18n filled("Config changed. Section: {}. Changes: {}={}", std::string("server"), "port", "1");
    EXPECT_EQ(filled.original(), "Config changed. Section: server. Changes: port=1");
    EXPECT_EQ(filled.str(), filled.original());
}

TEST(I18nTest, ConvertsToTranslatedText)
{
    const I18n message("Success");
    const char* text = message;
    const std::string& ref = message;
    EXPECT_STREQ(text, message.c_str());
    EXPECT_EQ(&ref, &message.str());
}

TEST(I18nTest, MoveLeavesSourceEmpty)
{
    I18n source("Cannot save config to {}", "/etc/x");
    I18n moved(std::move(source));
    EXPECT_EQ(moved.original(), "Cannot save config to /etc/x");
    EXPECT_EQ(source.original(), "");
    EXPECT_EQ(source.str(), "");

    I18n assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.str(), "Cannot save config to /etc/x");
    EXPECT_EQ(moved.original(), "");
    EXPECT_EQ(moved.str(), "");
}

TEST(I18nTest, SourceFormatWithTooFewArgumentsThrows)
{
    // A programming error in a source text is loud; only catalogs are forgiven.
    EXPECT_THROW(I18n("{} and {}", "one"), fmt::format_error);
}

class I18nCatalogTest : public TestRootFixture { };

TEST_F(I18nCatalogTest, NestedMessageUsesSourceAndTranslationOfItsPart)
{
    const fs::path dir = root() / "locale";
    writeCatalog(
        dir / "de/LC_MESSAGES/orvel-subscription.mo",
        {{"Cannot extract {}: {}", "{} kann nicht entpackt werden: {}"}, {"Archive is empty", "Das Archiv ist leer"}});
    if (!useGerman(testRoot(), dir)) {
        GTEST_SKIP() << GERMAN << " locale is not available";
    }
    const I18n reason("Archive is empty");
    const I18n message("Cannot extract {}: {}", std::string("bundle.tar.gz"), reason);
    EXPECT_EQ(message.original(), "Cannot extract bundle.tar.gz: Archive is empty");
    EXPECT_EQ(message.str(), "bundle.tar.gz kann nicht entpackt werden: Das Archiv ist leer");
}

TEST_F(I18nCatalogTest, MismatchedTranslationFallsBackToSource)
{
    const fs::path dir = root() / "locale";
    writeCatalog(dir / "de/LC_MESSAGES/orvel-subscription.mo",
                 {{"Old config saved to {}", "Alte Konfiguration {} gespeichert unter {}"},
                  {"Copied file {}", "Datei {kopiert"},
                  {"Cannot save config to {}", "Konfiguration kann nicht gespeichert werden"}});
    if (!useGerman(testRoot(), dir)) {
        GTEST_SKIP() << GERMAN << " locale is not available";
    }
    // Too many placeholders and unbalanced braces: the source text instead.
    EXPECT_EQ(I18n("Old config saved to {}", "/x").str(), "Old config saved to /x");
    EXPECT_EQ(I18n("Copied file {}", "/y").str(), "Copied file /y");
    // Fewer placeholders are not an error for the formatter: surplus
    // arguments are ignored.
    EXPECT_EQ(I18n("Cannot save config to {}", "/z").str(), "Konfiguration kann nicht gespeichert werden");
}

// The shipped German catalog, as compiled into the build tree.
TEST_F(I18nCatalogTest, ConsoleShowsGermanWhileLogKeepsEnglish)
{
    if (!useGerman(testRoot(), ORVEL_TEST_LOCALE_DIR)) {
        GTEST_SKIP() << GERMAN << " locale is not available";
    }
    Logger::setVerbose(true);
    testing::internal::CaptureStdout();
    Logger::print(Logger::ERROR, I18n("Insufficient user privileges (use sudo)"));
    Logger::print(Logger::WARNING, I18n("Old config saved to {}", "/etc/x.yaml.1"));
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(console, "ERROR Unzureichende Benutzerrechte (verwenden Sie sudo)\n"
                       "WARNING Alte Konfiguration gespeichert unter /etc/x.yaml.1\n");
    const std::string log = testRoot().readLog();
    EXPECT_THAT(log, HasSubstr("ERROR Insufficient user privileges (use sudo)\n"));
    EXPECT_THAT(log, HasSubstr("WARNING Old config saved to /etc/x.yaml.1\n"));
    EXPECT_EQ(log.find("Unzureichende"), std::string::npos);
}

} // namespace

namespace {

// Run in a child of the next test: what locale the process has when the
// library is loaded and nothing else has set one.
TEST(LibraryLocale, Probe)
{
    if (!std::getenv("ORVEL_LOCALE_PROBE")) {
        GTEST_SKIP() << "run by LoadingTheLibraryLeavesTheProcessLocaleAlone";
    }
    std::cout << "LOCALE=" << std::setlocale(LC_ALL, nullptr) << std::endl;
}

// A program that links the library keeps the locale it chose: the library
// must not switch it to the environment's, which changes how numbers are
// read and printed (a German locale reads "0.5" as 0).
TEST(LibraryLocale, LoadingTheLibraryLeavesTheProcessLocaleAlone)
{
    locale_t german = ::newlocale(LC_ALL_MASK, GERMAN, nullptr);
    if (!german) {
        GTEST_SKIP() << "the system lacks " << GERMAN;
    }
    ::freelocale(german);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        const std::string lcAll = std::string("LC_ALL=") + GERMAN;
        char filter[] = "--gtest_filter=LibraryLocale.Probe";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, nullptr};
        char* envp[] = {const_cast<char*>(lcAll.c_str()), const_cast<char*>("ORVEL_LOCALE_PROBE=1"),
                        const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
        ::execve(self, argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_THAT(text, HasSubstr("LOCALE=C\n"));
}

} // namespace
