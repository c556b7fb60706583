#include "client/truststore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace transport {

namespace {

std::mutex s_mutex;

/// Where the command puts the bundle that SSL_CERT_FILE named before it
/// emptied that variable (cli/main.cpp).

struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};

/// One certificate of the system bundle: its subject, read from the DER
/// without decoding the rest, and the certificate itself once asked for.
/// Decoding every certificate's public key is what makes reading a bundle
/// expensive; a chain asks for one or two of them.
struct BundleEntry {
    std::unique_ptr<X509_NAME, NameFree> subject;
    std::string der;
    std::unique_ptr<X509, CertFree> cert;

    X509* get()
    {
        if (!cert) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        }
        return cert.get();
    }
};

/// The subject of a DER certificate: the sixth field of the signed part,
/// or the fifth when the version is left out.
X509_NAME* subjectOf(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = p + der.size();
    long length = 0;
    int tag = 0;
    int cls = 0;
    // The certificate and its signed part: step into both.
    for (int level = 0; level < 2; ++level) {
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) {
            return nullptr;
        }
    }
    for (int field = 0; p < end; ++field) {
        const unsigned char* const start = p;
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) {
            return nullptr;
        }
        if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
            --field; // the version
        } else if (field == 4) {
            const unsigned char* q = start;
            return d2i_X509_NAME(nullptr, &q, (p - start) + length);
        }
        p += length;
    }
    return nullptr;
}

/// Stores by the configured CA file's content. A process meets one or two
/// CA files, so nothing is ever dropped.
std::map<std::string, std::pair<X509_STORE*, bool>>& stores()
{
    static auto* const s_stores = new std::map<std::string, std::pair<X509_STORE*, bool>>();
    return *s_stores;
}

/// The system bundle, indexed on first need: the one the command handed
/// over, else SSL_CERT_FILE, else OpenSSL's default. A missing file trusts nothing,
/// as with OpenSSL's default paths.
std::vector<BundleEntry>* s_bundle = nullptr;

/// The bundle the front end handed over; set before the first operation.
std::string& handedOver()
{
    static std::string file;
    return file;
}

std::vector<BundleEntry>& systemBundle()
{
    if (s_bundle != nullptr) {
        return *s_bundle;
    }
    s_bundle = new std::vector<BundleEntry>();
    const char* file = handedOver().empty() ? nullptr : handedOver().c_str();
    if (file == nullptr) {
        file = std::getenv(X509_get_default_cert_file_env());
    }
    if (file == nullptr || *file == '\0') {
        file = X509_get_default_cert_file();
    }
    BIO* bio = BIO_new_file(file, "r");
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (bio == nullptr || PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
            break;
        }
        const std::string kind = name;
        if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED) {
            BundleEntry entry;
            entry.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
            if (kind == PEM_STRING_X509_TRUSTED) {
                // With its trust settings appended: decoded whole, as OpenSSL does.
                const auto* p = data;
                entry.cert.reset(d2i_X509_AUX(nullptr, &p, length));
                if (entry.cert) {
                    entry.subject.reset(X509_NAME_dup(X509_get_subject_name(entry.cert.get())));
                }
            } else {
                entry.subject.reset(subjectOf(entry.der));
            }
            if (entry.subject) {
                s_bundle->push_back(std::move(entry));
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    ERR_clear_error();
    return *s_bundle;
}

bool validNow(X509* cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

/// The issuer of cert in the system bundle, preferring one that is valid
/// now, as OpenSSL's own lookup does; with a reference for the caller.
X509* bundleIssuer(X509* cert)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const X509_NAME* issuerName = X509_get_issuer_name(cert);
    X509* found = nullptr;
    for (BundleEntry& entry : systemBundle()) {
        if (X509_NAME_cmp(entry.subject.get(), issuerName) != 0) {
            continue;
        }
        X509* candidate = entry.get();
        if (candidate == nullptr || X509_check_issued(candidate, cert) != X509_V_OK) {
            continue;
        }
        found = candidate;
        if (validNow(candidate)) {
            break;
        }
    }
    if (found != nullptr) {
        X509_up_ref(found);
    }
    return found;
}

/// Whether a certificate the peer sent issued cert, is valid now and is
/// itself issued by a certificate of the store (the configured CA or the
/// hashed directory) that is valid now: a whole chain the store anchors.
bool anchoredThroughPeer(X509_STORE_CTX* ctx, X509* cert)
{
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        X509* candidate = sk_X509_value(sent, i);
        if (candidate == cert || X509_check_issued(candidate, cert) != X509_V_OK || !validNow(candidate)) {
            continue;
        }
        X509* anchor = nullptr;
        if (X509_STORE_CTX_get1_issuer(&anchor, ctx, candidate) == 1) {
            const bool valid = validNow(anchor);
            X509_free(anchor);
            if (valid) {
                return true;
            }
        }
    }
    return false;
}

