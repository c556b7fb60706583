/*
 * Helpers shared by the reader and its caller: words for an unsafe-entry reason, text for a
 * possibly null C string or an errno value, and a process's memory use read from /proc and turned
 * into bytes. They keep no state and can be called in any order.
 */
#include "archive/readerprotocol.h"

#include <fcntl.h>

#include <cstdio>
#include <system_error>

namespace utils::reader {

I18n unsafeText(Unsafe reason)
{
    switch (reason) {
    case Unsafe::NoName:
        return I18n("entry without a name");
    case Unsafe::Absolute:
        return I18n("absolute path");
    case Unsafe::Parent:
        return I18n("parent directory component");
    case Unsafe::HardLink:
        return I18n("hard link");
    case Unsafe::SymbolicLink:
        return I18n("symbolic link");
    case Unsafe::Device:
        return I18n("device");
    case Unsafe::Fifo:
        return I18n("FIFO");
    case Unsafe::Socket:
        return I18n("socket");
    case Unsafe::Sparse:
        return I18n("sparse file");
    // Unsupported, and any value outside the listed enumerators, lands here.
    default:
        return I18n("unsupported entry type");
    }
}

std::string text(const char* value)
{
    return value ? value : "";
}

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// /proc/<pid>/statm: (total program size, resident set) in bytes; zeros when
// it cannot be read.
std::pair<std::uint64_t, std::uint64_t> memoryOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {0, 0};
    }
    // One byte is held back and the buffer zeroed, so sscanf gets a terminated string even when
    // the read fills the buffer.
    char buffer[128] = {};
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (n <= 0 || std::sscanf(buffer, "%llu %llu", &size, &resident) != 2) {
        return {0, 0};
    }
    // statm counts pages: 1000 resident pages at a 4096-byte page size give 4096000 bytes.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return {size * page, resident * page};
}

} // namespace utils::reader
