/*
 * Chooses which content sets become apt and dnf repositories, then writes or removes their
 * definition files. chooseRepositories filters each certificate's sets (expiry, unsafe fields,
 * missing tags, architecture, unknown release). It then groups the remaining grants by label and
 * picks the certificate each repository is reached through, checked against that certificate's
 * authorised prefixes; apt gets one certificate per host. writeDefinitions copies certificates for
 * apt's user, rewrites paths as seen inside the root, writes keyrings, and renders the sources,
 * apt.conf and dnf files. Every file except a keyring starts with MARKER. A file found without the
 * marker is never replaced or removed. The administrator's per-label choices live in a marker file
 * read and written by readChoices and writeChoices.
 */
#include "content/repositories.h"

#include "log/i18n.h"
#include "utils/fileops.h"
#include "utils/utils.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <fstream>
#include <sstream>

namespace content {

namespace fs = std::filesystem;

namespace {

// First line of every file this library writes: what it may replace or remove.
constexpr const char* MARKER = "# Written by orvel-subscription: changes are replaced at the next refresh.";
// Keyrings carry no marker, so this prefix alone is what pruneKeyrings and storedKey recognise as
// the library's.
constexpr const char* KEYRING_PREFIX = "orvel-subscription-";

bool isLabelChar(char c)
{
    // ASCII only: upper-case letters, '_' and any byte above 0x7f are rejected.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// For example "base-os.9" passes, while "", ".x", "-x", "Base" and a 256-character label fail.
// Labels go unquoted into keyring file names, ini section headers and the choices file.
bool validLabel(const std::string& label)
{
    return !label.empty() && label.size() <= 255 && label.front() != '.' && label.front() != '-' &&
           std::all_of(label.begin(), label.end(), isLabelChar);
}

// A word written as it is into a deb822 field or an ini value: printable
// ASCII without white space, so that no value can start a new field,
// section or option.
bool plainWord(const std::string& text)
{
    // Non-ASCII bytes fail whether char is signed (they are negative, so not above ' ') or
    // unsigned (not below 0x7f).
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::vector<std::string_view> segmentsOf(std::string_view path)
{
    // Empty segments are dropped, so "//a//b/" gives "a", "b". Doubled or trailing slashes
    // therefore never change a match.
    return utils::splitSkippingEmpty(path, '/');
}

bool isVariable(std::string_view segment)
{
    // Only a whole segment counts: "$basearch-debug" is an ordinary segment.
    return segment == "$releasever" || segment == "$basearch";
}

// A content path: a plain word starting with '/', without "..": the server
// joins it to the base URL.
bool plainPath(const std::string& text)
{
    // For example "/a/..b" and "/a/...x" pass, while "/a/../b", "/a/.." and "a/b" (no leading
    // slash) fail.
    if (!plainWord(text) || text.front() != '/') {
        return false;
    }
    // No segment "..": between two slashes, or after the last one.
    for (std::size_t at = text.find("/.."); at != std::string::npos; at = text.find("/..", at + 1)) {
        // A match counts only when "/.." is followed by the end or another slash, so the dots are
        // the whole segment.
        if (at + 3 == text.size() || text[at + 3] == '/') {
            return false;
        }
    }
    return true;
}

// Free text (a name) on one line: control characters become spaces.
std::string oneLine(const std::string& text)
{
    std::string line = text;
    // The unsigned cast catches bytes below 0x20 even where char is signed; bytes 0x80 and up are
    // kept, so UTF-8 names survive.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; }, ' ');
    return line;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so a replacement that contains what cannot be
    // matched again or loop forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The prefixes of one certificate as a tree of path segments: whether one
// covers a path then costs the path's length, not the number of prefixes (a
// content-access certificate has one per content set, thousands). Matches
// exactly as prefixCovers does, a variable standing for any one segment.
class PrefixIndex {
public:
    // Node 0 is the root. Each prefix walks down from it, creating nodes as needed; all variable
    // segments at one node share that node's single wildcard child. An empty prefix, or one of
    // only slashes, marks the root itself, which then covers every path.
    explicit PrefixIndex(const std::vector<std::string>& prefixes) : m_nodes(1)
    {
        for (const std::string& prefix : prefixes) {
            std::size_t node = 0;
            for (const std::string_view segment : segmentsOf(prefix)) {
                node = isVariable(segment) ? wildcardOf(node) : childOf(node, std::string(segment));
            }
            m_nodes[node].end = true;
        }
    }

    bool covers(const std::string& path) const { return covers(0, path); }

private:
    struct Node {
        // std::less<> lets covers look up a string_view without building a string.
        std::map<std::string, std::size_t, std::less<>> children;
        std::size_t wildcard = 0; ///< 0: none (the root is no one's child)
        bool end = false;         ///< a prefix ends here
    };

    // emplace_back may reallocate m_nodes, so no reference to a node is held across it; the node
    // is indexed again afterwards.
    std::size_t childOf(std::size_t node, std::string segment)
    {
        const auto found = m_nodes[node].children.find(segment);
        if (found != m_nodes[node].children.end()) {
            return found->second;
        }
        m_nodes.emplace_back();
        m_nodes[node].children.emplace(std::move(segment), m_nodes.size() - 1);
        return m_nodes.size() - 1;
    }

    // The same reallocation rule as childOf applies. Index 0 can mean "none" because the root is
    // never a child.
    std::size_t wildcardOf(std::size_t node)
    {
        if (m_nodes[node].wildcard == 0) {
            m_nodes.emplace_back();
            m_nodes[node].wildcard = m_nodes.size() - 1;
        }
        return m_nodes[node].wildcard;
    }

    // rest: what is left of the path, its segments not yet matched.
    bool covers(std::size_t node, std::string_view rest) const
    {
        const Node& here = m_nodes[node];
        if (here.end) {
            return true;
        }
        // Leading slashes are skipped, which matches how segmentsOf drops empty segments.
        const std::size_t start = rest.find_first_not_of('/');
        if (start == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(start);
        const std::size_t end = rest.find('/');
        const std::string_view segment = rest.substr(0, end);
        const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const auto exact = here.children.find(segment);
        // If the exact child fails deeper down, the wildcard branch is still tried. This
        // backtracking is what keeps results equal to prefixCovers.
        return (exact != here.children.end() && covers(exact->second, after)) ||
               (here.wildcard != 0 && covers(here.wildcard, after));
    }

    std::vector<Node> m_nodes;
};

// The host name of an https URL ("https://host:port/path" -> "host"; a
// bracketed IPv6 address keeps its brackets).
std::string urlHost(const std::string& url)
{
    const std::size_t start = url.find("://");
    if (start == std::string::npos) {
        return {};
    }
    std::string authority = url.substr(start + 3, url.find('/', start + 3) - (start + 3));
    // rfind drops user information up to the last '@' before the port is cut.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        return authority.substr(0, authority.find(']') + 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::string trimmedBase(std::string base)
{
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

// Why set cannot be written safely, or empty.
std::string unsafeField(const ContentSet& set)
{
    // Checks run in order, and only the first failure's reason is returned. The label is checked
    // first, which is why later messages can assume a valid label.
    if (!validLabel(set.label)) {
        return I18n("the label is not made of lower-case letters, digits, '.' and '-'").str();
    }
    if (set.type != "deb" && set.type != "rpm") {
        return I18n("the type \"{}\" is neither deb nor rpm", oneLine(set.type)).str();
    }
    if (!plainPath(set.path)) {
        return I18n("the path \"{}\" is not a plain path below the content URL", oneLine(set.path)).str();
    }
    if (!set.gpgKeyPath.empty() && !plainPath(set.gpgKeyPath)) {
        return I18n("the key path \"{}\" is not a plain path below the content URL", oneLine(set.gpgKeyPath)).str();
    }
    if (set.type == "deb") {
        // A deb set needs at least one suite for the Suites field; components may be empty but are
        // checked when present.
        if (set.suites.empty()) {
            return I18n("it names no suite").str();
        }
        // Walks both word lists with one loop, through pointers to the two vectors.
        for (const auto* words : {&set.suites, &set.components}) {
            for (const std::string& word : *words) {
                if (!plainWord(word)) {
                    return I18n("the suite or component \"{}\" holds white space or control characters", oneLine(word))
                        .str();
                }
            }
        }
    }
    return {};
}

// Whether the certificates authorise paths, each certificate's prefixes
// indexed once.
class Authorisations {
public:
    // Answers are cached per certificate address, so every GrantedContent passed in must stay at
    // one address while this object lives. In chooseRepositories they are elements of the caller's
    // vector, which does not change.
    bool operator()(const GrantedContent& cert, const std::string& path)
    {
        // A certificate without the prefix list is judged by its signed
        // block alone; the content server has the last word either way.
        if (cert.authorisedPrefixes.empty()) {
            return true;
        }
        auto found = m_indexes.find(&cert);
        if (found == m_indexes.end()) {
            // Each index is built the first time its certificate is asked about; certificates
            // never asked cost nothing.
            found = m_indexes.emplace(&cert, PrefixIndex(cert.authorisedPrefixes)).first;
        }
        return found->second.covers(path);
    }

private:
    std::map<const GrantedContent*, PrefixIndex> m_indexes;
};

// One certificate's grant of one offered set.
struct Candidate {
    const GrantedContent* cert;
    const ContentSet* set;
    std::string path;    ///< the set's path, variables substituted
    // Filled in by the allowed lambda in chooseRepositories, so each grant's path is checked at
    // most once.
    int authorised = -1; ///< whether cert authorises path; -1: not asked yet
};

// ec is cleared on success. When the stream fails without setting errno, ENOENT stands in as the
// error.
std::string readFile(const fs::path& path, std::error_code& ec)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ec = std::error_code(errno ? errno : ENOENT, std::generic_category());
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    ec.clear();
    return text.str();
}

// Whether the file at path is the library's own (or absent).
bool ours(const fs::path& path)
{
    std::error_code ec;
    // An absent path counts as ours, so replaceOurs may create it. symlink_status never follows a
    // link: a symlink, even to one of our files, is not regular and is left alone.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return true;
    }
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return false;
    }
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    // Only an exact first line counts; a trailing space or a CRLF line ending makes the file
    // foreign.
    return first == MARKER;
}

std::string keyringName(const std::string& label, const std::string& key)
{
    // Text starting "-----BEGIN PGP" is armored. For example the label "base" with an armored key
    // gives "orvel-subscription-base.asc", and a binary key gives the .gpg name.
    const bool armored = key.rfind("-----BEGIN PGP", 0) == 0;
    return std::string(KEYRING_PREFIX) + label + (armored ? ".asc" : ".gpg");
}

// Whether path is a regular file holding exactly text, with mode (and
// owner, when given): rewriting it would change nothing, so it is not
// rewritten, and a refresh that changed nothing writes no file.
bool holds(const fs::path& path, const std::string& text, mode_t mode,
           const std::optional<std::pair<uid_t, gid_t>>& owner = std::nullopt)
{
    // lstat rejects symlinks. The size is compared before the file is read, so differing files are
    // usually rejected without reading. The mode comparison includes setuid, setgid and sticky
    // bits.
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
        static_cast<std::size_t>(st.st_size) != text.size()) {
        return false;
    }
    if (owner && (st.st_uid != owner->first || st.st_gid != owner->second)) {
        return false;
    }
    std::error_code ec;
    return readFile(path, ec) == text && !ec;
}

// Replaces path with text unless someone else's file is there; problems are
// added to errors.
void replaceOurs(const fs::path& path, const std::string& text, std::vector<std::string>& errors)
{
    // An identical file is left untouched before ownership is even checked. Otherwise the order
    // is: refuse a foreign file, create the directory, then write atomically with mode 0644.
    if (holds(path, text, 0644)) {
        return;
    }
    if (!ours(path)) {
        errors.push_back(I18n("{} was not written by orvel-subscription and is left as it is; move it away and run "
                              "\"orvel-subscription repos --list\" to write the repositories",
                              path.string())
                             .str());
        return;
    }
    if (std::error_code ec = utils::makeDirectories(path.parent_path()); ec) {
        errors.push_back(I18n("Cannot create {}: {}", path.parent_path().string(), ec.message()).str());
        return;
    }
    if (std::error_code ec = utils::writeFileAtomic(path, text, 0644); ec) {
        errors.push_back(I18n("Cannot write {}: {}", path.string(), ec.message()).str());
    }
}

// An absent or foreign file is left alone. If fs::remove returns false without an error, the file
// vanished in the meantime, and that is not reported.
void removeOurs(const fs::path& path, std::vector<std::string>& errors)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || !ours(path)) {
        return;
    }
    if (!fs::remove(path, ec) && ec) {
        errors.push_back(I18n("Cannot remove {}: {}", path.string(), ec.message()).str());
    }
}

// Removes the library's keyrings below root except those named in keep.
void pruneKeyrings(const fs::path& root, const std::set<std::string>& keep, std::vector<std::string>& errors)
{
    // A missing keyring directory sets ec and the loop never runs, so nothing is reported.
    std::error_code ec;
    const fs::path dir = aptKeyringDir(root);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A keyring holds no marker line (apt reads it as a key): the
        // library's are known by their name alone.
        std::error_code typeError;
        // Only regular files with the prefix that keep does not name are removed. A failed type
        // check leaves the entry in place.
        if (name.rfind(KEYRING_PREFIX, 0) == 0 && !keep.count(name) &&
            fs::is_regular_file(fs::symlink_status(it->path(), typeError)) && !fs::remove(it->path(), typeError) &&
            typeError) {
            errors.push_back(I18n("Cannot remove {}: {}", it->path().string(), typeError.message()).str());
        }
    }
}

// Messages are joined with newlines into one error; no messages means success.
utils::Status joined(const std::vector<std::string>& errors)
{
    if (errors.empty()) {
        return {};
    }
    std::string message;
    for (const std::string& error : errors) {
        message += (message.empty() ? "" : "\n") + error;
    }
    return utils::Error{message, {}};
}

} // namespace

