#pragma once

// The content server: at start it builds, below a directory of its own, a
// real signed package repository for each content set of the data set
// (apt repositories with dpkg-deb and gpg; rpm metadata where createrepo_c
// is installed), and it answers GET /content/PATH from those files to
// clients whose certificate authorises PATH (the Service checks that).

#include "dataset.h"

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace orvelserver {

struct ContentOptions {
    /// Substituted for "$releasever" in content paths; the host's VERSION_ID when empty.
    std::string release;
    /// Substituted for "$basearch"; the machine's (uname -m) when empty.
    std::string arch;
};

class ContentServer {
public:
    /// Starts building the repositories of every content set of data below
    /// dir (created; its content replaced) on a thread of its own, so that
    /// the interface is ready at once: a start-up that waited for the tools
    /// would slow every test that never asks for content.
    ContentServer(const DataSet& data, std::filesystem::path dir, ContentOptions options);
    /// Waits for the build.
    ~ContentServer();

    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    /// Waits until the repositories are built; empty when they are, else
    /// why not (the content set and the tool that failed).
    std::string waitReady() const;

    /// The file for the decoded segments of a path below /content, or
    /// nullopt when there is none (directories included).
    std::optional<std::filesystem::path> file(const std::vector<std::string>& segments) const;

    const std::string& release() const { return m_options.release; }
    const std::string& arch() const { return m_options.arch; }
    /// The armoured public key that signs the apt repositories.
    const std::string& publicKey() const { return m_publicKey; }
    /// Content sets that were not published, with why (rpm without
    /// createrepo_c); complete once waitReady() returned.
    const std::vector<std::string>& skipped() const { return m_skipped; }

private:
    void build();
    void makeKey();
    void buildDeb(const ContentSetData& set);
    void buildRpm(const ContentSetData& set);
    std::filesystem::path where(const std::string& contentPath) const;

    std::vector<ContentSetData> m_sets;
    std::filesystem::path m_dir;
    std::filesystem::path m_gnupg;
    std::shared_future<std::string> m_ready;
    ContentOptions m_options;
    std::string m_publicKey;
    std::vector<std::string> m_skipped;
};

/// Whether the prefixes of a certificate authorise the path of `segments`
/// (below /content): some prefix's segments equal the path's first segments,
/// "$releasever" and "$basearch" each matching any one segment.
bool authorises(const std::vector<std::string>& prefixes, const std::vector<std::string>& segments);

} // namespace orvelserver
