/*
 * Carves node blocks from pool chunks, each headed by its arena; masking a block's address finds
 * that head. The last reference released returns every chunk to the pool and deletes the arena.
 */
#include "XmlArena.h"

#include <cstdint>

#include "XmlPool.h"

namespace qx {

// A largest block must fit in a fresh chunk after its header.
static_assert(TXmlArena::kMaxBlock + 64 <= kXmlPoolChunkSize);

TXmlArena* TXmlArena::Make() {
  return new TXmlArena();
}

void TXmlArena::NextChunk() {
  auto* chunk = static_cast<Chunk*>(XmlPoolAllocChunk());
  chunk->arena = this;
  chunk->next = chunks_;
  chunks_ = chunk;
  next_ = reinterpret_cast<char*>(chunk) + ((sizeof(Chunk) + 15) & ~size_t{15});
  left_ = kXmlPoolChunkSize - static_cast<size_t>(next_ - reinterpret_cast<char*>(chunk));
}

void TXmlArena::ReleaseReferences(int32_t count) noexcept {
  // fetch_sub returns the count before: only the release reaching zero frees.
  if (references_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  for (Chunk* chunk = chunks_; chunk;) {
    Chunk* next = chunk->next;
    XmlPoolFreeChunk(chunk);
    chunk = next;
  }
  delete this;
}

TXmlArena& TXmlArena::Of(const void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kXmlPoolChunkSize} - 1);
  return *reinterpret_cast<const Chunk*>(address)->arena;
}

}  // namespace qx
