/*
 * EntitlementCert loads like Certificate but prints its serial in hexadecimal. Its id comes from
 * the subject CN, and its name and product id come from private product extensions.
 */
#include "pki/entitlementcert/entitlementcert.h"

#include "pki/keys.h"
#include "pki/subject.h"

#include <openssl/bn.h>

#include <memory>

namespace pki {

EntitlementCert::EntitlementCert(const std::string& path) : Certificate(path)
{ }

EntitlementCert::~EntitlementCert() = default;

std::string EntitlementCert::getSerialNumber() const
{
    // The isLoaded check keeps a null X509 away from X509_get0_serialNumber.
    return isLoaded() ? ASN1IntegerToString(X509_get0_serialNumber(m_x509.get()), BN_bn2hex) : std::string();
}

std::string EntitlementCert::getId() const
{
    return subjectAttribute(*this, "CN");
}

std::string EntitlementCert::getName() const
{
    return getCustomField(keys::product::name);
}

std::set<std::string> EntitlementCert::getProductList() const
{
    return {getCustomField(keys::product::id)};
}

} // namespace pki
