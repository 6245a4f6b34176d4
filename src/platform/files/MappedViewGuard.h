// Keeps a mapped view of a file from killing the process when another
// program cuts the file short under it.
//
// Reading a page of a shared mapping that the file no longer reaches raises
// SIGBUS. The guard owns the process's SIGBUS handler (set once, at the
// first range guarded): a fault inside a guarded range marks the range's
// flag, puts zero pages in place of the whole range and lets the read go
// on, so that the reader finds zeros and then the flag, at no cost to reads
// that do not fault. Any other SIGBUS goes to the handler that was set
// before (the default action where there was none), as if the guard were
// not there. Threads may guard, release and fault at once; a forked child
// keeps the guard over the views it inherits.
#pragma once

#include <atomic>
#include <cstddef>

namespace qx {

struct MappedViewGuardSlot;

// Guards [begin, begin + length), a whole mapping of this process: a read
// there that faults with SIGBUS sets `*truncated` (which must outlive the
// guard) and finds zeros there from then on. Null when faults can not be
// caught (the SIGBUS handler could not be set, or another tool keeps the
// signal for itself); the mapping is then not to be read where the file
// may be cut. REQUIRES: the range is not guarded already.
MappedViewGuardSlot* GuardMappedView(const void* begin, size_t length, std::atomic<bool>* truncated);

// Ends the guard; the mapping may then be unmapped. Null does nothing.
void ReleaseMappedView(MappedViewGuardSlot* slot);

}  // namespace qx