// Maps uname machine names to Debian names, for example "x86_64" to "amd64" and "i686" to "i386".
// An unknown name such as "sparc64" comes back unchanged.
std::string debianArchitecture(const std::string& machine)
{
    static const std::map<std::string, std::string> names = {
        {"x86_64", "amd64"},       {"aarch64", "arm64"}, {"i386", "i386"},       {"i486", "i386"},
        {"i586", "i386"},          {"i686", "i386"},     {"armv7l", "armhf"},    {"armv6l", "armel"},
        {"ppc64le", "ppc64el"},    {"s390x", "s390x"},   {"riscv64", "riscv64"}, {"mips64", "mips64el"},
        {"loongarch64", "loong64"}};
    const auto found = names.find(machine);
    return found == names.end() ? machine : found->second;
}

bool archMatches(const std::string& entry, const std::string& machine)
{
    // A set's arch entry may use either naming: "x86_64" and "amd64" both match the machine
    // "x86_64".
    return entry == machine || entry == debianArchitecture(machine);
}

std::string osReleaseVersion(const fs::path& root)
{
    // Only the first file that opens is read. If etc/os-release exists but has no VERSION_ID, the
    // function returns empty without reading usr/lib/os-release.
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
        std::ifstream in(root / file);
        if (!in) {
            continue;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VERSION_ID=", 0) != 0) {
                continue;
            }
            std::string value = line.substr(11);
            // One matching pair of quotes is stripped, with no unescaping: VERSION_ID="12" gives
            // 12, while VERSION_ID="12 keeps its quote.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        return {};
    }
    return {};
}

