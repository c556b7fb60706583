/*
 * Gives each test its own temporary directory, deleted again by the destructor, and puts "--root"
 * and that directory in front of the arguments of every command the test runs. ScratchRoot writes
 * and reads files below that directory. controlBytesIn lists the bytes in captured output that a
 * terminal would act on.
 */
#include "clifixture.h"

#include <fmt/format.h>

#include <fstream>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace clitest {

namespace fs = std::filesystem;

ScratchRoot::ScratchRoot()
{
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, which is why
    // the path is copied into a std::string first.
    std::string name = (fs::temp_directory_path() / "orvel-cli-XXXXXX").string();
    if (!mkdtemp(name.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = name;
}

ScratchRoot::~ScratchRoot()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path ScratchRoot::operator/(const std::string& relative) const
{
    return m_path / relative;
}

void ScratchRoot::write(const std::string& relative, const std::string& text) const
{
    const fs::path target = m_path / relative;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << text;
}

std::string ScratchRoot::read(const std::string& relative) const
{
    std::ifstream in(m_path / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CliResult CliTest::run(const std::vector<std::string>& args, const std::string& input) const
{
    std::vector<std::string> full{"--root", m_root.path().string()};
    full.insert(full.end(), args.begin(), args.end());
    return runCli(full, input);
}

CliResult CliTest::runWithTerminal(const std::vector<std::string>& args) const
{
    std::vector<std::string> full{"--root", m_root.path().string()};
    full.insert(full.end(), args.begin(), args.end());
    return runCliWithTerminal(full);
}

bool privileged()
{
    return getuid() == 0;
}

std::string controlBytesIn(std::string text, const std::vector<std::string>& allowed)
{
    for (const auto& character : allowed) {
        // Each match of an allowed character is masked with one "?", which the scan below never
        // reports; a two-byte allowed character, for example, leaves a single "?".
        for (auto at = text.find(character); at != std::string::npos; at = text.find(character, at)) {
            text.replace(at, character.size(), "?");
        }
    }
    std::string found;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab (0x09) shows up as "\x09", the line break (0x0a) is skipped, and DEL (0x7f) and
        // every byte from 0x80 up are reported.
        if ((byte < 0x20 && c != '\n') || byte >= 0x7F) {
            found += fmt::format("\\x{:02x}", byte);
        }
    }
    return found;
}

} // namespace clitest
