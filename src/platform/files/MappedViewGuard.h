// Keeps a mapped view of a file from killing the process when another
// program cuts the file short under it.
//
// Reading a page of a shared mapping that the file no longer reaches raises
// SIGBUS. The guard sets the process's SIGBUS handler once, at the first
// range guarded: a fault inside a guarded range marks the range's flag,
// puts zero pages in place of the whole range and lets the read go on, so
// that the reader finds zeros and then the flag, at no cost to reads that
// do not fault. Any other SIGBUS goes to the action that was set before,
// as the kernel would have delivered it (its reset, its mask, the default
// action where there was none, nothing for a signal sent where it was
// ignored), and blocking calls go on after it as they did before. Threads
// may guard, release and fault at once; a forked child keeps the guard over
// the views it inherits.
//
// A handler the program sets after the guard's takes the signal back: the
// guard hands out no range from then on (views handed out before are safe
// only while that handler passes faults on to the guard's). A thread that
// keeps SIGBUS blocked is not guarded: the kernel gives a fault there the
// default action, whatever the handler.
#pragma once

#include <atomic>
#include <cstddef>

namespace qx {

struct MappedViewGuardSlot;

// Guards [begin, begin + length), a whole mapping of this process: a read
// there that faults with SIGBUS sets `*truncated` (which must outlive the
// guard) and finds zeros there from then on. Null when faults can not be
// caught (the SIGBUS handler could not be set, another tool keeps the
// signal for itself, or a handler set since the guard's took it back); the
// mapping is then not to be read where the file may be cut. REQUIRES: the range is not guarded already.
MappedViewGuardSlot* GuardMappedView(const void* begin, size_t length, std::atomic<bool>* truncated);

// Ends the guard; the mapping may then be unmapped. Null does nothing.
void ReleaseMappedView(MappedViewGuardSlot* slot);

}  // namespace qx
