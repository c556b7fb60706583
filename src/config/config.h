#pragma once

#include "config/optionnames.h"
#include "log/i18n.h"

#include <sys/types.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

/// The library's view of its YAML configuration file: eight options in two
/// sections, each with a fixed default, plus six fixed locations that are not
/// read from the file. One per process: Singleton<Config>::instance().
///
/// Changes stay in memory until save(). Sections and keys the library does
/// not know are kept and written back; comments are not.
///
/// Choices where the file holds something unexpected:
/// - a value that is a mapping or a sequence instead of a scalar is an
///   invalid value (getters log and return the default, isValid reports it
///   with its YAML text, setValue refuses such a node);
/// - a YAML null value (`key:` with nothing after it) reads as the empty text;
/// - a section, or the whole document, that is a scalar instead of a mapping
///   holds no options (getters return defaults silently); a setter replaces
///   it with a mapping holding the new option;
/// - a file whose status cannot be read at all is treated like an
///   unparseable one: defaults everywhere and isValid() false.
class Config {
public:
    // Constants are constant-initialised: they exist before any code of the
    // library runs at load time.
    static constexpr const char* SECTION_SERVER = options::SECTION_SERVER;
    static constexpr const char* SECTION_LOGGING = options::SECTION_LOGGING;
    static constexpr const char* SECTION_HEALTH = options::SECTION_HEALTH;
    static constexpr const char* KEY_BASE_URL = options::KEY_BASE_URL;
    static constexpr const char* KEY_PORT = options::KEY_PORT;
    static constexpr const char* KEY_PREFIX = options::KEY_PREFIX;
    static constexpr const char* KEY_INSECURE = options::KEY_INSECURE;
    static constexpr const char* KEY_PROXY = options::KEY_PROXY;
    static constexpr const char* KEY_LOGGING_FILE = options::KEY_LOGGING_FILE;
    static constexpr const char* KEY_SYSLOG = options::KEY_SYSLOG;
    static constexpr const char* KEY_LOG_FORMAT = options::KEY_LOG_FORMAT;
    static constexpr const char* KEY_HEALTH_TEXTFILE = options::KEY_HEALTH_TEXTFILE;
    static constexpr const char* SECTION_CONTENT = options::SECTION_CONTENT;
    static constexpr const char* KEY_CONTENT_BASE_URL = options::KEY_CONTENT_BASE_URL;
    static constexpr const char* KEY_MANAGE_REPOS = options::KEY_MANAGE_REPOS;
    static constexpr const char* KEY_CONTENT_APT = options::KEY_CONTENT_APT;
    static constexpr const char* KEY_CONTENT_DNF = options::KEY_CONTENT_DNF;
    static constexpr const char* KEY_CONTENT_RELEASE = options::KEY_CONTENT_RELEASE;

    static constexpr const char* DEFAULT_URL = "https://localhost";
    static constexpr int DEFAULT_PORT = 443;
    static constexpr const char* DEFAULT_PREFIX = "/api/integrations/candlepin/gateway";
    static constexpr bool DEFAULT_INSECURE = false;
    static constexpr bool DEFAULT_SYSLOG = false;
    static constexpr const char* DEFAULT_LOG_FORMAT = "plain";
    static constexpr bool DEFAULT_MANAGE_REPOS = true;
    static constexpr const char* DEFAULT_CONTENT_MANAGER = "auto";
    static constexpr int DEFAULT_CONTENT_PORT = 443;
    static constexpr const char* DEFAULT_CONTENT_PATH = "/content";
    static constexpr const char* DEFAULT_CUNSUMER_CERT_DIR = "/etc/pki/consumer";
    static constexpr const char* DEFAULT_ENTITLEMENT_CERT_DIR = "/etc/pki/entitlement";
    static constexpr const char* DEFAULT_PRODUCT_CERT_DIR = "/usr/share/orvel-subscription/product";
    static constexpr const char* DEFAULT_SYSTEM_PRODUCT_CERT_DIR = "/usr/share/orvel-subscription/product-os";
    static constexpr const char* DEFAULT_INTERMEDIATE_CERT_DIR = "/etc/pki/intermediate";
    static constexpr const char* DEFAULT_CA_CERT = "/usr/share/orvel-subscription/ca/ca-candlepin-root.crt";

    /// The file the process-wide instance reads.
    static constexpr const char* CONFIG_PATH = "/etc/orvel-subscription/common.yaml";

    using OptionMap = std::map<std::pair<std::string, std::string>, std::string>;

    explicit Config(const std::string& path = CONFIG_PATH);

    /// Loads the file at path, replacing the document held so far, and
    /// resets the fixed locations to their defaults. A missing file gives an
    /// empty document; an unparseable one an empty document and
    /// isValid() false.
    void setPath(const std::string& path);
    const std::string& path() const { return m_path; }
    /// Loads the file at path() again, as another process may have saved it
    /// since, and puts this process's unsaved changes back on top. The fixed
    /// locations stay as they are.
    void reread();

    /// Why the file at path() could not be used (translated): the file, and
    /// for a syntax error its line, column and the parser's reason. Empty
    /// when the file was loaded or is absent.
    std::string loadError() const;

    std::string baseUrl() const;
    int port() const;
    std::string prefix() const;
    bool insecure() const;
    /// The HTTP proxy for requests to the server when the environment names
    /// none ("http://[user[:password]@]host[:port]"); empty for none. The
    /// timer's and the bus-started service have no proxy variables, so
    /// this is how they reach a server behind one.
    std::string proxy() const;
    std::string logFile() const;
    bool syslog() const;
    std::string logFormat() const;
    /// True exactly when logFormat() is "json".
    bool logJson() const;
    /// The file each refresh writes the host's health to in the Prometheus
    /// text format (for node_exporter's textfile collector); empty for none.
    std::string healthTextfile() const;

