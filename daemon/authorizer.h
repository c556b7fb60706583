#pragma once

// Who may run a state-changing method. The service lets uid 0 through
// itself and asks an Authorizer about everyone else; the installed service
// asks polkit, a test build of the service its own table.

#include <sys/types.h>

#include <memory>
#include <string>

namespace orveld {

/// The sender of a method call as the bus vouches for it.
struct Caller {
    std::string busName; ///< unique connection name, ":1.42"
    uid_t uid{static_cast<uid_t>(-1)};
};

struct Decision {
    bool allowed{false};
    /// Why not, in words for the caller (empty when allowed).
    std::string reason;
};

class Authorizer {
public:
    virtual ~Authorizer() = default;
    /// Decides whether caller may run the polkit action. Runs on the
    /// service's worker thread and may block while polkit asks the user.
    virtual Decision check(const Caller& caller, const std::string& action) = 0;
};

/// Asks org.freedesktop.PolicyKit1.Authority.CheckAuthorization on the
/// system bus, with the caller's bus name as the subject, letting polkit
/// ask the user through an authentication agent. Any failure to ask is a
/// refusal. systemBus says whether the service's own connection is to the
/// system bus: a bus name on another bus means nothing to polkit, so
/// callers there are refused without asking.
std::unique_ptr<Authorizer> makePolkitAuthorizer(bool systemBus);

} // namespace orveld
