#pragma once

// Certificates the archive benchmarks put in their bundles and product
// directories: one CA, and products or entitlements named after an id.

#include "certfactory.h"

#include <string>

namespace benchcerts {

inline const certfactory::MintedCert& issuer()
{
    static const certfactory::MintedCert ca = [] {
        auto plan = certfactory::rootCaPlan("Bench CA");
        plan.key = certfactory::sharedKey();
        return certfactory::mint(plan);
    }();
    return ca;
}

/// A product certificate, or with entitlement an entitlement certificate,
/// for product id; every one shares the factory's key, as minting keys
/// would dominate the set-up.
inline certfactory::CertPlan productPlan(const std::string& id, bool entitlement)
{
    certfactory::ProductInfo product;
    product.id = id;
    product.name = "QXAB basic " + id;
    product.version = "1.0";
    product.arch = "x86_64";
    auto plan = entitlement ? certfactory::entitlementPlan("ent-" + id, product, issuer())
                            : certfactory::productPlan(product, issuer());
    plan.key = certfactory::sharedKey();
    return plan;
}

} // namespace benchcerts
