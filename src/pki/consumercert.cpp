/*
 * ConsumerCert loads like Certificate and reads the consumer UUID and owner from the subject's CN
 * and O attributes through subjectAttribute.
 */
#include "pki/consumercert.h"

#include "pki/subject.h"

namespace pki {

ConsumerCert::ConsumerCert(const std::string& path) : Certificate(path)
{ }

ConsumerCert::~ConsumerCert() = default;

std::string ConsumerCert::getUuid() const
{
    return subjectAttribute(*this, "CN");
}

std::string ConsumerCert::getOwner() const
{
    return subjectAttribute(*this, "O");
}

} // namespace pki
