#pragma once

#include <list>
#include <set>
#include <string>
#include <vector>

class Config;

namespace pki {
class EntitlementCert;
}

/// The on-disk store of entitlement certificates and their private keys: one
/// flat directory holding "<serial>.pem" and "<serial>-key.pem" per
/// entitlement. The directory listing is the only record of what is
/// installed. Cheap and short-lived: services own one by value.
///
/// A serial names a file, so it must be a plain file name: an empty serial,
/// "." or "..", or one containing "/" or a NUL byte is refused (false, with a
/// logged reason) instead of reaching outside the directory.
class EntitlementManager {
public:
    /// Captures config's entitlement directory; config must outlive the
    /// store.
    explicit EntitlementManager(const Config& config);
    /// Over the process's configuration. For code outside the services.
    EntitlementManager();

    /// Writes the certificate as "<serial>.pem" into the directory that the
    /// configuration names now (creating it when missing); replaces an
    /// existing file.
    [[nodiscard]] bool saveCertificate(const std::string& pem, const std::string& serial);
    /// Writes the key as "<serial>-key.pem" with mode 0600.
    [[nodiscard]] bool saveKey(const std::string& pem, const std::string& serial);

    /// Deletes the certificate of serial and then, only if that worked, its
    /// key. True when both were deleted; otherwise the system's text for the
    /// last failed deletion goes to *error when error is given.
    [[nodiscard]] bool remove(const std::string& serial, std::string* error = nullptr);

    /// Names (without directory) of every regular ".pem" file, keys
    /// included, in byte order. A missing directory gives an empty set and a
    /// warning; other listing errors throw std::filesystem::filesystem_error.
    std::set<std::string> getEntitlementFiles();
    /// Serials of the certificate files, in byte order ("10" before "9").
    std::set<std::string> getInstalledSerials();
    /// One certificate per certificate file, in file-name order; a file that
    /// cannot be read yields a certificate that is not loaded.
    std::list<pki::EntitlementCert> getInstalledCerts();

    /// Deletes every entitlement file, going on after a failure; true when
    /// all were deleted (or there were none). Each certificate goes before
    /// its key, so that a run killed on the way never leaves a certificate
    /// without its key (which would be listed as valid and is unusable).
    [[nodiscard]] bool clear();

    /// Deletes what a run killed while it deleted or wrote entitlements left
    /// and nothing can use: a key whose certificate is gone, and a
    /// certificate whose key file is gone and which was not made for the
    /// host's consumer key either (it belongs to a consumer that is no
    /// longer this host's). A refresh fetches complete pairs again. Only
    /// while the state lock is held: otherwise the other half may be about
    /// to be written. Returns the files deleted.
    std::vector<std::string> removeUnpaired();

private:
    const Config* m_config;
    std::string m_dir;
};
