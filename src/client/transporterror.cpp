#include "client/transporterror.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>

namespace transport {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

X509Ptr parseDer(const std::string& der)
{
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())), X509_free);
}

bool isIpAddress(const std::string& host)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

bool timedOut(const std::error_code& code)
{
    return code == std::errc::timed_out;
}

/// OpenSSL's reason for a packed error code, when the code is one.
std::string tlsReason(const std::error_code& code)
{
    const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(code.value()));
    if (ERR_GET_LIB(packed) == 0) {
        return {};
    }
    const char* reason = ERR_reason_error_string(packed);
    return reason ? reason : std::string();
}

/// Verification results that say the chain is not trusted (as opposed to
/// the host name check of the HTTP library, which leaves it unspecified).
bool chainRefused(long result)
{
    return result != X509_V_OK && result != X509_V_ERR_UNSPECIFIED && result != X509_V_ERR_HOSTNAME_MISMATCH &&
           result != X509_V_ERR_IP_ADDRESS_MISMATCH;
}

I18n describeVerifyFailure(const FailureFacts& facts)
{
    if (facts.verifyFailure) {
        const VerifyFailure& failure = *facts.verifyFailure;
        if (chainRefused(failure.result)) {
            const std::string reason = X509_verify_cert_error_string(failure.result);
            if (facts.caProblem) {
                return I18n("The server certificate of {} cannot be verified: {} Put the server's CA certificate in "
                            "{}.",
                            facts.server, *facts.caProblem, facts.caFile);
            }
            if (facts.caFile.empty()) {
                return I18n("The server certificate of {} is not trusted ({}): no CA certificate of the system "
                            "issued it.",
                            facts.server, reason);
            }
            return I18n("The server certificate of {} is not trusted ({}): neither the CA certificate in {} nor a "
                        "CA certificate of the system issued it. Put the server's CA certificate in {}.",
                        facts.server, reason, facts.caFile, facts.caFile);
        }
        if (!failure.leafDer.empty() && !certificateMatchesHost(failure.leafDer, facts.host)) {
            return I18n("The server certificate does not match the host name {}: it is issued for {}. Use one of "
                        "those names in server.baseurl.",
                        facts.host, certificateNames(failure.leafDer));
        }
    }
    return I18n("The server certificate of {} cannot be verified: it is not trusted, or it is not issued for the "
                "host name {}.",
                facts.server, facts.host);
}

I18n describeHandshake(const FailureFacts& facts)
{
    const std::string reason = tlsReason(facts.code);
    if (reason == "certificate verify failed") {
        return describeVerifyFailure(facts);
    }
    if (contains(reason, "wrong version number") || contains(reason, "packet length too long") ||
        contains(reason, "http request") || contains(reason, "unknown protocol")) {
        return I18n("The server {} does not answer with TLS: check that server.baseurl and server.port name its "
                    "HTTPS port.",
                    facts.server);
    }
    if (contains(reason, "alert")) {
        return I18n("The server {} refused the TLS handshake ({}).", facts.server, reason);
    }
    if (reason.empty()) {
        return I18n("The server {} closed the connection during the TLS handshake.", facts.server);
    }
    return I18n("The TLS handshake with the server {} failed: {}.", facts.server, reason);
}

I18n describeTunnel(const FailureFacts& facts)
{
    const std::string marker = "received: ";
    const size_t at = facts.libraryText.find(marker);
    if (at == std::string::npos) {
        return I18n("The proxy {} closed the connection instead of connecting to the server {}.", facts.proxy.address,
                    facts.server);
    }
    const std::string status = facts.libraryText.substr(at + marker.size());
    if (status == "407" && !facts.proxy.withCredentials) {
        return I18n("The proxy {} asks for a user name and password (HTTP 407): give them in {} as "
                    "http://user:password@host:port.",
                    facts.proxy.address, facts.proxy.variable);
    }
    if ((status == "407" || status == "401") && facts.proxy.withCredentials) {
        return I18n("The proxy {} refused the user name and password given in {} (HTTP {}).", facts.proxy.address,
                    facts.proxy.variable, status);
    }
    return I18n("The proxy {} refused to connect to the server {} (HTTP {}).", facts.proxy.address, facts.server,
                status);
}

I18n describeTimeOut(const FailureFacts& facts)
{
    if (facts.proxy.proxy) {
        return I18n("No answer from the server {} through the proxy {} within {} seconds (time-out).", facts.server,
                    facts.proxy.address, facts.timeoutSeconds);
    }
    return I18n("No answer from the server {} within {} seconds (time-out).", facts.server, facts.timeoutSeconds);
}

} // namespace

