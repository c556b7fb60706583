/*
 * Collects the host facts a check-in sends and keeps the record of the last check-in the server
 * accepted. collect fills one FactMap in a fixed order: processors from the /sys topology or else
 * /proc/cpuinfo, and memory from /proc/meminfo, both required; then kernel names, os-release below
 * the root, virtualisation from systemd-detect-virt or else from container marks, DMI and the
 * processor flag, and the DMI system UUID. The processor, memory and systemd-detect-virt readers
 * write facts only when they succeed, so a failed one hands over to its fallback with nothing
 * half-written. digest hashes facts and installed products in a member-order-independent JSON
 * form, and lastCheckIn and recordCheckIn read and atomically replace the JSON record under the
 * state directory.
 */
#include "store/facts.h"

#include "log/i18n.h"
#include "log/logger.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/statelock.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

// Passed to posix_spawnp so that the spawned program inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace facts {

namespace {

// Whole file as bytes, or nothing when it cannot be opened or a read error occurs; an empty file
// gives an empty string, not nothing, so callers needing content check for it themselves.
std::optional<std::string> readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

// Strips spaces, tabs, CR and LF at both ends; all-blank text gives an empty string. Example: "
// 0\n" becomes "0", which is how the newline-terminated sysfs files compare against "0".
std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

/// "key : value" lines of /proc/cpuinfo and /proc/meminfo; each key with
/// every value it has, in order.
std::multimap<std::string, std::string> colonLines(const std::string& text)
{
    std::multimap<std::string, std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first colon only, so a value holding colons keeps them; lines with no
        // colon, such as blank separator lines, are skipped.
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            lines.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
    }
    return lines;
}

/// Processors from the kernel's topology: online CPUs, the packages (sockets)
/// they sit in and the distinct cores of each package. Works on every
/// architecture, where /proc/cpuinfo differs from one to the next.
bool cpuTopology(const fs::path& sys, FactMap& facts)
{
    const fs::path cpus = sys / "devices/system/cpu";
    std::error_code ec;
    std::set<std::string> packages;
    std::set<std::pair<std::string, std::string>> cores;
    unsigned count = 0;
    // A listing error ends the loop quietly; whatever was counted by then stands, and nothing
    // counted makes collect fall back to cpuinfo.
    for (fs::directory_iterator it(cpus, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only "cpu" followed by digits and nothing else: "cpu0" and "cpu12" pass; "cpufreq",
        // "cpuidle" and a bare "cpu" do not.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        // An offline CPU has no topology and does not count.
        if (auto online = readText(it->path() / "online"); online && trim(*online) == "0") {
            continue;
        }
        const auto package = readText(it->path() / "topology/physical_package_id");
        const auto core = readText(it->path() / "topology/core_id");
        // A CPU lacking either topology file is skipped entirely, so count, packages and cores
        // always describe the same CPUs.
        if (!package || !core) {
            continue;
        }
        ++count;
        packages.insert(trim(*package));
        // Cores are keyed by package too, since the same core id can appear in different packages:
        // two packages each with core ids 0 and 1 give four distinct pairs, not two.
        cores.emplace(trim(*package), trim(*core));
    }
    // packages is only empty when count is zero; the check also keeps the division below from
    // being by zero.
    if (count == 0 || packages.empty()) {
        return false;
    }
    facts["cpu.cpu(s)"] = std::to_string(count);
    facts["cpu.cpu_socket(s)"] = std::to_string(packages.size());
    // Integer division of distinct cores by sockets: 8 online CPUs on 2 packages with core ids 0
    // and 1 each give 4 pairs, so 4 / 2 = 2 per socket while cpu(s) stays 8. An uneven spread
    // rounds down.
    facts["cpu.core(s)_per_socket"] = std::to_string(cores.size() / packages.size());
    return true;
}

/// The same from /proc/cpuinfo where /sys has no topology (some containers).
bool cpuInfo(const fs::path& proc, FactMap& facts)
{
    const auto text = readText(proc / "cpuinfo");
    if (!text) {
        return false;
    }
    const auto lines = colonLines(*text);
    // Each processor block has one "processor" line, so this counts logical CPUs.
    const auto count = lines.count("processor");
    if (count == 0) {
        return false;
    }
    std::set<std::string> packages;
    for (auto [it, end] = lines.equal_range("physical id"); it != end; ++it) {
        packages.insert(it->second);
    }
    // No "physical id" lines at all counts as a single socket, which also keeps the division below
    // from being by zero.
    const std::size_t sockets = packages.empty() ? 1 : packages.size();
    const auto cores = lines.find("cpu cores");
    facts["cpu.cpu(s)"] = std::to_string(count);
    facts["cpu.cpu_socket(s)"] = std::to_string(sockets);
    // A "cpu cores" line gives the per-socket figure when present; otherwise processors over
    // sockets, so 4 processors with no physical id give 1 socket and 4 per socket.
    facts["cpu.core(s)_per_socket"] = cores != lines.end() ? cores->second : std::to_string(count / sockets);
    return true;
}

bool memory(const fs::path& proc, FactMap& facts)
{
    const auto text = readText(proc / "meminfo");
    if (!text) {
        return false;
    }
    const auto lines = colonLines(*text);
    const auto total = lines.find("MemTotal");
    if (total == lines.end()) {
        return false;
    }
    // "16318216 kB": the server takes the number of kB.
    const std::string value = total->second.substr(0, total->second.find(' '));
    // Only a non-empty run of digits is accepted; a value with no space is taken whole and must
    // itself be all digits.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    facts["memory.memtotal"] = value;
    return true;
}

/// NAME and VERSION_ID of os-release, the image's own file first.
void distribution(const fs::path& root, FactMap& facts)
{
    // Paths are relative so they join below root. The first file that can be read is the only one
    // used, even if it lacks NAME or VERSION_ID.
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
        const auto text = readText(root / file);
        if (!text) {
            continue;
        }
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const std::string key = trim(line.substr(0, equals));
            std::string value = trim(line.substr(equals + 1));
            // One matching pair of double or single quotes is removed: NAME="My OS" gives My OS.
            // No other unescaping is done, and an unmatched quote is kept.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // A key repeated in the file overwrites its earlier value.
            if (key == "NAME") {
                facts["distribution.name"] = value;
            } else if (key == "VERSION_ID") {
                facts["distribution.version"] = value;
            }
        }
        return;
    }
}

