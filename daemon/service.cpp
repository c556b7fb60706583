/*
 * Runs a D-Bus service object whose calls are checked on the bus thread, queued as jobs and run
 * one at a time by a worker thread. The worker hands replies, signals and property changes back as
 * tasks in m_posted and wakes the bus thread's poll through an eventfd; only run() executes those
 * tasks. m_mutex guards the job queue, the posted tasks, the running, stop and stale flags and the
 * last activity time, while m_healthMutex guards the cached health record that property getters
 * read. An inotify watch on the state directory marks the record stale, and the worker reloads it
 * when it has no job. run() must be called on the thread that owns the connection, and it keeps
 * serving until the service is idle after a timeout or a signal.
 */
#include "service.h"

#include "arguments.h"
#include "names.h"
#include "text.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace orveld {

namespace {

using std::string;
using std::vector;

// Output parameter name shared by every method, each of which returns one Dict.
const char* const RESULT = "result";

/// Reads the pending events of an inotify descriptor; true when one of them
/// is the health record being written or renamed into place.
bool healthRewritten(int watchFd)
{
    // Aligned so that the cast of the first record is aligned. Records are variable-length, so one
    // read can bring several of them.
    alignas(inotify_event) char buffer[4096];
    bool rewritten = false;
    // Reading until read() returns 0 or -1 drains the non-blocking descriptor, so poll stops
    // reporting events that have already been seen.
    for (;;) {
        const ssize_t size = ::read(watchFd, buffer, sizeof(buffer));
        if (size <= 0) {
            return rewritten;
        }
        // Each record is the fixed header plus len bytes of padded name. The next record therefore
        // starts sizeof(inotify_event) + len bytes later.
        for (ssize_t offset = 0; offset < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Events about the watched directory itself carry len 0 and no name, so they are
            // skipped.
            if (event->len > 0 && std::string(event->name) == "health.json") {
                rewritten = true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

// The order of steps matters here. post() writes to the eventfd, so the eventfd is made first. The
// object must exist before any task runs, the health record is read before the worker exists, and
// the bus name is taken last.
Service::Service(sdbus::IConnection& connection, std::unique_ptr<Authorizer> authorizer, const ServiceOptions& options)
    : m_connection(connection), m_authorizer(std::move(authorizer)), m_options(options)
{
    // Non-blocking, so that neither post() nor run() can block on the counter.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // The progress callback never touches the bus itself. It copies the progress values into a
    // posted task, which emits the signal on the bus thread.
    m_operations = std::make_unique<Operations>(
        m_options.root,
        [this](const OrvelSubscription::Progress& progress) {
            post([this, progress] {
                m_object->emitSignal("Progress")
                    .onInterface(INTERFACE)
                    .withArguments(progress.operation, static_cast<std::uint32_t>(progress.step),
                                   static_cast<std::uint32_t>(progress.total), progress.text);
            });
        },
        m_options.verbose);
    m_object = sdbus::createObject(m_connection, OBJECT_PATH);
    // Before the worker starts: the library is driven by one thread at a time.
    try {
        // A failed read leaves m_health default-constructed, and the service still starts. A later
        // reloadHealth() can fill it in.
        m_health = m_operations->health();
    } catch (const std::exception& error) {
        std::cerr << "orvel-subscriptiond: " << I18n("cannot read the health record: {}", error.what()) << std::endl;
    }
    registerInterface();
    watchHealth();
    // The idle deadline counts from construction, so a service that gets no call exits one
    // idleTimeout after start.
    m_lastActivity = std::chrono::steady_clock::now();
    m_worker = std::thread([this] { workerLoop(); });
    // Last: a call may arrive as soon as the name is ours.
    m_connection.requestName(BUS_NAME);
}

// Stopping flows through the worker's wait predicate. The worker still runs every job already
// queued before it returns, so the join can wait for them.
Service::~Service()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopWorker = true;
    }
    m_wakeWorker.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // The worker has already been joined, so no thread can still call into the object or the
    // operations while they are destroyed.
    m_object.reset();
    m_operations.reset();
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
    if (m_watchFd >= 0) {
        ::close(m_watchFd);
    }
}

// Registers the read-only getter and keeps a comparer built from the same get. Because of that, a
// property counts as changed exactly when its exported value differs.
template <typename Get> void Service::healthProperty(const char* name, Get get)
{
    m_object->registerProperty(name).onInterface(INTERFACE).withGetter([this, get] {
        // The bus thread reads the record here while the worker may replace it in reloadHealth().
        std::lock_guard<std::mutex> lock(m_healthMutex);
        return get(m_health);
    });
    // Fields that no property exports never count as changes. For example, RefreshFailures going
    // from 2 to 3 adds only "RefreshFailures" to the list.
    m_healthProperties.push_back({name, [get](const OrvelSubscription::HealthStatus& a,
                                              const OrvelSubscription::HealthStatus& b) { return get(a) != get(b); }});
}

// Called on the worker thread, both after a changing call and when the watch marked the record
// stale.
void Service::reloadHealth()
{
    OrvelSubscription::HealthStatus fresh;
    try {
        fresh = m_operations->health();
    } catch (const std::exception& error) {
        std::cerr << "orvel-subscriptiond: " << I18n("cannot read the health record: {}", error.what()) << std::endl;
        // On failure, the old record stays in place and no PropertiesChanged is sent.
        return;
    }
    std::vector<std::string> changed;
    {
        std::lock_guard<std::mutex> lock(m_healthMutex);
        for (const HealthProperty& property : m_healthProperties) {
            if (property.differs(m_health, fresh)) {
                changed.push_back(property.name);
            }
        }
        // The names are collected and the record replaced under one lock, so getters never see a
        // half-updated record.
        m_health = std::move(fresh);
    }
    if (!changed.empty()) {
        // The vector is copied into the task, because the signal goes out later on the bus thread.
        post([this, changed] { m_object->emitPropertiesChangedSignal(INTERFACE, changed); });
    }
}

void Service::watchHealth()
{
    // A refresh replaces the record by renaming a new file over it. The
    // directory is the library's own; made here when a host has none yet, so
    // that the first refresh of the timer is seen too.
    const std::string directory = m_operations->stateDir();
    // Failure to create the directory is ignored. In that case inotify_add_watch below fails and
    // is reported.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // If inotify_init1 fails, m_watchFd stays negative with no message, and the service simply
    // runs without the watch.
    m_watchFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // IN_MOVED_TO catches a rename over the record, and IN_CLOSE_WRITE catches a file written in
    // place.
    if (m_watchFd >= 0 && ::inotify_add_watch(m_watchFd, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        std::cerr << "orvel-subscriptiond: "
                  << I18n("cannot watch {} for the health record: {}", directory, std::strerror(errno)) << std::endl;
        ::close(m_watchFd);
        // With -1, run() polls only its first three descriptors, and health is reread only after
        // this service's own changing calls.
        m_watchFd = -1;
    }
}

void Service::registerInterface()
{
    sdbus::IObject& object = *m_object;

    // Reading methods: every local user.
    object.registerMethod("Status").onInterface(INTERFACE).withOutputParamNames(RESULT).implementedAs(
        [this](sdbus::Result<Dict>&& result) {
            // Reading methods pass a null action. enqueue turns it into an empty string, so
            // execute() skips polkit and change detection for them.
            enqueue("Status", nullptr, std::move(result), [this] { return m_operations->status(); });
        });
    object.registerMethod("Identity")
        .onInterface(INTERFACE)
        .withInputParamNames("askServer")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, bool askServer) {
            enqueue("Identity", nullptr, std::move(result),
                    [this, askServer] { return m_operations->identity(askServer); });
        });
    object.registerMethod("ListPools")
        .onInterface(INTERFACE)
        .withInputParamNames("kind", "pattern")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string kind, string pattern) {
            // Argument checks run on the bus thread inside the handler, before enqueue is reached,
            // so a bad call does not take a queue slot.
            if (kind != "available" && kind != "installed" && kind != "consumed") {
                invalidArgument(I18n("Invalid kind '{}': ListPools lists \"available\", \"installed\" or "
                                     "\"consumed\"",
                                     kind));
            }
            // Only "available" takes a pattern. For example, kind "installed" with pattern ""
            // passes this check, while kind "installed" with pattern "x" goes to invalidArgument.
            if (!pattern.empty() && kind != "available") {
                invalidArgument(I18n("Invalid pattern '{}': only the available pools are matched against a "
                                     "pattern; give an empty pattern for \"{}\"",
                                     pattern, kind));
            }
            enqueue("ListPools", nullptr, std::move(result),
                    [this, kind, pattern] { return m_operations->listPools(kind, pattern); });
        });
    object.registerMethod("ConfigGet")
        .onInterface(INTERFACE)
        .withInputParamNames("option")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string option) {
            // The job carries the option as resolved by checkOption against the library's list of
            // options, not the raw string.
            const auto named = checkOption(option, m_operations->configOptions());
            enqueue("ConfigGet", nullptr, std::move(result), [this, named] { return m_operations->configGet(named); });
        });
    object.registerMethod("ConfigList")
        .onInterface(INTERFACE)
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result) {
            enqueue("ConfigList", nullptr, std::move(result), [this] { return m_operations->configList(); });
        });

    // State-changing methods: root, or whom polkit authorises.
    object.registerMethod("Register")
        .onInterface(INTERFACE)
        .withInputParamNames("user", "password", "organization", "options")
        .withOutputParamNames(RESULT)
        .implementedAs(
            [this](sdbus::Result<Dict>&& result, string user, string password, string organization, Dict options) {
                // The options Dict is parsed here, so the job captures only the parsed form. The
                // job also keeps copies of the credentials until it runs.
                const RegisterOptions parsed = checkRegisterOptions(options);
                enqueue("Register", action::REGISTER, std::move(result), [this, user, password, organization, parsed] {
                    return m_operations->registerUser(user, password, organization, parsed);
                });
            });
    object.registerMethod("RegisterWithActivationKeys")
        .onInterface(INTERFACE)
        .withInputParamNames("organization", "keys", "options")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string organization, vector<string> keys, Dict options) {
            const RegisterOptions parsed = checkRegisterOptions(options);
            enqueue("RegisterWithActivationKeys", action::REGISTER, std::move(result),
                    [this, organization, keys, parsed] {
                        return m_operations->registerWithKeys(organization, keys, parsed);
                    });
        });
    object.registerMethod("Unregister")
        .onInterface(INTERFACE)
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result) {
            enqueue("Unregister", action::REGISTER, std::move(result), [this] { return m_operations->unregister(); });
        });
    object.registerMethod("Attach")
        .onInterface(INTERFACE)
        .withInputParamNames("pool")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string pool) {
            // Each state-changing method checks its arguments on the bus thread and names the
            // polkit action that execute() asks for callers other than root.
            checkPoolId(pool);
            enqueue("Attach", action::ATTACH, std::move(result), [this, pool] { return m_operations->attach(pool); });
        });
    object.registerMethod("AutoAttach")
        .onInterface(INTERFACE)
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result) {
            enqueue("AutoAttach", action::ATTACH, std::move(result), [this] { return m_operations->autoAttach(); });
        });
    object.registerMethod("Remove")
        .onInterface(INTERFACE)
        .withInputParamNames("serial")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string serial) {
            checkSerial(serial);
            enqueue("Remove", action::REMOVE, std::move(result),
                    [this, serial] { return m_operations->remove(serial); });
        });
    object.registerMethod("RemoveAll")
        .onInterface(INTERFACE)
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result) {
            enqueue("RemoveAll", action::REMOVE, std::move(result), [this] { return m_operations->removeAll(); });
        });
    object.registerMethod("Refresh").onInterface(INTERFACE).withOutputParamNames(RESULT).implementedAs(
        [this](sdbus::Result<Dict>&& result) {
            enqueue("Refresh", action::REFRESH, std::move(result), [this] { return m_operations->refresh(); });
        });
    object.registerMethod("Import")
        .onInterface(INTERFACE)
        .withInputParamNames("path")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string path) {
            checkAbsolutePath("path", path);
            enqueue("Import", action::IMPORT, std::move(result),
                    [this, path] { return m_operations->importArchive(path); });
        });
    object.registerMethod("Export")
        .onInterface(INTERFACE)
        .withInputParamNames("path", "products")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string path, vector<string> products) {
            checkAbsolutePath("path", path);
            checkProductIds(products);
            enqueue("Export", action::EXPORT, std::move(result),
                    [this, path, products] { return m_operations->exportArchive(path, products); });
        });
    object.registerMethod("ConfigSet")
        .onInterface(INTERFACE)
        .withInputParamNames("option", "value")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, string option, string value) {
            const auto named = checkOption(option, m_operations->configOptions());
            enqueue("ConfigSet", action::CONFIGURE, std::move(result),
                    [this, named, value] { return m_operations->configSet(named, value); });
        });
    object.registerMethod("Clean").onInterface(INTERFACE).withOutputParamNames(RESULT).implementedAs(
        [this](sdbus::Result<Dict>&& result) {
            enqueue("Clean", action::CLEAN, std::move(result), [this] { return m_operations->clean(); });
        });

    object.registerMethod("ListRepositories")
        .onInterface(INTERFACE)
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result) {
            enqueue("ListRepositories", nullptr, std::move(result),
                    [this] { return m_operations->listRepositories(); });
        });
    object.registerMethod("SetRepositoriesEnabled")
        .onInterface(INTERFACE)
        .withInputParamNames("labels", "enabled")
        .withOutputParamNames(RESULT)
        .implementedAs([this](sdbus::Result<Dict>&& result, vector<string> labels, bool enabled) {
            checkLabels(labels);
            enqueue("SetRepositoriesEnabled", action::REPOS, std::move(result),
                    [this, labels, enabled] { return m_operations->setRepositoriesEnabled(labels, enabled); });
        });

    // Progress carries the operation name, the current step and the total as unsigned 32-bit
    // values, and a text.
    object.registerSignal("Progress")
        .onInterface(INTERFACE)
        .withParameters<string, std::uint32_t, std::uint32_t, string>("operation", "step", "total", "text");
    object.registerSignal("EntitlementsChanged").onInterface(INTERFACE);
    object.registerSignal("RepositoriesChanged").onInterface(INTERFACE);

    using Health = OrvelSubscription::HealthStatus;
    healthProperty("Registered", [](const Health& h) { return h.registered; });
    healthProperty("ContentAccessMode", [](const Health& h) { return h.contentAccessMode; });
    // Time values are exported as signed 64-bit integers.
    healthProperty("IdentityNotAfter", [](const Health& h) { return static_cast<std::int64_t>(h.identityNotAfter); });
    healthProperty("EarliestNotAfter", [](const Health& h) { return static_cast<std::int64_t>(h.earliest.notAfter); });
    healthProperty("EarliestSerial", [](const Health& h) { return h.earliest.serial; });
    healthProperty("LastSuccessfulRefresh",
                   [](const Health& h) { return static_cast<std::int64_t>(h.lastSuccessfulRefresh); });
    healthProperty("LastFailure", [](const Health& h) { return static_cast<std::int64_t>(h.lastFailure); });
    healthProperty("LastFailureCause", [](const Health& h) { return h.lastFailureCause; });
    healthProperty("RefreshFailures", [](const Health& h) { return static_cast<std::uint64_t>(h.refreshFailures); });
    healthProperty("ClockSkew", [](const Health& h) { return static_cast<std::int64_t>(h.clockSkew); });
    healthProperty("ClockSkewKnown", [](const Health& h) { return h.clockSkewKnown; });
    // Each certificate is exported as a struct of its serial, its product and its end time.
    healthProperty("Certificates", [](const Health& h) {
        std::vector<sdbus::Struct<std::string, std::string, std::int64_t>> certificates;
        for (const auto& certificate : h.certificates) {
            certificates.emplace_back(certificate.serial, certificate.product,
                                      static_cast<std::int64_t>(certificate.notAfter));
        }
        return certificates;
    });
    healthProperty("LastIdentityRenewal",
                   [](const Health& h) { return static_cast<std::int64_t>(h.lastIdentityRenewal); });
    // Must come after every method, signal and property is registered on the object.
    object.finishRegistration();
}

