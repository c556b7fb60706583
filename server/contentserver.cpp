/*
 * Builds signed package repositories for the data set's content sets and serves their files. The
 * constructor copies the content sets and starts build() on a separate thread; build() makes one
 * gpg signing key, calls buildDeb or buildRpm for each set, and drops the public key wherever a
 * set names a key path. All external tools go through run(), which logs to one shared file beside
 * the content directory. file() then maps request segments to published files, and authorises()
 * matches request paths against certificate prefixes.
 */
#include "contentserver.h"

#include "certfactory.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

extern char** environ;

namespace orvelserver {

namespace fs = std::filesystem;

namespace {

// Used as the gpg user ID for making, exporting and choosing the key, and as each package's
// Maintainer.
const char* const KEY_UID = "Orvel Test Content <content@localhost>";
const char* const PACKAGE_VERSION = "1.0-1";

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text)
{
    certfactory::writeFile(path, text);
}

// Searches each PATH entry for an executable named program, falling back to "/usr/bin:/bin" when
// PATH is unset. An empty entry, as in "a::b", checks the bare name relative to the current
// directory.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

/// Runs a tool without a shell, its output (both streams) captured in
/// `log`; returns that output. GNUPGHOME is set when `gnupg` is not empty.
/// Throws naming `what` and the tool's output when it fails.
std::string run(const std::vector<std::string>& args, const fs::path& log, const fs::path& gnupg,
                const std::string& what)
{
    // Inherited GNUPGHOME entries are dropped, so the tool sees only the given home, or none when
    // gnupg is empty.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "GNUPGHOME=", 10) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!gnupg.empty()) {
        env.push_back("GNUPGHOME=" + gnupg.string());
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is /dev/null so a tool that asks for input reads end-of-file instead of waiting.
    // Stderr is duplicated onto stdout, so both land in the log, which is truncated on each call
    // and therefore holds only this run's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number rather than setting errno, so that value is what
    // strerror receives.
    if (spawned != 0) {
        throw std::runtime_error(what + ": cannot run " + args[0] + ": " + std::strerror(spawned) +
                                 " (scripts/deps.sh installs the tools)");
    }
    int status = 0;
    // Retries only when a signal interrupts the wait. Any other waitpid failure leaves status at
    // 0, which reads as success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    std::string output = readText(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(what + ": " + args[0] + " failed: " + output);
    }
    return output;
}

// Each digest byte becomes two lowercase hex digits, high nibble first: 0xA3 gives "a3".
std::string hexDigest(const std::string& data, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
    static const char* const HEX = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 15];
    }
    return text;
}

std::string osRelease()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // Example: VERSION_ID="9.4" gives "\"9.4\"" after the 11-character key, and stripping the
        // first and last characters leaves 9.4. An unquoted value is returned as it stands.
        if (line.rfind("VERSION_ID=", 0) == 0) {
            std::string value = line.substr(11);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

std::string machine()
{
    struct utsname name { };
    return ::uname(&name) == 0 ? name.machine : "x86_64";
}

/// The Debian architecture of a $basearch value.
std::string debianArch(const std::string& arch)
{
    static const std::map<std::string, std::string> names = {
        {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"i686", "i386"},   {"i386", "i386"},
        {"armv7l", "armhf"}, {"ppc64le", "ppc64el"}, {"s390x", "s390x"}, {"riscv64", "riscv64"},
    };
    auto it = names.find(arch);
    return it == names.end() ? arch : it->second;
}

// Formats the time in UTC for the Date field of an apt Release file.
std::string releaseDate(std::time_t when)
{
    char text[64];
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S UTC", &parts);
    return text;
}

// Empty segments are dropped, so "/a//b/" gives ["a", "b"] and "" gives an empty vector.
std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            segments.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return segments;
}

} // namespace

