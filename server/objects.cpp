/*
 * Turns the server's data-set and state records into the JSON objects the interface returns, built
 * with cpprest json values. The builders nest. A consumer embeds an owner reference and its
 * identity certificate object. An entitlement embeds a consumer reference, the full pool object
 * and a one-element certificate array. Dates go through formatDate. Objects that have no creation
 * time of their own use the start time from ObjectContext for created and updated. Members the
 * server does not track are still written, as null, false or empty.
 */
#include "objects.h"

#include "util.h"

namespace orvelserver {

namespace {

using web::json::value;

value text(const std::string& s)
{
    return value::string(s);
}

// An unset optional becomes JSON null rather than a missing member.
value optionalText(const std::optional<std::string>& s)
{
    return s ? value::string(*s) : value::null();
}

// Assigning by index grows the array one element at a time, so the entries keep the order of the
// input vector.
value licensesArray(const std::vector<License>& licenses)
{
    value list = value::array();
    for (std::size_t i = 0; i < licenses.size(); ++i) {
        value entry = value::object();
        entry["grade"] = optionalText(licenses[i].grade);
        entry["architecture"] = optionalText(licenses[i].architecture);
        entry["version"] = optionalText(licenses[i].version);
        list[i] = entry;
    }
    return list;
}

value attribute(const std::string& name, const std::string& v)
{
    value entry = value::object();
    entry["name"] = text(name);
    entry["value"] = text(v);
    return entry;
}

// A missing product gives an empty array, not null. Only version and arch are listed, each only
// when set, so the array holds zero to two entries.
value productAttributes(const Product* product)
{
    value list = value::array();
    if (!product) {
        return list;
    }
    std::size_t i = 0;
    if (product->version) {
        list[i++] = attribute("version", *product->version);
    }
    if (product->arch) {
        list[i++] = attribute("arch", *product->arch);
    }
    return list;
}

/// A provided product as the gateway lists it: the product's fields plus
/// the pool's quantity, consumed count and licences.
value providedProduct(const Product& product, const Pool& pool)
{
    value entry = value::object();
    entry["productId"] = text(product.id);
    entry["productName"] = optionalText(product.name);
    entry["version"] = optionalText(product.version);
    entry["arch"] = optionalText(product.arch);
    entry["quantity"] = value::number(static_cast<int64_t>(pool.quantity));
    entry["consumed"] = value::number(static_cast<int64_t>(pool.consumed));
    // A product's own licence list, when present, replaces the pool's, even if that list is empty.
    entry["licenses"] = licensesArray(product.licenses ? *product.licenses : pool.licenses);
    return entry;
}

} // namespace

// Parses the decimal text with stoull, which throws for text that does not begin with a number or
// exceeds 64 bits. The value is stored as an unsigned 64-bit integer, so large serials keep every
// digit.
value serialNumber(const std::string& decimal)
{
    return value::number(static_cast<uint64_t>(std::stoull(decimal)));
}

// href is built from the owner key, not from its id.
value ownerRef(const Owner& owner)
{
    value o = value::object();
    o["id"] = text(owner.id);
    o["key"] = text(owner.key);
    o["displayName"] = text(owner.displayName);
    o["href"] = text("/owners/" + owner.key);
    return o;
}

// Adds the fuller owner fields on top of ownerRef. Apart from the reference, only the content
// access mode depends on the owner.
value ownerObject(const Owner& owner, const ObjectContext& ctx)
{
    value o = ownerRef(owner);
    o["parentOwner"] = value::null();
    o["contentPrefix"] = value::null();
    o["defaultServiceLevel"] = value::null();
    o["upstreamConsumer"] = value::null();
    o["logLevel"] = value::null();
    o["autobindDisabled"] = value::boolean(false);
    o["autobindHypervisorDisabled"] = value::boolean(false);
    // The real server's names: "org_environment" is organisation-wide access.
    o["contentAccessMode"] =
        text(owner.contentAccessMode == ContentAccessMode::Organization ? "org_environment" : "entitlement");
    // Both modes are listed as available whichever mode the owner uses.
    o["contentAccessModeList"] = text("entitlement,org_environment");
    o["lastRefreshed"] = value::null();
    o["created"] = text(formatDate(ctx.started));
    o["updated"] = text(formatDate(ctx.started));
    return o;
}

// The pool's product and owner are looked up in the data set. When either is unknown, the members
// derived from it become null (productAttributes becomes an empty array) instead of failing.
value poolObject(const Pool& pool, const ObjectContext& ctx)
{
    const Product* main = ctx.data.findProduct(pool.productId);
    const Owner* owner = ctx.data.findOwner(pool.owner);
    value p = value::object();
    p["id"] = text(pool.id);
    p["type"] = text("NORMAL");
    p["owner"] = owner ? ownerRef(*owner) : value::null();
    p["activeSubscription"] = value::boolean(true);
    p["sourceEntitlement"] = value::null();
    p["quantity"] = value::number(static_cast<int64_t>(pool.quantity));
    p["consumed"] = value::number(static_cast<int64_t>(pool.consumed));
    p["exported"] = value::number(0);
    p["startDate"] = text(formatDate(pool.startDate));
    p["endDate"] = text(formatDate(pool.endDate));
    value attributes = value::array();
    std::size_t i = 0;
    // Attributes appear in the iteration order of pool.attributes, each as a name/value object.
    for (const auto& [name, v] : pool.attributes) {
        attributes[i++] = attribute(name, v);
    }
    p["attributes"] = attributes;
    p["calculatedAttributes"] = value::object();
    p["restrictedToUsername"] = value::null();
    p["contractNumber"] = value::null();
    p["accountNumber"] = value::null();
    p["orderNumber"] = value::null();
    p["upstreamPoolId"] = value::null();
    p["upstreamEntitlementId"] = value::null();
    p["upstreamConsumerId"] = value::null();
    p["productId"] = text(pool.productId);
    p["productName"] = main ? optionalText(main->name) : value::null();
    p["productAttributes"] = productAttributes(main);
    p["derivedProductId"] = value::null();
    p["derivedProductName"] = value::null();
    p["derivedProductAttributes"] = value::array();
    p["derivedProvidedProducts"] = value::array();
    value provided = value::array();
    i = 0;
    // Provided product ids the data set does not know are dropped. i counts only the kept ones, so
    // the array has no gaps.
    for (const auto& id : pool.providedProducts) {
        if (const Product* product = ctx.data.findProduct(id)) {
            provided[i++] = providedProduct(*product, pool);
        }
    }
    p["providedProducts"] = provided;
    p["branding"] = value::array();
    p["stackId"] = value::null();
    p["stacked"] = value::boolean(false);
    p["sourceStackId"] = value::null();
    p["developmentPool"] = value::boolean(false);
    p["subscriptionSubKey"] = value::null();
    p["subscriptionId"] = value::null();
    p["locked"] = value::boolean(false);
    // This pool-level list always uses the pool's licences, even when a product carries its own.
    p["licenses"] = licensesArray(pool.licenses);
    p["href"] = text("/pools/" + pool.id);
    p["created"] = text(formatDate(ctx.started));
    p["updated"] = text(formatDate(ctx.started));
    return p;
}

// The serial appears twice in the nested serial object, as id and as serial, both as exact 64-bit
// numbers. The single created time stamps every creation and update date.
value certificateObject(const std::string& id, const IssuedCert& cert, std::time_t created)
{
    value serial = value::object();
    serial["id"] = serialNumber(cert.serial);
    serial["serial"] = serialNumber(cert.serial);
    serial["revoked"] = value::boolean(false);
    serial["collected"] = value::boolean(false);
    serial["expiration"] = text(formatDate(cert.notAfter));
    serial["created"] = text(formatDate(created));
    serial["updated"] = text(formatDate(created));

    value c = value::object();
    c["id"] = text(id);
    // The private key PEM is returned in the object next to the certificate.
    c["key"] = text(cert.keyPem);
    c["cert"] = text(cert.certPem);
    c["serial"] = serial;
    c["created"] = text(formatDate(created));
    c["updated"] = text(formatDate(created));
    return c;
}

// Only the serial is filled; every other member is null.
value serialListEntry(const std::string& serial)
{
    value entry = value::object();
    entry["id"] = value::null();
    entry["serial"] = serialNumber(serial);
    entry["expiration"] = value::null();
    entry["revoked"] = value::null();
    entry["created"] = value::null();
    entry["updated"] = value::null();
    return entry;
}

value consumerObject(const ConsumerRecord& consumer, const ObjectContext& ctx)
{
    const Owner* owner = ctx.data.findOwner(consumer.owner);
    value c = value::object();
    c["id"] = text(consumer.id);
    c["uuid"] = text(consumer.uuid);
    c["name"] = text(consumer.name);
    // A consumer registered with activation keys has no user.
    c["username"] = consumer.username.empty() ? value::null() : text(consumer.username);
    // "valid" exactly when the consumer holds at least one entitlement. A content-access
    // certificate alone leaves the status "invalid", since it is not in entitlements.
    c["entitlementStatus"] = text(consumer.entitlements.empty() ? "invalid" : "valid");
    c["serviceLevel"] = text("");
    c["role"] = value::null();
    c["usage"] = value::null();
    c["addOns"] = value::array();
    c["systemPurposeStatus"] = value::null();
    value release = value::object();
    release["releaseVer"] = value::null();
    c["releaseVer"] = release;
    c["owner"] = owner ? ownerRef(*owner) : value::null();
    c["environment"] = value::null();
    c["entitlementCount"] = value::number(static_cast<int64_t>(consumer.entitlements.size()));
    // facts and installedProducts are echoed in whatever JSON shape registration or the last
    // check-in stored.
    c["facts"] = consumer.facts;
    // A lastCheckin of zero means the consumer never checked in and is shown as null.
    c["lastCheckin"] = consumer.lastCheckin ? text(formatDate(consumer.lastCheckin)) : value::null();
    c["installedProducts"] = consumer.installedProducts;
    c["canActivate"] = value::boolean(false);
    c["capabilities"] = value::array();
    c["hypervisorId"] = value::null();
    c["contentTags"] = value::array();
    c["autoheal"] = value::boolean(true);
    c["annotations"] = value::null();
    c["contentAccessMode"] = value::null();
    value type = value::object();
    // The type id is the same for every consumer; only the label varies.
    type["id"] = text("1000");
    type["label"] = text(consumer.type);
    type["manifest"] = value::boolean(false);
    c["type"] = type;
    // The certificate object is stamped with the consumer's creation time, also after the identity
    // has been reissued.
    c["idCert"] = certificateObject(consumer.idCertId, consumer.idCert, consumer.created);
    c["guestIds"] = value::array();
    c["href"] = text("/consumers/" + consumer.uuid);
    c["created"] = text(formatDate(consumer.created));
    c["updated"] = text(formatDate(consumer.updated));
    return c;
}

// quantity is fixed at 1 and the dates are the pool's, matching how each entitlement takes one
// unit of its pool for the pool's whole term.
value entitlementObject(const Entitlement& entitlement, const ConsumerRecord& consumer, const Pool& pool,
                        const ObjectContext& ctx)
{
    value consumerRef = value::object();
    consumerRef["id"] = text(consumer.id);
    consumerRef["uuid"] = text(consumer.uuid);
    consumerRef["name"] = text(consumer.name);
    consumerRef["href"] = text("/consumers/" + consumer.uuid);

    value e = value::object();
    e["id"] = text(entitlement.id);
    e["consumer"] = consumerRef;
    e["pool"] = poolObject(pool, ctx);
    e["quantity"] = value::number(1);
    value certificates = value::array();
    // Each entitlement has exactly one certificate, so the array always has one element.
    certificates[0] = certificateObject(entitlement.certId, entitlement.cert, entitlement.created);
    e["certificates"] = certificates;
    e["startDate"] = text(formatDate(pool.startDate));
    e["endDate"] = text(formatDate(pool.endDate));
    e["updatedOnStart"] = value::boolean(false);
    e["deletedFromPool"] = value::boolean(false);
    e["href"] = text("/entitlements/" + entitlement.id);
    e["created"] = text(formatDate(entitlement.created));
    e["updated"] = text(formatDate(entitlement.created));
    return e;
}

// deletedId is left out entirely when empty, so it appears only when a caller passes the uuid of a
// deleted consumer.
value errorObject(const std::string& message, const std::string& requestUuid, const std::string& deletedId)
{
    value e = value::object();
    e["displayMessage"] = text(message);
    e["requestUuid"] = text(requestUuid);
    if (!deletedId.empty()) {
        e["deletedId"] = text(deletedId);
    }
    return e;
}

} // namespace orvelserver
