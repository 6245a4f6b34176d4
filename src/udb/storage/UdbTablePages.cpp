// The page storage of a table: page offsets and the page list, the page
// cache, the crash-safe page write and chain growth.
#include <algorithm>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbTable.h"

namespace qx {
TUdbControlField TOTable::PageCountField(uint8_t chain) const {
  return chain == 0 ? TUdbControlField::PageCount0 : TUdbControlField::PageCount1;
}

TUdbControlField TOTable::FirstPageField(uint8_t chain) const {
  return chain == 0 ? TUdbControlField::FirstPage0 : TUdbControlField::FirstPage1;
}

int32_t TOTable::PageCount(uint8_t chain) const {
  return std::max(0, control_.Get(PageCountField(chain)));
}

int64_t TOTable::DataStart() const {
  return database_.DataStart();
}

bool TOTable::IsDataPageOffset(int64_t offset) const {
  return offset >= DataStart() && offset % kUdbPageUnit == 0 && offset + PageSize() < kUdbNoNextPage;
}

namespace {
constexpr int32_t kGrowthShare = 16;
constexpr int64_t kMaxGrowthAhead = 4096;
constexpr size_t kGrowthRunBytes = 64u << 10;
}  // namespace

void TOTable::EmptyCache() {
  for (CacheSlot& slot : cache_) slot.page = -1;
  ++viewGeneration_;
}

int32_t TOTable::Barrier() {
  return database_.Durability() == TUdbDurability::kPowerLoss ? NoteWrite(database_.Flush()) : int32_t{udbOk};
}

int32_t TOTable::PageOffset(uint8_t chain, int32_t page, int32_t& offset) {
  offset = kUdbNoNextPage;
  if (page < 0 || page >= PageCount(chain)) return udbOk;
  TUdbChainPages& list = pageLists_[chain];
  if (list.empty()) list.Append(control_.Get(FirstPageField(chain)));
  std::vector<uint8_t> buffer;  // only a walk needs it
  while (static_cast<int32_t>(list.size()) <= page) {
    buffer.resize(PageSize());
    const int32_t last = static_cast<int32_t>(list.size()) - 1;
    const int32_t read =
        IsDataPageOffset(list.back()) ? ReadBlock(list.back(), buffer) : int32_t{udbPageCorrupted};
    if (read == udbPageCorrupted) (void)Repair(chain, last);
    if (read != udbOk) return read;
    // A next-page field that names no data page, or a page already in the
    // chain, is a broken link: the page itself is whole, and the chain ends
    // after it. Followed, a link back would go round for as many steps as
    // the control page claims pages, reading the same pages again.
    if (const int32_t next = UdbNextPage(buffer); !IsDataPageOffset(next) || !list.Append(next)) {
      (void)Repair(chain, last + 1);
      return udbPageCorrupted;
    }
  }
  offset = list[static_cast<size_t>(page)];
  return udbOk;
}

int32_t TOTable::KnowWholeChain(uint8_t chain) {
  for (;;) {
    const int32_t pages = PageCount(chain);
    if (pages == 0) return udbOk;
    const int32_t records = RecordCount();
    const int32_t heapEnd = control_.Get(TUdbControlField::HeapEnd);
    int32_t offset = 0;
    const int32_t located = PageOffset(chain, pages - 1, offset);
    // A page past the records (or past the heap's used end) that a crash
    // left torn while it was written in place was cut out on the way,
    // losing nothing: the shorter chain is walked again.
    const bool lostNothing = RecordCount() == records && control_.Get(TUdbControlField::HeapEnd) == heapEnd;
    if (located != udbPageCorrupted || PageCount(chain) >= pages || !lostNothing) return located;
  }
}

int32_t TOTable::WriteInPlace(uint8_t chain, int32_t page, int slot) {
  ++viewGeneration_;
  int32_t target = 0;
  int32_t next = 0;
  if (const int32_t located = PageOffset(chain, page, target); located != udbOk) return located;
  if (const int32_t located = PageOffset(chain, page + 1, next); located != udbOk) return located;
  if (!IsDataPageOffset(target)) return udbPageCorrupted;
  CacheSlot& source = cache_[static_cast<size_t>(slot)];
  const UdbCoder& coder = database_.Coder();
  SetUdbNextPage(source.bytes, next);
  StampUdbPage(source.bytes, coder);
  sealed_.assign(source.bytes.begin(), source.bytes.end());
  coder.Scramble(sealed_, 0);
  if (const int32_t written = WriteToFile(target, sealed_); written != udbOk) {
    source.page = -1;
    ForgetPages();
    return written;
  }
  source.chain = chain;
  source.page = page;
  RememberPage(chain, page, source.bytes, sealed_);
  return udbOk;
}

int32_t TOTable::GuardInPlaceWrites(uint8_t chain, int32_t page) {
  int32_t target = 0;
  int32_t next = 0;
  if (const int32_t located = PageOffset(chain, page, target); located != udbOk) return located;
  if (const int32_t located = PageOffset(chain, page + 1, next); located != udbOk) return located;
  if (!IsDataPageOffset(target)) return udbPageCorrupted;
  std::vector<uint8_t> blank(PageSize(), 0xFF);
  SetUdbNextPage(blank, next);
  SealUdbPage(blank, database_.Coder());
  if (const int32_t staged = StageScratchImage(blank, chain, page, target); staged != udbOk) return staged;
  return Barrier();
}

int32_t TOTable::StageScratchImage(std::span<const uint8_t> sealed, uint8_t chain, int32_t page,
                                   int32_t target) {
  // Flag 1 must never name a page whose image is no longer the scratch
  // page's: an earlier page of this operation is done, so its flag goes
  // before the scratch page is overwritten.
  if (const int32_t settled = SettlePageWrite(); settled != udbOk) return settled;
  if (const int32_t written = WriteToFile(scratchOffset_, sealed); written != udbOk) return written;
  if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
  TUdbPendingState pending = control_.Pending();
  pending.flags |= kUdbPendingPageWrite;
  pending.chain = chain;
  pending.page = page;
  pending.target = target;
  control_.SetPending(pending);
  // Outside a range operation this write makes the page's change certain
  // (the replay finishes it), so an edit's commit goes with it.
  if (!(pending.flags & (kUdbPendingDelete | kUdbPendingInsert))) ApplyEditCommit();
  return WriteControlPage();
}

int32_t TOTable::SettlePageWrite() {
  TUdbPendingState pending = control_.Pending();
  if (!(pending.flags & kUdbPendingPageWrite)) return udbOk;
  // The page field stays: it is the progress of a range operation.
  pending.flags &= static_cast<uint8_t>(~kUdbPendingPageWrite);
  control_.SetPending(pending);
  if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
  return WriteControlPage();
}

int32_t TOTable::WritePagesInPlace(uint8_t chain, int32_t first, int32_t end, const PageFiller& fill) {
  // The cache may hold these pages as they were.
  EmptyCache();
  const UdbCoder& coder = database_.Coder();
  std::vector<uint8_t> run;
  std::vector<uint8_t> plain;    // the run before scrambling
  std::vector<int32_t> targets;  // the file offset of each page of the run
  for (int32_t page = first; page < end;) {
    run.clear();
    targets.clear();
    const int32_t runFirst = page;
    for (; page < end && run.size() < kGrowthRunBytes; ++page) {
      int32_t target = 0;
      int32_t next = 0;
      if (const int32_t located = PageOffset(chain, page, target); located != udbOk) return located;
      if (const int32_t located = PageOffset(chain, page + 1, next); located != udbOk) return located;
      if (!IsDataPageOffset(target)) return udbPageCorrupted;
      run.resize(run.size() + PageSize());
      const std::span<uint8_t> bytes = std::span(run).last(PageSize());
      if (!fill(page, bytes)) std::fill(bytes.begin(), bytes.end(), uint8_t{0xFF});
      SetUdbNextPage(bytes, next);
      StampUdbPage(bytes, coder);
      targets.push_back(target);
    }
    plain = run;
    coder.ScramblePages(run, PageSize());
    for (size_t k = 0; k < targets.size();) {
      size_t after = k + 1;
      while (after < targets.size() && int64_t{targets[after]} == int64_t{targets[after - 1]} + PageSize())
        ++after;
      const auto pages = std::span<const uint8_t>(run).subspan(k * PageSize(), (after - k) * PageSize());
      if (const int32_t written = WriteToFile(targets[k], pages); written != udbOk) {
        ForgetPages();
        return written;
      }
      k = after;
    }
    for (size_t k = 0; k < targets.size(); ++k)
      RememberPage(chain, runFirst + static_cast<int32_t>(k),
                   std::span(plain).subspan(k * PageSize(), PageSize()),
                   std::span(run).subspan(k * PageSize(), PageSize()));
  }
  return udbOk;
}

int32_t TOTable::ReadPageIntoSlot(uint8_t chain, int32_t page, int slot) {
  ++viewGeneration_;
  MakeBuffers();
  CacheSlot& target = cache_[static_cast<size_t>(slot)];
  target.page = -1;
  if (page < 0 || page >= PageCount(chain)) return udbRecordNotFound;
  int32_t offset = 0;
  if (const int32_t located = PageOffset(chain, page, offset); located != udbOk) return located;
  int32_t read = IsDataPageOffset(offset) ? ReadStored(offset, target.bytes) : int32_t{udbPageCorrupted};
  const auto known = pageMemory_.find(PageMemoryKey(chain, page));
  if (read == udbOk && known != pageMemory_.end() &&
      std::ranges::equal(known->second.Stored(), target.bytes)) {
    // Stored as this handle last knew it: the plain image still holds.
    const std::span<const uint8_t> plain = known->second.Plain();
    std::copy(plain.begin(), plain.end(), target.bytes.begin());
    known->second.generation = pageGeneration_;
  } else if (read == udbOk) {
    stored_.assign(target.bytes.begin(), target.bytes.end());
    read = OpenStored(offset, target.bytes);
    if (read == udbOk) {
      RememberPage(chain, page, target.bytes, stored_);
      ReadFollowingPages(chain, page);
    }
  }
  if (read == udbPageCorrupted) (void)Repair(chain, page);
  if (read != udbOk) return read;
  target.chain = chain;
  target.page = page;
  lastSlot_ = slot;
  CheckFollowingPages(chain, page);
  return udbOk;
}

void TOTable::CheckFollowingPages(uint8_t chain, int32_t page) {
  const TUdbChainPages& list = ReadOffsets(chain);
  const size_t size = PageSize();
  // The remembered pages to check that lie right after `page` in the file.
  size_t count = 0;
  for (size_t k = static_cast<size_t>(page) + 1; k < list.size() && (count + 1) * size <= kCheckedBytes;
       ++k, ++count) {
    const auto known = pageMemory_.find(PageMemoryKey(chain, static_cast<int32_t>(k)));
    if (known == pageMemory_.end() || known->second.generation == pageGeneration_ ||
        int64_t{list[k]} != int64_t{list[k - 1]} + static_cast<int64_t>(size) ||
        static_cast<int32_t>(k) >= PageCount(chain) || LearnedByThisRead(chain, static_cast<int32_t>(k)))
      break;
  }
  if (count == 0) return;
  const int64_t from = int64_t{list[static_cast<size_t>(page)]} + static_cast<int64_t>(size);
  checked_.resize(count * size);
  if (unlocked_) unlocked_->readFile = true;
  if (database_.Read(from, checked_) != udbOk) return;
  for (size_t i = 0; i < count; ++i) {
    const int32_t following = page + 1 + static_cast<int32_t>(i);
    RememberedPage& known = pageMemory_.find(PageMemoryKey(chain, following))->second;
    if (!std::ranges::equal(known.Stored(), std::span(checked_).subspan(i * size, size))) continue;
    if (unlocked_)
      LearnPage(chain, following, known.Plain(), known.Stored());
    else
      known.generation = pageGeneration_;
  }
}

void TOTable::ReadFollowingPages(uint8_t chain, int32_t page) {
  const bool sequential = sequentialNext_[chain] == page;
  sequentialNext_[chain] = page + 1;
  if (!sequential) return;
  const TUdbChainPages& list = ReadOffsets(chain);
  const size_t size = PageSize();
  // Pages read ahead into a full memory would push out others, each
  // perhaps one read ahead just before: only as many as it has room for.
  const size_t room = PageMemoryRoom();
  size_t count = 0;
  for (size_t k = static_cast<size_t>(page) + 1;
       k < list.size() && (count + 1) * size <= kCheckedBytes && count < room; ++k, ++count) {
    if (static_cast<int32_t>(k) >= PageCount(chain) ||
        int64_t{list[k]} != int64_t{list[k - 1]} + static_cast<int64_t>(size) ||
        pageMemory_.contains(PageMemoryKey(chain, static_cast<int32_t>(k))) ||
        LearnedByThisRead(chain, static_cast<int32_t>(k)))
      break;
  }
  if (count == 0) return;
  const int64_t from = int64_t{list[static_cast<size_t>(page)]} + static_cast<int64_t>(size);
  checked_.resize(count * size);
  if (unlocked_) unlocked_->readFile = true;
  if (database_.Read(from, checked_) != udbOk) return;
  sequentialNext_[chain] = page + 1 + static_cast<int32_t>(count);
  stored_.assign(checked_.begin(), checked_.end());
  const UdbCoder& coder = database_.Coder();
  coder.UnscramblePages(checked_, size);
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> plain = std::span(checked_).subspan(i * size, size);
    if (UdbPageChecksumHolds(plain, coder))
      LearnPage(chain, page + 1 + static_cast<int32_t>(i), plain, std::span(stored_).subspan(i * size, size));
  }
}

