/*
 * Runs one host refresh. It checks for root, loads the health record, runs the lifecycle steps
 * that update the record, and saves it with the outcome. The lifecycle confirms an unexpired
 * identity exists and asks the server for the consumer, possibly installing a renewed identity. It
 * then checks in facts and refreshes entitlement certificates through RefreshService, merging
 * details and messages into one status. A consumer deleted at the server ends the run, and local
 * state is cleared only when the run is unattended.
 */
#include "registration/hostrefreshservice.h"

#include "client/orvelclient.h"
#include "config/config.h"
#include "registration/refreshservice.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "registration/clearservice.h"
#include "registration/lifecycleservice.h"
#include "store/consumer.h"
#include "utils/utils.h"

#include <ctime>

namespace OrvelSubscription {

namespace {

void refreshEvent(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "refresh"}, {"text", message.str()}});
}

} // namespace

RefreshStatus HostRefreshService::refresh(bool unattended)
{
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        RefreshStatus result;
        result.message = Logger::report(Logger::ERROR, privilege);
        return result;
    }
    // The record is loaded before the run, so fields the run does not reset, such as the running
    // failure count, carry over into the save.
    health::Record record = health::load();
    RefreshStatus result = lifecycle(unattended, record);
    noteHealth(result, record);
    return result;
}

RefreshStatus HostRefreshService::lifecycle(bool unattended, health::Record& record)
{
    RefreshStatus result;
    Consumer& consumer = m_context.consumer;
    if (!consumer.isValid()) {
        result.code = RefreshCode::NotRegistered;
        // An unattended run treats an unregistered host as nothing to do and logs nothing; an
        // interactive one reports it as an error.
        result.message = unattended ? I18n("The system is not registered: nothing to refresh.").str()
                                    : Logger::report(Logger::ERROR, I18n("The system is not registered."));
        return result;
    }
    LifecycleService lifecycle(m_context);
    if (const auto expired = lifecycle.expiredIdentity()) {
        result.details[Detail::Cause] = "identity-expired";
        result.message = *expired;
        refreshEvent(Logger::ERROR, I18n(expired->c_str()));
        return result;
    }

    const ConsumerCheck check = lifecycle.checkConsumer();
    // The skew is stored whenever the client measured one, even when the consumer check then
    // fails.
    if (const auto skew = m_context.client->clockSkew()) {
        record.clockSkew = *skew;
    }
    if (check.outcome == ConsumerCheck::Outcome::Deleted) {
        result.details[Detail::Deleted] = "true";
        const std::string uuid = consumer.getUuid();
        if (!unattended) {
            result.message = Logger::report(Logger::ERROR, check.message);
            return result;
        }
        // Nobody is there to run clean: a host whose consumer is gone must
        // not go on presenting an identity and certificates the server has
        // dropped.
        const auto cleared = ClearService(m_context.config, consumer).clear();
        // Clearing is attempted once; its outcome only picks the message and the "cleaned" detail,
        // and the run ends either way.
        result.details[Detail::Cleaned] = cleared.code == InterfaceCandidates::ServiceCode::Success ? "true" : "false";
        const I18n message =
            cleared.code == InterfaceCandidates::ServiceCode::Success
                ? I18n("The server has deleted consumer {}: this host's identity and entitlement certificates were "
                       "removed, as 'orvel-subscription clean' does. Register it again to use subscriptions.",
                       uuid)
                : I18n("The server has deleted consumer {}; removing this host's identity and certificates failed "
                       "({}). Run 'orvel-subscription clean', then register again.",
                       uuid, cleared.message);
        refreshEvent(Logger::ERROR, message);
        result.message = message.str();
        return result;
    }
    if (check.outcome == ConsumerCheck::Outcome::Failed) {
        refreshEvent(Logger::ERROR, I18n(check.message.c_str()));
        result.message = check.message;
        return result;
    }
    // An empty mode leaves the mode recorded by an earlier run in place.
    if (!check.contentAccessMode.empty()) {
        record.contentAccessMode = check.contentAccessMode;
    }
    if (check.renewed) {
        result.details[Detail::Identity] = "renewed";
        record.lastRenewal = std::time(nullptr);
    }

    // Check-in runs unforced, so unchanged facts are not sent again. A failed check-in does not
    // stop the entitlement refresh; it only marks the combined result failed afterwards.
    const FactsStatus checkIn = lifecycle.checkIn(false);
    RefreshStatus entitlements = RefreshService(m_context).refresh();
    // insert never overwrites, so a key that RefreshService already set wins over the same key
    // from the lifecycle steps.
    entitlements.details.insert(result.details.begin(), result.details.end());
    if (checkIn.details.count(Detail::CheckIn)) {
        entitlements.details[Detail::CheckIn] = checkIn.details.at(Detail::CheckIn);
    }
    if (check.renewed) {
        entitlements.message = check.message + " " + entitlements.message;
    }
    if (checkIn.code != FactsCode::Done) {
        entitlements.code = RefreshCode::Failed;
        entitlements.message += " " + checkIn.message;
    }
    return entitlements;
}

void HostRefreshService::noteHealth(const RefreshStatus& result, health::Record& record)
{
    const std::time_t now = std::time(nullptr);
    LifecycleService(m_context).describeHost(record);
    // NotRegistered counts as neither success nor failure, so an unregistered host never adds to
    // the failure count.
    if (result.code == RefreshCode::Done) {
        record.lastSuccess = now;
    } else if (result.code != RefreshCode::NotRegistered) {
        record.lastFailure = now;
        record.lastFailureCause = result.message;
        record.failures += 1;
    }
    // A health record that cannot be saved is only a warning; the refresh result is returned
    // unchanged.
    if (const utils::Status saved = health::save(record, m_context.config.healthTextfile()); !saved) {
        Logger::print(Logger::WARNING, saved.error().message);
    }
}

} // namespace OrvelSubscription
