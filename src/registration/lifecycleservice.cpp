/*
 * Drives the consumer lifecycle against the server. It checks that the consumer still exists,
 * installs any renewed identity the server sends, regenerates the identity on request, checks in
 * facts and installed products, and describes the host for the health record. checkConsumer and
 * regenerate both pass the server's consumer JSON to installIdentity. installIdentity replaces the
 * local certificate and key only when the received certificate differs from the installed one.
 * checkIn skips sending when the digest of facts and products matches the last recorded check-in
 * for the same consumer.
 */
#include "registration/lifecycleservice.h"

#include "serverapi/serverapi.h"
#include "client/orvelclient.h"
#include "config/config.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "pki/consumercert.h"
#include "pki/entitlementcert/entitlementcert.h"
#include "store/consumer.h"
#include "store/entitlementmanager.h"
#include "store/installedproductmanager.h"
#include "utils/utils.h"

#include <fstream>
#include <sstream>

namespace OrvelSubscription {

namespace {

std::string dateText(std::time_t when)
{
    std::tm parts{};
    // Uses UTC through gmtime_r, so the text does not depend on the local time zone; 0 gives
    // "1970-01-01 00:00:00 UTC".
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    // For example "  ab \n" becomes "ab", and an all-blank text becomes empty.
    return begin == std::string::npos ? std::string()
                                      : text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives empty text, so any received certificate then differs from
    // it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string textMember(const web::json::value& object, const char* name)
{
    // A member that is missing or is not a string gives an empty string.
    return object.is_object() && object.has_field(name) && object.at(name).is_string() ? object.at(name).as_string()
                                                                                       : std::string();
}

void identityEvent(Logger::MessageType type, const std::string& uuid, const std::string& text)
{
    Logger::systemEvent(type, {{"action", "identity-renewal"}, {"consumer_uuid", uuid}, {"text", text}});
}

} // namespace

LifecycleService::LifecycleService(ServiceContext context) : m_context(std::move(context)), m_client(m_context.client)
{ }

std::optional<std::string> LifecycleService::expiredIdentity() const
{
    return expiredIdentityMessage(m_context.consumer);
}

bool LifecycleService::installIdentity(const web::json::value& consumer, bool& renewed, std::string& message)
{
    renewed = false;
    const Consumer& current = m_context.consumer;
    // If idCert is missing, or is present but not an object, cert and key both stay empty.
    const web::json::value* idCert =
        consumer.is_object() && consumer.has_field("idCert") ? &consumer.at("idCert") : nullptr;
    const std::string cert = idCert ? textMember(*idCert, "cert") : std::string();
    const std::string key = idCert ? textMember(*idCert, "key") : std::string();
    // The answer about a consumer always carries its certificate; only one
    // other than ours is news.
    if (cert.empty() || trimmed(cert) == trimmed(readFile(current.getCertFile()))) {
        return true;
    }
    const std::string uuid = current.getUuid();
    // The new pair is checked before anything is written, so a bad certificate or a key that does
    // not match it leaves the identity in place untouched.
    if (const std::optional<I18n> problem = identityPairProblem(uuid, cert, key)) {
        message = Logger::report(Logger::ERROR,
                                 I18n("The server {} sent a new identity for consumer {}, but {}; the identity in "
                                      "place is kept. Run 'orvel-subscription identity --regenerate' to ask for "
                                      "another one.",
                                      m_client->getBaseUri().to_string(), uuid, *problem));
        identityEvent(Logger::ERROR, uuid, message);
        return false;
    }
    // The old serial is read before the replacement, because afterwards getCert() gives the new
    // certificate, whose serial the message reports.
    const std::string oldSerial = current.getCert() ? current.getCert()->getSerialNumber() : std::string();
    if (const utils::Status written = replaceIdentity(m_context.consumer, cert, key); !written) {
        message = Logger::report(Logger::ERROR,
                                 I18n("The server renewed the identity of consumer {}, but {}. Free space, then run "
                                      "'orvel-subscription identity --regenerate'.",
                                      uuid, written.error().message));
        identityEvent(Logger::ERROR, uuid, message);
        return false;
    }
    const auto fresh = m_context.consumer.getCert();
    renewed = true;
    // If the new certificate cannot be read back, the new serial is empty and the date shows the
    // epoch.
    message = I18n("The identity certificate of consumer {} was renewed: serial {} replaced by {}, valid until {}.",
                   uuid, oldSerial, fresh ? fresh->getSerialNumber() : std::string(),
                   dateText(fresh ? fresh->getLifeTime().second : 0))
                  .str();
    Logger::print(Logger::INFO, message);
    identityEvent(Logger::INFO, uuid, message);
    return true;
}

ConsumerCheck LifecycleService::checkConsumer()
{
    ConsumerCheck check;
    const std::string uuid = m_context.consumer.getUuid();
    m_client->setAutorizeType(AuthType::Certificate);
    const serverapi::Result<web::json::value> answer = serverapi::getConsumer(*m_client, uuid);
    // Only a deletion the server confirmed becomes Deleted. Every early return keeps the outcome
    // as constructed, and only the end of the method sets Confirmed.
    if (!answer && answer.error().consumerDeleted()) {
        check.outcome = ConsumerCheck::Outcome::Deleted;
        check.message = answer.error().message;
        return check;
    }
    if (!answer && answer.error().kind == serverapi::Failure::Kind::Unreadable) {
        check.message = I18n("Cannot read the server's answer about consumer {}: {}", uuid, answer.error().cause).str();
        return check;
    }
    if (!answer) {
        check.message = I18n("Cannot ask the server {} about consumer {}: {}", m_client->getBaseUri().to_string(), uuid,
                             answer.error().message)
                            .str();
        return check;
    }
    const web::json::value& consumer = *answer;
    // A missing or different uuid is refused, so an answer about another consumer, or about none,
    // can never install an identity here.
    if (textMember(consumer, "uuid") != uuid) {
        check.message = I18n("The server {} did not confirm consumer {}: its answer is about another one or none.",
                             m_client->getBaseUri().to_string(), uuid)
                            .str();
        return check;
    }
    // The mode is taken before installIdentity, so it is known to the caller even when installing
    // a renewed identity fails.
    check.contentAccessMode = textMember(consumer, "contentAccessMode");
    // On a failed install, installIdentity's message is returned and the outcome stays
    // unconfirmed; check.renewed tells whether a new identity went in.
    if (!installIdentity(consumer, check.renewed, check.message)) {
        return check;
    }
    check.outcome = ConsumerCheck::Outcome::Confirmed;
    return check;
}

IdentityStatus LifecycleService::regenerate()
{
    IdentityStatus status;
    // uuid and organisation are filled in before the checks, so every failure below still names
    // the identity.
    status.uuid = m_context.consumer.getUuid();
    status.organization = m_context.consumer.getOwner();
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        status.message = Logger::report(Logger::ERROR, privilege);
        return status;
    }
    if (!m_context.consumer.isValid()) {
        status.code = IdentityCode::NotRegistered;
        status.message = I18n("The system is not registered: there is no identity to regenerate. Run "
                              "'orvel-subscription register' first.")
                             .str();
        return status;
    }
    if (const auto expired = expiredIdentity()) {
        status.message = Logger::report(Logger::ERROR, *expired);
        return status;
    }
    m_client->setAutorizeType(AuthType::Certificate);
    const serverapi::Result<web::json::value> answer = serverapi::regenerateIdentity(*m_client, status.uuid);
    // An unreadable answer keeps the default code, whereas a refusal separates DeletedAtServer
    // from Failed.
    if (!answer && answer.error().kind == serverapi::Failure::Kind::Unreadable) {
        status.message = Logger::report(
            Logger::ERROR, I18n("Cannot read the server's answer with the new identity: {}", answer.error().cause));
        return status;
    }
    if (!answer) {
        const serverapi::Failure& failure = answer.error();
        status.code = failure.consumerDeleted() ? IdentityCode::DeletedAtServer : IdentityCode::Failed;
        status.message =
            Logger::report(Logger::ERROR, I18n("The server did not issue a new identity: {}", failure.message));
        serverapi::noteConsumerDeleted(failure, status.details);
        return status;
    }
    const web::json::value& consumer = *answer;
    bool renewed = false;
    std::string message;
    // The answer must carry a certificate that differs from the current one. An identical or
    // missing certificate is reported as "no new identity", and the message installIdentity set on
    // a failure is preferred when there is one.
    if (!installIdentity(consumer, renewed, message) || !renewed) {
        status.message = message.empty() ? Logger::report(Logger::ERROR, I18n("The server's answer carries no new "
                                                                              "identity certificate."))
                                         : message;
        return status;
    }
    const auto cert = m_context.consumer.getCert();
    status.lifeTime = cert ? cert->getLifeTime() : std::pair<time_t, time_t>{0, 0};
    status.name = textMember(consumer, "name");
    status.fromServer = true;
    status.code = IdentityCode::Registered;
    status.message = message;
    status.details[Detail::Renewed] = "true";
    return status;
}

FactsStatus LifecycleService::updateFacts()
{
    FactsStatus status;
    I18n privilege;
    if (!utils::isRoot(privilege)) {
        status.message = Logger::report(Logger::ERROR, privilege);
        return status;
    }
    if (const auto expired = expiredIdentity()) {
        status.message = Logger::report(Logger::ERROR, *expired);
        return status;
    }
    // Forced, so an explicit update sends the facts even when nothing changed since the last
    // check-in.
    return checkIn(true);
}

FactsStatus LifecycleService::readFacts() const
{
    FactsStatus status;
    auto collected = facts::collect();
    if (!collected) {
        status.message = Logger::report(Logger::ERROR, collected.error().message);
        return status;
    }
    status.facts = std::move(*collected);
    status.code = FactsCode::Done;
    return status;
}

FactsStatus LifecycleService::checkIn(bool force)
{
    FactsStatus status = readFacts();
    if (status.code != FactsCode::Done) {
        return status;
    }
    // From here on the status is Failed unless a branch below sets otherwise; the collected facts
    // stay in it either way.
    status.code = FactsCode::Failed;
    const std::string uuid = m_context.consumer.getUuid();
    // An empty uuid means no identity is loaded, so there is no consumer to update.
    if (uuid.empty()) {
        status.code = FactsCode::NotRegistered;
        status.message = I18n("The system is not registered: run 'orvel-subscription register' first.").str();
        return status;
    }
    const web::json::value products = m_context.installedProducts().toJson();
    const std::string digest = facts::digest(status.facts, products);
    const facts::CheckIn last = facts::lastCheckIn();
    // Skipping needs both the same consumer and the same digest, so a re-registered host sends
    // again even with identical facts.
    if (!force && last.uuid == uuid && last.digest == digest) {
        status.code = FactsCode::Done;
        status.details[Detail::CheckIn] = "unchanged";
        status.message = I18n("The server already has this host's facts and installed products.").str();
        return status;
    }
    web::json::value update = web::json::value::object();
    update["facts"] = facts::toJson(status.facts);
    update["installedProducts"] = products;
    m_client->setAutorizeType(AuthType::Certificate);
    if (const serverapi::Status sent = serverapi::updateConsumer(*m_client, uuid, update); !sent) {
        status.message =
            Logger::report(Logger::ERROR, I18n("The server did not take this host's facts: {}", sent.error().message));
        serverapi::noteConsumerDeleted(sent.error(), status.details);
        return status;
    }
    // Not recording it only costs the same check-in again next time.
    if (const utils::Status recorded = facts::recordCheckIn({uuid, digest, std::time(nullptr)}); !recorded) {
        Logger::print(Logger::WARNING, recorded.error().message);
    }
    status.code = FactsCode::Done;
    status.details[Detail::CheckIn] = "sent";
    status.message = I18n("Sent this host's facts and installed products to the server.").str();
    Logger::print(Logger::INFO, status.message);
    return status;
}

void LifecycleService::describeHost(health::Record& record) const
{
    const Consumer& consumer = m_context.consumer;
    record.registered = consumer.isValid();
    record.consumer = consumer.getUuid();
    // The end date is reset and the certificate list rebuilt from the installed files on every
    // call, so values from a previous run never linger in the record.
    record.identityNotAfter.reset();
    if (const auto cert = consumer.getCert(); cert && record.registered) {
        record.identityNotAfter = cert->getLifeTime().second;
    }
    record.certificates.clear();
    for (const pki::EntitlementCert& cert : EntitlementManager(m_context.config).getInstalledCerts()) {
        record.certificates.push_back({cert.getSerialNumber(), cert.getName(), cert.getLifeTime().second});
    }
    // A mode from an earlier registration is dropped once the host is no longer registered.
    if (!record.registered) {
        record.contentAccessMode.clear();
    }
}

HealthStatus LifecycleService::health() const
{
    health::Record record = health::load();
    describeHost(record);
    HealthStatus status;
    status.code = HealthCode::Read;
    status.registered = record.registered;
    status.uuid = record.consumer;
    status.contentAccessMode = record.contentAccessMode;
    // Absent optional values are reported as 0; clockSkewKnown separates a zero skew from one
    // never measured.
    status.identityNotAfter = record.identityNotAfter.value_or(0);
    for (const health::CertificateEnd& end : record.certificates) {
        status.certificates.push_back({end.serial, end.product, end.notAfter});
    }
    // earliest() may find no certificate, and then status.earliest keeps its default.
    if (const health::CertificateEnd* earliest = record.earliest()) {
        status.earliest = {earliest->serial, earliest->product, earliest->notAfter};
    }
    status.lastSuccessfulRefresh = record.lastSuccess.value_or(0);
    status.lastFailure = record.lastFailure.value_or(0);
    status.lastFailureCause = record.lastFailureCause;
    status.refreshFailures = record.failures;
    status.clockSkewKnown = record.clockSkew.has_value();
    status.clockSkew = record.clockSkew.value_or(0);
    status.lastIdentityRenewal = record.lastRenewal.value_or(0);
    return status;
}

} // namespace OrvelSubscription
