// The reference for repository definitions from granted content: what zlib
// and the JSON reader alone cost on the same certificate file. Takes the
// "ENTITLEMENT CONTENT" block of the file, decodes its base64, inflates it,
// parses the JSON, keeps the sets whose required tags are all given and whose
// arches (empty: all) hold the host's, and then either prints one line per
// set (--list) or writes apt's sources and configuration and dnf's repository
// file into DIR the way the library writes files: a temporary file, fsync,
// rename, fsync of the directory. No signature, chain or field checks: that
// is the library's extra work, part of what is measured against this.
//
//   content_loop CERT.pem --list | --write DIR  [--tag T]... [--arch A]
//                [--release R] [--base-url URL]

#include <cpprest/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using web::json::value;

// One content set that passed the tag and arch filters. enabled stays true unless the item has a
// boolean "enabled" field, and a metadataExpire of 0 means no metadata_expire line is written.
struct Set {
    std::string type, name, label, path, gpgKeyPath;
    std::vector<std::string> suites, components;
    bool enabled = true;
    long metadataExpire = 0;
};

// The next search starts just past the inserted text, so a replacement is never scanned again. For
// example, replacing "$x" with "b" in "a$x$x" gives "abb".
std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Returns an empty list when the key is missing or not an array. Each element is read with
// as_string, with no check that it is a string.
std::vector<std::string> strings(const value& object, const char* key)
{
    std::vector<std::string> out;
    if (object.has_field(key) && object.at(key).is_array()) {
        for (const auto& item : object.at(key).as_array()) {
            out.push_back(item.as_string());
        }
    }
    return out;
}

// Yields an empty string when the field is missing or is not a string.
std::string text(const value& object, const char* key)
{
    return object.has_field(key) && object.at(key).is_string() ? object.at(key).as_string() : std::string();
}

