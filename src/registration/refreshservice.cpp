/*
 * Reconciles the host's entitlement certificate files with the serial list the server holds for
 * the registered consumer. RefreshService::run checks privilege and registration, asks
 * CertificateSync for the listed serials, and derives the serials to fetch and, for refresh()
 * only, those to remove. apply() then does the work, one progress step per serial, and conclude()
 * turns the failures into the record's code and message. Serials stay decimal, as the files are
 * named, and are converted to hexadecimal only for what is shown or recorded.
 */
#include "registration/refreshservice.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "entitlement/certificatesync.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "pki/certificate/certificate.h"
#include "store/consumer.h"
#include "utils/utils.h"
#include "store/entitlementfiles.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace OrvelSubscription {

namespace {

// Prints the message and also records it as a system event tagged with the refresh action, so the
// user and the event log see the same text.
void refreshEvent(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "refresh"}, {"text", message.str()}});
}

// Puts ", " only before items after the first: {"a","b"} gives "a, b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) {
        text += text.empty() ? item : ", " + item;
    }
    return text;
}

/// The certificate first, then the key, either of which may be missing: a
/// key left alone is harmless, a certificate without its key is not.
std::error_code removeEntitlementFiles(const fs::path& dir, const std::string& serial)
{
    std::error_code ec;
    fs::remove(dir / store::certificateFileName(serial), ec);
    // The key is tried only when the certificate's removal reported no error; with an error_code,
    // std::filesystem::remove treats an already absent file as no error.
    if (!ec) {
        fs::remove(dir / store::keyFileName(serial), ec);
    }
    return ec;
}

/// The listed serials that are not complete on disk, in order.
std::vector<std::string> lackingSerials(const std::set<std::string>& listed, const std::set<std::string>& complete)
{
    // The set iterates in string order, so the serials are fetched in that order and not in
    // numeric order.
    std::vector<std::string> missing;
    for (const std::string& serial : listed) {
        if (complete.count(serial) == 0) {
            missing.push_back(serial);
        }
    }
    return missing;
}

/// The local entitlements the server no longer lists. Keys without their
/// certificate count as local entitlements too: they are what a download
/// interrupted between key and certificate leaves.
std::vector<std::string> unlistedSerials(EntitlementManager& entitlements, const std::set<std::string>& listed)
{
    // Starts from the installed certificates and adds the serial of each key file; the set keeps
    // one entry where both files exist.
    std::set<std::string> local = entitlements.getInstalledSerials();
    for (const std::string& file : entitlements.getEntitlementFiles()) {
        if (store::isKeyFileName(file)) {
            local.insert(store::serialOfFileName(file));
        }
    }
    std::vector<std::string> unlisted;
    for (const std::string& serial : local) {
        if (listed.count(serial) == 0) {
            unlisted.push_back(serial);
        }
    }
    return unlisted;
}

} // namespace

// m_client is read from m_context after the move, which works because m_context is declared before
// m_client.
RefreshService::RefreshService(ServiceContext context, const char* operation)
    : m_context(std::move(context)),
      m_client(m_context.client),
      m_entitlementManager(m_context.config),
      m_progress(m_context.frontEnd.progress, operation)
{ }

RefreshStatus RefreshService::refresh()
{
    return run(true);
}

RefreshStatus RefreshService::fetchMissing()
{
    return run(false);
}

RefreshStatus RefreshService::run(bool removeUnlisted)
{
    RefreshStatus result;
    I18n privilege;
    // Refused before any request or file change; the message comes from isRoot, and result.code is
    // left at its default.
    if (!utils::isRoot(privilege)) {
        result.message = Logger::report(Logger::ERROR, privilege);
        return result;
    }
    if (!m_context.consumer.isValid()) {
        const I18n message = I18n("The system is not registered.");
        result.code = RefreshCode::NotRegistered;
        result.message = Logger::report(Logger::ERROR, message);
        return result;
    }

    // From here on, requests authenticate with the consumer's identity certificate.
    m_client->setAutorizeType(AuthType::Certificate);
    CertificateSync downloads(m_context);
    const utils::Result<std::set<std::string>> listed = downloads.listedSerials(&result.details);
    // A failed listing returns before missing or unlisted is computed, so a server or network
    // error never leads to a removal.
    if (!listed) {
        const std::string& reason = listed.error().message;
        const I18n message = I18n("Cannot get the list of this host's entitlements from the server{}",
                                  reason.empty() ? std::string(".") : ": " + reason);
        refreshEvent(Logger::ERROR, message);
        result.message = message.str();
        return result;
    }

    // The work is known before it starts, so progress can count it.
    const std::vector<std::string> missing = lackingSerials(*listed, downloads.completeSerials());
    // fetchMissing passes false, which leaves unlisted empty so that apply only downloads.
    const std::vector<std::string> unlisted =
        removeUnlisted ? unlistedSerials(m_entitlementManager, *listed) : std::vector<std::string>();
    const std::vector<std::string> failed = apply(downloads, missing, unlisted, result);
    conclude(failed, result);
    return result;
}

std::vector<std::string> RefreshService::apply(CertificateSync& downloads, const std::vector<std::string>& missing,
                                               const std::vector<std::string>& unlisted, RefreshStatus& result)
{
    // One counter spans both loops: with 2 missing and 1 unlisted, progress reports 1/3 and 2/3
    // for the fetches, then 3/3 for the removal.
    const std::size_t total = missing.size() + unlisted.size();
    std::size_t step = 0;
    std::vector<std::string> failed;
    for (const std::string& serial : missing) {
        // Shown as listings show serials; the files keep the decimal name.
        const std::string shown = pki::decimalSerialToHex(serial);
        m_progress.report(++step, total, I18n("Fetching entitlement certificate {}", shown).str());
        if (downloads.download(serial)) {
            result.added.insert(shown);
        } else {
            failed.push_back(shown);
        }
    }
    for (const std::string& serial : unlisted) {
        const std::string shown = pki::decimalSerialToHex(serial);
        m_progress.report(++step, total, I18n("Removing entitlement certificate {}", shown).str());
        // A failed removal is logged with its OS error and counted as failed, and the remaining
        // serials are still processed.
        if (const std::error_code ec = removeEntitlementFiles(m_context.config.entitlementCertDir(), serial)) {
            Logger::print(Logger::ERROR, I18n("Cannot remove entitlement {}: {}", shown, ec.message()));
            failed.push_back(shown);
        } else {
            result.removed.insert(shown);
        }
    }
    return failed;
}

void RefreshService::conclude(const std::vector<std::string>& failed, RefreshStatus& result)
{
    // Any failure keeps result.code from becoming Done, even when other serials were added or
    // removed; the counts in the message still show those.
    if (!failed.empty()) {
        result.details[OrvelSubscription::Detail::Failed] = joined(failed);
        const I18n message =
            I18n("Refresh incomplete: {} added, {} removed, failed for {}. Run "
                 "'orvel-subscription refresh' again later.",
                 result.added.size(), result.removed.size(), result.details[OrvelSubscription::Detail::Failed]);
        refreshEvent(Logger::ERROR, message);
        result.message = message.str();
        return;
    }
    // The message reports counts only when something changed; otherwise it says the certificates
    // are up to date.
    const I18n message = result.added.empty() && result.removed.empty()
                             ? I18n("Entitlement certificates are up to date.")
                             : I18n("Entitlement certificates refreshed: {} added, {} removed.", result.added.size(),
                                    result.removed.size());
    refreshEvent(Logger::INFO, message);
    result.code = RefreshCode::Done;
    result.message = message.str();
}

} // namespace OrvelSubscription