std::string machineArchitecture()
{
    // Empty when uname fails; callers then match only arch entries equal to "".
    utsname names{};
    return uname(&names) == 0 ? names.machine : "";
}

// Compares whole segments from the start, and a variable stands for any one segment. For example
// "/a/$basearch" covers "/a/x86_64/os" but not "/a", and "/ab" does not cover "/abc".
bool prefixCovers(const std::string& prefix, const std::string& path)
{
    const std::vector<std::string_view> wanted = segmentsOf(prefix);
    const std::vector<std::string_view> have = segmentsOf(path);
    if (wanted.size() > have.size()) {
        return false;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] != have[i] && !isVariable(wanted[i])) {
            return false;
        }
    }
    return true;
}

Selection chooseRepositories(const std::vector<GrantedContent>& granted, const HostFacts& host,
                             const std::string& baseUrl, const Choices& choices, std::time_t now)
{
    Selection selection;
    // Every URL below is base plus a path that starts with '/', so the base must not end in one.
    const std::string base = trimmedBase(baseUrl);
    Authorisations authorises;
    // Skip reasons are built once and reused, because the same reason recurs across thousands of
    // sets.
    std::map<std::string, std::string> missingTag; // reasons by tag
    std::string otherArch;
    std::string noRelease;

    auto substituted = [&](const std::string& path) {
        return replaceAll(replaceAll(path, "$releasever", host.release), "$basearch", host.arch);
    };

    // Every offered set with each certificate that grants it.
    std::vector<Candidate> offered;
    // Counting first lets offered be reserved once; it is an upper bound, since skipped sets are
    // never added.
    std::size_t total = 0;
    for (const GrantedContent& cert : granted) {
        total += cert.sets.size();
    }
    offered.reserve(total);
    for (const GrantedContent& cert : granted) {
        // A notAfter of 0 means no expiry is known, so such a certificate is never skipped as
        // expired. The empty label marks the skip as belonging to the whole certificate.
        if (cert.notAfter != 0 && cert.notAfter < now) {
            selection.skipped.push_back({{}, cert.certPath, I18n("the certificate has expired").str()});
            continue;
        }
        for (const ContentSet& set : cert.sets) {
            if (std::string unsafe = unsafeField(set); !unsafe.empty()) {
                // The label failed or may have failed validation, so it passes through oneLine
                // before it is shown.
                selection.skipped.push_back({oneLine(set.label), cert.certPath, unsafe});
                continue;
            }
            // Only the first missing tag is named, even when several are missing.
            const auto missing = std::find_if(set.requiredTags.begin(), set.requiredTags.end(),
                                              [&](const std::string& tag) { return !host.providedTags.count(tag); });
            if (missing != set.requiredTags.end()) {
                // Thousands of sets miss a handful of tags: each reason is made once.
                auto reason = missingTag.find(*missing);
                if (reason == missingTag.end()) {
                    reason = missingTag
                                 .emplace(*missing,
                                          I18n("no installed product provides the tag \"{}\"", oneLine(*missing)).str())
                                 .first;
                }
                selection.skipped.push_back({set.label, cert.certPath, reason->second});
                continue;
            }
            // Empty arches mean every architecture; otherwise one entry must match under either
            // naming.
            if (!set.arches.empty() && std::none_of(set.arches.begin(), set.arches.end(), [&](const std::string& arch) {
                    return archMatches(arch, host.arch);
                })) {
                if (otherArch.empty()) {
                    otherArch = I18n("it is not for this host's architecture ({})", host.arch).str();
                }
                selection.skipped.push_back({set.label, cert.certPath, otherArch});
                continue;
            }
            // An empty release would leave an empty segment in the URL ("/5//x86_64"),
            // which no server serves and no prefix covers.
            if (host.release.empty() && (set.path.find("$releasever") != std::string::npos ||
                                         set.gpgKeyPath.find("$releasever") != std::string::npos)) {
                if (noRelease.empty()) {
                    noRelease = I18n("its path needs the host's release, which is unknown: set content.release, or "
                                     "VERSION_ID in etc/os-release")
                                    .str();
                }
                selection.skipped.push_back({set.label, cert.certPath, noRelease});
                continue;
            }
            // The Candidate points into granted and into the certificate's sets, both owned by the
            // caller for the whole call. Variables are substituted here, so prefixes are matched
            // against the real path.
            offered.push_back({&cert, &set, substituted(set.path)});
        }
    }
    // By label; the certificates granting one label stay in the order given.
    std::stable_sort(offered.begin(), offered.end(),
                     [](const Candidate& a, const Candidate& b) { return a.set->label < b.set->label; });
    // One label: the half-open range [begin, end) of offered.
    struct Group {
        std::size_t begin;
        std::size_t end;
        std::string host; ///< of the first grant's URL
    };
    std::vector<Group> groups;
    // Runs of equal labels become groups: labels a, a, b give [0,2) and [2,3).
    for (std::size_t i = 0; i < offered.size();) {
        std::size_t j = i + 1;
        while (j < offered.size() && offered[j].set->label == offered[i].set->label) {
            ++j;
        }
        // The host comes from the first grant alone, even if other certificates grant the label
        // under another path.
        groups.push_back({i, j, urlHost(base + offered[i].path)});
        i = j;
    }
    // Asks Authorisations at most once per grant and stores the answer in the Candidate.
    auto allowed = [&](Candidate& candidate) {
        if (candidate.authorised < 0) {
            candidate.authorised = authorises(*candidate.cert, candidate.path) ? 1 : 0;
        }
        return candidate.authorised == 1;
    };

    // apt: per host, the certificate authorising the most offered deb sets
    // (ties: the first in the order given).
    std::map<std::string, const GrantedContent*> aptCert;
    {
        // For each host, how many deb labels each certificate authorises. The counted set makes a
        // certificate that grants one label twice count once for it.
        std::map<std::string, std::map<const GrantedContent*, int>> counts;
        for (const Group& group : groups) {
            if (offered[group.begin].set->type != "deb") {
                continue;
            }
            std::set<const GrantedContent*> counted;
            for (std::size_t i = group.begin; i < group.end; ++i) {
                if (counted.insert(offered[i].cert).second && allowed(offered[i])) {
                    ++counts[group.host][offered[i].cert];
                }
            }
        }
        for (const auto& [hostName, perCert] : counts) {
            const GrantedContent* best = nullptr;
            int bestCount = 0;
            // Walking granted in its given order with a strict ">" keeps the earliest certificate
            // on a tie. For example, if A and B each authorise 3 labels on one host, A is chosen.
            for (const GrantedContent& cert : granted) {
                const auto found = perCert.find(&cert);
                if (found != perCert.end() && found->second > bestCount) {
                    best = &cert;
                    bestCount = found->second;
                }
            }
            // A host where no certificate authorised anything never entered counts. Its
            // repositories find no entry and get "no certificate authorises its path".
            aptCert[hostName] = best;
        }
    }

    selection.repositories.reserve(groups.size());
    for (Group& group : groups) {
        Candidate& first = offered[group.begin];
        const ContentSet& set = *first.set;
        Repository repo;
        repo.set = set;
        repo.manager = set.type == "deb" ? "apt" : "dnf";
        repo.url = base + first.path;
        repo.keyUrl = set.gpgKeyPath.empty() ? std::string() : base + set.gpgKeyPath;
        repo.host = std::move(group.host);
        repo.enabled = set.enabled;
        // A recorded choice replaces the server's default and marks the source as local.
        if (const auto choice = choices.find(set.label); choice != choices.end()) {
            repo.enabled = choice->second == Choice::Enable;
            repo.enabledBy = EnabledBy::LocalChoice;
        }

        const GrantedContent* through = nullptr;
        if (repo.manager == "apt") {
            const auto found = aptCert.find(repo.host);
            const GrantedContent* chosen = found == aptCert.end() ? nullptr : found->second;
            // apt can present only the host's chosen certificate. For example, if B is chosen and
            // a label is granted only by A, that repository is unreachable with the "presents one
            // certificate" reason.
            for (std::size_t i = group.begin; i < group.end; ++i) {
                if (offered[i].cert == chosen && allowed(offered[i])) {
                    through = chosen;
                }
            }
            if (!through) {
                repo.reachable = false;
                repo.notReachable = chosen
                                        ? I18n("apt presents one certificate to {}, {}, which does not grant this set",
                                               repo.host, chosen->certPath)
                                              .str()
                                        : I18n("no certificate authorises its path {}", first.path).str();
            }
        } else {
            // dnf names a certificate per repository, so the first grant that authorises the path
            // is used.
            for (std::size_t i = group.begin; i < group.end && !through; ++i) {
                if (allowed(offered[i])) {
                    through = offered[i].cert;
                }
            }
            if (!through) {
                repo.reachable = false;
                repo.notReachable = I18n("no certificate authorises its path {}", first.path).str();
            }
        }
        // An unreachable repository still names a certificate, the first grant's, so listings can
        // show where it came from.
        const GrantedContent& shown = through ? *through : *first.cert;
        repo.certPath = shown.certPath;
        repo.keyPath = shown.keyPath;
        repo.serial = shown.serial;
        repo.contentAccess = shown.contentAccess;
        selection.repositories.push_back(std::move(repo));
    }
    return selection;
}

