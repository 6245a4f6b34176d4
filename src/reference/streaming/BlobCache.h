// The cache of item blobs being written in parts: each blob's bytes are
// collected in an unnamed temporary file, handed out as streams, and retired
// when the blob is complete and old, or when another writer takes it over.
//
// The files live in a private folder (mode 0700) of the temporary folder and
// have no name while open (O_TMPFILE, or a name unlinked at once), so no
// other process can open them and they vanish when closed. Only a parked
// file (see kBlobCacheOpenFiles) has a name there until it is reopened or
// dropped. A stream shares ownership of its
// file: a stream whose entry was evicted or superseded keeps writing into its
// own orphan file and gets code 361 at its next part, never another blob's file.
//
// Thread-safety: every operation may be called from any thread; the cache
// locks itself, but never while the filler runs: it may wait for a
// collection to load while other tasks use the cache. A stream belongs to
// one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// The files the cache keeps open (more only while streams hold them): the
// files of blobs whose writers wait between parts are parked, closed with a
// name in the private folder, and opened again for their next part.
inline constexpr int32_t kBlobCacheOpenFiles = 32;

// An open cache file, closed when the last owner lets go.
class TBlobFileHandle;

// One cached blob file.
struct tBlobCacheFile {
  std::string collectionName;
  int32_t ident = 0;
  std::string blobName;
  std::shared_ptr<TBlobFileHandle> file;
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
                                                             const std::string& key, const std::string& blobName,
                                                             int32_t ident);

  // Marks the stream's file complete with a new version and no key; nothing
  // when the file has left the cache.
  void SetComplete();

  // A stream over a file that the cache made (the handle type is the cache's
  // own), at position 0.
  explicit tBlobCacheStream(std::shared_ptr<TBlobFileHandle> file) : file_(std::move(file)) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

  int Handle() const;

 private:
  std::shared_ptr<TBlobFileHandle> file_;
  int64_t position_ = 0;
};

// For inspection: the number of slots (empty ones included), the entries
// from the least recently used, and the private folder ("" before the first
// file).
int32_t BlobCacheSlotCount();
std::vector<tBlobCacheFile> BlobCacheEntries();
std::string BlobCacheFolder();

// Start-up makes code 361 raise; shut-down closes every file.
extern const UnitEntry BlobCacheUnit;

}  // namespace qx
