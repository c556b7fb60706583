#pragma once

#include <cpprest/json.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Config;

/// One installed product, read from its product certificate.
class Product {
public:
    Product() = default;
    virtual ~Product() = default;

    /// Fills the fields from the product certificate at path; false (nothing
    /// changed) when the file is missing or is not a certificate.
    bool loadCertificate(const std::string& path);

    const std::string& getId() const { return m_id; }
    const std::string& getName() const { return m_name; }
    const std::string& getVersion() const { return m_version; }
    const std::string& getArch() const { return m_arch; }
    const std::string& getPath() const { return m_path; }
    const std::string& getEdition() const { return m_edition; }
    const std::string& getExecution() const { return m_execution; }
    const std::vector<std::string>& getProvidedTags() const { return m_providedTags; }

    /// The id is known.
    bool isValid() const { return !m_id.empty(); }
    /// Read from the system product directory.
    bool isOs() const { return m_os; }
    void setOs(bool os) { m_os = os; }

    /// {"arch", "productId", "productName", "version"}: what the server is told.
    web::json::value toJson() const;

private:
    std::string m_id;
    std::string m_name;
    std::string m_version;
    std::string m_arch;
    std::string m_path;
    std::string m_edition;
    std::string m_execution;
    std::vector<std::string> m_providedTags;
    bool m_os{false};
};

/// The products installed on the host: the certificates of the product
/// directory, then those of the system product directory. Loaded once per
/// process (Singleton<InstalledProductManager>) and only read afterwards;
/// certificates added later are seen after a restart.
class InstalledProductManager {
public:
    /// Loads config's product directory, then its system product directory.
    explicit InstalledProductManager(const Config& config);
    /// Over the process's configuration, for
    /// Singleton<InstalledProductManager>.
    InstalledProductManager();

    /// Appends the products of every ".pem" certificate in directory (not
    /// recursive, in directory order). A missing directory adds nothing;
    /// a listing error throws std::filesystem::filesystem_error.
    void load(const std::string& directory, bool os);

    size_t getCount() const { return m_products.size(); }
    /// Null when index is not below getCount().
    std::shared_ptr<Product> getProduct(unsigned index) const;
    /// The first product with that id, in load order; null if none.
    std::shared_ptr<Product> getById(const std::string& id) const;
    size_t osProductCount() const;

    /// (message, id) of the one system product; the id is empty, with a
    /// logged warning, when there is none or more than one.
    std::pair<std::string, std::string> getSystemProductId() const;
    /// The one system product, or null.
    std::shared_ptr<Product> getSystemProdut() const;

    /// Every product as JSON, in load order.
    web::json::value toJson() const;
    /// The products whose id is in ids, in load order.
    web::json::value toJson(const std::set<std::string>& ids) const;

private:
    std::vector<std::shared_ptr<Product>> m_products;
    /// Position of the first product of each id: an export looks every
    /// installed product up by id.
    std::unordered_map<std::string, size_t> m_firstById;
};
