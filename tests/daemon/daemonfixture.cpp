/*
 * Runs the service's test environment and the programs it needs. spawn is the one fork/exec path:
 * runProgram, PrivateBus and DaemonProcess all use it, so every child gets the filtered
 * environment from childEnvironment plus any overrides, stdin from /dev/null, and its output
 * appended to files. DaemonTest sets up the local server and product certificates once per suite.
 * For each test it builds a scratch root, a work directory and a private bus, then connects an
 * sdbus client. The client's signal handlers and noteEvent share one sequence counter under
 * m_mutex, so a test can order signals against replies. SetUp must start the bus and client before
 * any start*Daemon call, and TearDown releases everything in the reverse order.
 */
#include "daemonfixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process's own environment, which childEnvironment walks.
extern char** environ;

namespace daemontest {

namespace {

/// Whether something accepts connections on the unix socket at path. The
/// file appears when dbus-daemon binds it, a moment before it listens.
bool accepts(const std::string& path)
{
    // sun_path must hold the path and its terminating NUL, so a path of exactly sizeof sun_path
    // characters is rejected too; with Linux's 108 bytes, 107 characters fit.
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    // The size + 1 copies the NUL as well.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // connect only succeeds once dbus-daemon listens. The probe socket is closed straight away, so
    // it leaves no client on the bus.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sanitizers make a cold start slow; a service that has not taken its
// name by then is broken.
constexpr auto START_TIMEOUT = 60s;

// A file that cannot be opened extracts no characters, so the result is an empty string rather
// than an exception.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creating the parent directories lets callers write nested paths in the scratch root. The
// temporary ofstream truncates an existing file, so each write replaces the whole content.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// mkdtemp rewrites the six X characters in place, which is why the buffer must be writable. It
// creates the directory with mode 0700, so callers widen it with chmod when other users need it.
std::string makeTempDir(const char* prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    return pattern;
}

// Holds argv or envp in execve's form: copies of the strings plus a null-terminated array of
// pointers into those copies. m_strings is never changed after the pointers are taken, so they
// stay valid.
struct CStrings {
    explicit CStrings(const std::vector<std::string>& strings) : m_strings(strings)
    {
        for (auto& s : m_strings) {
            m_pointers.push_back(s.data());
        }
        m_pointers.push_back(nullptr);
    }
    char** data() { return m_pointers.data(); }

private:
    std::vector<std::string> m_strings;
    std::vector<char*> m_pointers;
};

/// fork + exec with stdin from /dev/null and the outputs into files; the
/// child dies with the thread that started it.
/// overrides: NAME=VALUE entries that take the place of the environment's.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
            const std::vector<std::string>& overrides = {})
{
    CStrings args(argv);
    std::vector<std::string> environment;
    for (const std::string& entry : childEnvironment()) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& o) { return o.compare(0, name.size(), name) == 0; });
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    CStrings env(environment);
    // The pid is taken before fork so the child can tell whether its parent was already gone
    // before prctl took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the child has been reparented and no death
        // signal will come. Exiting here keeps it from running orphaned.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The test process blocks nothing the child must see.
        sigset_t none;
        // The signal mask survives fork and execve. Clearing it lets the SIGTERM sent by stop
        // reach the child.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        // O_APPEND lets DaemonProcess point stdout and stderr at the same file without one
        // overwriting the other. It also makes repeated starts add to the same log.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args.data()[0], args.data(), env.data());
        ::_exit(127);
    }
    // The parent does not wait here; the caller must reap the pid.
    return pid;
}

// Maps a wait status to a shell-style code: a normal exit gives its value, a death by SIGTERM (15)
// gives 128 + 15 = 143, and anything else gives -1.
int exitCodeOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

// When no directory has the program, the bare name is returned. execve then fails on it, and the
// child ends with 127.
std::string which(const std::string& program)
{
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return program;
}

// Drops the inherited locale, sanitizer options and both bus addresses, then appends fixed values.
// No child inherits the test's session bus, and each reaches only the bus it is given.
std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // rfind with position 0 is a prefix test, so it matches every LC_ variable such as LC_ALL
        // or LC_CTYPE.
        if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "UBSAN_OPTIONS" ||
            name == "LSAN_OPTIONS" || name == "DBUS_SYSTEM_BUS_ADDRESS" || name == "DBUS_SESSION_BUS_ADDRESS") {
            continue;
        }
        env.push_back(text);
    }
    env.push_back("LC_ALL=C");
    // ORVEL_DAEMON_TEST_DIR is a string literal, joined to the suffix at compile time.
    env.push_back(std::string("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=") + ORVEL_DAEMON_TEST_DIR
                  "/ubsan.supp");
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + ORVEL_DAEMON_TEST_DIR "/lsan.supp");
    // No system bus here: the installed service's polkit question fails
    // instead of reaching a host's polkitd.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/orvel-test-system-bus");
    return env;
}