Stage stageOf(const std::string& text)
{
    if (startsWith(text, "Error resolving proxy address")) {
        return Stage::ProxyResolve;
    }
    if (startsWith(text, "Failed to connect to any resolved proxy endpoint")) {
        return Stage::ProxyConnect;
    }
    if (contains(text, "from proxy") || contains(text, "proxy connection") || contains(text, "request to proxy")) {
        return Stage::ProxyTunnel;
    }
    if (startsWith(text, "Error resolving address") || startsWith(text, "Failed to resolve address")) {
        return Stage::Resolve;
    }
    if (startsWith(text, "Failed to connect to any resolved endpoint")) {
        return Stage::Connect;
    }
    if (startsWith(text, "Error in SSL handshake")) {
        return Stage::Handshake;
    }
    return Stage::Exchange;
}

bool beforeSending(Stage stage)
{
    return stage != Stage::Exchange;
}

I18n describeFailure(const FailureFacts& facts)
{
    if (facts.tooLarge) {
        return describeTooLarge(facts.server);
    }
    if (facts.setupError) {
        return *facts.setupError;
    }
    if (!facts.httpFailure) {
        return I18n("The request to the server {} failed: {}", facts.server, facts.libraryText);
    }
    const Stage stage = stageOf(facts.libraryText);
    if (timedOut(facts.code) && stage != Stage::ProxyResolve && stage != Stage::Resolve) {
        return describeTimeOut(facts);
    }
    switch (stage) {
    case Stage::Resolve:
        return I18n("The server name {} cannot be resolved: check server.baseurl and the host's name service "
                    "(DNS) settings.",
                    facts.host);
    case Stage::Connect:
        return I18n("Cannot connect to the server {}: the connection was refused or the host is unreachable. Check "
                    "that the server is running and that server.baseurl and server.port are right.",
                    facts.server);
    case Stage::ProxyResolve:
        return I18n("The name of the proxy {} given in {} cannot be resolved.", facts.proxy.address,
                    facts.proxy.variable);
    case Stage::ProxyConnect:
        return I18n("Cannot connect to the proxy {} given in {}: the connection was refused or the host is "
                    "unreachable.",
                    facts.proxy.address, facts.proxy.variable);
    case Stage::ProxyTunnel:
        return describeTunnel(facts);
    case Stage::Handshake:
        return describeHandshake(facts);
    case Stage::Exchange:
        break;
    }
    // The HTTP library folds every error into the generic category, so only
    // the numbers a socket really gives read as what they say (a TLS stream
    // cut short arrives as 1, "Operation not permitted").
    const int value = facts.code.value();
    if (value == ECONNRESET || value == EPIPE || value == ECONNABORTED || value == ENETDOWN || value == ENETUNREACH ||
        value == EHOSTUNREACH) {
        return I18n("The connection to the server {} was lost before the answer was complete ({}).", facts.server,
                    facts.code.message());
    }
    return I18n("The connection to the server {} was closed before the answer was complete.", facts.server);
}

I18n describeRedirect(unsigned status, const std::string& location, const std::string& server)
{
    if (location.empty()) {
        return I18n("The server {} answered with a redirect (HTTP {}) without a location; redirects are not "
                    "followed. Check server.baseurl, server.port and server.prefix.",
                    server, status);
    }
    return I18n("The server {} redirects to {} (HTTP {}); redirects are not followed. Check server.baseurl, "
                "server.port and server.prefix.",
                server, location, status);
}

I18n describeTooLarge(const std::string& server)
{
    return I18n("The answer of the server {} is larger than {} MiB and was refused.", server, MAX_ANSWER_BYTES >> 20);
}

bool certificateMatchesHost(const std::string& leafDer, const std::string& host)
{
    const X509Ptr certificate = parseDer(leafDer);
    if (!certificate) {
        return false;
    }
    if (isIpAddress(host)) {
        return X509_check_ip_asc(certificate.get(), host.c_str(), 0) == 1;
    }
    return X509_check_host(certificate.get(), host.data(), host.size(), 0, nullptr) == 1;
}

std::string certificateNames(const std::string& leafDer)
{
    const X509Ptr certificate = parseDer(leafDer);
    if (!certificate) {
        return {};
    }
    std::string names;
    auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
    const NamesPtr alternatives(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            if (ASN1_STRING_length(ip) == 4) {
                add(boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string());
            } else if (ASN1_STRING_length(ip) == 16) {
                boost::asio::ip::address_v6::bytes_type v6{};
                std::copy(bytes, bytes + 16, v6.begin());
                add(boost::asio::ip::address_v6(v6).to_string());
            }
        }
    }
    if (names.empty()) {
        char commonName[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, commonName,
                                      sizeof(commonName)) > 0) {
            add(commonName);
        }
    }
    return names;
}

} // namespace transport
