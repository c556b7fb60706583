#pragma once

// Runs a piece of a test on a thread with a small stack, so that code whose
// stack use grows with its input fails (with a crash) at sizes where the
// default 8 MiB main-thread stack would still hide it.

#include <pthread.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace testsupport {

/// The stack of a thread that some callers of the library run on (and the
/// size that musl gives every thread's).
constexpr std::size_t SMALL_STACK = 2 * 1024 * 1024;

/// Calls work on a new thread with a stack of stackBytes and waits for it.
/// An exception thrown by work is rethrown here.
inline void runOnSmallStack(const std::function<void()>& work, std::size_t stackBytes = SMALL_STACK)
{
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr error;
    } job{&work, nullptr};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* job = static_cast<Job*>(arg);
            try {
                (*job->work)();
            } catch (...) {
                job->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error(std::string("pthread_create: ") + std::strerror(rc));
    }
    pthread_join(thread, nullptr);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

} // namespace testsupport
