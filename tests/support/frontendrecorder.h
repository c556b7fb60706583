#pragma once

// A front end for tests: handlers that record what the library asked and
// told, installed for one scope.

#include <orvel-subscription/callbacks.h>
#include <orvel-subscription/frontend.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FrontEndRecorder {
public:
    struct Message {
        OrvelSubscription::MessageLevel level;
        std::string text;
        bool shown; ///< isVerbose() while the sink ran: the console would have shown it
    };

    /// What the chooser answers; without one it cancels.
    std::function<std::optional<std::string>(const std::vector<OrvelSubscription::Organization>&)> answer;

    std::vector<std::vector<OrvelSubscription::Organization>> choices;
    std::vector<OrvelSubscription::Progress> progress;
    std::vector<Message> messages;

    OrvelSubscription::Callbacks callbacks()
    {
        OrvelSubscription::Callbacks handlers;
        handlers.chooseOrganization = [this](const std::vector<OrvelSubscription::Organization>& offered) {
            choices.push_back(offered);
            return answer ? answer(offered) : std::nullopt;
        };
        handlers.progress = [this](const OrvelSubscription::Progress& step) { progress.push_back(step); };
        handlers.message = [this](OrvelSubscription::MessageLevel level, const std::string& text) {
            messages.push_back({level, text, OrvelSubscription::isVerbose()});
        };
        return handlers;
    }

    /// The texts of the messages of level.
    std::vector<std::string> texts(OrvelSubscription::MessageLevel level) const
    {
        std::vector<std::string> found;
        for (const Message& message : messages) {
            if (message.level == level) {
                found.push_back(message.text);
            }
        }
        return found;
    }
};

/// Installs handlers for one scope; the console behaviour comes back after.
class InstalledCallbacks {
public:
    explicit InstalledCallbacks(OrvelSubscription::Callbacks handlers)
    {
        OrvelSubscription::setCallbacks(std::move(handlers));
    }
    ~InstalledCallbacks() { OrvelSubscription::setCallbacks({}); }
    InstalledCallbacks(const InstalledCallbacks&) = delete;
    InstalledCallbacks& operator=(const InstalledCallbacks&) = delete;
};

} // namespace testsupport
