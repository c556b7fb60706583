#pragma once

// From granted content to package repositories: which content sets this host
// is offered, through which certificate each is reached, and the files that
// tell apt and dnf about them. Works on GrantedContent records only; reading
// and verifying certificate files is content.h's business.
//
// The files, below the install root (the paths written into them name files
// as the image itself sees them, without the root's prefix):
//   etc/apt/sources.list.d/orvel-subscription.sources   deb822 sources
//   etc/apt/apt.conf.d/90orvel-subscription              client certificate per content host
//   etc/apt/keyrings/orvel-subscription-LABEL.{asc,gpg}  signing keys of the deb sets
//   etc/yum.repos.d/orvel-subscription.repo              one section per rpm set
//   var/lib/orvel-subscription/repositories              the administrator's enable/disable choices
//
// Every file starts with a marker line; a file at one of these paths without
// it was written by someone else and is never replaced or removed.

#include "content/contentset.h"
#include "utils/result.h"

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace content {

/// What decides which sets a host is offered.
struct HostFacts {
    std::set<std::string> providedTags; ///< of every installed product certificate
    std::string arch;                   ///< uname's machine name ("x86_64")
    std::string release;                ///< what $releasever becomes
};

/// The machine name as Debian names the architecture ("x86_64" -> "amd64",
/// "aarch64" -> "arm64", ...); unknown names are returned unchanged.
std::string debianArchitecture(const std::string& machine);

/// Whether an entry of a set's arches names the machine: either spelling
/// (uname's or Debian's) matches, as data written for either manager uses
/// its own.
bool archMatches(const std::string& entry, const std::string& machine);

/// VERSION_ID of root's etc/os-release (else usr/lib/os-release); empty when
/// neither names one.
std::string osReleaseVersion(const std::filesystem::path& root);

/// uname's machine name of this host.
std::string machineArchitecture();

/// Whether a certificate prefix (content paths, "$releasever" and
/// "$basearch" standing for any one segment) covers path.
bool prefixCovers(const std::string& prefix, const std::string& path);

/// A local choice overriding a set's default.
enum class Choice { Enable, Disable };
using Choices = std::map<std::string, Choice>; ///< by label

/// Why a repository is enabled or not.
enum class EnabledBy { ServerDefault, LocalChoice };

/// One offered content set as a repository.
struct Repository {
    ContentSet set;
    std::string manager; ///< "apt" (deb sets) or "dnf" (rpm sets)
    std::string url;     ///< base URL + path, variables substituted
    std::string keyUrl;  ///< base URL + gpgKeyPath; empty when the set names no key
    std::string host;    ///< the URL's host name (apt scopes client certificates by it)
    bool enabled = true;
    EnabledBy enabledBy = EnabledBy::ServerDefault;
    /// The certificate it is reached through (for apt: the one chosen for
    /// its host) and its key, as found under the install root.
    std::string certPath;
    std::string keyPath;
    std::string serial;
    bool contentAccess = false;
    bool reachable = true;
    std::string notReachable; ///< why not, when !reachable
};

/// A granted set that is not offered, or a certificate whose content is not
/// used, with the reason.
struct Skipped {
    std::string label; ///< empty for a whole certificate
    std::string certPath;
    std::string reason;
};

struct Selection {
    std::vector<Repository> repositories; ///< sorted by label
    std::vector<Skipped> skipped;
};

/// Chooses the repositories offered to the host from what the certificates
/// grant. A set is offered when every required tag is provided, its arches
/// (empty: all) include the host's, its certificate is not expired and its
/// fields can be written safely into the files. A label granted by several
/// certificates is one repository. apt presents one client certificate per
/// host: the one authorising most of that host's offered deb sets; sets it
/// does not authorise are kept but not reachable. dnf names a certificate
/// per repository: one that authorises the set.
Selection chooseRepositories(const std::vector<GrantedContent>& granted, const HostFacts& host,
                             const std::string& baseUrl, const Choices& choices, std::time_t now);

/// The administrator's choices kept at statePath; empty when the file is
/// missing. An unreadable or malformed file is an error naming it.
utils::Result<Choices> readChoices(const std::filesystem::path& statePath);
utils::Status writeChoices(const std::filesystem::path& statePath, const Choices& choices);

/// Where the files go and what goes into them beyond the repositories.
struct WriteOptions {
    std::filesystem::path root = "/";
    bool apt = true;
    bool dnf = true;
    std::string caCert; ///< the CA file, as the image sees it
    std::string proxy;  ///< dnf's proxy; empty for none
    /// The signing key of each deb set that names one, by label (fetched
    /// over mutual TLS by the caller); a set without one here gets no
    /// Signed-By and apt refuses it until a key is there.
    std::map<std::string, std::string> keys;
    /// The image's user _apt (uid, gid), when it has one and the files are
    /// written by root. apt's downloaders run as that user and cannot read
    /// the private keys root keeps; apt then gets copies of the certificates
    /// it presents and their keys, owned by _apt (keys 0600), in
    /// var/lib/orvel-subscription/apt/.
    std::optional<std::pair<uid_t, gid_t>> aptUser;
};

/// The image's _apt user from root's etc/passwd, if any.
std::optional<std::pair<uid_t, gid_t>> aptUser(const std::filesystem::path& root);

/// The files' contents, for tests and for writeDefinitions.
std::string renderAptSources(const std::vector<Repository>& repositories,
                             const std::map<std::string, std::string>& keys);
std::string renderAptConf(const std::vector<Repository>& repositories, const std::string& caCert);
std::string renderDnfRepo(const std::vector<Repository>& repositories, const std::string& caCert,
                          const std::string& proxy);

/// The key the library keeps for a deb set's label below root (its keyring
/// file), if there is one.
std::optional<std::string> storedKey(const std::filesystem::path& root, const std::string& label);

/// The keyring file of a deb set's key, as the image sees it.
std::string keyringPath(const std::string& label, const std::string& key);

/// Writes (atomically) the files of the managers options enable, removes the
/// library's files of the others and its keyrings no longer used. A manager
/// without a reachable repository gets no file (the library's is removed).
/// A file without the marker is left alone and reported. The paths below
/// options.root.
utils::Status writeDefinitions(const std::vector<Repository>& repositories, const WriteOptions& options);

/// Removes every file the library wrote (definitions and keyrings) below root.
utils::Status removeDefinitions(const std::filesystem::path& root);

/// The definition files below root, in the order above.
std::filesystem::path aptSourcesFile(const std::filesystem::path& root);
std::filesystem::path aptConfFile(const std::filesystem::path& root);
std::filesystem::path aptKeyringDir(const std::filesystem::path& root);
std::filesystem::path dnfRepoFile(const std::filesystem::path& root);

/// path as the image under root sees it ("/" + path relative to root).
std::string imagePath(const std::filesystem::path& root, const std::string& path);

} // namespace content
