#include "pki/entitlementcert/entitlementcert.h"

#include "pki/keys.h"
#include "pki/subject.h"

#include <openssl/bn.h>

#include <memory>

namespace pki {

EntitlementCert::EntitlementCert(const std::string& path) : Certificate(path) {}

EntitlementCert::~EntitlementCert() = default;

std::string EntitlementCert::getSerialNumber() const
{
    if (!isLoaded()) {
        return {};
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_x509.get()), nullptr), BN_free);
    if (!number) {
        return {};
    }
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2hex(number.get()), [](char* p) { OPENSSL_free(p); });
    return text ? std::string(text.get()) : std::string();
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
