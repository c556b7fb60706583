#pragma once

#include <chrono>
#include <string>

namespace utils {

/// The directory where the library keeps its own state for the install
/// root ("/var/lib/orvel-subscription" below the root); the state lock
/// lives there.
std::string stateDir();
void setStateDir(const std::string& dir);

/// How long a state-changing operation waits for another one on the same
/// root before it gives up. 60 seconds unless the environment variable
/// ORVEL_SUBSCRIPTION_LOCK_WAIT gives a number of seconds (0: do not wait).
std::chrono::milliseconds lockWait();

/// One state-changing operation at a time per install root: an exclusive
/// flock on "<state dir>/lock", held for the object's lifetime. The kernel
/// drops it when the process ends, however it ends, so a killed run never
/// leaves it held. The lock file says which process holds it and for what,
/// so that a waiting run can tell the administrator what it waits for.
///
/// Re-entrant within the process: an operation made of others (automatic
/// attach runs attaches, forced registration an unregistration) takes it
/// once. The object is not shared between threads.
class StateLock {
public:
    explicit StateLock(const std::string& operation);
    ~StateLock();

    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    /// Whether the lock is held; otherwise error() says why not.
    [[nodiscard]] bool held() const { return m_held; }
    const std::string& error() const { return m_error; }
    /// Held through an outer StateLock of this process: the operation is a
    /// step of another, which already found the state it works on.
    bool nested() const { return m_joined; }

private:
    int m_fd{-1};
    bool m_held{false};
    bool m_outer{false};
    bool m_joined{false};
    std::string m_error;
};

} // namespace utils
