#pragma once

// What the archive reader's two processes share: the reader process runs the
// archive library and reports through a pipe, in frames of a type byte, a
// 32-bit length and that many bytes; the caller reads the frames and hands
// them to its sink (archivereader.cpp).

#include "log/i18n.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace utils::reader {

constexpr size_t BLOCK_SIZE = 64 * 1024;
// Frames are collected and written to the pipe in batches of this size: a
// bundle of thousands of small certificates then costs few system calls.
constexpr size_t FLUSH_SIZE = 64 * 1024;
constexpr size_t MAX_FRAME = 1024 * 1024;
constexpr size_t PIPE_SIZE = 1024 * 1024;

// Exit codes of the reader process besides 0 (read to the end or a reported
// failure).
constexpr int EXIT_NO_MEMORY = 3;
constexpr int EXIT_INTERNAL = 4;
// The archive library ends the process with exit() on some internal errors;
// the handler the reader registers last turns that into this code at once,
// before the handlers of the caller's program (which are not the reader's
// to run) get a turn.
constexpr int EXIT_LIBRARY = 5;

// The reader reports to the caller through a pipe, in frames of a type byte,
// a 32-bit length and that many bytes.
enum class Frame : char {
    Directory = 'D', // perm, path
    Begin = 'B',     // perm, has size, size, path
    Data = 'C',      // bytes
    End = 'E',       // nothing, or a note of the file's content
    Finished = 'F',  // number of regular files
    Failed = 'X',    // cause, reason, entry name, library text
};

enum class Cause : std::uint8_t { Open, ReadHeader, ReadData, TooManyEntries, TooLarge, Unsafe };

enum class Unsafe : std::uint8_t {
    NoName,
    Absolute,
    Parent,
    HardLink,
    SymbolicLink,
    Device,
    Fifo,
    Socket,
    Unsupported,
    Sparse,
};

/// What an unsafe entry is, in words.
I18n unsafeText(Unsafe reason);

/// value, or the empty text for none.
std::string text(const char* value);
/// The system's words for an errno value.
std::string errnoText(int error);

/// /proc/<pid>/statm: (total program size, resident set) in bytes; zeros
/// when it cannot be read.
std::pair<std::uint64_t, std::uint64_t> memoryOf(pid_t pid);

class FrameWriter {
public:
    explicit FrameWriter(int fd) : m_fd(fd) { m_buffer.reserve(2 * FLUSH_SIZE); }

    void frame(Frame type, std::string_view payload)
    {
        header(type, payload.size());
        m_buffer.append(payload);
        if (m_buffer.size() >= FLUSH_SIZE) {
            flush();
        }
    }

    void flush()
    {
        std::string_view rest = m_buffer;
        while (!rest.empty()) {
            const ssize_t written = ::write(m_fd, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The caller is gone or has stopped listening: nobody wants
                // the rest.
                ::_exit(EXIT_INTERNAL);
            }
            rest.remove_prefix(static_cast<size_t>(written));
        }
        m_buffer.clear();
    }

private:
    void header(Frame type, size_t length)
    {
        m_buffer.push_back(static_cast<char>(type));
        const auto size = static_cast<std::uint32_t>(length);
        m_buffer.append(reinterpret_cast<const char*>(&size), sizeof(size));
    }

    int m_fd;
    std::string m_buffer;
};

template <typename T> inline void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

inline void putString(std::string& out, std::string_view value)
{
    put(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
}

class FrameReader {
public:
    explicit FrameReader(std::string_view payload) : m_rest(payload) { }

    template <typename T> bool get(T& value)
    {
        if (m_rest.size() < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, m_rest.data(), sizeof(T));
        m_rest.remove_prefix(sizeof(T));
        return true;
    }

    bool getString(std::string& value)
    {
        std::uint32_t size = 0;
        if (!get(size) || m_rest.size() < size) {
            return false;
        }
        value.assign(m_rest.substr(0, size));
        m_rest.remove_prefix(size);
        return true;
    }

    std::string_view rest() const { return m_rest; }

private:
    std::string_view m_rest;
};

} // namespace utils::reader
