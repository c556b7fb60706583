/*
 * Builds a product's entitlement record from certificate coverages and an optional lookup of
 * installed products. Coverages are read once, when the provider is built, from loaded
 * certificates or passed in directly. status() then scans them all for each product id, keeps the
 * best valid, future and expired candidate, picks one in that order of precedence, and lays the
 * installed product's name and details over the result. Translated code words are cached per
 * provider in a mutable vector, so the const status() still writes that cache.
 */
#include "entitlement/productstatus.h"

#include "store/entitlementmanager.h"
#include "store/installedproductmanager.h"
#include "log/i18n.h"
#include "pki/entitlementcert/entitlementcert.h"

#include <utility>

namespace OrvelSubscription {

namespace {

using Coverage = ProductStatusProvider::Coverage;

// The same rule as the certificate's own validity test: usable from its
// start up to, but not including, its end.
bool isValidAt(const Coverage& c, std::time_t now)
{
    // With lifeTime (100, 200), now 200 is neither valid nor future, so status() counts the
    // certificate as expired.
    return c.lifeTime.first <= now && now < c.lifeTime.second;
}

bool isFutureAt(const Coverage& c, std::time_t now)
{
    return now < c.lifeTime.first;
}

std::string codeText(int32_t code)
{
    switch (code) {
    case ProductCode::Subscribed:
        return I18n("Subscribed").str();
    case ProductCode::Expired:
        return I18n("Expired").str();
    case ProductCode::Future:
        return I18n("Future").str();
    default:
        // Any code other than the three above, NotSubscribed included, reads "Not subscribed".
        return I18n("Not subscribed").str();
    }
}

void setIfKnown(std::map<std::string, std::string>& details, const char* key, const std::string& value)
{
    // Empty text leaves whatever value the key already had.
    if (!value.empty()) {
        details[key] = value;
    }
}

} // namespace

ProductStatusProvider::ProductStatusProvider(std::vector<Coverage> coverage, InstalledLookup installed)
    : m_coverage(std::move(coverage)), m_installed(std::move(installed))
{ }

ProductStatusProvider::ProductStatusProvider(const std::list<pki::EntitlementCert>& certificates,
                                             InstalledLookup installed)
    : m_installed(std::move(installed))
{
    // Reserves for every certificate, although only loaded ones are kept.
    m_coverage.reserve(certificates.size());
    for (const pki::EntitlementCert& certificate : certificates) {
        if (certificate.isLoaded()) {
            m_coverage.push_back(coverageOf(certificate));
        }
    }
}

ProductStatusProvider ProductStatusProvider::current(const Config& config, const InstalledProductManager& installed)
{
    const InstalledProductManager* store = &installed;
    return ProductStatusProvider(EntitlementManager(config).getInstalledCerts(),
                                 [store](const std::string& id) { return store->getById(id); });
}

ProductStatusProvider::Coverage ProductStatusProvider::coverageOf(const pki::EntitlementCert& certificate)
{
    return {certificate.getSerialNumber(), certificate.getLifeTime(), certificate.getProductList(),
            certificate.getName()};
}

ProductStatus ProductStatusProvider::status(const std::string& productId) const
{
    return status(productId, std::time(nullptr));
}

std::string ProductStatusProvider::codeWords(int32_t code) const
{
    // A linear scan is enough: status() only asks for the handful of codes it sets.
    for (const auto& [known, words] : m_codeWords) {
        if (known == code) {
            return words;
        }
    }
    // The text is returned by value, so a later reallocation of the cache cannot invalidate it.
    m_codeWords.emplace_back(code, codeText(code));
    return m_codeWords.back().second;
}

ProductStatus ProductStatusProvider::status(const std::string& productId, std::time_t now) const
{
    const Coverage* valid = nullptr;
    const Coverage* expired = nullptr;
    const Coverage* future = nullptr;
    for (const Coverage& c : m_coverage) {
        if (c.productIds.count(productId) == 0) {
            continue;
        }
        if (isValidAt(c, now)) {
            // Strict comparisons keep the earlier certificate, in m_coverage order, when two tie.
            if (!valid || c.lifeTime.second > valid->lifeTime.second) {
                valid = &c;
            }
        } else if (isFutureAt(c, now)) {
            if (!future || c.lifeTime.first < future->lifeTime.first) {
                future = &c;
            }
        } else if (!expired || c.lifeTime.second > expired->lifeTime.second) {
            expired = &c;
        }
    }

    ProductStatus status;
    status.id = productId;
    status.code = ProductCode::NotSubscribed;
    const Coverage* chosen = nullptr;
    // Valid beats future, and future beats expired, so a product with an expired and a future
    // certificate is "Future".
    if (valid) {
        status.code = ProductCode::Subscribed;
        chosen = valid;
    } else if (future) {
        status.code = ProductCode::Future;
        chosen = future;
    } else if (expired) {
        status.code = ProductCode::Expired;
        chosen = expired;
    }
    status.message = codeWords(status.code);
    if (chosen) {
        status.serial = chosen->serial;
        status.lifeTime = chosen->lifeTime;
        status.name = chosen->productName;
    }

    // With no lookup set, no installed product is consulted.
    const std::shared_ptr<Product> product = m_installed ? m_installed(productId) : nullptr;
    if (product) {
        // The installed name replaces the certificate's without condition, while each detail is
        // set only when the product has a value for it.
        status.name = product->getName();
        setIfKnown(status.details, OrvelSubscription::Detail::Version, product->getVersion());
        setIfKnown(status.details, OrvelSubscription::Detail::Architecture, product->getArch());
        setIfKnown(status.details, OrvelSubscription::Detail::Edition, product->getEdition());
        setIfKnown(status.details, OrvelSubscription::Detail::Execution, product->getExecution());
    }
    return status;
}

} // namespace OrvelSubscription
