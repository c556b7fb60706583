/*
 * Runs the subscription test server as a child process and drives it for tests. start() forks and
 * execs the binary, sends its stdout through a pipe and its stderr to server.log in a fresh work
 * directory, and waits for one "READY key=value ..." line that gives the service port, the control
 * port, a control token and the CA and chain files. Every later call (request log, faults, reset,
 * clock, state) is a separate HTTP/1.1 request to the control port carrying that token, and it
 * throws unless the child is running. stop() terminates and reaps the child and removes the work
 * directory; the destructor and each start() call it first.
 */
#include "localserver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORVEL_TEST_SERVER_BINARY
// With this empty default, start() throws unless ORVEL_TEST_SERVER or options.binary names the
// server.
#define ORVEL_TEST_SERVER_BINARY ""
#endif
#ifndef ORVEL_TEST_SERVER_DEMO_DATA
// With this empty default, start() throws unless options.dataFile is given.
#define ORVEL_TEST_SERVER_DEMO_DATA ""
#endif

namespace testsupport {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using web::json::value;

// Key generation and the sanitizers make a cold start slow; a server that
// has not answered by then is broken.
constexpr auto START_TIMEOUT = std::chrono::seconds(60);
// How long stop() waits after SIGTERM before it sends SIGKILL.
constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

// An unreadable or missing file yields an empty string instead of an exception, so serverLog() can
// be called from error paths.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp rewrites the trailing XXXXXX in
// place, which is why it gets a writable, NUL-terminated copy of the pattern.
std::string makeWorkDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-server-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw std::runtime_error("LocalServer: cannot create a work directory under " + pattern);
    }
    return buffer.data();
}

/// Reads one line from `fd` within the deadline; empty when none came.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    // Reads one byte per call so nothing after the newline is taken from the pipe; the remaining
    // time is recomputed on each pass, and a timeout, EOF or read error drops any partial line and
    // returns empty.
    std::string line;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        // EINTR retries the poll with the time still left; zero (timeout) or another error gives
        // up.
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return {};
        }
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// Gives an empty map unless the first word is READY; "READY port=4431 control=4432 token=ab"
// yields {port:4431, control:4432, token:ab}. Words without '=' are skipped, a repeated key keeps
// its last value, and values cannot contain spaces.
std::map<std::string, std::string> readyFields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "READY") {
        return fields;
    }
    while (words >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return fields;
}

// A missing field, or one that is not a string, becomes an empty string.
std::string text(const value& object, const char* key)
{
    return object.has_field(key) && object.at(key).is_string() ? object.at(key).as_string() : std::string();
}

// A missing or non-numeric field becomes 0.
std::uint64_t number(const value& object, const char* key)
{
    return object.has_field(key) && object.at(key).is_number() ? object.at(key).as_number().to_uint64() : 0;
}

// accept and contentType are assigned only when present as strings; header values that are not
// strings are kept as their JSON text, so a number 5 becomes "5".
LoggedRequest toLogged(const value& e)
{
    LoggedRequest r;
    r.seq = number(e, "seq");
    r.connection = number(e, "connection");
    r.requestOnConnection = number(e, "requestOnConnection");
    r.method = text(e, "method");
    r.target = text(e, "target");
    r.path = text(e, "path");
    r.query = text(e, "query");
    r.endpoint = text(e, "endpoint");
    r.auth = text(e, "auth");
    r.user = text(e, "user");
    r.certCn = text(e, "certCn");
    r.certSerial = text(e, "certSerial");
    if (e.has_field("accept") && e.at("accept").is_string()) {
        r.accept = e.at("accept").as_string();
    }
    if (e.has_field("contentType") && e.at("contentType").is_string()) {
        r.contentType = e.at("contentType").as_string();
    }
    if (e.has_field("headers") && e.at("headers").is_object()) {
        for (const auto& [name, v] : e.at("headers").as_object()) {
            r.headers[name] = v.is_string() ? v.as_string() : v.serialize();
        }
    }
    r.bodySize = static_cast<std::size_t>(number(e, "bodySize"));
    r.status = static_cast<unsigned>(number(e, "status"));
    r.fault = text(e, "fault");
    r.error = text(e, "error");
    r.requestUuid = text(e, "requestUuid");
    r.sent = number(e, "sent");
    r.replySize = static_cast<std::size_t>(number(e, "replySize"));
    return r;
}

} // namespace

// Ensures the child never outlives this object and its work directory is removed.
LocalServer::~LocalServer()
{
    stop();
}

std::string LocalServer::demoDataFile()
{
    return ORVEL_TEST_SERVER_DEMO_DATA;
}

