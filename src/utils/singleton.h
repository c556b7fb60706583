#pragma once

#include <atomic>
#include <mutex>

// Process-wide objects (the facade, the configuration, the consumer identity,
// the installed products) are created on first use under a per-type mutex and
// never destroyed, so that nothing depends on the order of static destruction.
template <typename T> class Singleton {
public:
    static T* instance()
    {
        T* object = m_instance.load(std::memory_order_acquire);
        if (object) {
            return object;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        object = m_instance.load(std::memory_order_relaxed);
        if (!object) {
            object = new T();
            m_instance.store(object, std::memory_order_release);
        }
        return object;
    }

private:
    static inline std::atomic<T*> m_instance{nullptr};
    static inline std::mutex m_mutex;
};
