#include "registration/statusservice.h"

#include "log/i18n.h"
#include "pki/consumercert.h"
#include "registration/consumer.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool present(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

StatusService::StatusService(const OrvelSubscription::ServiceContext& context) : m_consumer(context.consumer)
{ }

std::pair<std::string, bool> StatusService::isRegistered() const
{
    const Consumer& consumer = m_consumer;
    if (!present(consumer.getCertFile()) || !present(consumer.getKeyFile())) {
        return {I18n("The system is not registered").str(), false};
    }
    if (!consumer.getCert() || !consumer.isValid()) {
        return {I18n("Invalid or empty consumer certificate.").str(), false};
    }
    if (!consumer.keyMatchesCert()) {
        return {I18n("The consumer certificate {} and key {} do not belong together (an interrupted "
                     "registration?). Run 'orvel-subscription register --force' to register again, or "
                     "'orvel-subscription clean' to start afresh.",
                     consumer.getCertFile(), consumer.getKeyFile())
                    .str(),
                false};
    }
    return {I18n("The consumer certificate is correct.").str(), true};
}

OrvelSubscription::ClientStatus StatusService::clientStatus()
{
    OrvelSubscription::ClientStatus status;
    const auto [message, registered] = isRegistered();
    status.message = message;
    if (registered) {
        status.code = OrvelSubscription::ClientCode::Registered;
        const Consumer& consumer = m_consumer;
        status.details["uuid"] = consumer.getUuid();
        // The organisation, as the identity certificate names it; left out
        // when it names none.
        if (!consumer.getOwner().empty()) {
            status.details["owner"] = consumer.getOwner();
        }
    } else {
        status.code = OrvelSubscription::ClientCode::NotRegistered;
    }
    return status;
}
