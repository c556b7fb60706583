#include "archive/libarchive.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include <mutex>
#include <stdexcept>
#include <string>

namespace libarchive {

namespace {

/// The library's file name with its ABI version, as the build found it.
constexpr const char* SONAME = ORVEL_LIBARCHIVE_SONAME;

/// Every function, or the reason none can be had.
struct Loaded {
    Functions functions;
    std::string error;
};

Loaded load()
{
    Loaded loaded;
    // Kept for the life of the process, as a library linked at start is.
    void* handle = ::dlopen(SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        loaded.error = fmt::format("cannot load {}: {}", SONAME, reason ? reason : "unknown error");
        return loaded;
    }
#define ORVEL_LIBARCHIVE_LOOKUP(name)                                                                                  \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                               \
    if (loaded.functions.name == nullptr && loaded.error.empty()) {                                                    \
        loaded.error = fmt::format("{} has no function {}", SONAME, #name);                                            \
    }
    ORVEL_LIBARCHIVE_FUNCTIONS(ORVEL_LIBARCHIVE_LOOKUP)
    ORVEL_LIBARCHIVE_FORMAT_FUNCTIONS(ORVEL_LIBARCHIVE_LOOKUP)
#undef ORVEL_LIBARCHIVE_LOOKUP
    return loaded;
}

} // namespace

const Functions& functions()
{
    static const Loaded s_loaded = load();
    if (!s_loaded.error.empty()) {
        throw std::runtime_error(fmt::format(
            "The archive library is not usable ({}). Reinstall the package that provides {}.", s_loaded.error, SONAME));
    }
    return s_loaded.functions;
}

void archive_set_error(struct archive* archive, int error, const char* format, ...)
{
    // Messages set here are short; a longer one is cut, never overrun.
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    functions().archive_set_error(archive, error, "%s", message);
}

} // namespace libarchive