/// The program's first line of output and its exit status; nothing when it
/// cannot be run (not installed).
std::optional<std::pair<std::string, int>> runProgram(const std::string& program)
{
    int pipeFds[2];
    // O_CLOEXEC keeps the read end out of the child; adddup2 installs the write end as the child's
    // stdout, and the copy made by dup2 is not close-on-exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH unless the name contains a slash, so detectVirt may be a bare
    // name or a path.
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // With the parent's write end already closed, read sees end of file once the child closes its
    // stdout; the read end is released on this failure path too.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[256];
    // The answer is one short line; a program that never ends is not waited
    // for longer than a few seconds.
    struct pollfd wait = {pipeFds[0], POLLIN, 0};
    // Reading ends at 4096 bytes, at a 5000 ms poll timeout or poll error, or when read returns 0
    // or fails.
    while (output.size() < 4096 && ::poll(&wait, 1, 5000) > 0) {
        const ssize_t size = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (size <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(size));
    }
    ::close(pipeFds[0]);
    // Its output closed, the program is about to end; one that does not
    // within a few seconds is stopped.
    int status = 0;
    pid_t ended = 0;
    // Non-blocking checks every 10 ms, at most 500 tries, about 5 seconds. ended is the pid once
    // reaped, 0 while running, -1 on error.
    for (int waited = 0; (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < 500; ++waited) {
        ::usleep(10000);
    }
    // Still running, or waitpid failed: the child is killed and reaped so no zombie remains, and
    // no answer is returned.
    if (ended != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    // Death by a signal gives no answer; only a normal exit returns its status.
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    // First line only, trimmed: "kvm\nrest" gives "kvm". Output with no newline is taken whole.
    return std::make_pair(trim(output.substr(0, output.find('\n'))), WEXITSTATUS(status));
}

/// systemd's own judgement where it is installed: "none" (exit 1) on bare
/// metal, else the hypervisor or container manager.
bool detectVirt(const std::string& program, FactMap& facts)
{
    if (program.empty()) {
        return false;
    }
    const auto answer = runProgram(program);
    // Any other non-zero exit counts as a failed run and collect falls back to virtFromSystem;
    // only exit 0, or the output "none", is believed.
    if (!answer || (answer->second != 0 && answer->first != "none")) {
        return false;
    }
    // Exit 0 with "kvm" gives is_guest "true" and host_type "kvm"; "none" with exit 1 gives
    // "false" and an empty host_type, as does exit 0 with empty output.
    const bool guest = answer->second == 0 && !answer->first.empty() && answer->first != "none";
    facts["virt.is_guest"] = guest ? "true" : "false";
    facts["virt.host_type"] = guest ? answer->first : "";
    return true;
}

/// Without systemd-detect-virt: the processor's hypervisor flag, the DMI
/// vendor and the marks container managers leave.
void virtFromSystem(const Sources& sources, FactMap& facts)
{
    // Container marks are checked first and win over any DMI or processor evidence read below.
    if (fs::exists(sources.system / "run/.containerenv")) {
        facts["virt.is_guest"] = "true";
        facts["virt.host_type"] = "podman";
        return;
    }
    if (fs::exists(sources.system / ".dockerenv")) {
        facts["virt.is_guest"] = "true";
        facts["virt.host_type"] = "docker";
        return;
    }
    const auto cpuinfo = readText(sources.proc / "cpuinfo");
    // The leading space matches the flag as a separate word of the flags list.
    const bool flagged = cpuinfo && cpuinfo->find(" hypervisor") != std::string::npos;
    const std::string vendor = trim(readText(sources.sys / "class/dmi/id/sys_vendor").value_or(""));
    const std::string product = trim(readText(sources.sys / "class/dmi/id/product_name").value_or(""));
    static const std::pair<const char*, const char*> KNOWN[] = {{"QEMU", "kvm"},
                                                                {"KVM", "kvm"},
                                                                {"VMware", "vmware"},
                                                                {"Microsoft", "microsoft"},
                                                                {"innotek", "oracle"},
                                                                {"Xen", "xen"},
                                                                {"Amazon EC2", "amazon"},
                                                                {"Google", "google"},
                                                                {"Parallels", "parallels"},
                                                                {"Bochs", "bochs"}};
    // Each mark is a case-sensitive substring test on vendor and product name; entries are tried
    // in table order and the first hit decides host_type.
    for (const auto& [mark, type] : KNOWN) {
        if (vendor.find(mark) != std::string::npos || product.find(mark) != std::string::npos) {
            facts["virt.is_guest"] = "true";
            facts["virt.host_type"] = type;
            return;
        }
    }
    // With no known mark, the processor flag alone decides: a guest of type "unknown" when
    // flagged, otherwise not a guest with an empty host_type.
    facts["virt.is_guest"] = flagged ? "true" : "false";
    facts["virt.host_type"] = flagged ? "unknown" : "";
}

std::optional<std::string> sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    static const char* const HEX = "0123456789abcdef";
    std::string text;
    // Two lowercase hex digits per byte, high nibble first: byte 0xa5 gives "a5", so a 32-byte
    // SHA-256 digest gives 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xf];
    }
    return text;
}

