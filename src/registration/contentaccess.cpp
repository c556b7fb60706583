/*
 * Tells whether the organisation uses organisation-wide content access, in one of two ways. The
 * local way scans the entitlement certificate directory for a certificate whose granted content is
 * marked as content access. The other way asks the server for the owner's mode with certificate
 * authentication. Neither lets an error escape: the scan stops quietly on a directory error, and
 * the server query turns failures and exceptions into errors.
 */
#include "registration/contentaccess.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "content/content.h"
#include "log/i18n.h"
#include "serverapi/serverapi.h"
#include "store/consumer.h"

#include <filesystem>

namespace content {

namespace fs = std::filesystem;

bool hasContentAccessCertificate(const Config& config)
{
    std::error_code ec;
    // A directory that cannot be opened or read sets ec and ends the loop, which gives false.
    for (fs::directory_iterator it(config.entitlementCertDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Skips non-PEM files, key files and hidden files. For example "123.pem" is read together
        // with "123-key.pem" beside it.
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
        const serverapi::Result<std::string> mode = serverapi::getContentAccessMode(client, owner);
        if (!mode) {
            const serverapi::Failure& failure = mode.error();
            const std::string& error =
                failure.kind == serverapi::Failure::Kind::Unreadable ? failure.cause : failure.message;
            return utils::Error{I18n("The server did not describe organization {}: {}", owner, error).str(), error};
        }
        return *mode;
    } catch (const std::exception& e) {
        return utils::Error{I18n("The server did not describe organization {}: {}", owner, e.what()).str(), e.what()};
    }
}

} // namespace content
