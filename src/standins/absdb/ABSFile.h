// The embedded database pack's file: the 16-byte signature "ABS0LUTEDATABASE"
// (the fourth character is the digit zero) followed by a SQLite database.
//
// SQLite reaches such a file through the VFS "absdb", a shim over the
// system's default VFS that keeps the signature in front and shifts every
// read, write, truncation and size of the main database file past it. The
// journal and temporary files are the default VFS's own. The shim offers
// only the first version of the I/O methods (no shared memory, no memory
// mapping), so a file under it always uses a rollback journal.
//
// Thread-safety: RegisterABSVfs may be called from any thread; the shim
// itself is as safe as the VFS under it.
#pragma once

#include <string>
#include <string_view>

namespace qx::absdb {

inline constexpr std::string_view kABSSignature = "ABS0LUTEDATABASE";
inline constexpr const char* kABSVfsName = "absdb";

// Registers the shim with the plain SQLite library (once; loads the library).
void RegisterABSVfs();

// The URI that opens `fileName` through the shim (pass SQLITE_OPEN_URI).
std::string ABSFileUri(std::string_view fileName);

// Whether the file begins with the signature. A missing file gives false.
bool HasABSSignature(const std::string& fileName);

}  // namespace qx::absdb