// A missing file means no choices. A single malformed line fails the whole read; a later line for
// the same label overrides an earlier one.
utils::Result<Choices> readChoices(const fs::path& statePath)
{
    std::error_code ec;
    if (!fs::exists(statePath, ec)) {
        return Choices{};
    }
    const std::string text = readFile(statePath, ec);
    if (ec) {
        return utils::Error{
            I18n("Cannot read the repository choices in {}: {}", statePath.string(), ec.message()).str(), ec.message()};
    }
    Choices choices;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Only truly empty lines and '#' lines are skipped; a line of spaces leaves word empty and
        // is rejected below.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string word;
        std::string label;
        std::string rest;
        // rest stays empty only when the line has exactly two words.
        words >> word >> label >> rest;
        if ((word != "enabled" && word != "disabled") || !validLabel(label) || !rest.empty()) {
            return utils::Error{I18n("Line {} of {} is not \"enabled LABEL\" or \"disabled LABEL\"; correct or remove "
                                     "it, then run \"orvel-subscription repos --list\"",
                                     number, statePath.string())
                                    .str(),
                                {}};
        }
        choices[label] = word == "enabled" ? Choice::Enable : Choice::Disable;
    }
    return choices;
}

// Lines are written in label order (the map's order) after the marker and a '#' comment, both of
// which readChoices skips.
utils::Status writeChoices(const fs::path& statePath, const Choices& choices)
{
    std::string text =
        std::string(MARKER) + "\n# enabled|disabled LABEL: the administrator's choices (repos --enable/--disable)\n";
    for (const auto& [label, choice] : choices) {
        text += (choice == Choice::Enable ? "enabled " : "disabled ") + label + "\n";
    }
    if (std::error_code ec = utils::makeDirectories(statePath.parent_path()); ec) {
        return utils::Error{I18n("Cannot create {}: {}", statePath.parent_path().string(), ec.message()).str(),
                            ec.message()};
    }
    if (std::error_code ec = utils::writeFileAtomic(statePath, text, 0644); ec) {
        return utils::Error{I18n("Cannot write {}: {}", statePath.string(), ec.message()).str(), ec.message()};
    }
    return {};
}