    /// Where the content sets lie: content.base_url, or by default the
    /// server's host on port 443 with path /content.
    std::string contentBaseUrl() const;
    /// Whether the library writes repository definitions at all.
    bool manageRepos() const;
    /// "auto", "true" or "false": write apt's / dnf's definitions (auto:
    /// when that manager's configuration directory exists).
    std::string contentApt() const;
    std::string contentDnf() const;
    /// What $releasever becomes; empty: the host's own VERSION_ID.
    std::string contentRelease() const;

    bool setBaseUrl(const std::string& value);
    bool setPort(int value);
    bool setPrefix(const std::string& value);
    bool setInsecure(bool value);
    bool setProxy(const std::string& value);
    bool setLogFile(const std::string& value);
    bool setSyslog(bool value);
    bool setLogFormat(const std::string& value);
    bool setHealthTextfile(const std::string& value);

    std::string consumerCertDir() const { return m_consumerCertDir; }
    std::string entitlementCertDir() const { return m_entitlementCertDir; }
    std::string productCertDir() const { return m_productCertDir; }
    std::string systemProductCertDir() const { return m_systemProductCertDir; }
    std::string intermediateCertDir() const { return m_intermediateCertDir; }
    std::string getCaCert() const { return m_caCert; }

    /// The six fixed locations together: an install root moves them all.
    struct Locations {
        std::string consumerCertDir;
        std::string entitlementCertDir;
        std::string intermediateCertDir;
        std::string productCertDir;
        std::string systemProductCertDir;
        std::string caCert;
    };
    /// Memory only, like the setters below.
    void setLocations(const Locations& locations);

    // Memory only, no validation: used by tests and offline tools to point
    // the stores elsewhere.
    bool setConsumerCertDir(const std::string& value);
    bool setEntitlementCertDir(const std::string& value);
    bool setProductCertDir(const std::string& value);
    bool setSystemProductCertDir(const std::string& value);
    bool setIntermediateCertDir(const std::string& value);
    bool setCaCert(const std::string& value);

    /// The node stored under section/key; never adds entries to the document.
    std::optional<YAML::Node> getValueNode(const std::string& section, const std::string& key) const;

    /// The validated value of section/key, or defaultValue (with a logged
    /// error when the stored value is unknown or invalid). T is std::string,
    /// bool or int.
    template <typename T>
    T getOrDefault(const std::string& section, const std::string& key, const T& defaultValue) const;

    /// Validates value and stores it in memory; false (logged, document
    /// unchanged) for an unknown option or an invalid value.
    bool setValue(const std::string& section, const std::string& key, const YAML::Node& value);

    /// Checks every option of the document; invalid and unknown ones are
    /// logged and, when invalid is given, stored there with their text.
    bool isValid(OptionMap* invalid = nullptr) const;

    /// Writes the document to the file (root only). The old file is kept
    /// first, as "<path>.<YYYY-mm-dd-HH:MM:SS>" or, when a save in the same
    /// second took that name, with ".1", ".2", ... appended; a backup is
    /// never replaced, and when none can be made nothing is saved. The new
    /// file replaces the old one atomically, so the path always holds a
    /// complete file. A symbolic link at the path is replaced (and kept as
    /// a link under the backup name), never written through. A file that
    /// could not be loaded is never replaced: the save is refused with the
    /// reason. Under an install root, the directories from the root down to
    /// the file are made (0755) when missing.
    [[nodiscard]] bool save(std::string* error = nullptr) const;

private:
    std::string m_consumerCertDir;
    std::string m_entitlementCertDir;
    std::string m_productCertDir;
    std::string m_systemProductCertDir;
    std::string m_intermediateCertDir;
    std::string m_caCert;
    YAML::Node m_root;
    /// Options set since the file was loaded, in order: replayed over the
    /// file as it is at save time.
    struct Change {
        std::string section;
        std::string key;
        std::string value;
    };
    std::vector<Change> m_changes;
    std::string m_path;
    bool m_valid{true};

    // Why loading failed; kept in pieces so that the message is translated
    // when it is shown, not while the library loads (before the message
    // catalog is bound).
    struct LoadFailure {
        enum Kind { Syntax, Unreadable, NotAFile } kind;
        std::string reason;
        int line{0};
        int column{0};
    };
    std::optional<LoadFailure> m_loadFailure;

    std::optional<I18n> loadFailureMessage() const;

    // The parts of save(): why this process may not save at all; this
    // run's changes put over the file as it is now; the text written.
    std::optional<I18n> saveRefusal() const;
    void replayChanges(YAML::Node& document) const;
    static std::string documentText(const YAML::Node& document);
    /// Writes document atomically with mode, in place of the file there is
    /// (replacing) or none; a failed write removes backup, the copy of the
    /// old file made for this save.
    bool writeDocument(const YAML::Node& document, mode_t mode, bool replacing, const std::string& backup,
                       std::string* error) const;

    /// Options whose invalid value has been warned about since the file
    /// was loaded: a command warns once, not at every read.
    mutable std::set<std::pair<std::string, std::string>> m_warnedInvalid;
    void warnInvalid(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& defaultText) const;
};

extern template std::string Config::getOrDefault<std::string>(const std::string&, const std::string&,
                                                              const std::string&) const;
extern template bool Config::getOrDefault<bool>(const std::string&, const std::string&, const bool&) const;
extern template int Config::getOrDefault<int>(const std::string&, const std::string&, const int&) const;
