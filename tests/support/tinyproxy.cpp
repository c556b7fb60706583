/*
 * Runs tinyproxy as a child process for tests, with a temporary directory per start() that holds
 * its generated configuration, its log and its captured stdout and stderr. start() creates the
 * directory, then calls launch() up to three times with fresh loopback ports. launch() writes the
 * configuration, forks and execs tinyproxy, and polls until the child either exits or accepts a
 * connection. stop() ends the child (SIGTERM, then SIGKILL after five seconds), deletes the
 * directory and resets m_pid, m_dir and m_port; start() and the destructor both call it, so log()
 * and tunnels() return nothing once it has run.
 */
#include "freeport.h"
#include "tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// How long launch() waits for the proxy to accept a connection; at 20 ms per poll that is about
// 500 checks.
constexpr auto START_TIMEOUT = std::chrono::seconds(10);

std::string findBinary()
{
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
        const fs::path candidate = fs::path(dir) / "tinyproxy";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    throw std::runtime_error("Tinyproxy: tinyproxy is not installed (scripts/deps.sh installs it)");
}

bool accepts(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

Tinyproxy::~Tinyproxy()
{
    stop();
}

void Tinyproxy::start(const TinyproxyOptions& options)
{
    // Stopping first means a second start() ends the earlier proxy and removes its directory
    // before making a new one.
    stop();
    std::string pattern = (fs::temp_directory_path() / "orvel-tinyproxy-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("Tinyproxy: cannot create a temporary directory");
    }
    m_dir = pattern;
    // A port found free can be taken before tinyproxy binds it: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch(options, testsupport::unusedLoopbackPort())) {
            return;
        }
    }
    // Read before stop(), which deletes the directory holding output.log.
    const std::string output = readFile(fs::path(m_dir) / "output.log");
    stop();
    throw std::runtime_error("Tinyproxy: tinyproxy did not start; its output:\n" + output);
}

bool Tinyproxy::launch(const TinyproxyOptions& options, unsigned short port)
{
    const fs::path dir = m_dir;
    {
        std::ofstream conf(dir / "tinyproxy.conf", std::ios::trunc);
        conf << "Port " << port << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 30\n"
             << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\n"
             << "LogLevel Connect\n"
             << "MaxClients 20\n"
             << "Allow 127.0.0.1\n"
             << "ConnectPort " << options.connectPort << "\n"
             << "DisableViaHeader Yes\n";
        if (!options.user.empty()) {
            conf << "BasicAuth " << options.user << " " << options.password << "\n";
        }
    }
    const std::string binary = findBinary();
    const std::string confPath = (dir / "tinyproxy.conf").string();
    const std::string outputPath = (dir / "output.log").string();
    // "-d" keeps tinyproxy in the foreground, so the forked pid is the proxy itself, which
    // waitpid() here and kill() in stop() rely on.
    std::vector<std::string> args = {binary, "-d", "-c", confPath};
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay alive until execv(); building both
    // before fork() keeps allocation out of the child.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("Tinyproxy: fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // O_APPEND lets all three attempts add to the same output.log, so the error thrown by
        // start() shows the output of every attempt.
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child already exited, for example because its port was taken; it is reaped here and
        // false makes start() try another port.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            return false;
        }
        if (accepts(port)) {
            m_port = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Timed out: the child has been killed and reaped.
    m_pid = -1;
    return false;
}

void Tinyproxy::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid() returns 0 while the child still runs; any other result ends the wait.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
        m_dir.clear();
    }
    m_port = 0;
}

std::string Tinyproxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string Tinyproxy::log() const
{
    return m_dir.empty() ? std::string() : readFile(fs::path(m_dir) / "tinyproxy.log");
}

std::vector<std::string> Tinyproxy::tunnels() const
{
    std::vector<std::string> targets;
    std::istringstream lines(log());
    // A log line containing "…): CONNECT localhost:4431 HTTP/1.1" yields "localhost:4431"; when no
    // space follows the target, the rest of the line is taken.
    const std::string marker = "): CONNECT ";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        const size_t start = at + marker.size();
        targets.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return targets;
}

} // namespace testsupport