// This is only meaningful inside a method handler, which is where enqueue() calls it.
Caller Service::currentCaller() const
{
    const sdbus::Message* message = m_object->getCurrentlyProcessedMessage();
    Caller caller;
    // The sender's unique bus name is used for the polkit check and in log lines.
    caller.busName = message->getSender();
    // The bus daemon's word for the connection's uid, not the caller's.
    caller.uid = message->getCredsUid();
    return caller;
}

void Service::enqueue(const char* method, const char* action, sdbus::Result<Dict>&& result, std::function<Dict()> work)
{
    // The reply is held through a shared_ptr. This keeps the lambdas that capture it copyable, as
    // std::function requires, so a posted task can own the reply.
    Job job{method, action ? action : "", currentCaller(), std::move(work),
            std::make_shared<sdbus::Result<Dict>>(std::move(result))};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only waiting jobs are counted, not the running one. With one running and MAX_QUEUED (16)
        // waiting, the next call is refused as Busy, and sdbus-c++ turns the exception into an
        // error reply.
        if (m_jobs.size() >= MAX_QUEUED) {
            throw sdbus::Error(error::BUSY,
                               I18n("{} calls are already waiting; call {} again later", m_jobs.size(), method));
        }
        m_jobs.push_back(std::move(job));
        // Each accepted call pushes the idle deadline back.
        m_lastActivity = std::chrono::steady_clock::now();
    }
    m_wakeWorker.notify_one();
}

