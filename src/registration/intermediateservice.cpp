#include "registration/intermediateservice.h"

#include "client/clientutils.h"
#include "client/orvelclient.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/certificate/certificate.h"
#include "pki/trustedroot.h"
#include "store/intermediatecertificates.h"
#include "utils/utils.h"

IntermediateCertificatesService::IntermediateCertificatesService(std::shared_ptr<OrvelClient> client,
                                                                 const Config& config)
    : m_client(std::move(client)), m_config(config)
{ }

bool IntermediateCertificatesService::fetch(std::string& pem, std::string* error)
{
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        const std::string message = Logger::report(Logger::ERROR, privilege);
        if (error) {
            *error = message;
        }
        return false;
    }
    const web::http::http_response response = m_client->getIntermediatesCertificates();
    if (response.status_code() != web::http::status_codes::OK) {
        std::string cause;
        m_client->getResponseError(response, cause);
        Logger::print(Logger::ERROR, I18n("Could not download intermediate certificates: {}", cause));
        if (error) {
            *error = cause;
        }
        return false;
    }
    pem = utils::copyBody(response);
    return true;
}

bool IntermediateCertificatesService::downloadIntermediatesCertificates(std::string* error)
{
    std::string pem;
    if (!fetch(pem, error)) {
        return false;
    }
    IntermediateCertificatesManager manager(m_config);
    const bool saved = manager.saveCertificate(pem);
    const std::string message = Logger::report(saved ? Logger::INFO : Logger::ERROR,
                                               saved ? I18n("Intermediate certificates successfully downloaded")
                                                     : I18n("Could not save the intermediate certificates"));
    if (!saved && error) {
        *error = message;
    }
    if (saved) {
        // Which of them the configured CA issued: the chain a server
        // anchored there presents. Only noted; the TLS connection decides.
        const pki::Certificate ca = utils::getCA(m_config);
        if (ca.isLoaded()) {
            const std::vector<pki::Certificate> chain = pki::Certificate::fromChain(manager.makePath());
            Logger::print(Logger::INFO,
                          I18n("{} of the {} intermediate certificates verify against the configured CA {}",
                               pki::verifyCertificates(ca, chain).size(), chain.size(), m_config.getCaCert()));
        }
    }
    return saved;
}
