#pragma once

// What a certificate grants in content: the content sets of its signed
// content block, as the server described them. Reading them (content.h) is
// separate from choosing and writing repositories (repositories.h), which
// work on these records only.

#include <ctime>
#include <string>
#include <vector>

namespace content {

/// One content set: a repository path below the content base URL and what a
/// host needs to be offered it.
struct ContentSet {
    std::string id;
    std::string type; ///< "deb" or "rpm"
    std::string name;
    std::string label; ///< unique; lower-case letters, digits, '.', '-'
    std::string vendor;
    std::string path;                      ///< below the content base URL; may hold $releasever and $basearch
    std::vector<std::string> suites;       ///< deb only
    std::vector<std::string> components;   ///< deb only
    std::string gpgKeyPath;                ///< below the content base URL; empty when none
    bool enabled = true;                   ///< the server's default; a local choice overrides it
    long metadataExpire = 0;               ///< seconds; 0 when not given
    std::vector<std::string> requiredTags; ///< all must be provided by installed products
    std::vector<std::string> arches;       ///< empty: every architecture
};

/// The content one certificate file grants, read and verified.
struct GrantedContent {
    std::string certPath;       ///< the certificate file, as found under the install root
    std::string keyPath;        ///< its key (entitlement files: SERIAL-key.pem)
    std::string serial;         ///< hexadecimal, as the listings show it
    bool contentAccess = false; ///< the organisation-wide content-access certificate
    std::string pool;           ///< the pool id for an entitlement certificate
    std::time_t notAfter = 0;
    std::vector<std::string> authorisedPrefixes; ///< the X.509 extension's path prefixes
    std::vector<ContentSet> sets;                ///< of every product in the block, in block order
};

} // namespace content
