/*
 * Fetches one content key over HTTPS, presenting the given certificate and key as the client
 * identity, and returns either the body text or an error naming the URL. A TLS callback prepares
 * each connection's context with the identity and CA files, and the proxy is chosen for the target
 * before the client is built. A status other than 200, a body over the size cap, a proxy that
 * cannot be used, or any thrown exception becomes an error.
 */
#include "client/contentkeys.h"

#include "client/proxy.h"
#include "config/config.h"
#include "log/i18n.h"

#include <cpprest/http_client.h>

namespace transport {

namespace {

// 1048576 bytes; checked only after the whole body has been read into memory.
constexpr std::size_t MAX_KEY_SIZE = 1024 * 1024;

} // namespace

utils::Result<std::string> fetchContentKey(const std::string& url, const std::string& cert, const std::string& key,
                                           const Config& config)
{
    using namespace web::http;
    client::http_client_config http;
    // A content host that does not answer must not hold the operation that
    // changed the certificates for long.
    http.set_timeout(std::chrono::seconds(20));
    const std::string ca = config.getCaCert();
    http.set_ssl_context_callback([cert, key, ca](boost::asio::ssl::context& context) {
        // The error_code overloads do not throw, so a file that fails to load is dropped here
        // rather than escaping the library's callback.
        boost::system::error_code ignored;
        context.use_certificate_chain_file(cert, ignored);
        context.use_private_key_file(key, boost::asio::ssl::context::pem, ignored);
        // The configured CA in addition to the system's: the content host
        // is normally the subscription server's own.
        context.load_verify_file(ca, ignored);
    });
    try {
        const web::uri target(url);
        const transport::ProxyChoice proxy = transport::proxyFor(target, transport::systemEnv, config.proxy());
        // Returns before any connection is made.
        if (proxy.error) {
            return utils::Error{proxy.error->str(), {}};
        }
        if (proxy.proxy) {
            http.set_proxy(*proxy.proxy);
        }
        client::http_client client(target, http);
        const http_response response = client.request(methods::GET).get();
        if (response.status_code() != status_codes::OK) {
            return utils::Error{I18n("{} answered {} {}", url, response.status_code(), response.reason_phrase()).str(),
                                {}};
        }
        const std::vector<unsigned char> body = response.extract_vector().get();
        if (body.size() > MAX_KEY_SIZE) {
            return utils::Error{I18n("{} sent more than {} bytes", url, MAX_KEY_SIZE).str(), {}};
        }
        return std::string(body.begin(), body.end());
    } catch (const std::exception& e) {
        // The library's own text goes along as the error's second field.
        return utils::Error{I18n("{} could not be reached: {}", url, e.what()).str(), e.what()};
    }
}

} // namespace transport
