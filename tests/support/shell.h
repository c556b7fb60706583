#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace testsupport {

/// Runs a command line through the shell, standard error folded into the
/// output: its exit status (-1 when it did not exit normally) and output.
/// For the real tools the tests drive (apt, dnf, tar), never for anything
/// built from outside input.
inline std::pair<int, std::string> shell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return {-1, "cannot start a shell for: " + command};
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace testsupport

