#pragma once

#include "process/servicecontext.h"
#include "store/facts.h"
#include "store/health.h"

#include <orvel-subscription/records.h>

#include <cpprest/json.h>

#include <memory>
#include <optional>
#include <string>

class OrvelClient;

namespace OrvelSubscription {

/// What asking the server about the consumer found.
struct ConsumerCheck {
    enum class Outcome {
        Confirmed, ///< The server answered with this consumer.
        Deleted,   ///< The server has deleted it (410).
        Failed,    ///< No usable answer; message says why.
    };
    Outcome outcome = Outcome::Failed;
    bool renewed = false;          ///< The answer carried a new identity, now in place.
    std::string message;           ///< Why it failed, or the renewal's report.
    std::string contentAccessMode; ///< As the answer gave it; empty when it did not.
};

/// Keeps a registered host alive at the server: renews its identity when the
/// server issues a new one, and tells the server what the host is (its facts
/// and installed products) when that changed. Each step is one request; the
/// caller holds the state lock for the steps that change the identity.
class LifecycleService {
public:
    explicit LifecycleService(ServiceContext context);

    /// The message for an identity certificate whose validity has ended
    /// (the server refuses it in the handshake, which would otherwise show as
    /// a TLS error): the date and what to run. Nothing while it is valid.
    std::optional<std::string> expiredIdentity() const;

    /// GET of the consumer. An answer whose identity certificate is not the
    /// one in place is a renewal: the new certificate and key replace the
    /// old pair (checked as a pair first), and the renewal is logged.
    ConsumerCheck checkConsumer();

    /// Has the server issue a new identity now (POST, never repeated) and
    /// puts it in place. Needs root.
    IdentityStatus regenerate();

    /// The facts of this host, read now; the server is not asked.
    FactsStatus readFacts() const;

    /// Sends the facts and installed products when they differ from what the
    /// server last accepted for this consumer, or always with force; records
    /// the digest of what was accepted. details["checkin"] says "sent" or
    /// "unchanged".
    FactsStatus checkIn(bool force);

    /// facts --update: a check-in now, changed or not. Needs root.
    FactsStatus updateFacts();

    /// The record's view of the host as the files are now: registered, the
    /// consumer, the identity's end and every entitlement certificate's.
    void describeHost(health::Record& record) const;

    /// The health record of the last refresh with the host described as it
    /// is now.
    HealthStatus health() const;

private:
    /// Puts the identity of a consumer object in place, unless it is the one
    /// there already. True in renewed when it replaced the old one.
    bool installIdentity(const web::json::value& consumer, bool& renewed, std::string& message);

    ServiceContext m_context;
    std::shared_ptr<OrvelClient> m_client;
};

} // namespace OrvelSubscription