std::optional<std::string> storedKey(const fs::path& root, const std::string& label)
{
    // .asc is tried before .gpg. A file counts only if keyringName would give its content that
    // very name, so a .gpg file holding armored text is ignored.
    for (const char* extension : {".asc", ".gpg"}) {
        const fs::path file = aptKeyringDir(root) / (KEYRING_PREFIX + label + extension);
        struct stat st { };
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        std::error_code ec;
        std::string key = readFile(file, ec);
        if (!ec && !key.empty() && keyringName(label, key) == file.filename().string()) {
            return key;
        }
    }
    return std::nullopt;
}

// The fixed absolute path as apt sees it on the host, not below any root.
std::string keyringPath(const std::string& label, const std::string& key)
{
    return "/etc/apt/keyrings/" + keyringName(label, key);
}

// Each reachable apt repository becomes one deb822 stanza, separated from the next by a blank
// line. Signed-By appears only for labels whose keyring writeDefinitions put in place, which is
// what keys holds.
std::string renderAptSources(const std::vector<Repository>& repositories,
                             const std::map<std::string, std::string>& keys)
{
    std::string text = std::string(MARKER) + "\n";
    for (const Repository& repo : repositories) {
        if (repo.manager != "apt" || !repo.reachable) {
            continue;
        }
        // The name is free text, so oneLine keeps it on the comment line; the label was validated
        // earlier.
        text += "\n# " + oneLine(repo.set.name) + " (" + repo.set.label + ")\n";
        text += "Types: deb\nURIs: " + repo.url + "\nSuites:";
        for (const std::string& suite : repo.set.suites) {
            text += " " + suite;
        }
        text += "\n";
        if (!repo.set.components.empty()) {
            text += "Components:";
            for (const std::string& component : repo.set.components) {
                text += " " + component;
            }
            text += "\n";
        }
        if (const auto key = keys.find(repo.set.label); key != keys.end()) {
            text += "Signed-By: " + keyringPath(repo.set.label, key->second) + "\n";
        }
        text += std::string("Enabled: ") + (repo.enabled ? "yes" : "no") + "\n";
    }
    return text;
}