void Service::workerLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The worker wakes for a stop request, a queued job, or a stale health record.
            m_wakeWorker.wait(lock, [this] { return m_stopWorker || !m_jobs.empty() || m_healthStale; });
            // Jobs take priority over a stale record. The record is reloaded only when no job is
            // waiting, and not while stopping.
            if (m_jobs.empty() && m_healthStale && !m_stopWorker) {
                m_healthStale = false;
                // The lock is released before the reload, because reloadHealth() takes
                // m_healthMutex and calls into the library.
                lock.unlock();
                reloadHealth();
                continue;
            }
            // This point is reached only with m_stopWorker set. The queue is already drained, so
            // the worker ends.
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // m_running covers the gap after the job leaves the queue, so idle() does not report
            // idle while a job executes.
            m_running = true;
        }
        execute(job);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            m_lastActivity = std::chrono::steady_clock::now();
        }
        // The bus thread recomputes its idle deadline.
        post([] {});
    }
}

// Every path leaves exactly one posted reply: results, AccessDenied, the library's own
// sdbus::Error, or FAILED.
void Service::execute(Job& job)
{
    // The reply is copied out of the job so that each posted lambda shares the same pending call.
    const Reply reply = job.reply;
    try {
        // Root (uid 0) and the reading methods skip the authoriser. Every other state-changing
        // call needs a positive decision.
        if (!job.action.empty() && job.caller.uid != 0) {
            const Decision decision = m_authorizer->check(job.caller, job.action);
            if (!decision.allowed) {
                const std::string message =
                    I18n("{} needs root or the polkit authorisation {}: {}", job.method, job.action, decision.reason);
                std::cerr << "orvel-subscriptiond: "
                          << I18n("refused {} for uid {} ({}): {}", job.method, job.caller.uid, job.caller.busName,
                                  decision.reason)
                          << std::endl;
                post([reply, message] { reply->returnError(sdbus::Error(error::ACCESS_DENIED, message)); });
                return;
            }
        }
        if (m_options.verbose) {
            std::cerr << "orvel-subscriptiond: "
                      << I18n("{} for uid {} ({})", job.method, job.caller.uid, job.caller.busName) << std::endl;
        }
        // begin() comes before the snapshots below, so they are taken within the same operation as
        // the work.
        m_operations->begin();
        const bool changing = !job.action.empty();
        // Snapshots are taken only for changing calls. For example, a Remove that drops serial
        // "A1" makes the sets differ and sends EntitlementsChanged.
        const std::set<std::string> before = changing ? m_operations->entitlementSerials() : std::set<std::string>();
        const std::string repositoriesBefore = changing ? m_operations->repositoryDefinitions() : std::string();
        Dict result = job.work();
        if (changing && m_operations->entitlementSerials() != before) {
            post([this] { m_object->emitSignal("EntitlementsChanged").onInterface(INTERFACE); });
        }
        if (changing && m_operations->repositoryDefinitions() != repositoriesBefore) {
            post([this] { m_object->emitSignal("RepositoriesChanged").onInterface(INTERFACE); });
        }
        if (changing) {
            // PropertiesChanged is posted here, before the reply below. Since m_posted is FIFO,
            // clients see the new properties by the time their call returns.
            reloadHealth();
        }
        post([reply, result = std::move(result)] { reply->returnResults(result); });
    } catch (const sdbus::Error& error) {
        // Errors raised by the library as sdbus::Error pass to the caller unchanged. Any other
        // exception is logged and becomes FAILED with the method name.
        post([reply, error] { reply->returnError(error); });
    } catch (const std::exception& error) {
        const std::string message = I18n("{} failed: {}", job.method, error.what());
        std::cerr << "orvel-subscriptiond: " << message << std::endl;
        post([reply, message] { reply->returnError(sdbus::Error(error::FAILED, message)); });
    }
}

