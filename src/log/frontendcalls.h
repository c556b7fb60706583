#pragma once

// How the library calls the front end's handlers (orvel-subscription/callbacks.h):
// never with a lock held, and never letting what a handler throws travel
// into the library's own code.

#include <orvel-subscription/callbacks.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace OrvelSubscription {

/// The message sink in force (a copy); empty when none is installed.
MessageSink installedMessageSink();

/// The chooser's answer; no value when it cancelled or threw.
std::optional<std::string> chooseOrganization(const OrganizationChooser& chooser,
                                              const std::vector<Organization>& choices);

/// Reports the steps of one operation to a progress handler. Without a
/// handler it does nothing; what a handler throws is ignored.
class ProgressReporter {
public:
    ProgressReporter() = default;
    ProgressReporter(ProgressHandler handler, const char* operation);

    void report(std::size_t step, std::size_t total, const std::string& text) const;
    /// Whether anyone listens: a step's text need not be made otherwise.
    bool listened() const { return static_cast<bool>(m_handler); }

private:
    ProgressHandler m_handler;
    const char* m_operation{""};
};

} // namespace OrvelSubscription