// Writes one scope per host, from the first reachable apt repository for that host.
// chooseRepositories gives all of a host's reachable apt repositories the same certificate, so the
// first is representative.
std::string renderAptConf(const std::vector<Repository>& repositories, const std::string& caCert)
{
    std::string text = std::string(MARKER) + "\n";
    std::set<std::string> done;
    for (const Repository& repo : repositories) {
        if (repo.manager != "apt" || !repo.reachable || !done.insert(repo.host).second) {
            continue;
        }
        // apt splits names at "::" only, so a dotted host name is one scope.
        const std::string scope = "Acquire::https::" + repo.host;
        text += scope + "::SslCert \"" + repo.certPath + "\";\n";
        text += scope + "::SslKey \"" + repo.keyPath + "\";\n";
        if (!caCert.empty()) {
            text += scope + "::CAInfo \"" + caCert + "\";\n";
        }
    }
    return text;
}

// The name falls back to the label and is kept on one line. gpgcheck and sslverify are always on.
// metadata_expire appears only when positive.
std::string renderDnfRepo(const std::vector<Repository>& repositories, const std::string& caCert,
                          const std::string& proxy)
{
    std::string text = std::string(MARKER) + "\n";
    for (const Repository& repo : repositories) {
        if (repo.manager != "dnf" || !repo.reachable) {
            continue;
        }
        text += "\n[" + repo.set.label + "]\n";
        text += "name=" + oneLine(repo.set.name.empty() ? repo.set.label : repo.set.name) + "\n";
        text += "baseurl=" + repo.url + "\n";
        text += std::string("enabled=") + (repo.enabled ? "1" : "0") + "\n";
        text += "gpgcheck=1\n";
        if (!repo.keyUrl.empty()) {
            text += "gpgkey=" + repo.keyUrl + "\n";
        }
        text += "sslverify=1\n";
        if (!caCert.empty()) {
            text += "sslcacert=" + caCert + "\n";
        }
        text += "sslclientcert=" + repo.certPath + "\n";
        text += "sslclientkey=" + repo.keyPath + "\n";
        if (repo.set.metadataExpire > 0) {
            text += "metadata_expire=" + std::to_string(repo.set.metadataExpire) + "\n";
        }
        // A proxy holding white space or control characters is dropped rather than written, so it
        // cannot add options.
        if (!proxy.empty() && plainWord(proxy)) {
            text += "proxy=" + proxy + "\n";
        }
    }
    return text;
}

