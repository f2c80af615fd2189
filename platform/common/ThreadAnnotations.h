#pragma once
// Lock annotations for Clang's thread-safety analysis (scripts/thread-safety);
// empty for every other compiler.

#if defined(__clang__)
#define ORTOLAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORTOLAN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) ORTOLAN_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ORTOLAN_THREAD_ANNOTATION(scoped_lockable)

// Members read and written only with the lock held; PT_ for what a pointer
// points to.
#define GUARDED_BY(x) ORTOLAN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORTOLAN_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before or after the ones named.
#define ACQUIRED_BEFORE(...) ORTOLAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORTOLAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) ORTOLAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORTOLAN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes or gives back the lock (no argument: the object itself).
#define ACQUIRE(...) ORTOLAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORTOLAN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORTOLAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORTOLAN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORTOLAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it.
#define EXCLUDES(...) ORTOLAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) ORTOLAN_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS ORTOLAN_THREAD_ANNOTATION(no_thread_safety_analysis)
