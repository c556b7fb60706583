#include "issuer.h"

#include <memory>

namespace orvelserver {

namespace {

constexpr std::time_t CONSUMER_VALIDITY = 5 * 365 * 24 * 3600;

IssuedCert issued(const certfactory::MintedCert& minted, const certfactory::CertSpec& spec)
{
    return {minted.certPem, minted.keyPem, spec.serial.decimal(), spec.notAfter, minted.key};
}

}  // namespace

certfactory::ProductInfo productInfo(const Product& product)
{
    certfactory::ProductInfo info;
    info.id = product.id;
    info.name = product.name;
    info.version = product.version;
    info.arch = product.arch;
    info.edition = product.edition;
    info.execution = product.execution;
    return info;
}

Issuer::Issuer(certfactory::KeyType keyType) : m_keyType(keyType)
{
    auto rootSpec = certfactory::rootCaSpec("Orvel Test Subscription Root CA");
    rootSpec.keyType = keyType;
    rootSpec.notAfter = std::time(nullptr) + 10 * 365 * 24 * 3600;
    m_root = certfactory::mint(rootSpec);

    auto intermediateSpec = certfactory::intermediateSpec("Orvel Test Subscription Intermediate CA", m_root);
    intermediateSpec.keyType = keyType;
    intermediateSpec.notAfter = rootSpec.notAfter;
    m_intermediate = certfactory::mint(intermediateSpec);

    auto serverSpec = certfactory::serverSpec(m_intermediate);
    serverSpec.keyType = keyType;
    m_server = certfactory::mint(serverSpec);
}

IssuedCert Issuer::consumerCert(const std::string& uuid, const std::string& owner) const
{
    auto spec = certfactory::consumerSpec(uuid, owner, m_intermediate);
    spec.keyType = m_keyType;
    spec.notAfter = std::time(nullptr) + CONSUMER_VALIDITY;
    return issued(certfactory::mint(spec), spec);
}

IssuedCert Issuer::entitlementCert(const std::string& entitlementId, const Product& product, std::time_t notBefore,
                                   std::time_t notAfter, const certfactory::Key& consumerKey) const
{
    auto spec = certfactory::entitlementSpec(entitlementId, productInfo(product), m_intermediate);
    spec.key = consumerKey;
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    return issued(certfactory::mint(spec), spec);
}

IssuedCert Issuer::productCert(const Product& product) const
{
    auto spec = certfactory::productSpec(productInfo(product), m_intermediate);
    spec.keyType = certfactory::KeyType::EcP256;  // the key of a product certificate is never used
    spec.notAfter = std::time(nullptr) + 10 * 365 * 24 * 3600;
    return issued(certfactory::mint(spec), spec);
}

bool Issuer::verify(X509* cert) const
{
    if (!cert) {
        return false;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    auto freeStack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
    if (!store || !ctx || !untrusted || !X509_STORE_add_cert(store.get(), m_root.cert.get()) ||
        !sk_X509_push(untrusted.get(), m_intermediate.cert.get()) ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace orvelserver