/// A JSON value written with the members of every object in name order, so
/// that equal values give equal text whatever order they were built in.
std::string canonical(const web::json::value& value)
{
    if (value.is_object()) {
        // Going through a std::map orders names bytewise: {"b":1,"a":[2]} is written
        // {"a":[2],"b":1}.
        std::map<std::string, const web::json::value*> members;
        for (const auto& [name, member] : value.as_object()) {
            members.emplace(name, &member);
        }
        std::string text = "{";
        for (const auto& [name, member] : members) {
            text +=
                (text.size() > 1 ? "," : "") + web::json::value::string(name).serialize() + ":" + canonical(*member);
        }
        return text + "}";
    }
    if (value.is_array()) {
        std::string text = "[";
        // Array elements keep their order, so the same items reordered give different text and a
        // different digest.
        for (const auto& item : value.as_array()) {
            text += (text.size() > 1 ? "," : "") + canonical(item);
        }
        return text + "]";
    }
    return value.serialize();
}

} // namespace

Sources& configuredSources()
{
    // One function-local instance, created on first call; the non-const reference lets tests
    // repoint it, and every later collect() using the default argument sees the change.
    static Sources s_sources;
    return s_sources;
}

utils::Result<FactMap> collect(const Sources& sources)
{
    FactMap facts;
    // cpuinfo is consulted only when the topology reader fails, and neither writes on failure, so
    // processor facts never mix both sources.
    if (!cpuTopology(sources.sys, facts) && !cpuInfo(sources.proc, facts)) {
        return utils::Error{I18n("Cannot read the processors of this host from {} or {}.",
                                 (sources.sys / "devices/system/cpu").string(), (sources.proc / "cpuinfo").string())
                                .str(),
                            {}};
    }
    if (!memory(sources.proc, facts)) {
        return utils::Error{
            I18n("Cannot read the memory size of this host from {}.", (sources.proc / "meminfo").string()).str(), {}};
    }
    // uname describes the running kernel even under an install root; a failed call just leaves
    // both facts out.
    struct utsname names { };
    if (::uname(&names) == 0) {
        facts["uname.machine"] = names.machine;
        facts["uname.release"] = names.release;
    }
    distribution(sources.root.empty() ? utils::installRoot() : sources.root, facts);
    // virtFromSystem runs only when systemd-detect-virt gave no usable answer, and it sets both
    // virt facts on every path.
    if (!detectVirt(sources.detectVirt, facts)) {
        virtFromSystem(sources, facts);
    }
    // Readable by root only on most hosts; left out otherwise rather than
    // sent empty, which the server would take for a change.
    if (auto uuid = readText(sources.sys / "class/dmi/id/product_uuid")) {
        const std::string value = trim(*uuid);
        if (!value.empty()) {
            facts["dmi.system.uuid"] = value;
        }
    }
    return facts;
}

