// Certificate files: the input is what a certificate file holds (PEM, or
// DER which is also tried as a certificate of its own). It is read as a
// consumer, product and entitlement certificate and as a chain, and every
// getter of each is asked.

#include "fuzzroot.h"

#include "pki/certificate/certificate.h"
#include "pki/consumercert.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "pki/productcert.h"
#include "pki/productname.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace {

void askCertificate(const pki::Certificate& cert)
{
    (void)cert.isLoaded();
    (void)cert.isExists();
    (void)cert.isExpired();
    (void)cert.isValid();
    (void)cert.getLifeTime();
    (void)cert.getSerialNumber();
    (void)cert.getSubject();
    (void)cert.getIssuer();
    (void)cert.getNotBefore();
    (void)cert.getNotAfter();
    (void)cert.getSignatureAlgorithm();
    (void)cert.getPublicKeyAlgorithm();
    (void)cert.getCertificateVersion();
    (void)cert.path();
    (void)pki::parseString(cert.getSubject());
    (void)pki::format(cert.getIssuer());
    for (const auto& [oid, value] : cert.getCustomFields()) {
        (void)cert.getCustomField(oid);
        (void)utils::getProductEdition(value);
        (void)utils::getProductExecution(value);
    }
}

void askFile(const std::string& path)
{
    pki::ConsumerCert consumer(path);
    askCertificate(consumer);
    (void)consumer.getUuid();
    (void)consumer.getOwner();

    pki::ProductCert product(path);
    askCertificate(product);
    (void)product.getId();
    (void)product.getName();
    (void)product.getVersion();
    (void)product.getArch();
    (void)product.getEdition();
    (void)product.getExecution();

    pki::EntitlementCert entitlement(path);
    askCertificate(entitlement);
    (void)entitlement.getId();
    (void)entitlement.getName();
    (void)entitlement.getProductList();

    const std::vector<pki::Certificate> chain = pki::Certificate::fromChain(path);
    for (const auto& cert : chain) {
        askCertificate(cert);
    }
    if (chain.size() >= 2) {
        (void)pki::verifyChain(chain.back(), chain);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzing::FuzzRoot& root = fuzzing::FuzzRoot::instance();
    askFile(root.write("tmp/cert.pem", data, size).string());

    // DER: the same getters on the parsed object, and again through a PEM
    // file so that the certificate classes read it from disk.
    const unsigned char* cursor = data;
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (parsed) {
        const pki::Certificate cert = pki::Certificate::fromX509(parsed);
        askCertificate(cert);
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio && PEM_write_bio_X509(bio, cert.getX509().get()) == 1) {
            char* pem = nullptr;
            const long length = BIO_get_mem_data(bio, &pem);
            askFile(
                root.write("tmp/der.pem", reinterpret_cast<const uint8_t*>(pem), static_cast<size_t>(length)).string());
        }
        BIO_free(bio);
    }
    return 0;
}
