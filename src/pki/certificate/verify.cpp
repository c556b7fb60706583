/*
 * Checks certificates against one trusted root using OpenSSL's store and verification context.
 * verifyCertificate does the work: it first rejects any participant whose isValid() is false, then
 * builds a store holding only the root, a stack of borrowed intermediates and a parameter set with
 * partial chains and the current time, and runs X509_verify_cert. verifyChain and
 * verifyCertificates only reshape their input for it. Each OpenSSL object lives in a unique_ptr
 * with one of the deleters below, so it is freed on every early return.
 */
#include "pki/certificate/certificate.h"

#include "log/logger.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace pki {

namespace {

// Deleters for the unique_ptrs in verifyCertificate; each calls the matching OpenSSL free
// function.
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct ParamFree {
    void operator()(X509_VERIFY_PARAM* param) const { X509_VERIFY_PARAM_free(param); }
};
// The stack only borrows the certificates: they stay owned by the callers.
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

} // namespace

bool verifyCertificate(const Certificate& root, const Certificate& cert,
                       const std::vector<std::reference_wrapper<const Certificate>>& intermediates)
{
    // The validity checks run before any OpenSSL allocation, so a certificate that is not loaded
    // never reaches the store, and an expired one fails without a log line.
    for (const Certificate& intermediate : intermediates) {
        if (!intermediate.isValid()) {
            return false;
        }
    }
    if (!root.isValid() || !cert.isValid()) {
        return false;
    }

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_VERIFY_PARAM, ParamFree> param(X509_VERIFY_PARAM_new());
    std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    // The OpenSSL error queue of this thread is cleared because the failure is reported only
    // through the false result.
    if (!store || !untrusted || !param || !context || !X509_STORE_add_cert(store.get(), root.getX509().get())) {
        ERR_clear_error();
        return false;
    }
    for (const Certificate& intermediate : intermediates) {
        // Only the pointers are pushed; the stack's deleter frees the stack and leaves the
        // certificates to their owners.
        if (!sk_X509_push(untrusted.get(), intermediate.getX509().get())) {
            return false;
        }
    }
    // A partial chain lets an intermediate CA be the trust anchor; the
    // explicit time keeps the check independent of the store's defaults.
    X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param.get(), time(nullptr));
    // The parameters are copied into the store before the context is initialised from it, with
    // cert as the target and the stack as untrusted helpers.
    if (!X509_STORE_set1_param(store.get(), param.get()) ||
        !X509_STORE_CTX_init(context.get(), store.get(), cert.getX509().get(), untrusted.get())) {
        ERR_clear_error();
        return false;
    }

    // Only a return of 1 counts as verified; 0 and negative results are both failures.
    const bool verified = X509_verify_cert(context.get()) == 1;
    if (!verified) {
        Logger::print(Logger::WARNING,
                      fmt::format("Failed to verify certificate. Root certificate: {}. Verifying certificate: {}. "
                                  "Error: {}",
                                  root.path(), cert.path(),
                                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()))));
        ERR_clear_error();
    }
    return verified;
}

bool verifyChain(const Certificate& root, const std::vector<Certificate>& chain)
{
    if (chain.empty()) {
        Logger::print(Logger::INFO, I18n("Try to verify empty chain"));
        return false;
    }
    // Example: chain {leaf, A, B} verifies leaf with A and B as helpers; a one-element chain has
    // no intermediates. The wrappers refer into chain, which outlives the call.
    const std::vector<std::reference_wrapper<const Certificate>> intermediates(chain.begin() + 1, chain.end());
    return verifyCertificate(root, chain.front(), intermediates);
}

std::vector<Certificate> verifyCertificates(const Certificate& root, const std::vector<Certificate>& candidates)
{
    std::vector<Certificate> verified;
    // With an invalid root nothing can verify, so the loop is skipped. Candidates get no
    // intermediates, so only certificates that verify directly against root pass.
    if (!root.isValid()) {
        return verified;
    }
    for (const Certificate& candidate : candidates) {
        if (candidate.isValid() && verifyCertificate(root, candidate, {})) {
            verified.push_back(candidate);
        }
    }
    return verified;
}

} // namespace pki
