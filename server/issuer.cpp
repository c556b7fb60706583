/*
 * Runs a small certificate authority for the server. The constructor mints a root CA, an
 * intermediate signed by the root, and a server certificate signed by the intermediate, all with
 * the chosen key type, and keeps all three for the object's lifetime. Each issuing method asks
 * certfactory for a plan with the intermediate as signer, adjusts the plan's key and validity,
 * mints it, and packs the PEMs, decimal serial, expiry and key into an IssuedCert. Entitlement and
 * content-access certificates can also carry content extensions, with a signed content block
 * appended to the PEM. verify checks a presented certificate against the root, with the
 * intermediate offered as the untrusted link.
 */
#include "issuer.h"

#include <algorithm>
#include <memory>

namespace orvelserver {

namespace {

constexpr std::time_t SECONDS_PER_DAY = 24 * 3600;
// About one year in seconds, counting 365-day years. It is the lifetime of content-access
// certificates.
constexpr std::time_t CONTENT_ACCESS_VALIDITY = 365 * 24 * 3600;

// The serial and expiry are taken from the plan, which fixed them before minting. The serial is
// stored as decimal text so it compares directly with what serialOf produces elsewhere.
IssuedCert issued(const certfactory::MintedCert& minted, const certfactory::CertPlan& plan)
{
    return {minted.certPem, minted.keyPem, plan.serial.decimal(), plan.notAfter, minted.key};
}

/// Mints plan with the content extensions, and appends the content block
/// signed by the issuing CA to the certificate's PEM.
IssuedCert issuedWithContent(certfactory::CertPlan plan, const ContentGrant& content,
                             const certfactory::MintedCert& signer)
{
    // A grant without JSON gives a plain certificate: no content extensions and nothing appended
    // to the PEM.
    if (content.empty()) {
        return issued(certfactory::mint(plan), plan);
    }
    const auto extensions = certfactory::contentExtensions(content.prefixes);
    // Content extensions go after the extensions the plan already has, so the plan's own
    // extensions keep their order.
    plan.extensions.insert(plan.extensions.end(), extensions.begin(), extensions.end());
    IssuedCert cert = issued(certfactory::mint(plan), plan);
    // The block is appended only after minting because it is signed separately with the signer's
    // key. It travels as extra PEM text after the certificate.
    cert.certPem += certfactory::contentBlock(content.json, signer.key);
    return cert;
}

} // namespace

// Copies each field of the data-set product into the factory's product description, which the
// product extensions are built from.
certfactory::ProductInfo productInfo(const Product& product)
{
    certfactory::ProductInfo info;
    info.id = product.id;
    info.name = product.name;
    info.version = product.version;
    info.arch = product.arch;
    info.edition = product.edition;
    info.execution = product.execution;
    info.providedTags = product.providedTags;
    return info;
}

// The order is required: the intermediate plan needs the minted root, and the server plan needs
// the minted intermediate. Each mint therefore happens before the next plan is built.
Issuer::Issuer(certfactory::KeyType keyType) : m_keyType(keyType)
{
    auto rootPlan = certfactory::rootCaPlan("Orvel Test Subscription Root CA");
    rootPlan.keyType = keyType;
    // Ten 365-day years from now. The intermediate gets the same end date, so it never outlives
    // its root.
    rootPlan.notAfter = std::time(nullptr) + 10 * 365 * 24 * 3600;
    m_root = certfactory::mint(rootPlan);

    auto intermediatePlan = certfactory::intermediatePlan("Orvel Test Subscription Intermediate CA", m_root);
    intermediatePlan.keyType = keyType;
    intermediatePlan.notAfter = rootPlan.notAfter;
    m_intermediate = certfactory::mint(intermediatePlan);

    auto serverPlan = certfactory::serverPlan(m_intermediate);
    serverPlan.keyType = keyType;
    m_server = certfactory::mint(serverPlan);
}

IssuedCert Issuer::consumerCert(const std::string& uuid, const std::string& owner, long long validDays) const
{
    auto plan = certfactory::consumerPlan(uuid, owner, m_intermediate);
    plan.keyType = m_keyType;
    const std::time_t now = std::time(nullptr);
    // An expired one still needs notBefore < notAfter; a second less than
    // the days asked for keeps "expires within N days" true at once.
    plan.notAfter = validDays > 0 ? now + validDays * SECONDS_PER_DAY - 1 : now + validDays * SECONDS_PER_DAY - 60;
    // Moves notBefore to no later than one day before notAfter. For example, with validDays = -3,
    // notAfter is now minus three days minus 60 s, and notBefore becomes a day before that. The
    // certificate was then valid for a day and expired three days ago.
    plan.notBefore = std::min(plan.notBefore, plan.notAfter - SECONDS_PER_DAY);
    return issued(certfactory::mint(plan), plan);
}

IssuedCert Issuer::entitlementCert(const std::string& entitlementId, const Product& product, std::time_t notBefore,
                                   std::time_t notAfter, const certfactory::Key& consumerKey,
                                   const ContentGrant& content) const
{
    auto plan = certfactory::entitlementPlan(entitlementId, productInfo(product), m_intermediate);
    // The certificate is made for the consumer's existing key, so it pairs with the private key of
    // the consumer's identity.
    plan.key = consumerKey;
    // The validity comes from the caller (the pool's term), not from the current time.
    plan.notBefore = notBefore;
    plan.notAfter = notAfter;
    return issuedWithContent(std::move(plan), content, m_intermediate);
}

IssuedCert Issuer::contentAccessCert(const std::string& uuid, const certfactory::Key& consumerKey,
                                     const ContentGrant& content) const
{
    certfactory::ProductInfo product;
    product.id = "content-access";
    product.name = "Content access";
    auto plan = certfactory::entitlementPlan(uuid, product, m_intermediate);
    plan.key = consumerKey;
    // Starts an hour before now, so clocks slightly behind the server's already see the
    // certificate as valid. It ends one year ahead.
    plan.notBefore = std::time(nullptr) - 3600;
    plan.notAfter = std::time(nullptr) + CONTENT_ACCESS_VALIDITY;
    return issuedWithContent(std::move(plan), content, m_intermediate);
}

IssuedCert Issuer::productCert(const Product& product) const
{
    auto plan = certfactory::productPlan(productInfo(product), m_intermediate);
    plan.keyType = certfactory::KeyType::EcP256; // the key of a product certificate is never used
    plan.notAfter = std::time(nullptr) + 10 * 365 * 24 * 3600;
    return issued(certfactory::mint(plan), plan);
}

// Builds a throwaway store that trusts only the root and offers the intermediate as the single
// untrusted helper, then runs OpenSSL chain verification, which also checks the validity dates
// against the current time. Any allocation or setup failure counts as not verified. sk_X509_free
// frees only the stack, so the intermediate stays owned by m_intermediate.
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

} // namespace orvelserver