// Writes a hidden ".NAME.tmp" file beside the target and fsyncs it before the rename, so that the
// new name only ever points at complete contents. The rename replaces the target in one step. The
// fsync of the directory then makes the rename itself durable. A single write must take all the
// bytes; a short write, or a failed open, fsync or rename, returns false. A failure to open or
// fsync the directory is ignored.
bool writeDurably(const fs::path& path, const std::string& data)
{
    const fs::path staged = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
        return false;
    }
    ::close(fd);
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        return false;
    }
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: content_loop CERT.pem --list | --write DIR [--tag T]... [--arch A] [--release R] "
                     "[--base-url URL]\n";
        return 2;
    }
    const std::string certPath = argv[1];
    std::string writeDir;
    bool list = false;
    std::set<std::string> tags;
    std::string arch = "x86_64";
    std::string release;
    std::string base = "https://localhost/content";
    // Unknown arguments are skipped. An option that takes a value consumes the next argument,
    // which is empty when none follows. --tag may be repeated, and it collects into a set.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--list") {
            list = true;
        } else if (arg == "--write") {
            writeDir = next, ++i;
        } else if (arg == "--tag") {
            tags.insert(next), ++i;
        } else if (arg == "--arch") {
            arch = next, ++i;
        } else if (arg == "--release") {
            release = next, ++i;
        } else if (arg == "--base-url") {
            base = next, ++i;
        }
    }

    std::ifstream in(certPath, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string begin = "-----BEGIN ENTITLEMENT CONTENT-----";
    const std::size_t start = pem.find(begin);
    // Both markers are searched from the start of the file, and the text between them is the
    // base64 body.
    const std::size_t stop = pem.find("-----END ENTITLEMENT CONTENT-----");
    if (start == std::string::npos || stop == std::string::npos) {
        std::cerr << certPath << ": no content block\n";
        return 1;
    }
    std::string base64;
    // Line breaks are dropped so that EVP_DecodeBlock sees one unbroken base64 run.
    for (std::size_t i = start + begin.size(); i < stop; ++i) {
        if (pem[i] != '\n' && pem[i] != '\r') {
            base64.push_back(pem[i]);
        }
    }
    std::string compressed(base64.size() / 4 * 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(compressed.data()),
                        reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    if (size < 0) {
        return 1;
    }
    // EVP_DecodeBlock counts padding as zero bytes, so the number of trailing '=' is subtracted.
    // For "QUJDRA==": 8 characters decode to 6 bytes, the last non-'=' is at index 5, and 8 − 5 −
    // 1 = 2 gives 4 real bytes.
    compressed.resize(static_cast<std::size_t>(size) - (base64.size() - base64.find_last_not_of('=') - 1));

    std::string json;
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[65536];
    int rc = Z_OK;
    // Output is inflated in 64 KiB chunks, each appending what inflate filled. The loop ends at
    // the first code other than Z_OK, and only Z_STREAM_END counts as a complete stream.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        json.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        std::cerr << certPath << ": not zlib data\n";
        return 1;
    }

    // The top-level "products" array is required. Products without a "content" field contribute
    // nothing.
    const value document = value::parse(json);
    std::vector<Set> offered;
    std::size_t granted = 0;
    for (const auto& product : document.at("products").as_array()) {
        if (!product.has_field("content")) {
            continue;
        }
        for (const auto& item : product.at("content").as_array()) {
            // Every content item is counted, including those the filter below drops.
            ++granted;
            const std::vector<std::string> required = strings(item, "requiredTags");
            const std::vector<std::string> arches = strings(item, "arches");
            // A set is kept only when each of its required tags was given with --tag, so a set
            // with no required tags always passes. Its arch list must also be empty or contain the
            // host arch. For example, requiredTags ["a","b"] with only --tag a drops the set.
            if (!std::all_of(required.begin(), required.end(), [&](const std::string& t) { return tags.count(t); }) ||
                (!arches.empty() && std::find(arches.begin(), arches.end(), arch) == arches.end())) {
                continue;
            }
            Set set;
            set.type = text(item, "type");
            set.name = text(item, "name");
            set.label = text(item, "label");
            // $releasever is replaced first, and with no --release it is simply removed.
            set.path = replaceAll(replaceAll(text(item, "path"), "$releasever", release), "$basearch", arch);
            set.gpgKeyPath = text(item, "gpgKeyPath");
            set.suites = strings(item, "suites");
            set.components = strings(item, "components");
            if (item.has_field("enabled") && item.at("enabled").is_boolean()) {
                set.enabled = item.at("enabled").as_bool();
            }
            if (item.has_field("metadataExpire") && item.at("metadataExpire").is_number()) {
                set.metadataExpire = static_cast<long>(item.at("metadataExpire").as_number().to_int64());
            }
            offered.push_back(std::move(set));
        }
    }
    // Sorting by label makes the output independent of the order in the JSON. std::sort is not
    // stable, so sets with equal labels may come out in either order.
    std::sort(offered.begin(), offered.end(), [](const Set& a, const Set& b) { return a.label < b.label; });

    if (list) {
        std::string out;
        for (const Set& set : offered) {
            // A "deb" set is reported as apt and every other type as dnf, which is the same split
            // the writer below uses.
            out += set.label + "  " + set.name + "  " + base + set.path + "  " + (set.type == "deb" ? "apt" : "dnf") +
                   "  " + (set.enabled ? "enabled" : "disabled") + "  " + certPath + "\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::printf("%zu sets granted, %zu offered\n", granted, offered.size());
        return 0;
    }

    const std::string marker = "# Written by orvel-subscription: changes are replaced at the next refresh.\n";
    // Drops the last four characters, meant to be ".pem", so "/c/1000.pem" becomes
    // "/c/1000-key.pem".
    const std::string keyPath = certPath.substr(0, certPath.size() - 4) + "-key.pem";
    std::string sources = marker;
    std::string repo = marker;
    for (const Set& set : offered) {
        // deb sets become entries in the sources file, with suites and components each joined by
        // spaces. All other types become dnf repository sections keyed by label, with gpgcheck
        // always on, gpgkey only when a key path is given, and metadata_expire only when it is
        // positive.
        if (set.type == "deb") {
            sources += "\n# " + set.name + " (" + set.label + ")\nTypes: deb\nURIs: " + base + set.path + "\nSuites:";
            for (const auto& suite : set.suites) {
                sources += " " + suite;
            }
            sources += "\nComponents:";
            for (const auto& component : set.components) {
                sources += " " + component;
            }
            sources += std::string("\nEnabled: ") + (set.enabled ? "yes" : "no") + "\n";
        } else {
            repo += "\n[" + set.label + "]\nname=" + set.name + "\nbaseurl=" + base + set.path +
                    "\nenabled=" + (set.enabled ? "1" : "0") + "\ngpgcheck=1\n";
            if (!set.gpgKeyPath.empty()) {
                repo += "gpgkey=" + base + set.gpgKeyPath + "\n";
            }
            repo += "sslverify=1\nsslclientcert=" + certPath + "\nsslclientkey=" + keyPath + "\n";
            if (set.metadataExpire > 0) {
                repo += "metadata_expire=" + std::to_string(set.metadataExpire) + "\n";
            }
        }
    }
    const std::string host =
        base.substr(base.find("://") + 3, base.find_first_of(":/", base.find("://") + 3) - (base.find("://") + 3));
    const std::string conf = marker + "Acquire::https::" + host + "::SslCert \"" + certPath +
                             "\";\nAcquire::https::" + host + "::SslKey \"" + keyPath + "\";\n";
    const fs::path dir = writeDir;
    fs::create_directories(dir / "etc/apt/sources.list.d");
    fs::create_directories(dir / "etc/apt/apt.conf.d");
    fs::create_directories(dir / "etc/yum.repos.d");
    // The && chain stops at the first failed write, and later files are then not written.
    const bool ok = writeDurably(dir / "etc/apt/sources.list.d/orvel-subscription.sources", sources) &&
                    writeDurably(dir / "etc/apt/apt.conf.d/90orvel-subscription", conf) &&
                    writeDurably(dir / "etc/yum.repos.d/orvel-subscription.repo", repo);
    return ok ? 0 : 1;
}
