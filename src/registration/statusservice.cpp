#include "registration/statusservice.h"

#include "log/i18n.h"
#include "pki/consumercert.h"
#include "store/consumer.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool present(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

/// Whether the consumer directory cannot even be searched by this user:
/// then its files cannot be seen, which says nothing about whether the
/// host is registered.
bool unsearchable(const std::string& directory)
{
    std::error_code ec;
    static_cast<void>(fs::symlink_status(fs::path(directory) / "cert.pem", ec));
    return ec == std::errc::permission_denied;
}

} // namespace

StatusService::StatusService(const OrvelSubscription::ServiceContext& context) : m_consumer(context.consumer)
{ }

// A file that cannot be read is not a broken registration: an ordinary user
// never reads the 0600 key. Destructive advice is given only for files that
// were read and really are inconsistent.
std::optional<std::string> StatusService::unreadable() const
{
    const Consumer& consumer = m_consumer;
    if (unsearchable(consumer.getConsumerDir())) {
        return I18n("The identity directory {} can be read only by root: run the command as root to see "
                    "whether this system is registered.",
                    consumer.getConsumerDir())
            .str();
    }
    if (consumer.certReadError() != 0) {
        return I18n("The identity certificate {} cannot be read ({}): run the command as root.", consumer.getCertFile(),
                    std::strerror(consumer.certReadError()))
            .str();
    }
    return std::nullopt;
}

utils::Result<std::string> StatusService::isRegistered() const
{
    const Consumer& consumer = m_consumer;
    if (auto reason = unreadable()) {
        return utils::Error{*reason, {}};
    }
    if (!present(consumer.getCertFile()) || !present(consumer.getKeyFile())) {
        return utils::Error{I18n("The system is not registered.").str(), {}};
    }
    if (!consumer.getCert() || !consumer.isValid()) {
        return utils::Error{I18n("Invalid or empty consumer certificate.").str(), {}};
    }
    if (consumer.keyReadError() != 0) {
        return I18n("The system is registered. Its key {} can be read only by root, so whether it belongs to the "
                    "certificate was not checked; run the command as root to use the registration.",
                    consumer.getKeyFile())
            .str();
    }
    if (!consumer.keyMatchesCert()) {
        return utils::Error{I18n("The consumer certificate {} and key {} do not belong together (an interrupted "
                                 "registration?). Run 'orvel-subscription register --force' to register again, or "
                                 "'orvel-subscription clean' to start afresh.",
                                 consumer.getCertFile(), consumer.getKeyFile())
                                .str(),
                            {}};
    }
    return I18n("The consumer certificate is correct.").str();
}

OrvelSubscription::ClientStatus StatusService::clientStatus()
{
    OrvelSubscription::ClientStatus status;
    const utils::Result<std::string> registered = isRegistered();
    status.message = registered ? *registered : registered.error().message;
    if (registered) {
        status.code = OrvelSubscription::ClientCode::Registered;
        const Consumer& consumer = m_consumer;
        status.details[OrvelSubscription::Detail::Uuid] = consumer.getUuid();
        // The organisation, as the identity certificate names it; left out
        // when it names none.
        if (!consumer.getOwner().empty()) {
            status.details[OrvelSubscription::Detail::Owner] = consumer.getOwner();
        }
    } else {
        status.code =
            unreadable() ? OrvelSubscription::ClientCode::Failed : OrvelSubscription::ClientCode::NotRegistered;
    }
    return status;
}
