#pragma once

#include "utils/statelock.h"

#include <optional>
#include <string>

namespace OrvelSubscription {

/// Takes the state lock for one state-changing operation and, as the first
/// holder, clears what a killed run left behind: no other operation on this
/// root is running, so every temporary file in the managed directories is
/// stale, as are halves of entitlement pairs that nothing can use and the
/// temporary files that ended exports noted.
///
/// Then the configuration and the identity are read again: what the process
/// read at its start (or before it waited for the lock) may have been
/// changed by the operation it waited for, and every check that decides
/// this change must see what is on disk now.
///
/// Under an install root, nothing runs while one of the library's locations
/// leads outside the root through a link.
class StateChange {
public:
    explicit StateChange(const std::string& operation);
    bool held() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    /// A step of an outer operation, which brings the repositories up to
    /// date itself when it ends.
    bool nested() const { return m_lock.nested(); }

private:
    utils::StateLock m_lock;
    std::string m_error;
};

/// The containment check alone, for operations that only read.
std::optional<std::string> outsideRoot();

} // namespace OrvelSubscription
