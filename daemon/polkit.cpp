// The installed service's authoriser: polkit decides.

#include "authorizer.h"

#include "text.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace orveld {

namespace {

// The polkit authority's well-known bus name, object path and interface, used by proxy().
const char* const POLKIT_NAME = "org.freedesktop.PolicyKit1";
const char* const POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
const char* const POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorizationFlags: the user may be asked for a password.
const std::uint32_t ALLOW_USER_INTERACTION = 1;
// A person typing a password at an authentication agent takes a while.
const auto POLKIT_TIMEOUT = std::chrono::minutes(5);

// Holds one system-bus connection and proxy, made on first use and dropped after any D-Bus error
// so the next check starts fresh.
class PolkitAuthorizer : public Authorizer {
public:
    explicit PolkitAuthorizer(bool systemBus) : m_systemBus(systemBus) { }

    Decision check(const Caller& caller, const std::string& action) override
    {
        // Off the system bus a check is refused without contacting polkit; the message names the
        // action.
        if (!m_systemBus) {
            return {false, I18n("polkit can only vouch for callers on the system bus; on this bus only root "
                                "may call {}",
                                action)};
        }
        try {
            using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
            using Result = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;
            // The subject is the caller's bus name of kind "system-bus-name", so polkit identifies
            // the calling process itself.
            const Subject subject{"system-bus-name", {{"name", sdbus::Variant(caller.busName)}}};
            Result result;
            // CheckAuthorization takes subject, action id, details, flags and a cancellation id,
            // and replies (authorised, challenge, details); the call blocks this thread for up to
            // POLKIT_TIMEOUT.
            proxy()
                .callMethod("CheckAuthorization")
                .onInterface(POLKIT_INTERFACE)
                .withTimeout(POLKIT_TIMEOUT)
                .withArguments(subject, action, std::map<std::string, std::string>{}, ALLOW_USER_INTERACTION,
                               std::string())
                .storeResultsTo(result);
            if (std::get<0>(result)) {
                return {true, {}};
            }
            // The second field set means authentication was needed but not obtained; otherwise the
            // uid is simply not allowed.
            return {false, std::get<1>(result)
                               ? I18n("polkit needs the user to authenticate for {}, and no authentication "
                                      "agent answered",
                                      action)
                               : I18n("polkit does not authorise uid {} for {}", caller.uid, action)};
        } catch (const sdbus::Error& error) {
            // Ask again next time on a fresh connection: polkitd may have
            // been restarted.
            m_proxy.reset();
            m_connection.reset();
            return {false, I18n("polkit could not be asked about {}: {}", action, error.getMessage())};
        }
    }

private:
    sdbus::IProxy& proxy()
    {
        // An absent proxy means first use or a reset after an error.
        if (!m_proxy) {
            m_connection = sdbus::createSystemBusConnection();
            m_proxy = sdbus::createProxy(*m_connection, POLKIT_NAME, POLKIT_PATH);
        }
        return *m_proxy;
    }

    bool m_systemBus;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IProxy> m_proxy;
};

} // namespace

std::unique_ptr<Authorizer> makePolkitAuthorizer(bool systemBus)
{
    return std::make_unique<PolkitAuthorizer>(systemBus);
}

} // namespace orveld
