#include "pki/productcert.h"

#include "pki/keys.h"

namespace pki {

ProductCert::ProductCert(const std::string& path) : Certificate(path)
{ }

ProductCert::~ProductCert() = default;

std::string ProductCert::getId() const
{
    return getCustomField(keys::product::id);
}

std::string ProductCert::getName() const
{
    return getCustomField(keys::product::name);
}

std::string ProductCert::getVersion() const
{
    return getCustomField(keys::product::version);
}

std::string ProductCert::getArch() const
{
    return getCustomField(keys::product::arch);
}

std::string ProductCert::getEdition() const
{
    return getCustomField(keys::product::edition);
}

std::string ProductCert::getExecution() const
{
    return getCustomField(keys::product::execution);
}

} // namespace pki