// A non-empty ORVEL_TEST_SERVER overrides the compiled-in path.
std::string LocalServer::serverBinary()
{
    const char* fromEnv = std::getenv("ORVEL_TEST_SERVER");
    return fromEnv && *fromEnv ? fromEnv : ORVEL_TEST_SERVER_BINARY;
}

void LocalServer::start(const std::string& dataFile, const std::string& prefix)
{
    LocalServerOptions options;
    options.dataFile = dataFile;
    options.prefix = prefix;
    start(options);
}

void LocalServer::start(const LocalServerOptions& options)
{
    // Any earlier child is killed and its work directory removed before a new one is created.
    stop();
    const std::string binary = options.binary.empty() ? serverBinary() : options.binary;
    const std::string data = options.dataFile.empty() ? demoDataFile() : options.dataFile;
    if (binary.empty() || data.empty()) {
        throw std::runtime_error("LocalServer: server binary or data file unknown (set ORVEL_TEST_SERVER)");
    }
    m_workDir = makeWorkDir();
    m_ownsWorkDir = true;
    m_prefix = options.prefix;

    // argv points into these strings, so args must stay unchanged until execv; it is built before
    // fork because the child may only make async-signal-safe calls.
    std::vector<std::string> args{binary,     "--data", data,         "--workdir",    m_workDir,
                                  "--prefix", m_prefix, "--key-type", options.keyType};
    if (!options.contentRelease.empty()) {
        args.push_back("--content-release");
        args.push_back(options.contentRelease);
    }
    if (!options.contentArch.empty()) {
        args.push_back("--content-arch");
        args.push_back(options.contentArch);
    }
    if (!options.productCertsOut.empty()) {
        args.push_back("--product-certs-out");
        args.push_back(options.productCertsOut);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string logFile = m_workDir + "/server.log";

    // O_CLOEXEC keeps these ends out of other programs; dup2 gives the child a copy on stdout that
    // survives its own execv.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("LocalServer: pipe failed");
    }
    // Recorded before fork so the child can tell whether the parent died before prctl took effect,
    // in which case the death signal would never come.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("LocalServer: fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive a crashed test
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Opened in the child so the server's stderr lands in server.log, which failStart() and
        // control errors attach to their messages.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::dup2(pipeFds[1], STDOUT_FILENO) < 0 || log < 0 || ::dup2(log, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Set before the wait so failStart()'s stop() can kill and reap a child that never reported.
    m_pid = pid;

    // The parent's write end is already closed, so a child that exits without writing gives EOF
    // here and not a START_TIMEOUT wait.
    const std::string line = readLine(pipeFds[0], std::chrono::steady_clock::now() + START_TIMEOUT);
    ::close(pipeFds[0]);
    auto fields = readyFields(line);
    if (fields.empty()) {
        // failStart() always throws, so a missing READY line never reaches the field parsing.
        failStart(line.empty() ? "no start-up line" : "unexpected start-up line: " + line);
    }
    try {
        // A missing key makes at() throw and a non-numeric port makes stoul() throw; either ends
        // in failStart().
        m_port = static_cast<unsigned short>(std::stoul(fields.at("port")));
        m_controlPort = static_cast<unsigned short>(std::stoul(fields.at("control")));
        m_token = fields.at("token");
        m_caFile = fields.at("ca");
        m_chainFile = fields.at("chain");
    } catch (const std::exception&) {
        failStart("incomplete start-up line: " + line);
    }
}

// The log is read before stop() because stop() deletes the work directory holding it.
void LocalServer::failStart(const std::string& why)
{
    std::string log = serverLog();
    stop();
    throw std::runtime_error("LocalServer: the server did not start (" + why + "); its output:\n" + log);
}

std::string LocalServer::serverLog() const
{
    return m_workDir.empty() ? std::string() : readFile(m_workDir + "/server.log");
}

// Returns the raw waitpid status, or -1 when no child was running. It polls every 20 ms until
// STOP_TIMEOUT, then sends SIGKILL and waits blocking. Calling it twice is harmless, and
// ORVEL_KEEP_SERVER_WORKDIR keeps the directory for inspection.
int LocalServer::stop()
{
    int status = -1;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
        while (true) {
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            // A waitpid error other than EINTR (for example, no such child) also ends the wait.
            if (done == m_pid || (done < 0 && errno != EINTR)) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }
    if (m_ownsWorkDir && !std::getenv("ORVEL_KEEP_SERVER_WORKDIR")) {
        std::error_code ignored;
        std::filesystem::remove_all(m_workDir, ignored);
    }
    m_ownsWorkDir = false;
    m_port = 0;
    m_controlPort = 0;
    return status;
}

std::string LocalServer::url() const
{
    return baseUrl() + ":" + std::to_string(m_port);
}

