#pragma once

// One scratch install root for the whole fuzzing process. Every location
// the library reads or writes (configuration, certificate directories, log,
// state directory) is pointed into it before the first input, so that no
// input can reach the host's /etc, /usr/share or /var files. Syslog records
// are dropped, the locale is "C" and the privilege test answers "root", as
// in the test suites.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fuzzing {

class FuzzRoot {
public:
    /// The process's root, created on first use, removed at exit.
    static FuzzRoot& instance();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path configFile() const;
    std::filesystem::path entitlementDir() const;
    std::filesystem::path consumerDir() const;
    std::filesystem::path intermediateDir() const;
    std::filesystem::path productDir() const;
    std::filesystem::path systemProductDir() const;

    /// Writes bytes to relative (below the root) and returns its path.
    std::filesystem::path write(const std::string& relative, const uint8_t* data, size_t size) const;
    /// Empties the certificate directories, the scratch directory and the
    /// log, so that each input starts from the same state.
    void reset() const;

    ~FuzzRoot();

private:
    FuzzRoot();
    std::filesystem::path m_path;
};

} // namespace fuzzing
