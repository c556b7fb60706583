#pragma once

// The data set the server starts from: users, owners (organisations),
// products and pools, read from a YAML (or JSON, which is YAML too) file.
// The format is described in server/README.md.

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvelserver {

/// One entry of the "licenses" array that the gateway adds to pools and products.
struct License {
    std::optional<std::string> grade;
    std::optional<std::string> architecture;
    std::optional<std::string> version;
};

/// A content set of a product: a repository below the content base that
/// the server's certificates grant and its content server publishes.
struct ContentSetData {
    std::string id;
    std::string type; ///< "deb" or "rpm"
    std::string name;
    std::string label; ///< unique in the data set; lower-case letters, digits, '.', '-'
    std::string vendor;
    std::string path;                    ///< below the content base; may hold $releasever and $basearch
    std::vector<std::string> suites;     ///< deb only
    std::vector<std::string> components; ///< deb only
    std::string gpgKeyPath;              ///< empty: none
    bool enabled = true;
    std::optional<long long> metadataExpire;
    std::vector<std::string> requiredTags;
    std::vector<std::string> arches;   ///< empty: every architecture
    std::vector<std::string> packages; ///< what the content server publishes; the label when not given
};

struct Product {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> arch;
    /// Given in the data or taken from the product name ("QX<edition> <execution> <version>").
    std::optional<std::string> edition;
    std::optional<std::string> execution;
    /// Licences of this product inside a pool; the pool's own licences when unset.
    std::optional<std::vector<License>> licenses;
    std::vector<std::string> providedTags;
    std::vector<ContentSetData> content;
};

enum class ContentAccessMode {
    Entitlement,  ///< content comes with each attached subscription
    Organization, ///< one content-access certificate per consumer grants all of the owner's content
};

struct Owner {
    std::string id;
    std::string key;
    std::string displayName;
    ContentAccessMode contentAccessMode = ContentAccessMode::Entitlement;
};

struct User {
    std::string name;
    std::string password;
    std::vector<std::string> owners; ///< owner keys the user belongs to
};

struct Pool {
    std::string id;
    std::string owner;                         ///< owner key
    std::string productId;                     ///< the pool's main product
    std::vector<std::string> providedProducts; ///< product ids, in data order
    long long quantity = -1;                   ///< negative: unlimited
    long long consumed = 0;
    std::time_t startDate = 0;
    std::time_t endDate = 0;
    std::vector<License> licenses;
    std::map<std::string, std::string> attributes;
};

/// An activation key: a consumer registered with it, without a user,
/// gets the key's pools attached (one entitlement each).
struct ActivationKey {
    std::string name;               ///< unique within its owner
    std::string owner;              ///< owner key
    std::vector<std::string> pools; ///< ids of the owner's pools, attached in this order
};

struct DataSet {
    std::vector<User> users;
    std::vector<Owner> owners;
    std::map<std::string, Product> products;
    std::vector<Pool> pools;
    std::vector<ActivationKey> activationKeys;
    /// Products of the demo host: certificates written by --product-certs-out.
    std::vector<std::string> hostProducts;
    std::vector<std::string> hostOsProducts;
    /// A consumer whose identity certificate expires within this many days
    /// gets a new one with its next GET /consumers/UUID.
    long long identityRenewalDays = 90;
    /// Validity of the identity certificates issued at registration; zero or
    /// less issues them already expired. Renewed and regenerated ones always
    /// get the full five years, so that a short value gives hosts that come
    /// up for renewal once.
    long long identityValidityDays = 5 * 365;

    const User* findUser(const std::string& name) const;
    const Owner* findOwner(const std::string& key) const;
    const Product* findProduct(const std::string& id) const;
    const Pool* findPool(const std::string& id) const;
    const ActivationKey* findActivationKey(const std::string& owner, const std::string& name) const;
    /// Every content set of every product, in product id order.
    std::vector<const ContentSetData*> allContent() const;
};

/// Reads and checks a data file; relative dates are taken from `now`.
/// Throws std::runtime_error naming the file and the faulty entry.
DataSet loadDataSet(const std::string& path, std::time_t now);

/// Edition and execution encoded in a product name of the form
/// "QX<edition> <execution> <version>"; empty strings otherwise.
std::pair<std::string, std::string> editionAndExecution(const std::string& name);

} // namespace orvelserver
