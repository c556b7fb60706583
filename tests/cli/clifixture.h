#pragma once

// A scratch install root per test: every run of the command gets
// "--root <dir>", so nothing reads or writes the host's own files.

#include "clirunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clitest {

class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& relative) const;

    /// Writes text to relative (below the root), creating directories.
    void write(const std::string& relative, const std::string& text) const;
    std::string read(const std::string& relative) const;

private:
    std::filesystem::path m_path;
};

class CliTest : public ::testing::Test {
protected:
    /// Runs "orvel-subscription --root <root> args...".
    CliResult run(const std::vector<std::string>& args, const std::string& input = {}) const;
    /// As run, with a terminal as standard error.
    CliResult runWithTerminal(const std::vector<std::string>& args) const;

    ScratchRoot m_root;
};

/// The process runs as root: the commands that change the system may.
bool privileged();

/// What a terminal would act on in text, as "\\xNN" each: any byte below
/// 0x20 except the line break, DEL, and any byte from 0x80 up that is not
/// part of one of the allowed characters.
std::string controlBytesIn(std::string text, const std::vector<std::string>& allowed = {});

} // namespace clitest