std::span<const uint8_t> TOTable::CurrentPage(uint8_t chain, int32_t page) const {
  const auto known = pageMemory_.find(PageMemoryKey(chain, page));
  if (known == pageMemory_.end() || known->second.generation != pageGeneration_) return {};
  return known->second.Plain();
}

int32_t TOTable::CopyPageIntoSlot(uint8_t chain, int32_t page, int slot) {
  ++viewGeneration_;
  CacheSlot& target = cache_[static_cast<size_t>(slot)];
  const std::span<const uint8_t> known = CurrentPage(chain, page);
  if (known.empty() || page >= PageCount(chain)) return ReadPageIntoSlot(chain, page, slot);
  std::copy(known.begin(), known.end(), target.bytes.begin());
  target.chain = chain;
  target.page = page;
  lastSlot_ = slot;
  return udbOk;
}

size_t TOTable::PageMemoryRoom() const {
  const size_t pages = kPageMemoryBytes / (2u * PageSize());
  const size_t held = pageMemory_.size() + (unlocked_ ? unlocked_->pages.size() : 0);
  return held < pages ? pages - held : 0;
}

void TOTable::RememberPage(uint8_t chain, int32_t page, std::span<const uint8_t> plain,
                           std::span<const uint8_t> stored, bool current) {
  ++viewGeneration_;
  const uint64_t key = PageMemoryKey(chain, page);
  auto known = pageMemory_.find(key);
  if (known == pageMemory_.end()) {
    if ((pageMemory_.size() + 1) * 2 * plain.size() > kPageMemoryBytes) {
      auto forgotten = pageMemory_.extract(pageMemory_.begin());
      forgotten.key() = key;
      known = pageMemory_.insert(std::move(forgotten)).position;
    } else {
      known = pageMemory_.emplace(key, RememberedPage()).first;
    }
  }
  // Appended rather than sized and then copied over: a new image's bytes
  // are written once, not zeroed first.
  std::vector<uint8_t>& images = known->second.images;
  images.clear();
  images.reserve(plain.size() + stored.size());
  images.insert(images.end(), plain.begin(), plain.end());
  images.insert(images.end(), stored.begin(), stored.end());
  // Generations only move on: the one before this never comes back.
  known->second.generation = current ? pageGeneration_ : pageGeneration_ - 1;
}

