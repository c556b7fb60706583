/*
 * Builds entitlement file names by appending a suffix and recovers serials by stripping it.
 */
#include "store/entitlementfiles.h"

namespace store {

std::string certificateFileName(const std::string& serial)
{
    return serial + std::string(CERT_SUFFIX);
}

std::string keyFileName(const std::string& serial)
{
    return serial + std::string(KEY_SUFFIX);
}

bool isKeyFileName(std::string_view name)
{
    return name.size() > KEY_SUFFIX.size() && name.substr(name.size() - KEY_SUFFIX.size()) == KEY_SUFFIX;
}

std::string serialOfFileName(const std::string& name)
{
    // The key suffix is tested first because a key name also ends in ".pem": "11-key.pem" and
    // "11.pem" both give "11".
    return name.substr(0, name.size() - (isKeyFileName(name) ? KEY_SUFFIX.size() : CERT_SUFFIX.size()));
}

} // namespace store
