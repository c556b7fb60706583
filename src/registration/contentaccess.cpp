#include "registration/contentaccess.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "content/content.h"
#include "log/i18n.h"
#include "store/consumer.h"

#include <filesystem>

namespace content {

namespace fs = std::filesystem;

bool hasContentAccessCertificate(const Config& config)
{
    std::error_code ec;
    for (fs::directory_iterator it(config.entitlementCertDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path().extension() != ".pem" || name.find("-key.pem") != std::string::npos || name.front() == '.') {
            continue;
        }
        const fs::path key = it->path().parent_path() / (it->path().stem().string() + "-key.pem");
        const utils::Result<GrantedContent> granted = readGrantedContent(it->path(), key, config);
        if (granted && granted->contentAccess) {
            return true;
        }
    }
    return false;
}

utils::Result<std::string> askContentAccessMode(OrvelClient& client, const Consumer& consumer)
{
    const std::string owner = consumer.getOwner();
    if (owner.empty()) {
        return utils::Error{I18n("The identity certificate names no organization").str(), {}};
    }
    try {
        client.setAutorizeType(AuthType::Certificate);
        web::http::http_response response = client.getOwner(owner);
        if (response.status_code() != web::http::status_codes::OK) {
            // An answer that never came has no body to wait for: the
            // transport's own message says why.
            std::string error;
            client.getResponseError(response, error);
            return utils::Error{I18n("The server did not describe organization {}: {}", owner, error).str(), error};
        }
        const web::json::value body = response.extract_json(true).get();
        if (body.is_object() && body.has_string_field("contentAccessMode")) {
            return body.at("contentAccessMode").as_string();
        }
        return std::string("entitlement");
    } catch (const std::exception& e) {
        return utils::Error{I18n("The server did not describe organization {}: {}", owner, e.what()).str(), e.what()};
    }
}

} // namespace content