const TUdbChainPages& TOTable::ReadOffsets(uint8_t chain) const {
  if (unlocked_ && unlocked_->listed[chain]) return unlocked_->lists[chain];
  return pageLists_[chain];
}

bool TOTable::LearnedByThisRead(uint8_t chain, int32_t page) const {
  return unlocked_ && unlocked_->index.contains(PageMemoryKey(chain, page));
}

void TOTable::LearnPage(uint8_t chain, int32_t page, std::span<const uint8_t> plain,
                        std::span<const uint8_t> stored) {
  if (!unlocked_) {
    RememberPage(chain, page, plain, stored);
    return;
  }
  UnlockedRead& work = *unlocked_;
  if (work.keptBytes + plain.size() + stored.size() > kPageMemoryBytes) return;
  (void)work.Keep(PageMemoryKey(chain, page), plain, stored);
}

std::span<const uint8_t> TOTable::UnlockedRead::Keep(uint64_t key, std::span<const uint8_t> plain,
                                                     std::span<const uint8_t> stored) {
  if (const auto known = index.find(key); known != index.end())
    return std::span(pages[known->second].images).first(plain.size());
  index.emplace(key, pages.size());
  std::vector<uint8_t>& images = pages.emplace_back(Page{key, {}}).images;
  images.reserve(plain.size() + stored.size());
  images.insert(images.end(), plain.begin(), plain.end());
  images.insert(images.end(), stored.begin(), stored.end());
  keptBytes += images.size();
  return std::span(images).first(plain.size());
}