ProcessResult runProgram(std::vector<std::string> argv, bool asNobody)
{
    if (asNobody) {
        const std::string uid = std::to_string(NOBODY);
        // The program then runs under setpriv with real and effective uid and gid set to NOBODY
        // and no supplementary groups. argv[0] becomes setpriv's path.
        argv.insert(argv.begin(), {which("setpriv"), "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
    }
    const std::string dir = makeTempDir("orvel-run");
    ::chmod(dir.c_str(), 0777);
    const std::string out = dir + "/out";
    const std::string err = dir + "/err";
    const pid_t pid = spawn(argv, out, err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // The output files are read only after the child has been reaped, so they are complete. The
    // directory is removed afterwards, and removal errors are ignored through ec.
    ProcessResult result{exitCodeOf(status), readFile(out), readFile(err)};
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

// -- PrivateBus ---------------------------------------------------------------

PrivateBus::~PrivateBus()
{
    // stop does nothing for a bus that was never started, because m_pid is -1 and m_dir is empty.
    stop();
}

void PrivateBus::start(const std::string& serviceDir, const std::string& extraConfig)
{
    // Each start makes a new directory, so a restarted bus has a different address.
    m_dir = makeTempDir("orvel-bus");
    // Callers of other uids reach the socket through it.
    ::chmod(m_dir.c_str(), 0755);
    const std::string socket = m_dir + "/bus";
    m_address = "unix:path=" + socket;

    // Like the system bus: nothing may own a name or call a method unless a
    // policy allows it; the service's own policy is the one installed.
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>" +
        m_address +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <deny own=\"*\"/>\n"
        "    <deny send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
        "    <allow send_destination=\"org.freedesktop.DBus\"\n"
        "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
        "  </policy>\n";
    // Under root, the included service policy already grants ownership of the name, so the extra
    // policy is added only for other uids.
    if (::getuid() != 0) {
        // The installed policy lets root own the name; a developer's run
        // of the tests is not root.
        config += "  <policy user=\"" + std::to_string(::getuid()) +
                  "\">\n"
                  "    <allow own=\"" +
                  std::string(BUS_NAME) +
                  "\"/>\n"
                  "  </policy>\n";
    }
    config += "  <include>" ORVEL_DAEMON_SOURCE_DIR "/io.orvel.Subscription1.conf</include>\n";
    if (!serviceDir.empty()) {
        config += "  <servicedir>" + serviceDir + "</servicedir>\n";
    }
    // Extra policies follow the service's included file, so they are added to it as later rules.
    config += extraConfig;
    config += "</busconfig>\n";
    writeFile(m_dir + "/bus.conf", config);

    // --nofork keeps dbus-daemon as the spawned pid, so stop's kill and waitpid reach the daemon
    // itself.
    m_pid = spawn({which("dbus-daemon"), "--nofork", "--nopidfile", "--config-file=" + m_dir + "/bus.conf"},
                  m_dir + "/bus.out", m_dir + "/bus.err");
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (!accepts(socket)) {
        int status = 0;
        // When dbus-daemon has already exited, it is reaped here and m_pid is reset so stop will
        // not signal a reaped pid. Its stderr explains the failure.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("dbus-daemon ended: " + readFile(m_dir + "/bus.err"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // On a timeout m_pid stays set, so stop, also called from the destructor, kills the
            // daemon.
            throw std::runtime_error("dbus-daemon did not listen on " + socket);
        }
        std::this_thread::sleep_for(10ms);
    }
}

void PrivateBus::stop()
{
    // The directory is removed even when no process was running, which cleans up after a failed
    // start.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

// -- DaemonProcess ------------------------------------------------------------

DaemonProcess::~DaemonProcess()
{
    stop();
}

void DaemonProcess::start(const std::vector<std::string>& argv, const std::string& logFile,
                          const std::vector<std::string>& environment)
{
    // Both streams go to logFile. The environment entries replace inherited entries with the same
    // name.
    m_pid = spawn(argv, logFile, logFile, environment);
}

int DaemonProcess::stop()
{
    // Returns -1 for a process that was never started or was already reaped; TearDown checks
    // running() first.
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
    return exitCodeOf(status);
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::seconds timeout)
{
    // With a timeout of 0s the deadline is the current time, so the loop checks once without
    // blocking and returns nullopt after the first miss.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return exitCodeOf(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Once the process has been reaped, its exit code is not kept, so a later call returns
    // nullopt.
    return std::nullopt;
}

// -- DaemonTest ---------------------------------------------------------------

void DaemonTest::SetUpTestSuite()
{
    // Product certificates are written once per suite and copied into each test's root.
    s_products = makeTempDir("orvel-products");
    s_server = std::make_unique<testsupport::LocalServer>();
    testsupport::LocalServerOptions options;
    options.keyType = "ec";
    options.productCertsOut = s_products;
    s_server->start(options);
}

void DaemonTest::TearDownTestSuite()
{
    s_server.reset();
    std::error_code ec;
    fs::remove_all(s_products, ec);
}

void DaemonTest::SetUp()
{
    s_server->reset();
    // Every test gets a new scratch root and work directory.
    m_root = std::make_unique<TestRoot>();
    m_workDir = makeTempDir("orvel-daemon-test");
    ::chmod(m_workDir.c_str(), 0755);

    // A host image as an administrator would find it.
    const fs::path share = root() / "usr/share/orvel-subscription";
    for (const char* dir : {"product", "product-os"}) {
        fs::create_directories(share / dir);
        fs::copy(fs::path(s_products) / dir, share / dir,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    fs::create_directories(share / "ca");
    fs::copy_file(s_server->caFile(), share / "ca/ca-candlepin-root.crt", fs::copy_options::overwrite_existing);
    writeFile(root() / "etc/orvel-subscription/common.yaml",
              "server:\n  baseurl: " + s_server->baseUrl() + "\n  port: " + std::to_string(s_server->port()) + "\n");
    writeFile(root() / "etc/machine-id", "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");

    // The bus must be running before connectClient, which connects to its address.
    m_bus.start();
    connectClient();
}

void DaemonTest::TearDown()
{
    // The daemon is stopped while the bus still exists, so its exit code reflects a normal
    // shutdown.
    if (m_daemon.running()) {
        // A clean exit: no leak, no sanitizer report, no crash on the way out.
        EXPECT_EQ(stopDaemon(), 0) << daemonLog();
    }
    m_polkit.stop();
    // The event loop is left before the proxy and connection are released, so no handler capturing
    // this runs during teardown. The bus stops last.
    if (m_connection) {
        m_connection->leaveEventLoop();
    }
    m_proxy.reset();
    m_connection.reset();
    m_bus.stop();
    std::error_code ec;
    fs::remove_all(m_workDir, ec);
    m_root.reset();
}

void DaemonTest::connectClient()
{
    m_connection = sdbus::createSessionBusConnectionWithAddress(m_bus.address());
    m_proxy = sdbus::createProxy(*m_connection, BUS_NAME, OBJECT_PATH);
    // Handlers run on the event loop's thread, hence the lock. ++m_seq shares its counter with
    // noteEvent.
    m_proxy->uponSignal("Progress")
        .onInterface(INTERFACE)
        .call([this](const std::string& operation, std::uint32_t step, std::uint32_t total, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signals.push_back({"Progress", operation, step, total, text, ++m_seq});
        });
    m_proxy->uponSignal("EntitlementsChanged").onInterface(INTERFACE).call([this]() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back({"EntitlementsChanged", {}, 0, 0, {}, ++m_seq});
    });
    m_proxy->uponSignal("RepositoriesChanged").onInterface(INTERFACE).call([this]() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back({"RepositoriesChanged", {}, 0, 0, {}, ++m_seq});
    });
    // Registration is finished before the loop starts, so no signal arrives before its handler
    // exists.
    m_proxy->finishRegistration();
    m_connection->enterEventLoopAsync();
}

// For example, {0, 65534} becomes "0,65534"; an empty list gives --allow-uids= with nothing after
// it.
void DaemonTest::startDaemon(const std::vector<uid_t>& allowUids, const std::vector<std::string>& extra)
{
    std::string uids;
    for (const uid_t uid : allowUids) {
        uids += (uids.empty() ? "" : ",") + std::to_string(uid);
    }
    std::vector<std::string> argv{ORVEL_TEST_DAEMON_BINARY, "--bus-address=" + m_bus.address(),
                                  "--root=" + root().string(), "--allow-uids=" + uids,
                                  "--decision-log=" + m_workDir + "/decisions"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_daemon.start(argv, m_workDir + "/daemon.log");
    waitForName();
}

void DaemonTest::startProductionDaemon(const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{ORVEL_DAEMON_BINARY, "--bus-address=" + m_bus.address(), "--root=" + root().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_daemon.start(argv, m_workDir + "/daemon.log");
    waitForName();
}

void DaemonTest::startProductionDaemonOnSystemBus()
{
    // Without --bus-address the program uses the system bus. The override replaces the nonexistent
    // address that childEnvironment set.
    m_daemon.start({ORVEL_DAEMON_BINARY, "--root=" + root().string()}, m_workDir + "/daemon.log",
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + m_bus.address()});
    waitForName();
}

void DaemonTest::startFakePolkit()
{
    // Like the system bus's policy for polkitd: root owns the name, anyone
    // may ask.
    const std::string policy = "  <policy user=\"root\">\n"
                               "    <allow own=\"org.freedesktop.PolicyKit1\"/>\n"
                               "  </policy>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"org.freedesktop.PolicyKit1\"/>\n"
                               "  </policy>\n";
    // The client is torn down, and the bus restarts in a new directory with the policy. Call this
    // before any start*Daemon: a daemon already running keeps the old address.
    m_connection->leaveEventLoop();
    m_proxy.reset();
    m_connection.reset();
    m_bus.stop();
    m_bus.start({}, policy);
    connectClient();
    // The table exists before the authority starts. Empty, it makes the authority deny every
    // action.
    writeFile(m_workDir + "/polkit-table", "");
    m_polkit.start({ORVEL_FAKE_POLKIT_BINARY, "--bus-address=" + m_bus.address(),
                    "--table=" + m_workDir + "/polkit-table", "--log=" + m_workDir + "/polkit-questions"},
                   m_workDir + "/polkit.log");
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (!busHasOwner("org.freedesktop.PolicyKit1")) {
        // waitForExit(0s) is a single non-blocking check, so a crashed authority fails the start
        // at once instead of after the timeout.
        if (auto exited = m_polkit.waitForExit(0s)) {
            throw std::runtime_error("the test authority ended with " + std::to_string(*exited) + ": " +
                                     readFile(m_workDir + "/polkit.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the test authority did not take its name");
        }
        std::this_thread::sleep_for(20ms);
    }
}

void DaemonTest::setPolkitAnswer(const std::string& action, const std::string& answer)
{
    // Replaces the whole table, so any action set earlier goes back to being denied.
    writeFile(m_workDir + "/polkit-table", action + " " + answer + "\n");
}

std::vector<std::string> DaemonTest::polkitQuestions() const
{
    std::vector<std::string> lines;
    // The log is created at the first question; before that the list is empty.
    std::istringstream in(readFile(m_workDir + "/polkit-questions"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int DaemonTest::stopDaemon()
{
    return m_daemon.stop();
}

void DaemonTest::waitForName()
{
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (!busHasOwner(BUS_NAME)) {
        if (auto exited = m_daemon.waitForExit(0s)) {
            throw std::runtime_error("the service ended with " + std::to_string(*exited) + ": " + daemonLog());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the service did not take its name: " + daemonLog());
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool DaemonTest::busHasOwner(const std::string& name) const
{
    // A synchronous call on the client connection, whose event loop runs on another thread.
    auto bus = sdbus::createProxy(*m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
    return owned;
}

ProcessResult DaemonTest::busctl(const std::vector<std::string>& callArgs, bool asNobody) const
{
    // --timeout=120 matches CALL_TIMEOUT, and --json=short is the output that ProcessResult::json
    // parses.
    std::vector<std::string> argv{
        which("busctl"), "--address=" + m_bus.address(), "--json=short", "--timeout=120", "call", BUS_NAME, OBJECT_PATH,
        INTERFACE};
    argv.insert(argv.end(), callArgs.begin(), callArgs.end());
    return runProgram(argv, asNobody);
}

// Called after each reply. If Progress signals get seq 1 and 2 and the reply gets 3, both signals
// arrived before the reply.
void DaemonTest::noteEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastCallSeq = ++m_seq;
}

std::vector<Signal> DaemonTest::signals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller reads it without holding the lock.
    return m_signals;
}

void DaemonTest::clearSignals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signals.clear();
}

std::size_t DaemonTest::lastCallSeq() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCallSeq;
}

std::vector<std::string> DaemonTest::decisions() const
{
    std::vector<std::string> lines;
    // Only startDaemon passes --decision-log, so other runs yield an empty list.
    std::istringstream in(readFile(m_workDir + "/decisions"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string DaemonTest::daemonLog() const
{
    return readFile(m_workDir + "/daemon.log");
}

} // namespace daemontest
