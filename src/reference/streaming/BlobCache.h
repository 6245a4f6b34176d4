// The cache of item blobs being written in parts: each blob's bytes are
// collected in a cache file, handed out as streams, and retired when the
// blob is complete and old, or when another writer takes it over.
//
// The files keep their bytes in the process's blob store (BlobStore.h): one
// temporary file without a name, which no other process can open and which
// vanishes when the process ends, killed or not. However many blobs wait
// between their parts, the cache holds that one descriptor, and no blob
// waiting for its next part is ever dropped to spare one. A stream shares
// ownership of its file: a stream whose entry was evicted or superseded
// keeps writing into its own orphan file and gets code 361 at its next part,
// never another blob's file. A child process forked while blobs wait
// between their parts may write their later parts: its writes go to copies
// of its own (BlobStore.h), and its parent never sees them.
//
// Thread-safety: every operation may be called from any thread; the cache
// locks itself, but never while the filler runs: it may wait for a
// collection to load while other tasks use the cache. Its lock is held
// across a fork. A stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "platform/files/Streams.h"
#include "platform/processes/Units.h"

namespace qx {

// Writes the current content of a blob (collection name, item ident, blob
// name) into a new cache file; the framework installs it once items have
// blobs. Without one a new file starts empty.
using TBlobFiller = std::function<void(const std::string& collectionName, int32_t ident,
                                       const std::string& blobName, TStream& stream)>;
void SetBlobCacheFiller(TBlobFiller filler);

// The millisecond tick count the cache ages its files by; tests replace it.
// Null restores GetTickCount.
void SetBlobCacheTickSource(std::function<uint32_t()> tickSource);

inline constexpr int32_t kBlobCacheCapacity = 50;
inline constexpr uint32_t kBlobCacheExpiryMs = 600000;

// One cached blob file.
struct tBlobCacheFile {
  std::string collectionName;
  int32_t ident = 0;
  std::string blobName;
  std::shared_ptr<TBlobStoreFile> file;
  uint32_t lastUse = 0;
  uint8_t kind = 1;  // 1: parts are being written; 0: complete
  int32_t version = 0;
  std::string key;  // the writing station's name; empty when complete
};

// A stream over a cache file; positions are the stream's own.
class tBlobCacheStream : public TStream {
 public:
  // The stream for the first part of a blob: the newest file of this blob
  // being written by `key`, or a new file holding the blob's current
  // content. A file of the blob being written by another key is dropped.
  // Raises EOSError when no file can be made.
  tBlobCacheStream(const std::string& collectionName, const std::string& key, const std::string& blobName,
                   int32_t ident);

  // The stream for a later part: the newest file of this blob being written
  // by exactly `key`. None (expired, evicted or taken over): code 361 "Blob
  // cache was expired or new blob %s is writing for %d in %s", raised.
  static std::unique_ptr<tBlobCacheStream> CreateForNextPart(const std::string& collectionName,
                                                             const std::string& key,
                                                             const std::string& blobName, int32_t ident);

  // Marks the stream's file complete with a new version and no key; nothing
  // when the file has left the cache.
  void SetComplete();

  // A stream over a cache file, at position 0.
  explicit tBlobCacheStream(std::shared_ptr<TBlobStoreFile> file) : file_(std::move(file)) {}

  int32_t Read(void* buffer, int32_t count) override;
  // A write the store refuses raises EWriteError "Stream write error. %s"
  // with the system's reason (a full disk, a size limit).
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

  // The descriptor of the store that holds the stream's bytes.
  int Handle() const;

 private:
  std::shared_ptr<TBlobStoreFile> file_;
  int64_t position_ = 0;
};

// For inspection: the number of slots (empty ones included) and the
// entries from the least recently used.
int32_t BlobCacheSlotCount();
std::vector<tBlobCacheFile> BlobCacheEntries();

// Start-up makes code 361 raise; shut-down frees every file (the store
// closes with the last one that no stream holds).
extern const UnitEntry BlobCacheUnit;

}  // namespace qx