bool TOTable::UnlockedPageOffset(uint8_t chain, int32_t page, int32_t& offset) {
  UnlockedRead& work = *unlocked_;
  if (!work.listed[chain] && static_cast<size_t>(page) < pageLists_[chain].size()) {
    offset = pageLists_[chain][static_cast<size_t>(page)];
    return true;
  }
  // What is learned goes to a list of this read's own, kept only when the
  // read proves to be of one state.
  TUdbChainPages& list = work.lists[chain];
  if (!work.listed[chain]) {
    list = pageLists_[chain];
    work.listed[chain] = true;
  }
  if (chain == 0 && !work.triedPageList && control_.Get(TUdbControlField::PageListOffset) > 0 &&
      list.size() < static_cast<size_t>(PageCount(0))) {
    work.triedPageList = true;
    work.readFile = true;
    std::vector<uint8_t> block(kUdbPageListSize);
    if (ReadBlock(control_.Get(TUdbControlField::PageListOffset), block) != udbOk) return false;
    const auto offsets = DecodeUdbPageList(block, database_.Coder(), static_cast<uint16_t>(index_),
                                           PageCount(0), control_.Get(TUdbControlField::FirstPage0));
    if (!offsets) return false;
    if (list.size() < offsets->size() && !list.Assign(*offsets)) return false;
  }
  if (list.empty()) list.Append(control_.Get(FirstPageField(chain)));
  // The record chain is walked to its end: the repair of a record page
  // links the good page before it to the page after it before its control
  // write counts the cut, and a walk through that new link would take the
  // pages after the cut for others. Walked whole, such a chain comes out
  // short of the pages counted (its last page links nowhere, or to a page
  // that does not open), and the read goes to the lock.
  const size_t walkedTo = chain == 0 ? static_cast<size_t>(PageCount(0)) : static_cast<size_t>(page) + 1;
  std::vector<uint8_t> images;
  while (list.size() < walkedTo) {
    const auto walked = static_cast<int32_t>(list.size()) - 1;
    // A page held current, or read by this read already, is of the adopted
    // state: its link needs no read.
    std::span<const uint8_t> links = CurrentPage(chain, walked);
    if (const auto learned = work.index.find(PageMemoryKey(chain, walked));
        links.empty() && learned != work.index.end())
      links = std::span(work.pages[learned->second].images).first(PageSize());
    if (links.empty()) {
      images.resize(2u * PageSize());
      const std::span<uint8_t> plain = std::span(images).first(PageSize());
      const std::span<uint8_t> stored = std::span(images).last(PageSize());
      work.readFile = true;
      if (!IsDataPageOffset(list.back()) || database_.Read(list.back(), stored) != udbOk) return false;
      // As stored when the memory took it (a candidate, mostly): not
      // unscrambled again.
      if (const auto known = pageMemory_.find(PageMemoryKey(chain, walked));
          known != pageMemory_.end() && std::ranges::equal(known->second.Stored(), stored)) {
        std::ranges::copy(known->second.Plain(), plain.begin());
      } else {
        std::copy(stored.begin(), stored.end(), plain.begin());
        if (!OpenUdbPage(plain, database_.Coder())) return false;
      }
      // A walked page serves the read as any page read whole.
      LearnPage(chain, walked, plain, stored);
      links = plain;
    }
    if (const int32_t next = UdbNextPage(links); !IsDataPageOffset(next) || !list.Append(next)) return false;
  }
  offset = list[static_cast<size_t>(page)];
  return true;
}

