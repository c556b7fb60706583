#pragma once

/// \file
/// What the library asks a front end and tells it while an operation runs.
//
// A command, a system service and a graphical tool each talk to their user in
// their own way, so the library never decides it for them: a front end
// installs the handlers it has, and the library calls them instead of reading
// standard input or writing standard output. A handler left empty keeps the
// console behaviour: the organisation is asked on standard input, progress is
// not shown, and messages are echoed to standard output when verbose.
//
// The handlers are process-wide. Install them before the first operation and
// do not change them while one runs; the library calls them on the thread
// that called the operation, never concurrently, and never while holding a
// lock a handler could need (a handler may call read-only functions of the
// library). An exception thrown by a handler is caught by the library and
// treated as a cancel (chooser) or ignored (progress, messages).

#include <orvel-subscription/export.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OrvelSubscription {

/// One organisation (owner) the user registering is a member of.
struct Organization {
    std::string key;         ///< The key --org and registerClient take.
    std::string displayName; ///< The server's display name; the key when it has none.
};

/// Called when registering without an organisation for an account that has
/// several, with all of them in the server's order. Returns the chosen key,
/// or std::nullopt to cancel the registration, which then fails (code 2)
/// with a message saying so and sends nothing more to the server. A key that
/// is not one of the choices fails as "Not valid organization name.".
using OrganizationChooser = std::function<std::optional<std::string>(const std::vector<Organization>& choices)>;

/// The operations that report progress, as Progress::operation names them:
/// autoAttach one step per installed product, before it is attached or
/// skipped; import one step per file of the bundle as it is read (total 0:
/// the archive is streamed), one as the bundle is checked and one as the
/// files are installed, all or none; refresh one step per certificate fetched, then per
/// certificate removed; registerWithActivationKeys one step per entitlement
/// certificate fetched once the host is registered.
namespace Operation {
inline constexpr const char* AutoAttach = "autoAttach";                     ///< autoAttach()
inline constexpr const char* Import = "import";                             ///< import()
inline constexpr const char* Refresh = "refresh";                           ///< refresh()
inline constexpr const char* ActivationKeys = "registerWithActivationKeys"; ///< registerWithActivationKeys()
} // namespace Operation

/// One step of a long operation: step counts from 1 to total; total is 0
/// while it is not known yet. text is a translated line for the user, such
/// as "Attaching QXOS core 8" or "Installing certificate 1A2B".
struct Progress {
    std::string operation; ///< One of Operation.
    std::size_t step{0};   ///< This step, from 1.
    std::size_t total{0};  ///< The number of steps; 0 while not known.
    std::string text;      ///< What the step does, translated.
};
/// Called for each step of a long operation.
using ProgressHandler = std::function<void(const Progress& progress)>;

/// The severity of a message, in the order of the log's levels.
enum class MessageLevel { Info = 0, Warning = 1, Error = 2, Debug = 3 };

/// Receives every message the library logs, translated, at every level,
/// whether or not verbose output is on; the log file is written as before.
/// Private keys and passwords are never part of a message.
///
/// While the sink runs, OrvelSubscription::isVerbose() (frontend.h) is true
/// exactly when the console would have shown the message: verbose output is
/// on, or the message is one the library shows whatever the setting (the
/// insecure-connection and configuration-save warnings, a log file that
/// cannot be written, the wait for another operation, and the request traces
/// that the OV_DEBUG_PRINT_* variables switch on, at level Debug).
using MessageSink = std::function<void(MessageLevel level, const std::string& text)>;

/// The handlers of a front end; an empty one keeps the console behaviour.
struct Callbacks {
    OrganizationChooser chooseOrganization; ///< Asked for the organisation when registering.
    ProgressHandler progress;               ///< Told each step of a long operation.
    MessageSink message;                    ///< Receives every logged message.
};

/// Installs the front end's handlers, replacing all three at once; an empty
/// Callbacks{} puts the console behaviour back.
ORVEL_EXPORT void setCallbacks(Callbacks callbacks);

/// The handlers in force.
ORVEL_EXPORT Callbacks callbacks();

} // namespace OrvelSubscription