std::string LocalServer::chainPem() const
{
    return readFile(m_chainFile);
}

// Opens a new connection per call; the 30-second expiry covers connect, write and read, and any
// failure is rethrown with the server's log attached.
std::pair<unsigned, std::string> LocalServer::control(const std::string& method, const std::string& target,
                                                      const std::string& body) const
{
    if (m_pid <= 0) {
        throw std::runtime_error("LocalServer: the server is not running");
    }
    try {
        boost::asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(30));
        stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), m_controlPort));
        // 11 selects HTTP/1.1.
        http::request<http::string_body> req(http::string_to_verb(method), target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set("X-Control-Token", m_token);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        // Sets Content-Length from the body, including zero for an empty one.
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return {res.result_int(), res.body()};
    } catch (const std::exception& e) {
        throw std::runtime_error("LocalServer: control request " + method + " " + target + " failed: " + e.what() +
                                 "\nserver output:\n" + serverLog());
    }
}

std::vector<LoggedRequest> LocalServer::requestLog() const
{
    // The body must be a JSON array of entries; a parse error or a non-array propagates as the
    // JSON library's exception.
    auto [status, body] = control("GET", "/log");
    if (status != 200) {
        throw std::runtime_error("LocalServer: reading the request log failed: " + body);
    }
    std::vector<LoggedRequest> entries;
    const value parsed = value::parse(body);
    for (const auto& entry : parsed.as_array()) {
        entries.push_back(toLogged(entry));
    }
    return entries;
}

// Keeps only entries whose endpoint equals the name exactly, in log order.
std::vector<LoggedRequest> LocalServer::requestLog(const std::string& endpointName) const
{
    std::vector<LoggedRequest> entries;
    for (auto& entry : requestLog()) {
        if (entry.endpoint == endpointName) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

void LocalServer::clearLog()
{
    if (control("DELETE", "/log").first != 204) {
        throw std::runtime_error("LocalServer: clearing the request log failed");
    }
}

void LocalServer::reset()
{
    if (control("POST", "/reset").first != 204) {
        throw std::runtime_error("LocalServer: reset failed");
    }
}

// The offset goes to the server as offsetSeconds; success is 204.
void LocalServer::setClockOffset(long long seconds)
{
    value body = value::object();
    body["offsetSeconds"] = value::number(static_cast<int64_t>(seconds));
    if (control("PUT", "/clock", body.serialize()).first != 204) {
        throw std::runtime_error("LocalServer: setting the clock offset failed");
    }
}

// Zero status, delayMs and times, and unset body, contentType and headers, are left out of the
// JSON; afterHandler is always sent, and framing and bytes only for kind "flood". Returns the id
// from the 201 reply, or 0 if that reply has none.
std::uint64_t LocalServer::injectFault(const FaultPlan& fault)
{
    value f = value::object();
    f["endpoint"] = value::string(fault.endpoint);
    f["kind"] = value::string(fault.kind);
    if (fault.status != 0) {
        f["status"] = value::number(fault.status);
    }
    if (fault.body) {
        f["body"] = value::string(*fault.body);
    }
    if (fault.contentType) {
        f["contentType"] = value::string(*fault.contentType);
    }
    if (!fault.headers.empty()) {
        value headers = value::object();
        for (const auto& [name, v] : fault.headers) {
            headers[name] = value::string(v);
        }
        f["headers"] = headers;
    }
    if (fault.delayMs != 0) {
        f["delayMs"] = value::number(fault.delayMs);
    }
    f["afterHandler"] = value::boolean(fault.afterHandler);
    if (fault.kind == "flood") {
        f["framing"] = value::string(fault.framing);
        f["bytes"] = value::number(fault.bytes);
    }
    if (fault.times > 0) {
        f["times"] = value::number(fault.times);
    }
    auto [status, body] = control("POST", "/faults", f.serialize());
    if (status != 201) {
        throw std::runtime_error("LocalServer: the server refused the fault: " + body);
    }
    return number(value::parse(body), "id");
}

void LocalServer::clearFaults()
{
    if (control("DELETE", "/faults").first != 204) {
        throw std::runtime_error("LocalServer: clearing the faults failed");
    }
}

std::size_t LocalServer::pendingFaults() const
{
    auto [status, body] = control("GET", "/faults");
    if (status != 200) {
        throw std::runtime_error("LocalServer: listing the faults failed: " + body);
    }
    // The count is the length of the JSON array the server returns.
    return value::parse(body).size();
}

value LocalServer::state() const
{
    auto [status, body] = control("GET", "/state");
    if (status != 200) {
        throw std::runtime_error("LocalServer: reading the state failed: " + body);
    }
    return value::parse(body);
}

} // namespace testsupport