std::span<const uint8_t> TOTable::UnlockedPage(uint8_t chain, int32_t page) {
  if (const std::span<const uint8_t> held = HeldPage(chain, page); !held.empty()) return held;
  if (!unlocked_ || page < 0 || page >= PageCount(chain)) return {};
  UnlockedRead& work = *unlocked_;
  const uint64_t key = PageMemoryKey(chain, page);
  const auto learned = [&]() -> std::span<const uint8_t> {
    const auto known = work.index.find(key);
    if (known == work.index.end()) return {};
    return std::span(work.pages[known->second].images).first(PageSize());
  };
  if (const std::span<const uint8_t> known = learned(); !known.empty()) return known;
  int32_t offset = 0;
  if (!UnlockedPageOffset(chain, page, offset) || !IsDataPageOffset(offset)) return {};
  if (const std::span<const uint8_t> walked = learned(); !walked.empty()) return walked;
  work.readFile = true;
  std::vector<uint8_t>& images = work.transient;
  images.resize(2u * PageSize());
  const std::span<uint8_t> plain = std::span(images).first(PageSize());
  const std::span<uint8_t> stored = std::span(images).last(PageSize());
  if (database_.Read(offset, stored) != udbOk) return {};
  // A page the memory holds as stored needs no unscrambling; anything else
  // must open whole, or the lock's read tells damage from a write.
  const auto known = pageMemory_.find(key);
  const bool opened = known == pageMemory_.end() || !std::ranges::equal(known->second.Stored(), stored);
  if (opened) {
    std::copy(stored.begin(), stored.end(), plain.begin());
    if (!OpenUdbPage(plain, database_.Coder())) return {};
  } else {
    const std::span<const uint8_t> remembered = known->second.Plain();
    std::copy(remembered.begin(), remembered.end(), plain.begin());
  }
  // The record's page is kept for the whole read; heap pages past what the
  // page memory could keep are read through one buffer, and without the
  // pages around them.
  if (chain != 0 && work.keptBytes + images.size() > kPageMemoryBytes) return plain;
  const std::span<const uint8_t> kept = work.Keep(key, plain, stored);
  // As the locked read does: the pages after it read ahead or checked.
  if (opened) ReadFollowingPages(chain, page);
  CheckFollowingPages(chain, page);
  return kept;
}