/// The certificates whose bundle lookup this thread's current verification
/// put off. OpenSSL verifies on one thread, and a verification that asks
/// again for one of them is looking for another chain.
struct Deferred {
    const X509_STORE_CTX* ctx = nullptr;
    std::vector<const X509*> certs;
};
thread_local Deferred t_deferred;

/// Puts off the bundle lookup for cert the first time this verification
/// asks, when the chain the peer sent reaches the store without it. OpenSSL
/// asks for a trusted issuer of every certificate before it takes the
/// peer's, and the bundle costs a server anchored by the configured CA more
/// than the rest of a short command; it asks again, and then gets the
/// bundle's answer, when that chain does not end in a trusted certificate.
bool deferBundle(X509_STORE_CTX* ctx, X509* cert)
{
    if (t_deferred.ctx != ctx) {
        t_deferred = {ctx, {}};
    }
    if (std::find(t_deferred.certs.begin(), t_deferred.certs.end(), cert) != t_deferred.certs.end()) {
        return false;
    }
    if (!anchoredThroughPeer(ctx, cert)) {
        return false;
    }
    t_deferred.certs.push_back(cert);
    return true;
}

/// Issuer lookup: the configured CA and the hashed directory first, then
/// the bundle.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert)
{
    const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
    if (found == 1 && validNow(*issuer)) {
        return found;
    }
    if (found != 1 && !systemBundleRead() && deferBundle(ctx, cert)) {
        return found;
    }
    X509* fromBundle = bundleIssuer(cert);
    if (fromBundle == nullptr) {
        return found;
    }
    if (found == 1) {
        if (!validNow(fromBundle)) {
            X509_free(fromBundle);
            return found;
        }
        X509_free(*issuer);
    }
    *issuer = fromBundle;
    return 1;
}

/// The trusted certificates of a subject (OpenSSL asks when it checks
/// whether a certificate the server sent is itself trusted).
STACK_OF(X509) * lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name)
{
    STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(ctx, name);
    if (certs != nullptr && sk_X509_num(certs) > 0) {
        return certs;
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    for (BundleEntry& entry : systemBundle()) {
        if (X509_NAME_cmp(entry.subject.get(), name) != 0) {
            continue;
        }
        X509* candidate = entry.get();
        if (candidate == nullptr) {
            continue;
        }
        if (certs == nullptr) {
            certs = sk_X509_new_null();
        }
        if (certs != nullptr && X509_up_ref(candidate)) {
            sk_X509_push(certs, candidate);
        }
    }
    return certs;
}

X509_STORE* makeStore(const std::string& caPem, bool& loaded)
{
    X509_STORE* store = X509_STORE_new();
    loaded = false;
    if (!caPem.empty()) {
        BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
        STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
        for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
            const X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509)) {
                loaded = true;
            }
            if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl)) {
                loaded = true;
            }
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        BIO_free(bio);
    }
    // The hashed directory reads one file per name asked for; it costs
    // nothing until a chain needs it.
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    }
    X509_STORE_set_get_issuer(store, getIssuer);
    X509_STORE_set_lookup_certs(store, lookupCerts);
    ERR_clear_error();
    return store;
}

} // namespace

StorePtr trustStore(const std::string& caPem, bool& loaded)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    auto& entry = stores()[caPem];
    if (entry.first == nullptr) {
        entry.first = makeStore(caPem, entry.second);
    }
    loaded = entry.second;
    X509_STORE_up_ref(entry.first);
    return StorePtr(entry.first);
}

bool systemBundleRead()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_bundle != nullptr;
}

void forgetSystemBundle()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    delete s_bundle;
    s_bundle = nullptr;
}

void setSystemBundleFile(const std::string& file)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    handedOver() = file;
    delete s_bundle;
    s_bundle = nullptr;
}

} // namespace transport
