#pragma once

// Keeps the host's repository definitions in step with its certificates:
// reads what every entitlement certificate grants, chooses the repositories
// (repositories.h), fetches the deb sets' signing keys and writes the files.
// Runs after every change of certificates, with the state lock held.

#include "content/repositories.h"
#include "utils/result.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

class Config;

namespace content {

/// The install root the repository files belong to: the root the state
/// directory lies below (setRoot puts both under the same root).
std::filesystem::path repositoryRoot();

/// The file holding the administrator's enable/disable choices.
std::filesystem::path choicesFile();

class RepositoryService {
public:
    using Reader = std::function<utils::Result<GrantedContent>(const std::filesystem::path& cert,
                                                               const std::filesystem::path& key, const Config&)>;
    /// Fetches the key at url over mutual TLS with the certificate and key.
    using KeyFetcher = std::function<utils::Result<std::string>(const std::string& url, const std::string& cert,
                                                                const std::string& key, const Config&)>;

    /// providedTags: the tags of the installed product certificates.
    RepositoryService(const Config& config, std::set<std::string> providedTags);

    /// How the deb sets' signing keys are fetched (client/contentkeys.h
    /// has the real one); without a fetcher no key is fetched and apt
    /// refuses those repositories until one is.
    void setKeyFetcher(KeyFetcher fetcher) { m_fetchKey = std::move(fetcher); }
    /// With reuse, a deb set whose keyring the library already keeps is not
    /// fetched again: for a refresh that changed no certificate, so that a
    /// timer run on an unchanged host makes no request to the content hosts.
    /// A new set's key, or any key after a change of certificates, is
    /// fetched.
    void reuseStoredKeys(bool reuse) { m_reuseKeys = reuse; }
    /// Replaces how certificates are read (tests).
    void setReader(Reader reader) { m_reader = std::move(reader); }

    /// The repositories the certificates give now, with what was left out
    /// and why (a certificate whose content cannot be used is one skipped
    /// entry naming its file).
    utils::Result<Selection> select() const;

    /// select() and writes the files (nothing when content.manage_repos is
    /// false). A key that cannot be fetched, or a file that cannot be
    /// written, is reported in problems; the rest is written all the same.
    utils::Result<Selection> update(std::vector<std::string>& problems) const;

    /// Removes the library's definition files (unregister, clean). The
    /// administrator's choices stay: they are about labels, not this
    /// registration.
    utils::Status removeAll() const;

    /// Records the choice for each label, then update(). A label that is not
    /// offered to this host is refused, naming it, and nothing is recorded.
    utils::Result<Selection> setEnabled(const std::vector<std::string>& labels, bool enabled,
                                        std::vector<std::string>& problems) const;

    /// Whether apt's / dnf's files are written under content.apt/dnf.
    bool aptManaged() const;
    bool dnfManaged() const;

private:
    const Config& m_config;
    std::set<std::string> m_providedTags;
    Reader m_reader;
    KeyFetcher m_fetchKey;
    bool m_reuseKeys = false;
};

} // namespace content