web::json::value toJson(const FactMap& facts)
{
    web::json::value object = web::json::value::object();
    // Every fact becomes a JSON string, numbers included: memory.memtotal is sent as "16318216",
    // not as a number.
    for (const auto& [name, value] : facts) {
        object[name] = web::json::value::string(value);
    }
    return object;
}

std::string digest(const FactMap& facts, const web::json::value& installedProducts)
{
    web::json::value sent = web::json::value::object();
    sent["facts"] = toJson(facts);
    sent["installedProducts"] = installedProducts;
    // If hashing fails the digest is the empty string.
    return sha256Hex(canonical(sent)).value_or("");
}

fs::path checkInFile()
{
    return fs::path(utils::stateDir()) / "checkin.json";
}

CheckIn lastCheckIn()
{
    CheckIn record;
    const auto text = readText(checkInFile());
    if (!text) {
        return record;
    }
    // at throws on a missing member and as_string or as_number on a wrong type; any exception
    // discards the fields already read, giving the same empty record as a missing file.
    try {
        const web::json::value stored = web::json::value::parse(*text);
        record.uuid = stored.at("uuid").as_string();
        record.digest = stored.at("digest").as_string();
        record.time = static_cast<std::time_t>(stored.at("time").as_number().to_int64());
    } catch (const std::exception&) {
        return {};
    }
    return record;
}

utils::Status recordCheckIn(const CheckIn& checkIn)
{
    web::json::value record = web::json::value::object();
    record["uuid"] = web::json::value::string(checkIn.uuid);
    record["digest"] = web::json::value::string(checkIn.digest);
    record["time"] = web::json::value::number(static_cast<int64_t>(checkIn.time));
    const fs::path file = checkInFile();
    // Directories are created first; a failure there skips the write, and either error is reported
    // the same way.
    std::error_code ec = utils::makeDirectories(file.parent_path());
    if (!ec) {
        ec = utils::writeFileAtomic(file, record.serialize() + "\n", 0644);
    }
    if (ec) {
        return utils::Error{I18n("Cannot record the check-in in {}: {}", file.string(), ec.message()).str(),
                            ec.message()};
    }
    return {};
}

} // namespace facts
