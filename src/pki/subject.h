#pragma once

#include "pki/certificate/certificate.h"

#include <string>

namespace pki {

/// Value of one attribute of the certificate's subject (white space
/// removed); empty when the attribute is absent or the certificate not loaded.
inline std::string subjectAttribute(const Certificate& certificate, const std::string& attribute)
{
    const auto attributes = parseString(certificate.getSubject());
    const auto found = attributes.find(attribute);
    return found == attributes.end() ? std::string() : found->second;
}

} // namespace pki
