// Clang's thread-safety analysis attributes behind short macros. Under GCC
// (and any compiler without the attributes) they expand to nothing, so they
// cost nothing anywhere; scripts/check-thread-safety compiles the files that
// use them with Clang and -Wthread-safety, so a member read or written
// without the mutex that guards it fails the check.
//
//   class Queue {
//     core::Mutex mu_;
//     std::deque<Item> items_ TARVO_GUARDED_BY(mu_);
//     void DropLocked() TARVO_REQUIRES(mu_);
//   };
//
// The mutex types that carry the capability are in corelib/core/mutex.h:
// the standard library's std::mutex carries none, so a member guarded by a
// std::mutex is not checked.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define TARVO_THREAD_ANNOTATION_(x) __attribute__((x))
#endif
#endif
#ifndef TARVO_THREAD_ANNOTATION_
#define TARVO_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are capabilities (a mutex); the text names the kind
// in the analysis' messages.
#define TARVO_CAPABILITY(name) TARVO_THREAD_ANNOTATION_(capability(name))
// An object that holds a capability for its lifetime (a scoped lock).
#define TARVO_SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION_(scoped_lockable)

// A member that may be read or written only while the mutex is held
// (read while it is held shared, written while it is held exclusively).
#define TARVO_GUARDED_BY(mu) TARVO_THREAD_ANNOTATION_(guarded_by(mu))
// A pointer member whose pointee is guarded by the mutex.
#define TARVO_PT_GUARDED_BY(mu) TARVO_THREAD_ANNOTATION_(pt_guarded_by(mu))

// A function callers must call with the mutex(es) held, exclusively or at
// least shared.
#define TARVO_REQUIRES(...) TARVO_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define TARVO_REQUIRES_SHARED(...) TARVO_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// A function that takes the mutex(es) itself: callers must not hold them.
#define TARVO_EXCLUDES(...) TARVO_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// A function that acquires or releases the capability (the mutex's own
// lock and unlock, a scoped lock's constructor and destructor); with no
// argument, the object itself.
#define TARVO_ACQUIRE(...) TARVO_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define TARVO_ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define TARVO_RELEASE(...) TARVO_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TARVO_RELEASE_SHARED(...) TARVO_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define TARVO_RELEASE_GENERIC(...) TARVO_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TARVO_TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TARVO_TRY_ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
// Tells the analysis the capability is held from here on (checked at run
// time by the function, not by the analysis).
#define TARVO_ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION_(assert_capability(x))
#define TARVO_ASSERT_SHARED_CAPABILITY(x) TARVO_THREAD_ANNOTATION_(assert_shared_capability(x))
// A function that returns a reference to the given capability.
#define TARVO_RETURN_CAPABILITY(x) TARVO_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function. Every use says beside it why the
// function is safe where the analysis cannot see it.
#define TARVO_NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION_(no_thread_safety_analysis)
