/*
 * Implements the "absdb" VFS as a wrapper around SQLite's default VFS. RegisterABSVfs builds one
 * static sqlite3_vfs whose open routine puts a ShimFile header in front of the base VFS's own file
 * object and then checks or writes the signature; every other VFS call passes straight through.
 * Each I/O method of an opened file forwards to the base file, adding the ShimFile's shift to
 * offsets and sizes, and that shift is nonzero only for the main database. ABSFileUri builds a URI
 * that names this VFS, and HasABSSignature reads the signature with plain POSIX calls, without
 * going through SQLite.
 */
#include "standins/absdb/ABSFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/classes/Exceptions.h"
#include "platform/files/Paths.h"
#include "sqlite/SQLite3.h"

namespace qx::absdb {

namespace {

// The number of bytes the signature takes up, and so how far every main-database offset moves: 16
// for the signature in the header.
constexpr sqlite3_int64 kShift = static_cast<sqlite3_int64>(kABSSignature.size());

// A file of the shim: the default VFS's file object follows this header in
// the same block (szOsFile covers both).
struct ShimFile {
  // Kept first: the sqlite3_file* that SQLite passes in points here, and Shim casts it to the
  // whole struct.
  sqlite3_file base;
  // Points just past this struct, into the same block, at the base VFS's file object; ShimOpen
  // sets it.
  sqlite3_file* real;
  sqlite3_int64 shift;  // kShift for the main database, 0 for every other file
};

// Valid only for files opened by ShimOpen, whose block starts with a ShimFile.
ShimFile& Shim(sqlite3_file* file) {
  return *reinterpret_cast<ShimFile*>(file);
}
sqlite3_file* Real(sqlite3_file* file) {
  return Shim(file).real;
}

sqlite3_vfs* BaseVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int ShimClose(sqlite3_file* file) {
  return Real(file)->pMethods->xClose(Real(file));
}

int ShimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  // Example: when SQLite reads page 1 of the main database at offset 0, the real read is at offset
  // 16; for a journal the shift is 0 and offsets pass unchanged.
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset + Shim(file).shift);
}

int ShimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset + Shim(file).shift);
}

int ShimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  // A truncation to 4096 keeps 4112 real bytes, so the signature and every page survive.
  return Real(file)->pMethods->xTruncate(Real(file), size + Shim(file).shift);
}

int ShimSync(sqlite3_file* file, int flags) {
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int ShimFileSize(sqlite3_file* file, sqlite3_int64* size) {
  const int rc = Real(file)->pMethods->xFileSize(Real(file), size);
  // Reports the size SQLite sees, without the signature: a real 4112-byte file gives 4096, and a
  // real file no larger than the shift gives 0 instead of a negative size.
  if (rc == SQLITE_OK) *size = *size > Shim(file).shift ? *size - Shim(file).shift : 0;
  return rc;
}

int ShimLock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int ShimUnlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int ShimCheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int ShimFileControl(sqlite3_file* file, int op, void* arg) {
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    // The hint is copied, so the caller's value stays as SQLite gave it while the base VFS
    // reserves room for the signature too.
    sqlite3_int64 hint = *static_cast<sqlite3_int64*>(arg) + Shim(file).shift;
    return Real(file)->pMethods->xFileControl(Real(file), op, &hint);
  }
  // Every other control op passes through unchanged.
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int ShimSectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int ShimDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

const sqlite3_io_methods kShimMethods = {1,  // no shared memory, no memory mapping: rollback journal only
                                         ShimClose,
                                         ShimRead,
                                         ShimWrite,
                                         ShimTruncate,
                                         ShimSync,
                                         ShimFileSize,
                                         ShimLock,
                                         ShimUnlock,
                                         ShimCheckReservedLock,
                                         ShimFileControl,
                                         ShimSectorSize,
                                         ShimDeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

// A new main database file gets the signature before SQLite writes to it;
// an existing one must carry it.
int PrepareMainFile(sqlite3_file* real, int flags) {
  sqlite3_int64 size = 0;
  int rc = real->pMethods->xFileSize(real, &size);
  if (rc != SQLITE_OK) return rc;
  // Example: a new, empty file opened read-write gets the 16 signature bytes at offset 0 and
  // succeeds. An empty file opened read-only, or any file of 1 to 15 bytes, fails with
  // SQLITE_NOTADB. Longer files pass only if their first 16 bytes match.
  if (size == 0 && (flags & SQLITE_OPEN_READWRITE))
    return real->pMethods->xWrite(real, kABSSignature.data(), static_cast<int>(kShift), 0);
  char head[kABSSignature.size()];
  // This check comes before the read, so a short file is never compared using a partial buffer.
  if (size < kShift) return SQLITE_NOTADB;
  rc = real->pMethods->xRead(real, head, static_cast<int>(kShift), 0);
  if (rc != SQLITE_OK) return rc;
  return std::memcmp(head, kABSSignature.data(), sizeof head) == 0 ? SQLITE_OK : SQLITE_NOTADB;
}

int ShimOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  ShimFile& shim = Shim(file);
  // pMethods stays null until the open fully succeeds. Under SQLite's rule, a failed xOpen that
  // leaves pMethods null gets no xClose, so the failure paths below close the base file
  // themselves.
  shim.base.pMethods = nullptr;
  // The base file object sits right after the ShimFile; szOsFile in RegisterABSVfs reserves room
  // for both.
  shim.real = reinterpret_cast<sqlite3_file*>(&shim + 1);
  // Only the main database carries the signature; journal, temporary and other files use shift 0
  // and behave as they would under the base VFS.
  shim.shift = (flags & SQLITE_OPEN_MAIN_DB) ? kShift : 0;
  int rc = BaseVfs(vfs)->xOpen(BaseVfs(vfs), name, shim.real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  // Runs on the base file directly, so its offsets are unshifted.
  if (shim.shift != 0) rc = PrepareMainFile(shim.real, flags);
  if (rc != SQLITE_OK) {
    // Closing here stops the base VFS from keeping its file open after a failed signature check.
    shim.real->pMethods->xClose(shim.real);
    return rc;
  }
  shim.base.pMethods = &kShimMethods;
  return SQLITE_OK;
}

// Everything but opening is the default VFS's.
int ShimDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return BaseVfs(vfs)->xDelete(BaseVfs(vfs), name, syncDir);
}
int ShimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return BaseVfs(vfs)->xAccess(BaseVfs(vfs), name, flags, out);
}
int ShimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return BaseVfs(vfs)->xFullPathname(BaseVfs(vfs), name, size, out);
}
void* ShimDlOpen(sqlite3_vfs* vfs, const char* name) {
  return BaseVfs(vfs)->xDlOpen(BaseVfs(vfs), name);
}
void ShimDlError(sqlite3_vfs* vfs, int size, char* out) {
  BaseVfs(vfs)->xDlError(BaseVfs(vfs), size, out);
}
void (*ShimDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return BaseVfs(vfs)->xDlSym(BaseVfs(vfs), handle, symbol);
}
void ShimDlClose(sqlite3_vfs* vfs, void* handle) {
  BaseVfs(vfs)->xDlClose(BaseVfs(vfs), handle);
}
int ShimRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return BaseVfs(vfs)->xRandomness(BaseVfs(vfs), size, out);
}
int ShimSleep(sqlite3_vfs* vfs, int micro) {
  return BaseVfs(vfs)->xSleep(BaseVfs(vfs), micro);
}
int ShimCurrentTime(sqlite3_vfs* vfs, double* out) {
  return BaseVfs(vfs)->xCurrentTime(BaseVfs(vfs), out);
}
int ShimGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return BaseVfs(vfs)->xGetLastError(BaseVfs(vfs), size, out);
}

}  // namespace

