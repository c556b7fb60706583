#include "client/transportstate.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace transport {

namespace {

/// What a TLS context's hooks reach: owned by the context (freed with it,
/// which is after the last connection made from it has gone).
struct Watch {
    std::weak_ptr<TransportState> state;
};

void freeWatch(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Watch*>(pointer);
}

int watchIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeWatch);
    return index;
}

std::shared_ptr<TransportState> stateOf(const SSL* ssl)
{
    const auto* watch = static_cast<const Watch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchIndex()));
    return watch ? watch->state.lock() : nullptr;
}

/// Fails every read of the BIO it is set on with a plain error, not a "try
/// again", so that the TLS layer reports the read as failed.
long failReads(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*)
{
    if (operation == BIO_CB_READ) {
        BIO_clear_retry_flags(bio);
        return -1;
    }
    return result;
}

/// Every record header received: five bytes, the last two the length.
/// Called inside the TLS read, on the thread that runs it.
void onMessage(int writing, int, int contentType, const void* data, size_t length, SSL* ssl, void* argument)
{
    if (writing || contentType != SSL3_RT_HEADER || length < 5 || !argument) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(data);
    const std::uint64_t recordLength = (std::uint64_t{header[3]} << 8) | header[4];
    auto state = static_cast<Watch*>(argument)->state.lock();
    if (!state) {
        return;
    }
    state->addReceived(recordLength + length);
    if (state->tooLarge()) {
        // The record's body is read next, and fails: the HTTP library's read
        // under way ends with an error on its own thread.
        BIO* input = SSL_get_rbio(ssl);
        if (input && BIO_get_callback_ex(input) != failReads) {
            BIO_set_callback_ex(input, failReads);
        }
    }
}

/// A client gives up a handshake with an alert; if verification is why,
/// keep the result and the certificate it was about.
void onInfo(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_WRITE)) {
        return;
    }
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) {
        return;
    }
    auto state = stateOf(ssl);
    if (!state) {
        return;
    }
    VerifyFailure failure;
    failure.result = result;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain && sk_X509_num(chain) > 0) {
        X509* leaf = sk_X509_value(chain, 0);
        const int size = i2d_X509(leaf, nullptr);
        if (size > 0) {
            failure.leafDer.resize(static_cast<size_t>(size));
            auto* out = reinterpret_cast<unsigned char*>(failure.leafDer.data());
            i2d_X509(leaf, &out);
        }
    }
    state->recordVerifyFailure(std::move(failure));
}

} // namespace

void TransportState::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setupError.reset();
    m_caProblem.reset();
    m_verifyFailure.reset();
    m_received = 0;
    m_tooLarge = false;
}

void TransportState::setSetupError(const I18n& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setupError = message;
}

std::optional<I18n> TransportState::setupError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_setupError;
}

void TransportState::setCaProblem(const I18n& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caProblem = message;
}

std::optional<I18n> TransportState::caProblem() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_caProblem;
}

void TransportState::recordVerifyFailure(VerifyFailure failure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verifyFailure = std::move(failure);
}

std::optional<VerifyFailure> TransportState::verifyFailure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verifyFailure;
}

void TransportState::addReceived(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received += bytes;
    if (m_received > MAX_ANSWER_BYTES + ANSWER_SLACK_BYTES) {
        m_tooLarge = true;
    }
}

void TransportState::refuse()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tooLarge = true;
}

bool TransportState::tooLarge() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tooLarge;
}

void watchConnection(boost::asio::ssl::context& context, const std::shared_ptr<TransportState>& state)
{
    SSL_CTX* handle = context.native_handle();
    auto* watch = new Watch{state};
    if (SSL_CTX_set_ex_data(handle, watchIndex(), watch) != 1) {
        delete watch;
        return;
    }
    SSL_CTX_set_msg_callback(handle, onMessage);
    SSL_CTX_set_msg_callback_arg(handle, watch);
    SSL_CTX_set_info_callback(handle, onInfo);
}

} // namespace transport
