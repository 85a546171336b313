#pragma once

// A mutex, its lock and a condition variable that say in code what they guard, for clang's
// thread-safety analysis (-Wthread-safety): a field marked GUARDED_BY(m) may be reached only
// with m held, and the build that checks it fails otherwise. The standard types carry no such
// marks. Other compilers see plain wrappers.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MIVORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MIVORA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) MIVORA_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY MIVORA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(m) MIVORA_THREAD_ATTRIBUTE(guarded_by(m))
#define REQUIRES(...) MIVORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MIVORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIVORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MIVORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MIVORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace mivora {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() RELEASE() { mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& mutex_;
};

// Waits with a held Mutex, which it lets go of while asleep. Callers loop on their condition,
// which the analysis then sees read under the mutex.
class CondVar {
public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }
    // Whether it was woken before `deadline`.
    bool wait_until(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        const bool woken = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    void notify_all() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};

} // namespace mivora