void RegisterABSVfs() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and a later call tries again.
  std::call_once(once, [] {
    // A null name asks SQLite for its default VFS.
    sqlite3_vfs* base = SQLite3().sqlite3_vfs_find(static_cast<const char*>(nullptr));
    if (!base) throw Exception("SQLite has no default VFS");
    // Lives as long as the library, which stays loaded until the process ends.
    static sqlite3_vfs shim{};
    // Version 1 leaves out later VFS methods such as xCurrentTimeInt64, so SQLite falls back on
    // xCurrentTime.
    shim.iVersion = 1;
    // SQLite allocates this many bytes for each open file; the sum gives ShimOpen room for its
    // header and for the base file object behind it.
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
    shim.mxPathname = base->mxPathname;
    shim.zName = kABSVfsName;
    // Each pass-through method reads the base VFS back from here through BaseVfs.
    shim.pAppData = base;
    shim.xOpen = ShimOpen;
    shim.xDelete = ShimDelete;
    shim.xAccess = ShimAccess;
    shim.xFullPathname = ShimFullPathname;
    shim.xDlOpen = ShimDlOpen;
    shim.xDlError = ShimDlError;
    shim.xDlSym = ShimDlSym;
    shim.xDlClose = ShimDlClose;
    shim.xRandomness = ShimRandomness;
    shim.xSleep = ShimSleep;
    shim.xCurrentTime = ShimCurrentTime;
    shim.xGetLastError = ShimGetLastError;
    // The second argument 0 leaves the default VFS as it was; the shim is used only where a URI or
    // an open call names it.
    if (SQLite3().sqlite3_vfs_register(&shim, 0) != SQLITE_OK)
      throw Exception("The absdb VFS cannot be registered");
  });
}

std::string ABSFileUri(std::string_view fileName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : ToSystemPath(fileName)) {
    // These three characters have meaning in an SQLite URI (percent escapes, the query and the
    // fragment), so they are written as %XX and everything else is copied as is. Example: "?" is
    // byte 0x3F, so it becomes "%3F".
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  // The vfs query parameter makes SQLite open the file through the shim when URI filenames are
  // enabled.
  return uri + "?vfs=" + kABSVfsName;
}

bool HasABSSignature(const std::string& fileName) {
  // Opened without waiting: a FIFO in the file's place is no database.
  const int file = ::open(ToSystemPath(fileName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status;
  // Directories, devices and sockets are also refused here, before any read.
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(file);
    return false;
  }
  char head[kABSSignature.size()];
  const ssize_t got = ::pread(file, head, sizeof head, 0);
  ::close(file);
  // A file shorter than the signature gives a short read and so false, which matches
  // PrepareMainFile's refusal of such files.
  return got == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kABSSignature;
}

}  // namespace qx::absdb