int TOTable::ChooseSlot() const {
  for (int slot = kCacheSlots - 1; slot >= 0; --slot)
    if (cache_[static_cast<size_t>(slot)].page < 0) return slot;
  return (lastSlot_ + 1) % kCacheSlots;
}

int32_t TOTable::LocatePage(uint8_t chain, int32_t page, int& slot) {
  if (const int32_t loaded = EnsureLoaded(); loaded != udbOk) return loaded;
  for (int s = 0; s < kCacheSlots; ++s) {
    const CacheSlot& cached = cache_[static_cast<size_t>(s)];
    if (cached.page == page && cached.chain == chain) {
      slot = s;
      return udbOk;
    }
  }
  const int chosen = ChooseSlot();
  const int32_t read = !CurrentPage(chain, page).empty()
                           ? CopyPageIntoSlot(chain, page, chosen)
                           : ReadOneVersion([&](bool unlocked) {
                               return unlocked ? CopyUnlockedPageIntoSlot(chain, page, chosen)
                                               : ReadPageIntoSlot(chain, page, chosen);
                             });
  if (read == udbOk) slot = chosen;
  return read;
}

int32_t TOTable::CopyUnlockedPageIntoSlot(uint8_t chain, int32_t page, int slot) {
  ++viewGeneration_;
  MakeBuffers();
  CacheSlot& target = cache_[static_cast<size_t>(slot)];
  target.page = -1;
  const std::span<const uint8_t> plain = UnlockedPage(chain, page);
  if (plain.empty()) return kNotHeld;
  // Held as soon as it is copied: a read that proves not to be of one state
  // leaves the control copy changed, and the next adoption or load then
  // empties the cache.
  std::copy(plain.begin(), plain.end(), target.bytes.begin());
  target.chain = chain;
  target.page = page;
  lastSlot_ = slot;
  return udbOk;
}

int32_t TOTable::LocateRecord(int32_t record, int& slot) {
  if (const int32_t loaded = EnsureLoaded(); loaded != udbOk) return loaded;
  const int32_t perPage = RecordsPerPage();
  if (record < 0 || record >= RecordCount() || perPage <= 0) return udbRecordNotFound;
  return LocatePage(0, record / perPage, slot);
}

