// Memory for the nodes one load makes (a parse or a binary load of a
// document of some size): blocks carved one after the other from chunks of
// 64 KB, in the order the nodes are made, and given back all together when
// the last node of the load is freed. The nodes of a loaded tree then lie in
// document order, so that building, walking, writing and freeing it read
// and write memory front to back, and a node's memory needs no bookkeeping
// of its own.
//
// A node freed while others of its load live keeps its memory until they
// go too: a loaded document never holds more than its load took. Chunks
// come from the library's pool (XmlPool.h), which keeps them for the next
// load, on any thread.
//
// Thread-safety: the load's thread carves the blocks; the references are
// atomic, so the nodes may be freed on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qx {

class TXmlArena {
 public:
  // Blocks above this size are not carved from an arena.
  static constexpr size_t kMaxBlock = 4096;

  TXmlArena(const TXmlArena&) = delete;
  TXmlArena& operator=(const TXmlArena&) = delete;

  // A new arena without references: the first AddReferences keeps it.
  static TXmlArena* Make();

  // A block of `size` bytes (8-byte aligned). REQUIRES size <= kMaxBlock;
  // only the thread that makes the load's nodes calls it.
  void* Allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (size > left_) NextChunk();
    void* block = next_;
    next_ += size;
    left_ -= size;
    return block;
  }

  void AddReferences(int32_t count) noexcept { references_.fetch_add(count, std::memory_order_relaxed); }
  // Drops `count` references; with the last the chunks go back to the pool.
  void ReleaseReferences(int32_t count) noexcept;

  // The arena a block was carved from.
  static TXmlArena& Of(const void* block);

 private:
  TXmlArena() = default;
  ~TXmlArena() = default;
  void NextChunk();

  // The head of every chunk: chunks are aligned to their size, so a block
  // finds its arena here.
  struct Chunk {
    TXmlArena* arena;
    Chunk* next;
  };

  std::atomic<int32_t> references_{0};
  Chunk* chunks_ = nullptr;  // the newest first
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace qx