fs::path aptSourcesFile(const fs::path& root)
{
    return root / "etc/apt/sources.list.d/orvel-subscription.sources";
}

fs::path aptConfFile(const fs::path& root)
{
    return root / "etc/apt/apt.conf.d/90orvel-subscription";
}

// Shared by the key writer, storedKey and pruneKeyrings, so all three see the same directory.
fs::path aptKeyringDir(const fs::path& root)
{
    return root / "etc/apt/keyrings";
}

fs::path dnfRepoFile(const fs::path& root)
{
    return root / "etc/yum.repos.d/orvel-subscription.repo";
}

// For example, root "/srv/img" and path "/srv/img/etc/pki/x.pem" give "/etc/pki/x.pem". A path
// outside the root, whose relative form starts with "..", and any path under root "/" are returned
// unchanged.
std::string imagePath(const fs::path& root, const std::string& path)
{
    const fs::path relative = fs::path(path).lexically_relative(root);
    if (root == "/" || relative.empty() || *relative.begin() == "..") {
        return path;
    }
    return "/" + relative.string();
}

std::optional<std::pair<uid_t, gid_t>> aptUser(const fs::path& root)
{
    // A missing passwd file leaves the stream failed, so the loop never runs and the result is
    // nullopt.
    std::ifstream in(root / "etc/passwd");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("_apt:", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ':')) {
            fields.push_back(field);
        }
        // Fields 2 and 3 are the uid and gid. A non-numeric or out-of-range value makes stoul
        // throw, which gives nullopt.
        if (fields.size() >= 4) {
            try {
                return std::make_pair(static_cast<uid_t>(std::stoul(fields[2])),
                                      static_cast<gid_t>(std::stoul(fields[3])));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

namespace {

// Copies of the certificates apt presents, readable by apt's user: see
// WriteOptions::aptUser. Points the apt repositories at the copies; the
// directory holds nothing else, so whatever else is there is stale.
void copyForApt(std::vector<Repository>& repositories, const WriteOptions& options, std::vector<std::string>& errors)
{
    // Everything in this directory that is not marked as kept during a call is deleted at the end
    // of that call.
    const fs::path dir = options.root / "var/lib/orvel-subscription/apt";
    std::set<std::string> kept;
    // Without apt or apt's user nothing is copied and kept stays empty, so the cleanup loop below
    // empties the directory.
    if (options.apt && options.aptUser) {
        std::map<std::string, std::pair<std::string, std::string>> copied; // by certificate
        for (Repository& repo : repositories) {
            if (repo.manager != "apt" || !repo.reachable) {
                continue;
            }
            // Each certificate is copied once, however many repositories use it.
            if (!copied.count(repo.certPath)) {
                const fs::path cert = dir / fs::path(repo.certPath).filename();
                const fs::path key = dir / fs::path(repo.keyPath).filename();
                std::error_code ec = utils::makeDirectories(dir);
                std::string certText;
                std::string keyText;
                if (!ec) {
                    certText = readFile(repo.certPath, ec);
                }
                if (!ec) {
                    keyText = readFile(repo.keyPath, ec);
                }
                // The certificate gets mode 0644 and the key 0600, and both are chowned to apt's
                // user. A copy that already matches in content, mode and owner is not rewritten.
                for (const auto& [path, text, mode] :
                     {std::tuple{cert, &certText, mode_t{0644}}, std::tuple{key, &keyText, mode_t{0600}}}) {
                    if (!ec && holds(path, *text, mode, options.aptUser)) {
                        continue;
                    }
                    if (!ec) {
                        ec = utils::writeFileAtomic(path, *text, mode);
                    }
                    if (!ec && ::chown(path.c_str(), options.aptUser->first, options.aptUser->second) != 0) {
                        ec = std::error_code(errno, std::generic_category());
                    }
                }
                // On failure, the repository keeps pointing at the original files, and nothing of
                // this certificate is kept, so partial copies are removed by the cleanup.
                if (ec) {
                    errors.push_back(
                        I18n("Cannot give apt's user a copy of {} in {}: {}", repo.certPath, dir.string(), ec.message())
                            .str());
                    copied[repo.certPath] = {repo.certPath, repo.keyPath};
                } else {
                    copied[repo.certPath] = {cert.string(), key.string()};
                    kept.insert(cert.filename().string());
                    kept.insert(key.filename().string());
                }
            }
            // Repositories that share a certificate reuse the first outcome, whether copy or
            // original.
            std::tie(repo.certPath, repo.keyPath) = copied[repo.certPath];
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removeError;
        if (!kept.count(it->path().filename().string()) && !fs::remove(it->path(), removeError) && removeError) {
            errors.push_back(I18n("Cannot remove {}: {}", it->path().string(), removeError.message()).str());
        }
    }
}

} // namespace

utils::Status writeDefinitions(const std::vector<Repository>& repositories, const WriteOptions& options)
{
    std::vector<std::string> errors;
    // Works on a copy, so the caller's repositories keep their original certificate paths.
    std::vector<Repository> seen = repositories;
    // Runs before the image mapping, because the copies also live below the root and their paths
    // must be mapped too.
    copyForApt(seen, options, errors);
    // The files name certificates as the image sees them. Thousands of
    // repositories name a handful of certificates: each path is made once.
    std::map<std::string, std::string> images;
    // Memoised so each distinct path is mapped once; repo paths are replaced in place.
    const auto image = [&](std::string& path) {
        auto found = images.find(path);
        if (found == images.end()) {
            found = images.emplace(path, imagePath(options.root, path)).first;
        }
        path = found->second;
    };
    for (Repository& repo : seen) {
        image(repo.certPath);
        image(repo.keyPath);
    }

    // Only reachable repositories count, so a manager whose repositories are all unreachable has
    // its files removed.
    const auto uses = [&](const char* manager) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Repository& repo) { return repo.manager == manager && repo.reachable; });
    };
    std::set<std::string> keyrings;
    // Without a repository for it, a manager's files are removed rather
    // than left empty: a host without content looks as before.
    if (options.apt && uses("apt")) {
        // Only labels whose keyring file is in place after this loop get a Signed-By line.
        std::map<std::string, std::string> keys;
        for (const Repository& repo : seen) {
            const auto key = options.keys.find(repo.set.label);
            if (repo.manager != "apt" || !repo.reachable || key == options.keys.end()) {
                continue;
            }
            const fs::path file = aptKeyringDir(options.root) / keyringName(repo.set.label, key->second);
            std::error_code ec;
            // A symlink or directory at the keyring's name is left alone, and its label gets no
            // Signed-By.
            if (fs::exists(fs::symlink_status(file, ec)) && !fs::is_regular_file(fs::symlink_status(file, ec))) {
                errors.push_back(I18n("{} is not a regular file and is left as it is", file.string()).str());
                continue;
            }
            // An unchanged keyring is kept without rewriting, so a refresh that changed nothing
            // writes nothing.
            if (holds(file, key->second, 0644)) {
                keys.insert(*key);
                keyrings.insert(file.filename().string());
                continue;
            }
            if (ec = utils::makeDirectories(file.parent_path()); ec) {
                errors.push_back(I18n("Cannot create {}: {}", file.parent_path().string(), ec.message()).str());
                continue;
            }
            if (ec = utils::writeFileAtomic(file, key->second, 0644); ec) {
                errors.push_back(I18n("Cannot write {}: {}", file.string(), ec.message()).str());
                continue;
            }
            keys.insert(*key);
            keyrings.insert(file.filename().string());
        }
        // Keyrings are written first, so Signed-By names only files that exist.
        replaceOurs(aptSourcesFile(options.root), renderAptSources(seen, keys), errors);
        replaceOurs(aptConfFile(options.root), renderAptConf(seen, options.caCert), errors);
    } else {
        removeOurs(aptSourcesFile(options.root), errors);
        removeOurs(aptConfFile(options.root), errors);
    }
    // Runs in both branches: when apt is not written, keyrings stays empty and every library
    // keyring is removed.
    pruneKeyrings(options.root, keyrings, errors);

    if (options.dnf && uses("dnf")) {
        // dnf needs no keyring of its own: the key URL goes into the repository file.
        replaceOurs(dnfRepoFile(options.root), renderDnfRepo(seen, options.caCert, options.proxy), errors);
    } else {
        removeOurs(dnfRepoFile(options.root), errors);
    }
    return joined(errors);
}

// Removes all three definition files, every keyring and every apt copy. Foreign files without the
// marker are left. Errors are collected, not stopped on.
utils::Status removeDefinitions(const fs::path& root)
{
    std::vector<std::string> errors;
    removeOurs(aptSourcesFile(root), errors);
    removeOurs(aptConfFile(root), errors);
    removeOurs(dnfRepoFile(root), errors);
    pruneKeyrings(root, {}, errors);
    WriteOptions none;
    none.root = root;
    none.apt = false;
    std::vector<Repository> nothing;
    // With apt off and no repositories, copyForApt keeps nothing, so its directory is emptied.
    copyForApt(nothing, none, errors);
    return joined(errors);
}

} // namespace content
