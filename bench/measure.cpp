// Runs one command as a child process and prints what it cost, as the
// benchmark script reads it: wall-clock seconds, processor seconds (user +
// system) and peak resident memory in KiB, from wait4's resource usage of
// that child alone. Standard output of the command goes to /dev/null unless
// --keep-output is given; its exit code is printed last and returned.
//
//   measure [--keep-output] COMMAND [ARGUMENT ...]
//   -> "wall=0.012 cpu=0.009 rss=9120 exit=0"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    bool keepOutput = false;
    if (argc > 1 && std::strcmp(argv[1], "--keep-output") == 0) {
        keepOutput = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: measure [--keep-output] COMMAND [ARGUMENT ...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        if (!keepOutput) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[first], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("wall=%.6f cpu=%.6f rss=%ld exit=%d\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
                usage.ru_maxrss, code);
    return code;
}
