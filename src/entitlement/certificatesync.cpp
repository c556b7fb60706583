#include "entitlement/certificatesync.h"

#include "client/orvelclient.h"
#include "entitlement/responseerror.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/entitlementfiles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace OrvelSubscription {

namespace {

// Decimal digits of a numeric serial, or no value for a number that is not
// a serial (negative, or beyond 64 bits).
std::optional<std::string> serialDigits(const web::json::number& number)
{
    if (number.is_integral()) {
        if (!number.is_uint64()) {
            return std::nullopt;
        }
        return std::to_string(number.to_uint64());
    }
    const double value = number.to_double();
    // 2^64 is exact as a double; anything at or above it does not fit. A
    // fraction is no serial at all.
    if (!(value >= 0.0) || value >= 18446744073709551616.0 || std::trunc(value) != value) {
        return std::nullopt;
    }
    return std::to_string(static_cast<uint64_t>(value));
}

} // namespace

CertificateSync::CertificateSync(ServiceContext context)
    : m_context(std::move(context)), m_client(m_context.client), m_entitlementManager(m_context.config)
{ }

std::set<std::string> CertificateSync::extractCertificateSerials(const web::json::value& value)
{
    // One item without a serial makes the whole list unusable: refresh
    // removes what the list leaves out, so a list read in part would cost
    // the host entitlements the server still has.
    if (!value.is_array()) {
        throw std::invalid_argument(I18n("the answer is not a list but {}", value.serialize()).str());
    }
    std::set<std::string> serials;
    size_t index = 0;
    for (const web::json::value& element : value.as_array()) {
        ++index;
        std::optional<std::string> digits;
        if (element.is_object() && element.has_field("serial")) {
            const web::json::value& serial = element.at("serial");
            if (serial.is_string()) {
                const std::string& text = serial.as_string();
                if (!text.empty() &&
                    std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
                    digits = text;
                }
            } else if (serial.is_number()) {
                digits = serialDigits(serial.as_number());
            }
        }
        if (!digits) {
            throw std::invalid_argument(
                I18n("item {} ({}) has no serial that is a whole number", index, element.serialize()).str());
        }
        serials.insert(std::move(*digits));
    }
    return serials;
}

std::optional<std::pair<std::string, std::string>> CertificateSync::certificateAndKey(const web::json::value& body)
{
    // The server leaves out serials it does not know, so the array can be empty.
    if (!body.is_array() || body.size() == 0) {
        return std::nullopt;
    }
    const web::json::value& certificate = body.at(0);
    return std::make_pair(certificate.at("cert").as_string(), certificate.at("key").as_string());
}

std::optional<std::set<std::string>> CertificateSync::listedSerials(std::string* error,
                                                                    std::map<std::string, std::string>* details)
{
    web::http::http_response response = m_client->getEntitlementSerialList();
    if (response.status_code() != web::http::status_codes::OK) {
        const std::string message = entitlement::reportResponseError(*m_client, response);
        if (error) {
            *error = message;
        }
        if (details) {
            entitlement::noteConsumerDeleted(response, *details);
        }
        return std::nullopt;
    }
    try {
        return extractCertificateSerials(response.extract_json().get());
    } catch (const std::exception& e) {
        const std::string message = Logger::report(
            Logger::ERROR,
            I18n("The server's list of this host's certificates is not usable, so nothing was changed: {}", e.what()));
        if (error) {
            *error = message;
        }
        return std::nullopt;
    }
}

bool CertificateSync::download(const std::string& serial)
{
    web::http::http_response response = m_client->getEntitlementCertificate(serial);
    if (response.status_code() != web::http::status_codes::OK) {
        entitlement::reportResponseError(*m_client, response);
        return false;
    }
    std::optional<std::pair<std::string, std::string>> pair;
    try {
        pair = certificateAndKey(response.extract_json().get());
    } catch (const std::exception& e) {
        Logger::print(Logger::ERROR, I18n("Cannot read the server's certificate for serial {}: {}", serial, e.what()));
        return false;
    }
    if (!pair) {
        Logger::print(Logger::ERROR, I18n("Server response has no certificate for serial {}", serial));
        return false;
    }
    const auto& [cert, key] = *pair;
    // The key goes first: a certificate on disk marks its serial as
    // installed, and must not be there while its key is missing.
    if (!m_entitlementManager.saveKey(key, serial)) {
        return false;
    }
    return m_entitlementManager.saveCertificate(cert, serial);
}

bool CertificateSync::downloadMissing()
{
    const std::optional<std::set<std::string>> origin = listedSerials();
    if (!origin) {
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    bool result = true;
    for (const std::string& serial : *origin) {
        if (installed.count(serial) == 0) {
            result = download(serial) && result;
        }
    }
    return result;
}

bool CertificateSync::hostLacksCertificates()
{
    const std::optional<std::set<std::string>> origin = listedSerials();
    if (!origin) {
        return false;
    }
    const std::set<std::string> installed = completeSerials();
    return std::any_of(origin->begin(), origin->end(),
                       [&installed](const std::string& serial) { return installed.count(serial) == 0; });
}

std::set<std::string> CertificateSync::completeSerials()
{
    const std::set<std::string> files = m_entitlementManager.getEntitlementFiles();
    std::set<std::string> complete;
    for (const std::string& serial : m_entitlementManager.getInstalledSerials()) {
        if (files.count(store::certificateFileName(serial)) && files.count(store::keyFileName(serial))) {
            complete.insert(serial);
        }
    }
    return complete;
}

} // namespace OrvelSubscription
