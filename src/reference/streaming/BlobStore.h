// The bytes of the blob cache's files. Every cache file of the process keeps
// its bytes in one temporary file of the process, the store, in chunks of
// kBlobStoreChunk bytes that the store hands out and takes back.
//
// The store has no name from the moment it is made (O_TMPFILE with O_EXCL,
// so no name can ever be given to it; where the file system has no unnamed
// files, a name in a private folder that is removed with the folder at
// once), so no other process can open it, and the system deletes it when
// its descriptor closes: at the latest when the process ends, killed or not.
// However many blobs wait between their parts, the cache holds this one
// descriptor. The store closes when its last cache file goes, and a new one
// is made for the next.
//
// A child process forked while a store is open makes its own for its new
// files, and leaves the chunks of its parent's alone: a file it inherited
// reads its parent's chunks until the child first changes it, and then
// copies them into the child's store. Until then it reads what the parent
// has since written to that blob (as a file both had open would), or zeros
// where the parent has let go of it: a chunk handed out before a fork is
// never handed to another blob again, only cleared.
//
// Thread-safety: every operation may be called from any thread; a file and
// the store lock themselves. The lock that hands out the open store and the
// locks of the files are held across a fork: a child forked while another
// thread of its parent was using a file finds the file free and as that
// thread's operation left it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qx {

inline constexpr int64_t kBlobStoreChunk = 1 << 20;

class TBlobStore;

// One cache file: bytes read and written at positions, with a size set as a
// file's is. Bytes never written read as zeros. Its chunks go back to the
// store when it goes.
class TBlobStoreFile {
 public:
  // Raises EOSError when no store can be made.
  TBlobStoreFile();
  ~TBlobStoreFile();
  TBlobStoreFile(const TBlobStoreFile&) = delete;
  TBlobStoreFile& operator=(const TBlobStoreFile&) = delete;

  // Move up to `count` bytes at `position`; return the number moved (0 at
  // the end or when the system refuses; a write may then have moved part,
  // and errno tells why it stopped).
  int32_t ReadAt(int64_t position, void* buffer, int32_t count) const;
  int32_t WriteAt(int64_t position, const void* buffer, int32_t count);
  int64_t Size() const;
  // Cuts or extends the file (new bytes read as zeros). Raises EOSError for
  // a negative size or when the system refuses to clear a cut chunk (or, in
  // a forked child, to copy the file).
  void SetSize(int64_t newSize);

  // The store's descriptor, shared by every cache file.
  int Handle() const;

 private:
  // Makes the file's chunks the process's own: in a forked child, copies
  // the first `kept` bytes of a file it inherited into the child's store
  // (bytes past them read as zeros). False, with errno set and the file as
  // it was, when the system refuses.
  bool OwnChunks(int64_t kept);
  // Cuts the file to `size` (below its size): clears the bytes past it in
  // its last kept chunk, then gives the chunks after that back.
  void Cut(int64_t size);

  std::shared_ptr<TBlobStore> store_;
  // One of a small fixed set of locks that the files share, so that a fork
  // can hold every file's, however many there are.
  std::mutex& lock_;
  // The store offset of each chunk of the file; -1 for one never written.
  // Bytes of a chunk past the file's size are zeros.
  std::vector<int64_t> chunks_;
  int64_t size_ = 0;
};

}  // namespace qx
