// Waitable synchronisation objects with the operating system's wait rules:
// events (manual-reset and auto-reset), owned recursive mutexes, and waits for
// one object or for any of several, answered with the usual wait codes.
//
// A handle is a reference to a shared object: every `Create*` gives the caller
// one reference, `CloseHandle` drops it, and a wait keeps its own references
// while it runs, so a handle closed during a wait stays valid for that wait.
// A mutex belongs to the thread that took it; a thread that ends while owning
// one leaves it abandoned, and the next thread that takes it is told so
// (`kWaitAbandoned0` + index). Every function is safe for concurrent use from
// any thread.
//
// Objects keep all their state and their lock inside themselves, so a handle
// may be created by one module of the process (a loaded library carrying its
// own copy of this code) and waited on or signalled by another.
#pragma once

#include <cstdint>
#include <span>

namespace qx {

// Results of the waits, and the time-out that never passes.
inline constexpr uint32_t kWaitObject0 = 0;       // + index of the signalled object
inline constexpr uint32_t kWaitAbandoned0 = 128;  // + index of an abandoned mutex, now owned
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;  // errno tells why
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// The most handles one wait accepts, as on the original platform.
inline constexpr size_t kMaximumWaitObjects = 64;

class SyncObject;
using THandle = SyncObject*;

// A new event, signalled when `initialState`. A manual-reset event stays
// signalled until `ResetEvent`; an auto-reset event lets one wait through and
// resets itself.
THandle CreateEvent(bool manualReset, bool initialState);
// A new mutex, owned by the calling thread when `initialOwner`.
THandle CreateMutex(bool initialOwner);

// False (errno EINVAL) for a null handle or one that is not an event.
bool SetEvent(THandle event);
bool ResetEvent(THandle event);
// Gives up one level of ownership. False (errno EPERM) when the handle is not
// a mutex owned by the calling thread; nothing changes then.
bool ReleaseMutex(THandle mutex);
// Drops the caller's reference; the object goes with its last reference.
bool CloseHandle(THandle handle);
// Another reference to the same object, to be closed on its own; null for a
// null handle.
THandle DuplicateHandle(THandle handle);

// Waits until the object is signalled (taking it: an auto-reset event resets,
// a mutex becomes owned) or `timeoutMs` has passed (kInfinite: never).
uint32_t WaitForSingleObject(THandle handle, uint32_t timeoutMs);
// Waits for any of the objects. When several are signalled, the lowest index
// is taken and only that one. kWaitFailed (errno EINVAL) for an empty list,
// more than kMaximumWaitObjects handles, or a null handle.
uint32_t WaitForMultipleObjects(std::span<const THandle> handles, uint32_t timeoutMs);

// The calling thread's system-wide id (never 0).
uint32_t GetCurrentThreadId();

}  // namespace qx