int32_t TOTable::SafeWrite(uint8_t chain, int32_t page, int slot, bool clear) {
  ++viewGeneration_;
  if (page < 0 || page >= PageCount(chain)) return udbOk;
  CacheSlot& source = cache_[static_cast<size_t>(slot)];
  int32_t target = 0;
  int32_t next = 0;
  if (const int32_t located = PageOffset(chain, page, target); located != udbOk) return located;
  if (const int32_t located = PageOffset(chain, page + 1, next); located != udbOk) return located;
  if (!IsDataPageOffset(target)) return udbPageCorrupted;
  const UdbCoder& coder = database_.Coder();
  SetUdbNextPage(source.bytes, next);
  // The slot keeps the plain page (stamped as the file will hold it); its
  // scrambled image is made in a buffer of its own.
  StampUdbPage(source.bytes, coder);
  sealed_.assign(source.bytes.begin(), source.bytes.end());
  coder.Scramble(sealed_, 0);

  // Outside a range operation, a page write with the clear flag is decided
  // once the control page names its scratch image: a replay finishes it.
  bool decided = false;
  const auto write = [&]() -> int32_t {
    if (const int32_t staged = StageScratchImage(sealed_, chain, page, target); staged != udbOk)
      return staged;
    decided = clear && !(control_.Pending().flags & (kUdbPendingDelete | kUdbPendingInsert));
    if (const int32_t written = WriteToFile(target, sealed_); written != udbOk) return written;
    if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
    source.chain = chain;
    source.page = page;
    if (!clear) return udbOk;
    TUdbPendingState pending = control_.Pending();
    pending.flags &= static_cast<uint8_t>(~kUdbPendingPageWrite);
    control_.SetPending(pending);
    control_.RaiseChangeCounter();
    return WriteControlPage();
  };
  const int32_t result = write();
  if (result != udbOk) {
    // What the file holds now is for the replay to settle.
    source.page = -1;
    ForgetPages();
    return decided ? FinishDecidedChange(result) : result;
  }
  RememberPage(chain, page, source.bytes, sealed_);
  return result;
}

int32_t TOTable::GrowChain(uint8_t chain, int32_t count, const PageFiller& fill) {
  if (count <= 0) return udbOk;
  if (const int32_t locked = database_.LockDatabase(); locked != udbOk) return locked;
  const auto grow = [&]() -> int32_t {
    // The new offsets follow the last page's in the list.
    if (const int32_t known = KnowWholeChain(chain); known != udbOk) return known;
    const int32_t oldCount = PageCount(chain);
    TUdbChainPages& list = pageLists_[chain];
    list.Truncate(static_cast<size_t>(oldCount));
    const int64_t size = database_.FileSize();
    if (size < 0) return udbFileReadError;
    int32_t at = UdbAppendOffset(std::max(size, DataStart()));
    const int32_t first = at;
    cache_[0].page = -1;  // slot 0 is the work buffer of growth
    ++viewGeneration_;
    // The new pages go out a few at a time, each run scrambled together
    // and written in one write.
    const UdbCoder& coder = database_.Coder();
    std::vector<uint8_t> run;
    std::vector<uint8_t> plain;   // the run before scrambling
    std::vector<int32_t> filled;  // the pages of the run that `fill` made
    for (int32_t i = 0; i < count;) {
      run.clear();
      filled.clear();
      const int32_t runStart = at;
      const auto runFirstPage = static_cast<int32_t>(list.size());
      for (; i < count && run.size() < kGrowthRunBytes; ++i) {
        if (int64_t{at} + PageSize() >= kUdbNoNextPage) return udbFileWriteError;
        run.resize(run.size() + PageSize());
        const std::span<uint8_t> page = std::span(run).last(PageSize());
        const auto index = static_cast<int32_t>(list.size());
        // A filled page is as a fresh page but for its payload.
        if (fill && fill(index, page))
          filled.push_back(index);
        else
          std::fill(page.begin(), page.end(), uint8_t{0xFF});
        // Each new page links to the one after it, and the last ends the
        // chain: once the control page counts them, the links are whole.
        SetUdbNextPage(page, i + 1 < count ? at + PageSize() : kUdbNoNextPage);
        StampUdbPage(page, coder);
        // Only a page list that names offsets past the end of the file can
        // hold the new one already.
        if (!list.Append(at)) return udbPageCorrupted;
        at += PageSize();
      }
      if (!filled.empty()) plain = run;
      coder.ScramblePages(run, PageSize());
      // The memory keeps the filled pages plain, as they will be stored.
      for (const int32_t page : filled) {
        const size_t from = static_cast<size_t>(page - runFirstPage) * PageSize();
        RememberPage(chain, page, std::span(plain).subspan(from, PageSize()),
                     std::span(run).subspan(from, PageSize()));
      }
      if (const int32_t written = WriteToFile(runStart, run); written != udbOk) return written;
    }
    // The new pages must be on disk before a control page counts them.
    if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
    if (oldCount == 0) {
      control_.Set(PageCountField(chain), count);
      control_.Set(FirstPageField(chain), first);
      return WriteControlPage();
    }
    // A guard of pages written in place before this growth is settled
    // first: the control write that drops its flag must not count the new
    // pages while the old last page does not link to them yet.
    if (const int32_t settled = SettlePageWrite(); settled != udbOk) return settled;
    int slot = 0;
    if (const int32_t located = LocatePage(chain, oldCount - 1, slot); located != udbOk) return located;
    control_.Set(PageCountField(chain), oldCount + count);
    if (const int32_t written = SafeWrite(chain, oldCount - 1, slot, true); written != udbOk) return written;
    // An existing block is brought up to date once, when the outermost
    // lock is released, so that an operation growing the chain many times
    // (a packet) rewrites it once. Meanwhile it lists fewer pages than the
    // chain holds, which a reader accepts and walks on from; and while the
    // lock is held no other handle reads it.
    if (chain == 0 && list.size() > kPagesWithoutList && control_.Get(TUdbControlField::PageListOffset) != 0)
      pageListBehind_ = true;
    return WriteControlPage();
  };
  const int32_t result = grow();
  if (result != udbOk) ForgetPages();  // pages remembered past the chain
  const int32_t unlocked = database_.UnlockDatabase();
  if (lockDepth_ == 0) (void)CatchUpPageList();
  return result != udbOk ? result : unlocked;
}