// Safe to call from any thread. Tasks run in the order they were posted.
void Service::post(std::function<void()> task)
{
    {
        // The task is queued before the eventfd is written, so a woken bus thread always finds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    // A full counter still wakes the bus thread.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof(one));
}

// Runs until the queue is empty, including tasks posted while it runs.
void Service::runPosted()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_posted.empty()) {
                return;
            }
            // Each task runs with m_mutex released, so the worker can keep posting and queueing
            // while replies go out.
            task = std::move(m_posted.front());
            m_posted.pop_front();
        }
        try {
            task();
        } catch (const sdbus::Error& error) {
            // The caller may have gone away meanwhile; the next call must
            // still be served.
            std::cerr << "orvel-subscriptiond: " << error.getMessage() << std::endl;
        }
    }
}

// The service is idle only when no job waits or runs and no reply or signal is still undelivered.
bool Service::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.empty() && !m_running && m_posted.empty();
}

int Service::run()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The descriptor turns SIGTERM and SIGINT into poll events, so a signal is handled between
    // iterations rather than in a handler.
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }

    bool stopping = false;
    // Releasing the name once is enough. The loop keeps serving until idle() holds, so calls
    // already received still get their replies.
    const auto stop = [&] {
        if (!stopping) {
            stopping = true;
            m_connection.releaseName(BUS_NAME);
        }
    };
    for (;;) {
        runPosted();
        // runPosted() runs between requests, so replies produced meanwhile go out without waiting
        // for the next poll.
        while (m_connection.processPendingRequest()) {
            runPosted();
        }
        // While stopping, a job finishing triggers the worker's empty post, which wakes poll so
        // that this check runs again.
        if (stopping && idle()) {
            break;
        }

        const sdbus::IConnection::PollData pollData = m_connection.getEventLoopPollData();
        int timeout = pollData.getPollTimeout();
        // The idle deadline is only computed when nothing is running, so a long job never hits the
        // timeout.
        if (!stopping && m_options.idleTimeout.count() > 0 && idle()) {
            std::chrono::steady_clock::time_point deadline;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                deadline = m_lastActivity + m_options.idleTimeout;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Once the deadline has passed, the service starts stopping, and the next iteration
            // breaks as soon as it is idle.
            if (left.count() <= 0) {
                stop();
                continue;
            }
            // duration_cast truncates, so 1 ms is added to avoid waking just before the deadline
            // (1500.7 ms left gives 1501). The 24-hour cap, 86,400,000 ms, keeps the value within
            // an int.
            const int leftMs = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 24 * 3600 * 1000));
            // A negative timeout from the bus means "wait forever", so the idle deadline alone
            // bounds the wait.
            timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
        }

        pollfd fds[4] = {
            {pollData.fd, pollData.events, 0}, {m_wakeFd, POLLIN, 0}, {signalFd, POLLIN, 0}, {m_watchFd, POLLIN, 0}};
        // When there is no inotify descriptor, the fourth entry is left out of the poll.
        const int ready = ::poll(fds, m_watchFd >= 0 ? 4 : 3, timeout);
        // EINTR only repeats the loop. Every other poll failure ends run() with an exception,
        // after closing the signal descriptor.
        if (ready < 0 && errno != EINTR) {
            ::close(signalFd);
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[1].revents & POLLIN) {
            // Reading the eventfd resets its counter to zero, so many posts need only one read.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof(count));
        }
        // Other files changing in the directory do not mark the record stale. Only the health
        // record does.
        if (m_watchFd >= 0 && (fds[3].revents & POLLIN) && healthRewritten(m_watchFd)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_healthStale = true;
            }
            // The worker decides when to reload, so the bus thread never calls into the library
            // for this.
            m_wakeWorker.notify_all();
        }
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info{};
            // The pending signal is read so that the descriptor stops being readable.
            [[maybe_unused]] const ssize_t got = ::read(signalFd, &info, sizeof(info));
            stop();
        }
    }
    ::close(signalFd);
    // The exit code is 0 on both the idle and the signal path.
    return 0;
}

} // namespace orveld
