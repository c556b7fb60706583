#pragma once

// Shared pieces of the registration tests: a certificate authority, identity
// and entitlement files, and the installed products that the whole
// executable sees (the installed-product store is loaded once per process).

#include "certfactory.h"

#include <filesystem>
#include <string>

namespace regtest {

/// The products every test of this executable finds installed: the system
/// product "7001" (edition "SE") and two others.
inline constexpr const char* SYSTEM_PRODUCT_ID = "7001";
inline constexpr const char* SYSTEM_EDITION = "SE";
inline constexpr const char* MACHINE_ID = "4c4c4544003148108034b2c04f4d4d32";
/// SHA-256 of MACHINE_ID in hexadecimal (computed with sha256sum).
inline constexpr const char* MACHINE_ID_DIGEST = "b3443760b8fc3e49656bbb5b0ee24bdd18639e42245d92cdce325f7c0f36edb7";

/// A CA shared by the tests (minted once).
const certfactory::MintedCert& testCa();

/// Writes "cert.pem" (CN = uuid, O = owner; no CN when uuid is empty) and
/// "key.pem" into directory.
void writeIdentity(const std::filesystem::path& directory, const std::string& uuid, const std::string& owner,
                   bool withKey = true);

/// An entitlement certificate for entitlementId and product.
certfactory::MintedCert entitlement(const std::string& entitlementId, const std::string& productId);

/// File mode bits of path.
unsigned mode(const std::filesystem::path& path);

/// Content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace regtest
