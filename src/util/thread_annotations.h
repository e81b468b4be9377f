/*
 * Routes the lock annotations through VARBO_TSA, so that a single compiler test decides whether
 * they become attributes or vanish.
 */
#pragma once
// Clang's thread-safety attributes; empty elsewhere.

#if defined(__clang__)
#define VARBO_TSA(x) __attribute__((x))
#else
#define VARBO_TSA(x)
#endif

#define GUARDED_BY(x) VARBO_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) VARBO_TSA(pt_guarded_by(x))
#define REQUIRES(...) VARBO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VARBO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VARBO_TSA(acquired_after(__VA_ARGS__))
