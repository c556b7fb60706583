/*
 * Runs the command-line binary as a child process with a fixed argument list and a cleaned
 * environment. It feeds the child's standard input and collects its standard output and error into
 * a CliResult. runCli, runCliWithTerminal and runCliProbing all call runChild. runChild forks,
 * connects the child's three standard streams to pipes or to a pseudo-terminal, and then calls
 * exchange, which pumps data until both outputs close or the deadline passes. The exit code comes
 * from waitpid afterwards; a child ended by a signal reports 128 plus the signal number.
 */
#include "clirunner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace clitest {

namespace {

// A developer's proxy would carry the command's requests to the local server.
bool isProxyVariable(const std::string& name)
{
    for (const char* proxy : {"https_proxy", "http_proxy", "all_proxy", "no_proxy"}) {
        // Only the name is lowercased, so "HTTPS_PROXY" and "https_proxy" both match. Comparing
        // the lengths first keeps std::equal from reading past the end of the shorter string.
        if (name.size() == std::string(proxy).size() && std::equal(name.begin(), name.end(), proxy, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return true;
        }
    }
    return false;
}

// The child's environment: ours, with the locale pinned, no proxy and the
// sanitizer suppressions for the HTTP library added.
std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Locale and sanitizer variables are dropped here and added again below, so the parent's
        // values cannot override the pinned ones; rfind at position 0 is a prefix test that
        // catches every LC_ variable.
        if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "UBSAN_OPTIONS" ||
            name == "LSAN_OPTIONS" || isProxyVariable(name)) {
            continue;
        }
        env.push_back(text);
    }
    env.push_back("LC_ALL=C");
    // ORVEL_CLI_TEST_DIR is joined to the neighbouring string literals at compile time, so it has
    // to expand to a string literal.
    env.push_back(std::string("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=") + ORVEL_CLI_TEST_DIR
                  "/ubsan.supp");
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + ORVEL_CLI_TEST_DIR "/lsan.supp");
    return env;
}

