#pragma once

// The server's certificate authority: a root CA, an intermediate CA that
// signs everything the server issues, and the server's own TLS certificate
// for localhost and 127.0.0.1. Built on the test certificate factory.

#include "certfactory.h"
#include "dataset.h"

#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

namespace orvelserver {

struct IssuedCert {
    std::string certPem;
    std::string keyPem; ///< PKCS#8
    std::string serial; ///< decimal
    std::time_t notAfter = 0;
    certfactory::Key key;
};

/// What a certificate grants in content: the path prefixes it authorises
/// (the certificate's extension) and the JSON of its signed content block.
/// An empty grant makes a certificate without content, as before content existed.
struct ContentGrant {
    std::vector<std::string> prefixes;
    std::string json;

    bool empty() const { return json.empty(); }
};

class Issuer {
public:
    explicit Issuer(certfactory::KeyType keyType);

    const std::string& rootPem() const { return m_root.certPem; }
    const std::string& intermediatePem() const { return m_intermediate.certPem; }
    const certfactory::MintedCert& server() const { return m_server; }
    const certfactory::MintedCert& intermediate() const { return m_intermediate; }
    const certfactory::MintedCert& root() const { return m_root; }

    /// Identity certificate: CN = consumer UUID, O = owner key, a fresh key,
    /// valid for `validDays` (about five years by default). Zero or fewer
    /// days give a certificate that expired that long ago (valid for one
    /// day before that).
    IssuedCert consumerCert(const std::string& uuid, const std::string& owner,
                            long long validDays = CONSUMER_VALIDITY_DAYS) const;

    static constexpr long long CONSUMER_VALIDITY_DAYS = 5 * 365;
    /// Entitlement certificate: CN = entitlement id, the pool's validity and
    /// the product extensions; it reuses the consumer's key, as the real
    /// server does.
    IssuedCert entitlementCert(const std::string& entitlementId, const Product& product, std::time_t notBefore,
                               std::time_t notAfter, const certfactory::Key& consumerKey,
                               const ContentGrant& content = {}) const;
    /// The content-access certificate of an organisation in organisation
    /// mode: CN = consumer UUID, the product "Content access", about one
    /// year, the consumer's key, all of the owner's content.
    IssuedCert contentAccessCert(const std::string& uuid, const certfactory::Key& consumerKey,
                                 const ContentGrant& content) const;
    /// Product certificate as installed on a host.
    IssuedCert productCert(const Product& product) const;

    /// True when `cert` was issued by this CA and is within its validity.
    bool verify(X509* cert) const;

private:
    certfactory::KeyType m_keyType;
    certfactory::MintedCert m_root;
    certfactory::MintedCert m_intermediate;
    certfactory::MintedCert m_server;
};

/// The product extensions a certificate carries for `product`.
certfactory::ProductInfo productInfo(const Product& product);

} // namespace orvelserver
