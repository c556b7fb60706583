/*
 * Compares the server's serial list for the consumer with what is complete on disk, and fetches
 * the difference. listedSerials is the one source of the server's list; downloadMissing and
 * hostLacksCertificates both set it against completeSerials. A serial is complete only when the
 * manager reports it installed and both its certificate and key files are present. download stores
 * the key before the certificate.
 */
#include "entitlement/certificatesync.h"

#include "client/orvelclient.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "serverapi/serverapi.h"
#include "store/entitlementfiles.h"

#include <algorithm>

namespace OrvelSubscription {

CertificateSync::CertificateSync(ServiceContext context)
    : m_context(std::move(context)), m_client(m_context.client), m_entitlementManager(m_context.config)
{ }

std::set<std::string> CertificateSync::extractCertificateSerials(const web::json::value& value)
{
    return serverapi::certificateSerials(value);
}

utils::Result<std::set<std::string>> CertificateSync::listedSerials(std::map<std::string, std::string>* details)
{
    serverapi::Result<std::set<std::string>> serials = serverapi::getCertificateSerials(*m_client);
    if (serials) {
        return std::move(*serials);
    }
    const serverapi::Failure& failure = serials.error();
    // An unreadable answer gets its own message saying nothing was changed; other failures use
    // reportFailure's text, and the error carries the failure's cause.
    const std::string message =
        failure.kind == serverapi::Failure::Kind::Unreadable
            ? Logger::report(Logger::ERROR, I18n("The server's list of this host's certificates is not usable, so "
                                                 "nothing was changed: {}",
                                                 failure.cause))
            : serverapi::reportFailure(failure);
    // Only callers that pass a map get the "deleted" note; downloadMissing and
    // hostLacksCertificates pass none.
    if (details) {
        serverapi::noteConsumerDeleted(failure, *details);
    }
    return utils::Error{message, failure.cause};
}

bool CertificateSync::download(const std::string& serial)
{
    const serverapi::Result<std::optional<serverapi::CertificateAndKey>> answer =
        serverapi::getCertificate(*m_client, serial);
    // Three ways to fail, each logged and false: an unreadable answer, any other failure, and an
    // answer with no certificate in it.
    if (!answer && answer.error().kind == serverapi::Failure::Kind::Unreadable) {
        Logger::print(Logger::ERROR,
                      I18n("Cannot read the server's certificate for serial {}: {}", serial, answer.error().cause));
        return false;
    }
    if (!answer) {
        serverapi::reportFailure(answer.error());
        return false;
    }
    if (!*answer) {
        Logger::print(Logger::ERROR, I18n("Server response has no certificate for serial {}", serial));
        return false;
    }
    const serverapi::CertificateAndKey& pair = **answer;
    // The key goes first: a certificate on disk marks its serial as
    // installed, and must not be there while its key is missing.
    if (!m_entitlementManager.saveKey(pair.key, serial)) {
        return false;
    }
    // Nothing here removes a key already saved when the certificate write fails; completeSerials
    // does not count that serial, so a later downloadMissing fetches it again.
    return m_entitlementManager.saveCertificate(pair.cert, serial);
}

bool CertificateSync::downloadMissing()
{
    const utils::Result<std::set<std::string>> origin = listedSerials();
    if (!origin) {
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    bool result = true;
    for (const std::string& serial : *origin) {
        if (installed.count(serial) == 0) {
            // download is called before the && so that each missing serial is tried even after one
            // fails; an empty list gives true.
            result = download(serial) && result;
        }
    }
    return result;
}

bool CertificateSync::hostLacksCertificates()
{
    const utils::Result<std::set<std::string>> origin = listedSerials();
    if (!origin) {
        // A list that cannot be obtained counts as nothing lacking, so attachPool then adds no
        // refresh hint.
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    return std::any_of(origin->begin(), origin->end(),
                       [&installed](const std::string& serial) { return installed.count(serial) == 0; });
}

std::set<std::string> CertificateSync::completeSerials()
{
    const std::set<std::string> files = m_entitlementManager.getEntitlementFiles();
    std::set<std::string> complete;
    for (const std::string& serial : m_entitlementManager.getInstalledSerials()) {
        // A serial with a certificate but no key is not complete here, so downloadMissing fetches
        // it again.
        if (files.count(store::certificateFileName(serial)) && files.count(store::keyFileName(serial))) {
            complete.insert(serial);
        }
    }
    return complete;
}

} // namespace OrvelSubscription
