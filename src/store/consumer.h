#pragma once

#include "utils/result.h"

#include <cpprest/json.h>

#include <memory>
#include <optional>
#include <string>

class Config;

namespace pki {
class ConsumerCert;
}

/// The host's identity at the subscription server: the consumer UUID, its
/// owner, and the certificate and private key in the consumer directory
/// ("cert.pem", "key.pem"). One per process (Singleton<Consumer>), created
/// from the files on disk; refilled from the server's answer on
/// registration and reloaded after every change of the files. Not locked:
/// one operation at a time.
class Consumer {
public:
    /// Loads the consumer directory that config names; config must outlive
    /// the identity.
    explicit Consumer(const Config& config);
    /// Over the process's configuration, for Singleton<Consumer>.
    Consumer();

    const std::string& getUuid() const { return m_uuid; }
    const std::string& getOwner() const { return m_owner; }
    std::shared_ptr<pki::ConsumerCert> getCert() const { return m_cert; }
    /// An identity is present: the UUID is known.
    bool isValid() const { return !m_uuid.empty(); }
    /// The loaded key is the private key of the loaded certificate. A
    /// registration interrupted between writing the two files, or a file
    /// replaced by hand, leaves a pair that the server cannot accept.
    bool keyMatchesCert() const;
    /// Why the key file, which exists, could not be read at the last load
    /// (an errno value, EACCES for an ordinary user and a 0600 key); 0 when
    /// it was read or is missing. Such a key may well match: only root can
    /// tell, so this is never a sign of a broken registration.
    int keyReadError() const { return m_keyError; }
    /// The same for the certificate file.
    int certReadError() const { return m_certError; }

    /// The consumer directory the configuration names, read on every call.
    std::string getConsumerDir() const;
    /// Directory + "/cert.pem" and directory + "/key.pem" (plain text
    /// concatenation, as the paths have always been formed).
    std::string getCertFile() const;
    std::string getKeyFile() const;

    /// Write the identity received from the server; false without writing
    /// when there is none. The key file gets mode 0600.
    bool saveCert() const;
    bool saveKey() const;

    /// Replaces the identity with the server's consumer object; members that
    /// are missing or of another type stay empty.
    void fromJson(const web::json::value& consumer);
    /// Reads "cert.pem" and "key.pem" from directory into the members that
    /// they provide; a missing directory or file changes nothing.
    void load(const std::string& directory);
    /// Forgets everything, then loads the consumer directory again.
    void reload();
    /// Deletes the certificate file, then the key file; true when both are
    /// gone. The members are not changed (callers reload()).
    [[nodiscard]] bool removeKeyCertFiles();

private:
    const Config* m_config;
    std::string m_uuid;
    std::string m_owner;
    std::string m_key;
    std::string m_certPem;
    std::shared_ptr<pki::ConsumerCert> m_cert;
    int m_keyError = 0;
    int m_certError = 0;
};

class I18n;

/// Why cert and key (PEM) cannot serve as the identity of consumer uuid: not
/// a certificate, not a key, not a pair, or issued to another consumer.
/// Nothing when they can. Checked before anything is written, since a broken
/// pair would otherwise replace a working identity.
std::optional<I18n> identityPairProblem(const std::string& uuid, const std::string& cert, const std::string& key);

/// Replaces the identity files with cert and key, which the caller has
/// checked as a pair, and reloads consumer. Both are written beside their
/// files first, then renamed: the key first, so that a failure in between
/// leaves a key that the old certificate does not match, which a run under
/// the state lock notices (Consumer::keyMatchesCert) rather than a silently
/// mixed pair. The caller holds the state lock.
utils::Status replaceIdentity(Consumer& consumer, const std::string& cert, const std::string& key);

/// For an identity certificate whose validity has ended: the message naming
/// the file, the date and what to run (the server refuses such a certificate,
/// in the handshake or with 401, which would otherwise show as a TLS or
/// credentials error). Nothing while it is valid or when there is none.
std::optional<std::string> expiredIdentityMessage(const Consumer& consumer);