// Example: the prefix "dist/$releasever/x86_64" authorises ["dist", "9", "x86_64", "os",
// "repomd.xml"] but not ["dist", "9"]. A prefix with no segments never matches.
bool authorises(const std::vector<std::string>& prefixes, const std::vector<std::string>& segments)
{
    for (const auto& prefix : prefixes) {
        const std::vector<std::string> wanted = split(prefix);
        if (wanted.empty() || wanted.size() > segments.size()) {
            continue;
        }
        bool match = true;
        for (std::size_t i = 0; match && i < wanted.size(); ++i) {
            const bool variable = wanted[i] == "$releasever" || wanted[i] == "$basearch";
            match = variable || wanted[i] == segments[i];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

ContentServer::ContentServer(const DataSet& data, fs::path dir, ContentOptions options)
    : m_dir(std::move(dir)), m_options(std::move(options))
{
    if (m_options.release.empty()) {
        m_options.release = osRelease();
    }
    if (m_options.arch.empty()) {
        m_options.arch = machine();
    }
    // The sets are copied because the build thread reads them after the constructor returns.
    for (const ContentSetData* set : data.allContent()) {
        m_sets.push_back(*set);
    }
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // A build error is caught inside the thread, reported on stderr and returned as the future's
    // value. waitReady can therefore be called any number of times and never throws the error.
    m_ready = std::async(std::launch::async, [this]() -> std::string {
                  try {
                      build();
                      return {};
                  } catch (const std::exception& e) {
                      std::cerr << "orvel-test-server: the content repositories could not be built: " << e.what()
                                << std::endl;
                      return e.what();
                  }
              }).share();
}

ContentServer::~ContentServer()
{
    // Waiting here keeps the build thread from touching members after they are destroyed.
    if (m_ready.valid()) {
        m_ready.wait();
    }
}

std::string ContentServer::waitReady() const
{
    return m_ready.get();
}

void ContentServer::build()
{
    // With no content sets, no key is made and no gnupg directory is created, so publicKey() stays
    // empty.
    if (m_sets.empty()) {
        return;
    }
    m_gnupg = m_dir.parent_path() / "content-gnupg";
    fs::remove_all(m_gnupg);
    fs::create_directories(m_gnupg);
    // gpg expects its home directory to be accessible only by its owner.
    fs::permissions(m_gnupg, fs::perms::owner_all);
    makeKey();
    // The agent is stopped on failure as well, then the error is rethrown to the thread's handler.
    try {
        for (const ContentSetData& set : m_sets) {
            if (set.type == "deb") {
                buildDeb(set);
            } else {
                buildRpm(set);
            }
            if (!set.gpgKeyPath.empty()) {
                writeText(where(set.gpgKeyPath), m_publicKey);
            }
        }
    } catch (...) {
        run({"gpgconf", "--kill", "gpg-agent"}, m_dir.parent_path() / "content-tool.log", m_gnupg, "content key");
        throw;
    }
    // The agent gpg started would outlive the server otherwise.
    run({"gpgconf", "--kill", "gpg-agent"}, m_dir.parent_path() / "content-tool.log", m_gnupg, "content key");
    // The staging directory goes only after a complete build; a failed build leaves it behind.
    fs::remove_all(m_dir / ".build");
    for (const auto& skipped : m_skipped) {
        std::cerr << "orvel-test-server: content not published: " << skipped << std::endl;
    }
}

// Example: with release 9 and arch x86_64, "/dist/$releasever/$basearch/os" maps to
// m_dir/dist/9/x86_64/os.
fs::path ContentServer::where(const std::string& contentPath) const
{
    fs::path path = m_dir;
    for (const auto& segment : split(contentPath)) {
        path /= segment == "$releasever" ? m_options.release : segment == "$basearch" ? m_options.arch : segment;
    }
    return path;
}

void ContentServer::makeKey()
{
    const fs::path log = m_dir.parent_path() / "content-tool.log";
    // The key has an empty passphrase and loopback pinentry, so later signing runs need no prompt.
    // It never expires and may only sign.
    run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", KEY_UID, "ed25519",
         "sign", "never"},
        log, m_gnupg, "making the content signing key");
    const fs::path exported = m_dir.parent_path() / "content-key.asc";
    run({"gpg", "--batch", "--yes", "--armor", "--output", exported.string(), "--export", KEY_UID}, log, m_gnupg,
        "exporting the content signing key");
    // The armoured text is kept for publicKey() and for every set that names a gpgKeyPath.
    m_publicKey = readText(exported);
}

void ContentServer::buildDeb(const ContentSetData& set)
{
    const std::string what = "content set " + set.label;
    const fs::path log = m_dir.parent_path() / "content-tool.log";
    const fs::path base = where(set.path);
    fs::create_directories(base / "pool");

    // One small package per name, shared by every suite and component.
    std::string packages;
    for (const auto& name : set.packages) {
        const fs::path stage = m_dir / ".build" / set.label / name;
        fs::remove_all(stage);
        const std::string control =
            "Package: " + name + "\nVersion: " + PACKAGE_VERSION + "\nArchitecture: all\nMaintainer: " + KEY_UID +
            "\nSection: misc\nPriority: optional\nDescription: test package of " + set.label +
            "\n Published by the local subscription server for the content set " + set.label + ".\n";
        writeText(stage / "DEBIAN/control", control);
        writeText(stage / "usr/share/doc" / name / "README", name + " from " + set.label + "\n");
        const std::string file = name + "_" + PACKAGE_VERSION + "_all.deb";
        run({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", stage.string(), (base / "pool" / file).string()},
            log, {}, what);
        const std::string deb = readText(base / "pool" / file);
        // Each Packages stanza is the control fields up to Description, then Filename, Size and
        // the two checksums of the built .deb, then the Description and a blank line ending the
        // stanza.
        packages += control.substr(0, control.find("Description:")) + "Filename: pool/" + file +
                    "\nSize: " + std::to_string(deb.size()) + "\nMD5sum: " + hexDigest(deb, EVP_md5()) +
                    "\nSHA256: " + hexDigest(deb, EVP_sha256()) + "\n" + control.substr(control.find("Description:")) +
                    "\n";
    }

    // The set merges the configured arch with dpkg's own, so "x86_64" and dpkg's "amd64\n" become
    // the single entry amd64 after trimming.
    std::set<std::string> arches = {debianArch(m_options.arch)};
    arches.insert(run({"dpkg", "--print-architecture"}, log, {}, what).substr(0, std::string::npos));
    std::set<std::string> clean;
    for (std::string arch : arches) {
        // An all-whitespace value makes find_last_not_of return npos, and npos + 1 wraps to 0, so
        // the whole string is erased and then skipped.
        arch.erase(arch.find_last_not_of(" \n") + 1);
        if (!arch.empty()) {
            clean.insert(arch);
        }
    }
    std::string archList;
    for (const auto& arch : clean) {
        archList += (archList.empty() ? "" : " ") + arch;
    }
    std::string componentList;
    for (const auto& component : set.components) {
        componentList += (componentList.empty() ? "" : " ") + component;
    }

    for (const auto& suite : set.suites) {
        const fs::path dists = base / "dists" / suite;
        std::string md5;
        std::string sha256;
        for (const auto& component : set.components) {
            for (const auto& arch : clean) {
                // Each index path is relative to dists/SUITE, as the Release checksum lists
                // require. Every component and arch receives the same package list.
                const std::string index = component + "/binary-" + arch + "/Packages";
                writeText(dists / index, packages);
                md5 +=
                    " " + hexDigest(packages, EVP_md5()) + " " + std::to_string(packages.size()) + " " + index + "\n";
                sha256 += " " + hexDigest(packages, EVP_sha256()) + " " + std::to_string(packages.size()) + " " +
                          index + "\n";
            }
        }
        // Dated a little in the past: apt refuses a Release file from the future.
        const std::string release = "Origin: Orvel Test Content\nLabel: " + set.label + "\nSuite: " + suite +
                                    "\nCodename: " + suite + "\nDate: " + releaseDate(std::time(nullptr) - 3600) +
                                    "\nArchitectures: " + archList + "\nComponents: " + componentList +
                                    "\nDescription: " + set.name + "\nMD5Sum:\n" + md5 + "SHA256:\n" + sha256;
        writeText(dists / "Release", release);
        // Both signature forms are written: InRelease is the clear-signed Release, and Release.gpg
        // is a detached signature beside it.
        run({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "", "--local-user", KEY_UID,
             "--clearsign", "--output", (dists / "InRelease").string(), (dists / "Release").string()},
            log, m_gnupg, what);
        run({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "", "--local-user", KEY_UID,
             "--armor", "--detach-sign", "--output", (dists / "Release.gpg").string(), (dists / "Release").string()},
            log, m_gnupg, what);
    }
}

void ContentServer::buildRpm(const ContentSetData& set)
{
    // A missing createrepo_c is recorded in m_skipped instead of failing the whole build.
    if (!onPath("createrepo_c")) {
        m_skipped.push_back(set.label + " (rpm): createrepo_c is not installed");
        return;
    }
    const fs::path base = where(set.path);
    fs::create_directories(base);
    // Metadata of an empty repository: packages would need rpmbuild as well.
    run({"createrepo_c", base.string()}, m_dir.parent_path() / "content-tool.log", {}, "content set " + set.label);
}

std::optional<fs::path> ContentServer::file(const std::vector<std::string>& segments) const
{
    fs::path path = m_dir;
    for (const auto& segment : segments) {
        // Rejecting any segment that starts with a dot also covers "." and "..", and hides the
        // .build staging directory.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
            segment.front() == '.') {
            return std::nullopt;
        }
        path /= segment;
    }
    std::error_code ec;
    // symlink_status does not follow links, so only a plain regular file qualifies. An error
    // leaves the status as not a regular file, which gives nullopt.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    return path;
}

} // namespace orvelserver
