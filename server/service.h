#pragma once

// The subscription interface: routes a request under the configured path
// prefix to its endpoint, checks its authentication (HTTP Basic for the
// user's requests, the client certificate for the consumer's) and answers
// with the statuses and bodies the real server gives. Transport-free: the
// HTTP layer hands in a parsed request and the peer's certificate.

#include "contentserver.h"
#include "dataset.h"
#include "issuer.h"
#include "objects.h"
#include "state.h"

#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvelserver {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; ///< lower-case names
    std::string body;

    std::string header(const std::string& lowerName) const;
};

struct HttpReply {
    unsigned status = 200;
    std::string contentType; ///< empty: no body, no Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// What the request log records about a request besides its headers.
struct CallInfo {
    std::string endpoint; ///< "register", "owners", ...; empty when nothing matched
    std::string path;
    std::string query;
    std::string auth = "none"; ///< "basic", "cert", "basic+cert" or "none" (what was presented)
    std::string user;          ///< Basic user name presented
    std::string certCn;        ///< subject CN of the client certificate presented
    std::string certSerial;    ///< decimal serial of the client certificate presented
    std::string requestUuid;
};

/// Header carrying the request id on every answer.
inline constexpr const char* REQUEST_ID_HEADER = "x-candlepin-request-uuid";

class Service {
public:
    Service(DataSet data, const Issuer& issuer, std::string prefix);

    /// Fills `info` (endpoint, path, query, the authentication presented, a
    /// fresh request id) without touching the state; the HTTP layer looks up
    /// injected faults by the endpoint. `peer` is the client certificate
    /// presented on the connection (may be null).
    void route(const HttpRequest& request, X509* peer, CallInfo& info) const;

    /// Answers a request that route() has described.
    HttpReply handle(const HttpRequest& request, X509* peer, const CallInfo& info);

    /// An answer with the request id header, for injected faults.
    HttpReply errorReply(unsigned status, const std::string& message, const CallInfo& info) const
    {
        return error(status, message, info);
    }

    const Issuer& issuer() const { return m_issuer; }

    /// Back to the data set: pools' consumed counts as loaded, no consumers.
    void reset();
    /// Consumers, entitlements and pool counts, for the control channel.
    web::json::value stateJson();

    const DataSet& data() const { return m_data; }

    /// Serves /content/... from these repositories (none: 404 there).
    void setContent(const ContentServer* content) { m_content = content; }

    /// Whether a content certificate with this decimal serial is still one
    /// of a registered consumer's current certificates (not removed, not
    /// of an unregistered consumer): the content server refuses the others.
    bool isCurrentContentCert(const std::string& serial);

private:
    struct Auth;
    struct Route;

    Route parse(const std::string& method, const std::string& target) const;
    HttpReply error(unsigned status, const std::string& message, const CallInfo& info,
                    const std::string& deletedId = {}) const;
    HttpReply json(unsigned status, const web::json::value& body, const CallInfo& info) const;
    HttpReply noContent(const CallInfo& info) const;

    /// Basic credentials of a configured user, or the refusal.
    const User* basicUser(const HttpRequest& request, const CallInfo& info, HttpReply& refusal) const;
    /// The consumer named by a client certificate this server issued, or the refusal.
    ConsumerRecord* certConsumer(X509* peer, const CallInfo& info, HttpReply& refusal);
    /// Certificate consumer that must be the consumer `uuid` of the path.
    ConsumerRecord* pathConsumer(X509* peer, const std::string& uuid, const CallInfo& info, HttpReply& refusal);

    HttpReply registerConsumer(const HttpRequest& request, const CallInfo& info);
    HttpReply ownersOfUser(const HttpRequest& request, const std::string& user, const CallInfo& info);
    HttpReply owner(const HttpRequest& request, X509* peer, const std::string& key, const CallInfo& info);
    HttpReply content(X509* peer, const std::vector<std::string>& segments, const CallInfo& info);
    HttpReply getConsumer(X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply regenerateIdentity(X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply checkIn(const HttpRequest& request, X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply unregister(X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply attach(X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply serials(X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply certificates(const HttpRequest& request, X509* peer, const std::string& uuid, const CallInfo& info);
    HttpReply pools(const HttpRequest& request, X509* peer, const std::string& owner, const CallInfo& info);
    HttpReply removeEntitlement(X509* peer, const std::string& uuid, const std::string& id, const CallInfo& info);
    HttpReply removeAllEntitlements(X509* peer, const std::string& uuid, const CallInfo& info);

    /// A fresh entitlement of consumer to pool (certificate minted, the
    /// pool's consumed count raised); the caller holds the mutex.
    Entitlement newEntitlement(Pool& pool, const ConsumerRecord& consumer);

    void releaseEntitlements(ConsumerRecord& consumer);
    /// A new identity certificate (new serial, new key) for consumer; the old
    /// one is refused from then on. The caller holds the mutex.
    void reissueIdentity(ConsumerRecord& consumer);

    /// The content of `productIds` (each once, in the given order) for a
    /// certificate of `type` ("entitlement" with its pool, or "contentAccess").
    ContentGrant contentGrant(const std::string& consumerUuid, const std::string& type, const std::string& poolId,
                              const std::vector<std::string>& productIds) const;

    const DataSet m_data;
    const Issuer& m_issuer;
    const std::string m_prefix;
    const std::time_t m_started;
    const ContentServer* m_content = nullptr;
    ObjectContext m_objects;
    std::mutex m_mutex; ///< guards m_state
    State m_state;
};

} // namespace orvelserver
