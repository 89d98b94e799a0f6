// Thread-safety annotations that clang checks with -Wthread-safety (empty on other compilers).
//
// A mutex type is a capability; a field that a mutex guards says so with `ZELK_GUARDED_BY`; a
// function that expects a lock held says `ZELK_REQUIRES`, one that takes a lock itself and must
// not be entered with it held says `ZELK_EXCLUDES`. Scoped locks say what they acquire in their
// constructor and release in their destructor. State read deliberately without the lock (atomic
// mirrors for the idle test and the dump) is atomic and not annotated; its comment says why.
#pragma once

#if defined(__clang__)
#define ZELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELK_THREAD_ANNOTATION(x)
#endif

#define ZELK_CAPABILITY(name) ZELK_THREAD_ANNOTATION(capability(name))
#define ZELK_SCOPED_CAPABILITY ZELK_THREAD_ANNOTATION(scoped_lockable)
#define ZELK_GUARDED_BY(m) ZELK_THREAD_ANNOTATION(guarded_by(m))
#define ZELK_PT_GUARDED_BY(m) ZELK_THREAD_ANNOTATION(pt_guarded_by(m))
#define ZELK_REQUIRES(...) ZELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZELK_ACQUIRE(...) ZELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZELK_RELEASE(...) ZELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZELK_EXCLUDES(...) ZELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZELK_ACQUIRED_BEFORE(...) ZELK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZELK_ACQUIRED_AFTER(...) ZELK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZELK_RETURN_CAPABILITY(x) ZELK_THREAD_ANNOTATION(lock_returned(x))
#define ZELK_ASSERT_CAPABILITY(x) ZELK_THREAD_ANNOTATION(assert_capability(x))
// For the few functions whose locking the analysis cannot follow (a lock handed over in a
// shared pointer, a standard condition variable's wait); each use says why.
#define ZELK_NO_THREAD_SAFETY_ANALYSIS ZELK_THREAD_ANNOTATION(no_thread_safety_analysis)
