// Clang's thread-safety annotations, and the mutex types they understand.
//
// A field marked GUARDED_BY(mu_) may be read or written only while mu_ is
// held; a function marked REQUIRES(mu_) is called with it held, EXCLUDES(mu_)
// without. Clang checks this at compile time with -Wthread-safety (the
// CORVANE_THREAD_SAFETY build in ./run_tests); other compilers see nothing.
// std::mutex carries no annotations, so annotated code locks a Mutex (or a
// RecursiveMutex) with a MutexLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for as long as it lives.
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
// A field that is read or written only with the lock held.
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
// A lock taken, when both are needed, after (before) the ones named.
#define ACQUIRED_AFTER(...) CORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the lock (REQUIRES) or must not hold it (EXCLUDES).
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (ACQUIRE) or lets go of (RELEASE) the lock.
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to this lock.
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis the lock is held here (checked by nothing).
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
// Leaves one function out of the analysis; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace corvane {

// std::mutex as a capability the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Condition variable waits. The caller holds this Mutex through a
  // MutexLock; the wait lets go of it while it sleeps and holds it again
  // before it returns. Test the condition in the caller's loop, where the
  // analysis sees the lock held (it cannot see that in a predicate lambda).
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held);
    held.release();
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    std::cv_status status = cv.wait_until(held, deadline);
    held.release();
    return status;
  }

 private:
  std::mutex mu_;
};

// std::recursive_mutex as a capability. The analysis does not know that the
// holder may take it again, so an annotated function that already holds it
// calls the REQUIRES form of a helper rather than locking a second time.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a Mutex or RecursiveMutex from construction to the end of the scope,
// like std::scoped_lock.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

}  // namespace corvane
