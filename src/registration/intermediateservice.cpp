/*
 * Downloads the server's intermediate CA chain and stores it through
 * IntermediateCertificatesManager. fetch does only the root check and the download.
 * downloadIntermediatesCertificates adds the save and logs the outcome. When a CA is configured,
 * it also logs how many of the stored certificates verify against that CA.
 */
#include "registration/intermediateservice.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/trustedroot.h"
#include "serverapi/serverapi.h"
#include "store/intermediatecertificates.h"
#include "utils/utils.h"

IntermediateCertificatesService::IntermediateCertificatesService(std::shared_ptr<OrvelClient> client,
                                                                 const Config& config)
    : m_client(std::move(client)), m_config(config)
{ }

utils::Result<std::string> IntermediateCertificatesService::fetch()
{
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        return utils::Error{Logger::report(Logger::ERROR, privilege), {}};
    }
    serverapi::Result<std::string> chain = serverapi::getIntermediateCertificates(*m_client);
    if (!chain) {
        const std::string& cause = chain.error().message;
        Logger::print(Logger::ERROR, I18n("Could not download intermediate certificates: {}", cause));
        // The error carries the bare cause; the "Could not download" wording goes only to the log.
        return utils::Error{cause, {}};
    }
    return std::move(*chain);
}

utils::Status IntermediateCertificatesService::downloadIntermediatesCertificates()
{
    utils::Result<std::string> pem = fetch();
    if (!pem) {
        return pem.error();
    }
    IntermediateCertificatesManager manager(m_config);
    const bool saved = manager.saveCertificate(*pem);
    // Logger::report logs the text and also returns it, so the logged message is the same one
    // carried in the error.
    const std::string message = Logger::report(saved ? Logger::INFO : Logger::ERROR,
                                               saved ? I18n("Intermediate certificates successfully downloaded")
                                                     : I18n("Could not save the intermediate certificates"));
    if (!saved) {
        return utils::Error{message, {}};
    }
    // Which of them the configured CA issued: the chain a server anchored
    // there presents. Only noted; the TLS connection decides.
    const pki::Certificate ca = utils::getCA(m_config);
    // With no CA loaded, the verification note is skipped and the download still counts as a
    // success.
    if (ca.isLoaded()) {
        const std::vector<pki::Certificate> chain = pki::Certificate::fromChain(manager.makePath());
        Logger::print(Logger::INFO,
                      I18n("{} of the {} intermediate certificates verify against the configured CA {}",
                           pki::verifyCertificates(ca, chain).size(), chain.size(), m_config.getCaCert()));
    }
    return {};
}
