/*
 * Builds the root certificate from the CA path in the configuration, reading the file anew on each
 * call.
 */
#include "pki/trustedroot.h"

#include "config/config.h"

namespace utils {

pki::Certificate getCA(const Config& config)
{
    return pki::Certificate(config.getCaCert());
}

} // namespace utils
