#include "client/tlscontext.h"

#include "client/transportstate.h"
#include "client/truststore.h"
#include "config/config.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "utils/fileops.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace transport {

namespace {

/// The whole of a small file, read through the file-call seam (so that a
/// test can refuse it as EACCES would); no value and errno on failure.
std::optional<std::string> readSmallFile(const std::string& path, int& error)
{
    const int fd = utils::fileCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            utils::fileCalls().close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    utils::fileCalls().close(fd);
    return text;
}

I18n unreadableCertificate(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The client certificate {} does not exist: this host is not registered. Run "
                    "'orvel-subscription register'.",
                    path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The client certificate {} cannot be read: permission denied. Run the command as root.", path);
    }
    return I18n("The client certificate {} cannot be read: {}.", path, std::strerror(error));
}

I18n unreadableKey(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The client key {} does not exist: this host is not registered. Run "
                    "'orvel-subscription register'.",
                    path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The client key {} cannot be read: permission denied. Run the command as root.", path);
    }
    return I18n("The client key {} cannot be read: {}.", path, std::strerror(error));
}

I18n unreadableCa(const std::string& path, int error)
{
    if (error == ENOENT) {
        return I18n("The CA certificate file {} does not exist.", path);
    }
    if (error == EACCES || error == EPERM) {
        return I18n("The CA certificate file {} cannot be read: permission denied.", path);
    }
    return I18n("The CA certificate file {} cannot be read: {}.", path, std::strerror(error));
}

/// OpenSSL's reason without the name of the asio call that failed.
std::string tlsReason(const boost::system::system_error& e)
{
    return e.code().message();
}

} // namespace

/// Presents the consumer's certificate and key. Read here rather than by
/// OpenSSL from the paths so that an unreadable file is named with the
/// reason and what to do.
void loadIdentity(boost::asio::ssl::context& context, const Consumer& consumer)
{
    const std::string certPath = consumer.getCertFile();
    const std::string keyPath = consumer.getKeyFile();
    int error = 0;
    const std::optional<std::string> cert = readSmallFile(certPath, error);
    if (!cert) {
        throw SetupFailure{unreadableCertificate(certPath, error)};
    }
    const std::optional<std::string> key = readSmallFile(keyPath, error);
    if (!key) {
        throw SetupFailure{unreadableKey(keyPath, error)};
    }
    // Only what the identity file holds is sent: the server issued the
    // certificate and knows its own CA. Without this, OpenSSL would build a
    // chain for it through the trust store at every connection, reading
    // the whole system bundle only to find the consumer CA missing there.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_NO_AUTO_CHAIN);
    try {
        context.use_certificate_chain(boost::asio::buffer(*cert));
    } catch (const boost::system::system_error& e) {
        throw SetupFailure{I18n("The client certificate {} cannot be used: {}.", certPath, tlsReason(e))};
    }
    try {
        context.use_private_key(boost::asio::buffer(*key), boost::asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw SetupFailure{I18n("The client key {} cannot be used with the client certificate {}: {}.", keyPath,
                                certPath, tlsReason(e))};
    }
}

/// Trusts the configured CA in addition to the system's, through the
/// process's shared store (client/truststore.h), which replaces the one the
/// HTTP library filled. A CA file that cannot be loaded is not fatal here:
/// the server's chain may be trusted by the system, and if not, the failed
/// verification names the file. The file is read for every connection (it
/// is small), so that a replaced or unreadable file counts at once.
void addConfiguredCa(boost::asio::ssl::context& context, TransportState& state, const Config& config)
{
    const std::string path = config.getCaCert();
    int error = 0;
    std::optional<I18n> problem;
    const std::optional<std::string> pem = readSmallFile(path, error);
    if (!pem) {
        problem = unreadableCa(path, error);
    }
    bool loaded = false;
    const StorePtr store = trustStore(pem ? *pem : std::string(), loaded);
    SSL_CTX_set1_cert_store(context.native_handle(), store.get());
    if (pem && !loaded) {
        problem = I18n("The CA certificate file {} does not hold a PEM certificate.", path);
    }
    if (problem) {
        state.setCaProblem(*problem);
        Logger::print(Logger::ERROR, *problem);
    }
}

/// The system's trust alone, as the HTTP library's default paths give it.
void useSystemTrust(boost::asio::ssl::context& context)
{
    bool loaded = false;
    const StorePtr store = trustStore(std::string(), loaded);
    SSL_CTX_set1_cert_store(context.native_handle(), store.get());
}

/// Leaves the context without any usable protocol version, so that the
/// handshake fails on our side before anything is sent, instead of going on
/// without the client certificate.
void refuseHandshake(boost::asio::ssl::context& context)
{
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
}

} // namespace transport