int32_t TOTable::CatchUpPageList() {
  // After a failed write the page list may name pages the file does not
  // count: the block stays behind (readers walk on from it).
  if (!pageListBehind_ || stale_) return udbOk;
  pageListBehind_ = false;
  return WritePageList();
}

int32_t TOTable::Reserve(int32_t records) {
  return UnderLock([&]() -> int32_t {
    const int32_t perPage = RecordsPerPage();
    if (perPage <= 0 || records <= 0) return udbOk;
    if (!RecordsFitChain()) return udbPageCorrupted;
    const int64_t needed = (int64_t{perPage} + records + RecordCount() - 1) / perPage - PageCount(0);
    if (needed <= 0) return udbOk;
    // A growing table grows by a sixteenth more: every growth rewrites the
    // page-list block, which a table of many pages would otherwise pay for
    // at each page appended.
    return GrowChain(0, static_cast<int32_t>(needed + GrowthAhead()));
  });
}

bool TOTable::RecordsFitChain() const {
  return int64_t{RecordCount()} <= int64_t{PageCount(0)} * RecordsPerPage();
}

int32_t TOTable::GrowthAhead() const {
  return static_cast<int32_t>(std::min<int64_t>(PageCount(0) / kGrowthShare, kMaxGrowthAhead));
}

int32_t TOTable::WritePageList() {
  const size_t known = std::min(pageLists_[0].size(), static_cast<size_t>(PageCount(0)));
  if (known == 0) return udbOk;
  const std::vector<uint8_t> block = EncodeUdbPageList(
      static_cast<uint16_t>(index_), std::span(pageLists_[0].Offsets()).first(known), database_.Coder());
  if (const int32_t at = control_.Get(TUdbControlField::PageListOffset); at != 0) {
    const int32_t written = WriteToFile(at, block);
    if (written != udbOk) control_.Set(TUdbControlField::PageListOffset, 0);
    return written;
  }
  if (const int32_t locked = database_.LockDatabase(); locked != udbOk) return locked;
  const int64_t size = database_.FileSize();
  int32_t written = udbFileReadError;
  if (size >= 0) {
    const int32_t at = UdbAppendOffset(std::max(size, DataStart()));
    written = WriteToFile(at, block);
    if (written == udbOk) control_.Set(TUdbControlField::PageListOffset, at);
  }
  const int32_t unlocked = database_.UnlockDatabase();
  return written != udbOk ? written : unlocked;
}

}  // namespace qx