class Pipe {
public:
    Pipe()
    {
        // With O_CLOEXEC, execve closes every stray pipe end in the child and only the dup2 copies
        // survive. Without it, the child would hold its own write ends and the parent would never
        // see end of file.
        if (pipe2(m_fd, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int readEnd() const { return m_fd[0]; }
    int writeEnd() const { return m_fd[1]; }
    void closeRead() { closeFd(m_fd[0]); }
    void closeWrite() { closeFd(m_fd[1]); }

private:
    static void closeFd(int& fd)
    {
        // Resetting the descriptor to -1 makes a second close harmless. exchange depends on
        // writeEnd() being -1 after closeWrite so that it stops polling the input.
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int m_fd[2]{-1, -1};
};

// A pseudo-terminal for the child's standard error: the side a person
// watches. Both ends are opened here, so the child only has to take the
// slave end; it never becomes the child's controlling terminal.
class Terminal {
public:
    Terminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave end can be opened only after grantpt and unlockpt have succeeded on the
        // master.
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        }
        m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) {
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        }
    }
    ~Terminal()
    {
        closeSlave();
        if (m_master >= 0) {
            close(m_master);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int master() const { return m_master; }
    int slave() const { return m_slave; }
    void closeSlave()
    {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
    }

private:
    int m_master{-1};
    int m_slave{-1};
};

// Feeds input and drains both outputs at once, so that neither side blocks
// on a full pipe. A terminal's master end reports the closed slave as an
// error (EIO), which ends its reading like the end of a pipe.
void exchange(Pipe& in, int outFd, int errFd, const std::string& input, CliResult& result, int timeoutSeconds,
              pid_t child, const std::function<bool(pid_t)>& probe)
{
    // The probe is called once before each poll until it returns true. While probing, poll waits
    // at most 100 ms instead of 1000 ms, so the probe is checked more often.
    bool probing = static_cast<bool>(probe);
    std::size_t written = 0;
    // With no input, closing the write end at once lets a child that reads standard input see end
    // of file instead of waiting forever.
    if (input.empty()) {
        in.closeWrite();
    } else {
        // Non-blocking writes return partial counts on a full pipe, so a large input cannot stall
        // the draining of the outputs.
        fcntl(in.writeEnd(), F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        std::vector<pollfd> fds;
        if (outOpen) {
            fds.push_back({outFd, POLLIN, 0});
        }
        if (errOpen) {
            fds.push_back({errFd, POLLIN, 0});
        }
        if (in.writeEnd() >= 0) {
            fds.push_back({in.writeEnd(), POLLOUT, 0});
        }
        // The deadline is checked once per pass, so a timeout can be noticed up to one poll wait
        // late. After the kill the loop stops and no further output is read.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            result.err += "\n[killed after timeout]";
            break;
        }
        if (probing && probe(child)) {
            probing = false;
        }
        // On EINTR every revents is still zero from initialisation, so the loop simply goes round
        // again.
        if (poll(fds.data(), fds.size(), probing ? 100 : 1000) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (const auto& fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            if (fd.fd == in.writeEnd()) {
                const ssize_t n = write(fd.fd, input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                }
                // Any write error, such as a child that has closed its input, ends feeding for
                // good, as does a fully written input.
                if (n < 0 || written == input.size()) {
                    in.closeWrite();
                }
                continue;
            }
            char buffer[4096];
            // A hang-up with no data left makes read return 0, and the terminal master returns
            // EIO; both mark that stream closed.
            const ssize_t n = read(fd.fd, buffer, sizeof buffer);
            std::string& target = fd.fd == outFd ? result.out : result.err;
            if (n > 0) {
                target.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (fd.fd == outFd ? outOpen : errOpen) = false;
            }
        }
    }
}

} // namespace

// Declared here so that the three entry points below can call runChild before it is defined.
CliResult runChild(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds,
                   const std::function<bool(pid_t)>& probe, bool terminal);

web::json::value CliResult::json() const
{
    // Parses all of standard output as one JSON document; output that is not JSON makes the parser
    // throw.
    return web::json::value::parse(out);
}

CliResult runCli(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds)
{
    return runChild(args, input, timeoutSeconds, {}, false);
}

CliResult runCliWithTerminal(const std::vector<std::string>& args, const std::string& input)
{
    return runChild(args, input, 120, {}, true);
}

CliResult runCliProbing(const std::vector<std::string>& args, const std::function<bool(pid_t)>& probe)
{
    return runChild(args, {}, 120, probe, false);
}

CliResult runChild(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds,
                   const std::function<bool(pid_t)>& probe, bool terminal)
{
    Pipe in;
    Pipe out;
    Pipe err;
    std::unique_ptr<Terminal> tty = terminal ? std::make_unique<Terminal>() : nullptr;
    // Every buffer is built before fork, so the child only calls dup2, execve and _exit. argv
    // points into argStore, which must stay alive until execve.
    std::vector<std::string> argStore{ORVEL_CLI_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    const std::vector<std::string> envStore = childEnvironment();
    std::vector<char*> argv;
    for (auto& arg : argStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : envStore) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        dup2(in.readEnd(), STDIN_FILENO);
        dup2(out.writeEnd(), STDOUT_FILENO);
        dup2(tty ? tty->slave() : err.writeEnd(), STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the destructors and exit handlers of the copied parent state; 127 marks a
        // failed exec.
        _exit(127);
    }
    // The parent must drop the child's ends. While it still holds the write ends of out and err,
    // those pipes never reach end of file.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    if (tty) {
        tty->closeSlave();
    }

    CliResult result;
    // A child that ends without reading its input closes the pipe: no SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    exchange(in, out.readEnd(), tty ? tty->master() : err.readEnd(), input, result, timeoutSeconds, child, probe);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // A child killed by SIGKILL after the timeout, for example, reports 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string describe(const CliResult& result)
{
    // Standard output runs straight into the stderr heading, so output without a trailing line
    // break shares a line with it.
    return "exit code " + std::to_string(result.exitCode) + "\n--- stdout ---\n" + result.out + "--- stderr ---\n" +
           result.err;
}

} // namespace clitest
