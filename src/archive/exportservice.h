#pragma once

#include "log/i18n.h"
#include "log/logger.h"

#include <set>
#include <string>

struct archive;
class Config;
class InstalledProductManager;

/// Writes a description of the host for a machine that can reach the
/// subscription server: a gzip-compressed tar archive (restricted pax) with
/// the installed product certificates, sorted by product id and named by
/// their path on this host, followed by "data.json":
///   {"algoVersion","arch","grade","hwid","installedProducts","name","type"}
/// as one compact JSON object with its keys in ascending order. Entries carry
/// only name, size and type; modes, owners and times stay zero so that the
/// archive tells nothing about this host beyond what it is meant to.
///
/// The archive is written to a temporary file beside the output path
/// (private until complete, ".<name>.orvel-export-<pid>.tmp"), synced and
/// renamed over it, so the path holds either the previous file or the whole
/// new archive. The new file keeps the mode (and, for root, the owner) of the
/// one it replaces. Every write is checked: when one fails (a full disk, an
/// I/O error) the export says why, removes its temporary file and returns
/// false, leaving a previous archive at the path untouched. A device or a
/// pipe as output is written to directly. Temporary files of killed exports
/// to the same path are removed by the next one; where the state directory
/// can be written (root), each export also notes its temporary file there
/// while it runs, so that the next command removes it whatever path it went
/// to (removeAbandonedTemporaries).
///
/// A symbolic link at the output path is followed to the file it names only
/// when root or the process's own user owns it (each link of a chain): a
/// link that another user planted, in /tmp say, is refused, so that the
/// export never replaces a file that user chose. The temporary file is
/// always created new (never opened through a link or over another file).
/// Product certificates are read only where they lie below the install
/// root, like every other file of the library.
class ExportService {
public:
    /// Removes the temporary files that exports whose process has ended
    /// noted and left behind: only the very file noted (same device and
    /// inode, a regular file under its temporary name), never what another
    /// user put at the path since.
    static void removeAbandonedTemporaries();

    /// products: the installed products to describe, their certificates
    /// read from config's product directory. Both must outlive the service.
    ExportService(const Config& config, const InstalledProductManager& products);
    /// The process's configuration and products, or these products when
    /// given. For code outside the services.
    explicit ExportService(const InstalledProductManager* products = nullptr);

    /// Exports the products whose ids are given (unknown ids are skipped
    /// with a warning), or all installed products for an empty set. True when
    /// the archive was written completely.
    bool exportData(const std::string& path, const std::set<std::string>& ids);

    /// Adds the certificate file of each product in ids that is installed;
    /// products without a file in the product directory are skipped. False
    /// when writing to the archive failed.
    bool compressProducts(struct archive* writer, const std::set<std::string>& ids);

    /// Writes one regular-file entry; false when libarchive reports a failure.
    bool addEntry(struct archive* writer, const std::string& name, const char* content, unsigned long length);

private:
    void event(Logger::MessageType type, const I18n& message);
    /// shown: whatever the verbose setting (Logger::printShown).
    void event(Logger::MessageType type, bool shown, const I18n& message);
    bool writeArchive(struct archive* writer, const std::set<std::string>& ids);

    const Config& m_config;
    const InstalledProductManager& m_products;
};
