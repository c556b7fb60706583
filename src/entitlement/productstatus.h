#pragma once

#include <orvel-subscription/records.h>

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class Config;
class InstalledProductManager;
class Product;

namespace pki {
class EntitlementCert;
}

namespace OrvelSubscription {

/// Tells, for a product id, whether the host is entitled to the product now,
/// judged from the entitlement certificates installed on the host. The record
/// is what a listing shows for an installed product and what a pool listing
/// and an archive import start from:
///   id        the product id asked for
///   code      a ProductCode: 0 "Subscribed": a valid certificate covers the product;
///             1 "Not subscribed": none covers it;
///             2 "Expired": only expired certificates cover it;
///             4 "Future": none is valid now, one becomes valid later
///             (also when expired ones cover it as well: the host is about
///             to be entitled again)
///   message   the translated name of the code
///   serial    the covering certificate's serial as upper-case hexadecimal,
///             the form that removing an entitlement takes; lifeTime its
///             validity. Subscribed: the valid one that ends last; Expired:
///             the one that ended last; Future: the one that starts first.
///             Not subscribed: empty and (0, 0).
///   name      the installed product's name, else the covering certificate's
///             product name
///   details   "version", "architecture", "edition", "execution" of the
///             installed product, each only when the product carries it
/// Certificates that cannot be read cover nothing.
class ProductStatusProvider {
public:
    /// What one installed entitlement certificate grants, read from it once.
    struct Coverage {
        std::string serial;
        std::pair<time_t, time_t> lifeTime{0, 0};
        std::set<std::string> productIds;
        std::string productName;
    };

    /// The installed product with an id, or null.
    using InstalledLookup = std::function<std::shared_ptr<Product>(const std::string& id)>;

    explicit ProductStatusProvider(std::vector<Coverage> coverage, InstalledLookup installed = {});
    explicit ProductStatusProvider(const std::list<pki::EntitlementCert>& certificates, InstalledLookup installed = {});

    /// The certificates in config's entitlement directory as they are at the
    /// time of the call, and the products of installed, which must outlive
    /// the provider.
    static ProductStatusProvider current(const Config& config, const InstalledProductManager& installed);

    static Coverage coverageOf(const pki::EntitlementCert& certificate);

    ProductStatus status(const std::string& productId) const;
    ProductStatus status(const std::string& productId, std::time_t now) const;

private:
    /// The words for a code, translated once per provider: a pool listing
    /// asks for thousands of records.
    std::string codeWords(int32_t code) const;

    std::vector<Coverage> m_coverage;
    InstalledLookup m_installed;
    mutable std::vector<std::pair<int32_t, std::string>> m_codeWords;
};

} // namespace OrvelSubscription
