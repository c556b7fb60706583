#pragma once

// The certificates a connection to the server trusts, kept once per process
// instead of once per TLS context.
//
// A connection trusts the configured CA file and the system's trust store,
// as the HTTP library's default paths give it: the bundle file (SSL_CERT_FILE
// or OpenSSL's default) and the hashed directory (SSL_CERT_DIR or the
// default). The HTTP library reads the whole bundle into every context it
// makes, which costs more than the rest of a short command. Here the
// configured CA is parsed once per content of its file, and the bundle is
// indexed by subject once per process, when a chain first asks for an
// issuer that neither the configured CA nor the directory has; only the
// certificates a chain asks for are decoded. OpenSSL asks for a trusted
// issuer of the server's own certificate before it takes the intermediate
// the server sent; when that intermediate is valid and the configured CA
// (or the directory) issued it, the bundle is not read for that question.
// OpenSSL asks again when the chain it builds does not end in a trusted
// certificate, and then the bundle answers. The store replaces the one the
// HTTP library filled, so the set of trusted certificates, and what
// verifies, is the same.
//
// The command empties SSL_CERT_FILE so that the HTTP library's own read
// finds nothing, and hands the bundle it named over through
// OrvelSubscription::setSystemBundle (cli/main.cpp); an empty SSL_CERT_FILE
// means OpenSSL's default bundle here.

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace transport {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

/// The store for a configured CA file whose content is caPem (empty: no
/// usable file); shared, so each call adds a reference. loaded tells
/// whether caPem held at least one certificate or CRL.
StorePtr trustStore(const std::string& caPem, bool& loaded);

/// Whether this process has read the system bundle.
bool systemBundleRead();

/// Lets the next trustStore() read the system bundle again; for tests that
/// point SSL_CERT_FILE at a bundle of their own.
void forgetSystemBundle();

/// The bundle a front end handed over (OrvelSubscription::setSystemBundle);
/// empty: SSL_CERT_FILE, else OpenSSL's default.
void setSystemBundleFile(const std::string& file);

} // namespace transport
