/*
 * Reads product certificates into shared Product objects, kept in load order with a map from each
 * id to its first position. The product directory is loaded before the system product directory,
 * and only products from the second carry the isOs flag. The system product lookups count and
 * search that flag. The JSON exports walk the list in load order.
 */
#include "store/installedproductmanager.h"

#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/productcert.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/singleton.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool Product::loadCertificate(const std::string& path)
{
    std::error_code ec;
    // An error while checking counts as missing.
    if (!fs::exists(path, ec)) {
        return false;
    }
    const pki::ProductCert certificate(path);
    if (!certificate.isLoaded()) {
        return false;
    }
    // Fields change only once the certificate has loaded, so a failed load leaves the product as
    // it was.
    m_path = path;
    m_id = certificate.getId();
    m_name = certificate.getName();
    m_version = certificate.getVersion();
    m_arch = certificate.getArch();
    m_edition = certificate.getEdition();
    m_execution = certificate.getExecution();
    m_providedTags = certificate.getProvidedTags();
    return true;
}

web::json::value Product::toJson() const
{
    web::json::value json = web::json::value::object();
    json["productId"] = web::json::value::string(m_id);
    json["productName"] = web::json::value::string(m_name);
    json["version"] = web::json::value::string(m_version);
    json["arch"] = web::json::value::string(m_arch);
    return json;
}

InstalledProductManager::InstalledProductManager(const Config& config)
{
    // This order decides positions: getById returns the first product with an id, so a
    // product-directory certificate comes before a system one with the same id.
    load(config.productCertDir(), false);
    load(config.systemProductCertDir(), true);
}

void InstalledProductManager::load(const std::string& directory, bool os)
{
    // A missing directory adds nothing and is not an error.
    if (!fs::exists(fs::status(directory))) {
        return;
    }
    // The directory is judged against the install root once, and only link entries are resolved
    // one by one.
    const utils::DirectoryContainment contained(directory);
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // Only regular files: a FIFO or device would block the listing.
        if (!utils::isRegularFile(entry) || entry.path().extension() != ".pem") {
            continue;
        }
        if (const auto outside = contained.escapes(entry)) {
            Logger::print(Logger::WARNING, I18n("Skipping {}: it leads outside the install root (to {})",
                                                entry.path().string(), outside->string()));
            continue;
        }
        auto product = std::make_shared<Product>();
        // A file that is not a certificate is dropped; the certificate layer
        // has logged why.
        if (product->loadCertificate(entry.path().string())) {
            product->setOs(os);
            // The size before push_back is the new product's index; emplace keeps an existing
            // entry, so ids A, B, A map A to 0 and B to 1.
            m_firstById.emplace(product->getId(), m_products.size());
            m_products.push_back(std::move(product));
        }
    }
}

std::shared_ptr<Product> InstalledProductManager::getProduct(unsigned index) const
{
    // The bounds check turns an out-of-range index into null instead of undefined access.
    return index < m_products.size() ? m_products[index] : nullptr;
}

std::shared_ptr<Product> InstalledProductManager::getById(const std::string& id) const
{
    const auto found = m_firstById.find(id);
    return found == m_firstById.end() ? nullptr : m_products[found->second];
}

size_t InstalledProductManager::osProductCount() const
{
    return std::count_if(m_products.begin(), m_products.end(), [](const auto& product) { return product->isOs(); });
}

std::pair<std::string, std::string> InstalledProductManager::getSystemProductId() const
{
    // With two or more system products none is chosen, and the id stays empty.
    if (osProductCount() >= 2) {
        const I18n message = I18n("Multiple certificates are found in the directory for system certificates.");
        Logger::print(Logger::WARNING, message);
        return {message.str(), {}};
    }
    const auto found =
        std::find_if(m_products.begin(), m_products.end(), [](const auto& product) { return product->isOs(); });
    if (found == m_products.end()) {
        const I18n message = I18n("Coud not find system certificate.");
        Logger::print(Logger::WARNING, message);
        return {message.str(), {}};
    }
    return {I18n("System certificate successfully found").str(), (*found)->getId()};
}

std::shared_ptr<Product> InstalledProductManager::getSystemProdut() const
{
    const std::string id = getSystemProductId().second;
    // The id goes through getById, so the result is the first loaded product with that id.
    return id.empty() ? nullptr : getById(id);
}

web::json::value InstalledProductManager::toJson() const
{
    web::json::value array = web::json::value::array();
    size_t index = 0;
    for (const auto& product : m_products) {
        // Each assignment at the next index appends, keeping load order.
        array[index++] = product->toJson();
    }
    return array;
}

web::json::value InstalledProductManager::toJson(const std::set<std::string>& ids) const
{
    web::json::value array = web::json::value::array();
    size_t index = 0;
    for (const auto& product : m_products) {
        // Every product whose id is in ids is included, so duplicates of one id all appear.
        if (ids.count(product->getId()) != 0) {
            array[index++] = product->toJson();
        }
    }
    return array;
}

InstalledProductManager::InstalledProductManager() : InstalledProductManager(*Singleton<Config>::instance())
{ }
