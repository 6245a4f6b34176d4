// A stress program for the reference framework. Several tasks and ordinary
// threads at once, round after round: create collections and load them from
// table and stream providers and from file streams (some loads fail at their
// start, some midway), free collections while other tasks load them or wait
// for them, merge streams and tables into collections while other tasks
// delete, look up, walk over and hold their items in RPC mode (lookups from
// deletions' announcements too),
// write blobs in interleaved parts through the blob cache and read them back
// (a forked child among the writers), and free task-aware sections right
// after their last leave.
// Each round checks what it did: every blob reads back as written, every item
// that should exist does and is whole, nothing is refused that should be
// taken.
//
// Each round is planned from a seed; a failure names it, and
// QX_STRESS_SEED=<seed> QX_STRESS_ROUNDS=1 plans that round again (the
// interleaving of tasks and threads differs from run to run). A watchdog ends
// the program with a failure code and a message naming the round and what
// each worker was doing when a round does not end in time
// (QX_STRESS_WATCHDOG_SECONDS, 30 by default), so a hang fails the test
// instead of holding it up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileSharing.h"
#include "platform/files/Streams.h"
#include "platform/testing/ForkedChild.h"
#include "reference/streaming/BlobCache.h"
#include "reference/streaming/comprw.h"
#include "reference/testing/ReferenceDoubles.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_STRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_STRESS_SANITIZED 1
#endif
#ifdef QX_STRESS_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::SorvaneForTests;
using testing::TBlobTableDouble;
using testing::TProviderDouble;
using Idents = std::vector<int32_t>;
using Rng = std::mt19937_64;

// ---------------------------------------------------------------------------
// Settings from the environment

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct StressKnobs {
  uint64_t baseSeed;
  int32_t rounds;  // 0: each scenario's own number
  int32_t watchdogSeconds;
};

const StressKnobs& Knobs() {
  static const StressKnobs knobs{EnvNumber("QX_STRESS_SEED", std::random_device()()),
                                 static_cast<int32_t>(EnvNumber("QX_STRESS_ROUNDS", 0)),
                                 static_cast<int32_t>(EnvNumber("QX_STRESS_WATCHDOG_SECONDS", 30))};
  return knobs;
}

std::string ReplayHint(uint64_t seed) {
  return "seed " + std::to_string(seed) + " (replay: QX_STRESS_SEED=" + std::to_string(seed) +
         " QX_STRESS_ROUNDS=1)";
}

// ---------------------------------------------------------------------------
// Crash report

// The round that runs, for a program that dies in it: written before the
// round's workers start.
char runningRound[512] = "no round";

void ReportCrash() {
  static const char prefix[] = "RefStress: the program died in ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = write(STDERR_FILENO, runningRound, std::strlen(runningRound));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

// A sanitizer's report (which ends the program) or a fatal signal names the
// round and its seed.
void ReportCrashes() {
#ifdef QX_STRESS_SANITIZED
  __sanitizer_set_death_callback(ReportCrash);
#else
  struct sigaction action {};
  action.sa_handler = [](int) { ReportCrash(); };
  action.sa_flags = SA_RESETHAND;  // the signal then does what it would have done
  for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Watchdog

// Ends the program when a round runs longer than its limit: a hang (a free
// that waits for a loader that is gone, a section that is never handed on)
// becomes a failure with a message instead of a test that never ends.
// Workers note what they are doing, for that message.
class Watchdog {
 public:
  static constexpr int32_t kSlots = 64;

  explicit Watchdog(int32_t seconds) : limit_(seconds), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard held(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A new round starts its time; the workers' notes start afresh.
  void Round(std::string what) {
    std::lock_guard held(lock_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    for (Slot& slot : slots_) slot.name.store(nullptr);
    used_.store(0);
    changed_.notify_all();
  }
  // Ends the round's time.
  void Idle() {
    std::lock_guard held(lock_);
    deadline_ = {};
  }
  // A slot for a worker named `name` (a literal).
  int32_t Enlist(const char* name) {
    const int32_t slot = used_.fetch_add(1);
    if (slot >= kSlots) return -1;
    slots_[slot].step.store("starting");
    slots_[slot].detail.store(0);
    slots_[slot].name.store(name);
    return slot;
  }
  // What the worker in `slot` does now (a literal and a number).
  void Note(int32_t slot, const char* step, int64_t detail) {
    if (slot < 0) return;
    slots_[slot].step.store(step, std::memory_order_relaxed);
    slots_[slot].detail.store(detail, std::memory_order_relaxed);
  }

 private:
  struct Slot {
    std::atomic<const char*> name{nullptr};
    std::atomic<const char*> step{nullptr};
    std::atomic<int64_t> detail{0};
  };

  void Watch() {
    std::unique_lock held(lock_);
    while (!stop_) {
      if (deadline_ == std::chrono::steady_clock::time_point{}) {
        changed_.wait(held);
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline_) Fire();
      changed_.wait_until(held, deadline_);
    }
  }

  [[noreturn]] void Fire() {
    std::string message = "RefStress watchdog: " + what_ + " did not end within " +
                          std::to_string(limit_.count()) + " s: a hang. What each worker was doing:\n";
    for (const Slot& slot : slots_) {
      const char* name = slot.name.load();
      if (!name) continue;
      message += std::string("  ") + name + ": " + slot.step.load() + " " +
                 std::to_string(slot.detail.load()) + "\n";
    }
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    _exit(3);
  }

  const std::chrono::seconds limit_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_{};
  Slot slots_[kSlots];
  std::atomic<int32_t> used_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Failures, exceptions

// What the rounds found wrong, from any task or thread.
class Failures {
 public:
  // Also written at once, so that a program that dies later still shows it.
  void Add(const std::string& text) {
    std::lock_guard held(lock_);
    if (texts_.size() < kKept) {
      texts_.push_back(text);
      std::fprintf(stderr, "RefStress failure: %s\n", text.c_str());
    }
    ++count_;
  }
  size_t Count() const {
    std::lock_guard held(lock_);
    return count_;
  }
  std::string Summary() const {
    std::lock_guard held(lock_);
    std::string text = std::to_string(count_) + " failures";
    if (count_ > texts_.size()) text += " (the first " + std::to_string(texts_.size()) + " follow)";
    text += ":\n";
    for (const std::string& line : texts_) text += "  " + line + "\n";
    return text;
  }

 private:
  static constexpr size_t kKept = 40;
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
  size_t count_ = 0;
};

// The exception being handled: the code of an error-library or framework
// exception (0 for others) and a text.
struct Caught {
  int32_t code = 0;
  std::string text;
};

Caught CaughtNow() {
  try {
    throw;
  } catch (const ProcessErrorException& e) {
    return {e.GetErrorCode(), e.Message()};
  } catch (const EBaseReferentException& e) {
    return {e.Code(), e.Message()};
  } catch (const Exception& e) {
    return {0, std::string(e.ClassName()) + ": " + e.Message()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  } catch (...) {
    return {0, "an exception of an unknown type"};
  }
}

std::string Describe(const Caught& caught) {
  return caught.code != 0 ? "code " + std::to_string(caught.code) + " (" + caught.text + ")" : caught.text;
}

// ---------------------------------------------------------------------------
// Workers

class Crew;

// A task or an ordinary thread of a round, with its own random numbers.
class Worker {
 public:
  Worker(Crew& crew, const char* name, bool inTask, uint64_t seed);

  Rng rng;
  const bool inTask;

  // Lets the others run: a task switch in a task, a yield in a thread.
  void Yield() {
    if (inTask)
      SwitchTask();
    else
      std::this_thread::yield();
  }
  // Until `condition` holds, letting the others run.
  template <class Condition>
  void WaitFor(Condition condition) {
    // A task that only switched would keep a core busy while it waits for
    // an ordinary thread; after a while it sleeps between its looks.
    for (int32_t rounds = 0; !condition(); ++rounds) {
      if (inTask)
        rounds < 2000 ? void(SwitchTask()) : TaskSleep(1);
      else if (rounds < 2000)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  void Note(const char* step, int64_t detail = 0);
  void Fail(const std::string& text);
  int32_t Below(int32_t bound) { return static_cast<int32_t>(rng() % static_cast<uint64_t>(bound)); }

 private:
  Crew& crew_;
  const char* name_;
  int32_t slot_;
};

// The workers of a round, the checks that follow them, and where failures
// go, named by the scenario and the round's seed.
class Crew {
 public:
  Crew(const SorvaneForTests& lib, Watchdog& watchdog, Failures& failures, std::string what, uint64_t seed,
       std::string folder)
      : lib_(lib),
        watchdog_(watchdog),
        failures_(failures),
        what_(std::move(what)),
        seed_(seed),
        folder_(std::move(folder)),
        plan_(seed) {
    const std::string round = what_ + ", " + ReplayHint(seed_);
    std::snprintf(runningRound, sizeof runningRound, "%s", round.c_str());
    watchdog_.Round(round);
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { Join(); }

  Rng& Plan() { return plan_; }
  const std::string& Folder() const { return folder_; }
  uint64_t Seed() const { return seed_; }
  const SorvaneForTests& Lib() const { return lib_; }

  void Task(const char* name, std::function<void(Worker&)> body) {
    const uint64_t seed = plan_();
    tasks_.push_back(lib_.Start(
        [this, name, seed, body = std::move(body)] {
          Worker worker(*this, name, true, seed);
          Guarded(worker, body);
        },
        name));
  }
  void Thread(const char* name, std::function<void(Worker&)> body) {
    const uint64_t seed = plan_();
    threads_.emplace_back([this, name, seed, body = std::move(body)] {
      Worker worker(*this, name, false, seed);
      Guarded(worker, body);
    });
  }
  // Runs after every worker has ended, in the order added.
  void Then(std::function<void()> check) { checks_.push_back(std::move(check)); }

  // Waits for the workers, then runs the checks.
  void Join() {
    for (const int32_t task : tasks_) lib_.Join(task);
    tasks_.clear();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    for (const auto& check : checks_) {
      try {
        check();
      } catch (...) {
        Fail("a check raised " + Describe(CaughtNow()));
      }
    }
    checks_.clear();
    watchdog_.Idle();
  }

  void Fail(const std::string& text) { failures_.Add(what_ + ", " + ReplayHint(seed_) + ": " + text); }
  Watchdog& Dog() { return watchdog_; }

 private:
  void Guarded(Worker& worker, const std::function<void(Worker&)>& body) {
    try {
      body(worker);
    } catch (...) {
      worker.Fail("raised " + Describe(CaughtNow()));
    }
    worker.Note("ended");
  }

  const SorvaneForTests& lib_;
  Watchdog& watchdog_;
  Failures& failures_;
  const std::string what_;
  const uint64_t seed_;
  const std::string folder_;
  Rng plan_;
  std::vector<int32_t> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> checks_;
};

Worker::Worker(Crew& crew, const char* name, bool inTask, uint64_t seed)
    : rng(seed), inTask(inTask), crew_(crew), name_(name), slot_(crew.Dog().Enlist(name)) {}

void Worker::Note(const char* step, int64_t detail) {
  crew_.Dog().Note(slot_, step, detail);
}

void Worker::Fail(const std::string& text) {
  crew_.Fail(std::string(name_) + ": " + text);
}

// Random bytes of a length in [low, high].
std::string RandomBytes(Rng& rng, size_t low, size_t high) {
  std::string bytes(low + rng() % (high - low + 1), '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng());
  return bytes;
}

// `count` distinct idents of 1..universe, sorted.
Idents RandomIdents(Rng& rng, int32_t universe, int32_t count) {
  Idents all(static_cast<size_t>(universe));
  for (int32_t i = 0; i < universe; ++i) all[static_cast<size_t>(i)] = i + 1;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(static_cast<size_t>(std::min(count, universe)));
  std::sort(all.begin(), all.end());
  return all;
}

std::string FirstDifference(const std::string& read, const std::string& written) {
  size_t at = 0;
  while (at < read.size() && at < written.size() && read[at] == written[at]) ++at;
  return std::to_string(read.size()) + " bytes read, " + std::to_string(written.size()) +
         " written, first difference at " + std::to_string(at);
}

// ---------------------------------------------------------------------------
// The host's pieces

// The registry of collections by name, safe for lookups from ordinary
// threads while tasks add and remove collections: an index names one slot
// for good (a removed collection leaves its slot empty), so a lookup between
// Find and Collection never gets another collection.
class TLockedReferenceManager : public IReferenceManager {
 public:
  bool Find(const std::string& name, int32_t& index) const override {
    std::lock_guard held(lock_);
    const auto found = byName_.find(Key(name));
    if (found == byName_.end()) return false;
    index = found->second;
    return true;
  }
  void AddObject(const std::string& name, TReferentCollection* collection) override {
    std::lock_guard held(lock_);
    slots_.push_back(collection);
    byName_.emplace(Key(name), static_cast<int32_t>(slots_.size() - 1));
  }
  void Delete(int32_t index) override {
    std::lock_guard held(lock_);
    if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return;
    slots_[static_cast<size_t>(index)] = nullptr;
    for (auto it = byName_.begin(); it != byName_.end(); ++it)
      if (it->second == index) {
        byName_.erase(it);
        break;
      }
  }
  int32_t Count() const override {
    std::lock_guard held(lock_);
    return static_cast<int32_t>(slots_.size());
  }
  TReferentCollection* Collection(int32_t index) const override {
    std::lock_guard held(lock_);
    return index >= 0 && static_cast<size_t>(index) < slots_.size() ? slots_[static_cast<size_t>(index)]
                                                                    : nullptr;
  }
  TRefTransactionManager* TransactionManager() const override { return nullptr; }

 private:
  static std::string Key(std::string name) {
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  }
  mutable std::mutex lock_;
  std::vector<TReferentCollection*> slots_;
  std::multimap<std::string, int32_t> byName_;
};

// An item whose value, when the reader sets it during a merge, lets the
// other tasks run: the reader then yields in the middle of the merge, as a
// slow item class or a notification does.
class TStressItem : public TReferentItem {
  QX_DECLARE_CLASS()

  explicit TStressItem(int32_t ident) : TReferentItem(ident) {
    std::lock_guard held(LiveLock());
    LiveSerials().insert(serial);
  }

  std::string Name;
  // Tells this item from any other that had or will have its ident.
  const uint64_t serial = nextSerial.fetch_add(1);
  // Whether the item with that serial has not been destroyed.
  static bool Lives(uint64_t serial) {
    std::lock_guard held(LiveLock());
    return LiveSerials().count(serial) > 0;
  }
  int32_t GetValue() const { return value_; }
  void SetValue(int32_t value) {
    value_ = value;
    if (yieldInReads.load(std::memory_order_relaxed) && value % 3 == 0 && IsInTrustedThread()) SwitchTask();
  }
  // Set while a merge runs.
  static inline std::atomic<bool> yieldInReads{false};
  static inline std::atomic<uint64_t> nextSerial{1};

 protected:
  ~TStressItem() override {
    std::lock_guard held(LiveLock());
    LiveSerials().erase(serial);
  }

 private:
  static std::mutex& LiveLock() {
    static std::mutex lock;
    return lock;
  }
  static std::set<uint64_t>& LiveSerials() {
    static std::set<uint64_t> serials;
    return serials;
  }
  int32_t value_ = 0;
};

const TClassInfo& TStressItem::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TStressItem>("TStressItem", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TStressItem::Name)
                                   .Property("Value", &TStressItem::GetValue, &TStressItem::SetValue));
  return info;
}

// A collection whose AddNew refuses every fifteenth ident, as a class that
// checks idents does.
class TPickyCollection : public TReferentCollection {
  QX_DECLARE_CLASS()

  TPickyCollection() = default;
  TIdentItem* AddNew(int32_t ident) override {
    if (refusing && ident % 15 == 0) return nullptr;
    return TReferentCollection::AddNew(ident);
  }
  static bool Refuses(int32_t ident) { return ident % 15 == 0; }
  bool refusing = true;
};

const TClassInfo& TPickyCollection::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TPickyCollection>("TPickyCollection", TReferentCollection::StaticClassInfo()).Factory<>());
  return info;
}

// A table whose reading lets other tasks run first, so that loads overlap.
class TSlowTable : public TProviderDouble {
 public:
  TSlowTable() : TProviderDouble(true) {}
  bool First() override {
    if (IsInTrustedThread()) TaskSleep(2);
    return TProviderDouble::First();
  }
};

// A table whose records cannot be read: the load fails midway.
class TBrokenTable : public TProviderDouble {
 public:
  TBrokenTable() : TProviderDouble(true) {}
  bool First() override { throw Exception("table gone"); }
};

// A stream provider that reads its collection from a file.
class TFileStreamProvider : public TProviderDouble {
 public:
  explicit TFileStreamProvider(std::string fileName)
      : TProviderDouble(false), fileName_(std::move(fileName)) {}
  bool ReadStream(std::string& data) override {
    TFileStream file(fileName_, fmOpenRead | fmShareDenyNone);
    data.assign(static_cast<size_t>(file.GetSize()), '\0');
    file.ReadBuffer(data.data(), static_cast<int32_t>(data.size()));
    return !data.empty();
  }

 private:
  std::string fileName_;
};

// The process-wide blob interface of a host that keeps no blobs itself and
// cannot list the blob names of collections whose name starts with
// "NoNames": their loads fail at their start.
class TNamesRefusingIntf : public TInterfacedObject, public IBlobSaveLoadIntf {
 public:
  void ListBlobNames(TReferentCollection& collection, TStringList&) override {
    if (collection.Name().rfind("NoNames", 0) == 0) throw Exception("blob names unavailable");
  }
  bool LoadBlob(TReferentItem&, const std::string&, std::string&) override { return false; }
  bool SaveBlob(TReferentItem&, const std::string&, const std::string&) override { return false; }
  int32_t BlobSize(TReferentItem&, const std::string&) override { return -1; }
};

// A notification procedure that fails the start of every load.
void RefuseLoads(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind,
                 void*) {
  if (kind == nkCollectionLoaded) throw std::runtime_error("load refused by a notification procedure");
}

// `ident` named as a stream writes it.
std::string ItemName(int32_t ident) {
  return "item " + std::to_string(ident);
}

// The collection's component stream with `idents` (named, valued by
// `value`), which it does not keep.
template <class Value>
std::string Snapshot(TReferentCollection& collection, const Idents& idents, Value value) {
  for (const int32_t ident : idents) {
    auto* item = static_cast<TStressItem*>(collection.AddNew(ident));
    item->Name = ItemName(ident);
    item->SetValue(value(ident));
  }
  const std::string stream = NetObjectToString(collection);
  collection.FreeAll();
  return stream;
}

TReferentCollection* NewStressCollection(const std::string& name) {
  auto* collection = new TReferentCollection();
  collection->SetItemClass(&TStressItem::StaticClassInfo());
  collection->SetName(name);
  return collection;
}

// ---------------------------------------------------------------------------
// Scenario: blobs written in interleaved parts by tasks and threads

// The collection whose items the blob writers write; it lives as long as the
// test. Items 1..kWriters*kBlobsEach are written, the items from kFixedBase
// on keep one blob that readers read all the time.
struct BlobHome {
  static constexpr int32_t kWriterTasks = 2;
  static constexpr int32_t kWriterThreads = 2;
  static constexpr int32_t kWriters = kWriterTasks + kWriterThreads;
  // A hundred blobs between their parts at once, far more than a cache may
  // keep a file open for each: whatever keeps the cache's open files
  // bounded works on every blob, several times.
  static constexpr int32_t kBlobsEach = 25;
  static constexpr int32_t kFixedBase = 9001;
  static constexpr int32_t kFixedCount = 4;

  TOwned<TBlobTableDouble> table{new TBlobTableDouble()};
  TReferentCollection* collection = nullptr;
  std::map<int32_t, std::string> fixed;

  void Create() {
    collection = NewStressCollection("Blobs");
    collection->BlobNames().Add("Photo");
    for (int32_t ident = 1; ident <= kWriters * kBlobsEach; ++ident) table->records.push_back(ident);
    Rng rng(7);
    for (int32_t ident = kFixedBase; ident < kFixedBase + kFixedCount; ++ident) {
      table->records.push_back(ident);
      fixed[ident] = RandomBytes(rng, 1, 3000);
      table->blobs[{ident, "Photo"}] = fixed[ident];
    }
    collection->SetDataProvider(table.get(), false);
    for (const int32_t ident : table->records)
      static_cast<TReferentItem*>(collection->AddNew(ident))->SetFlag(rifNew, false);
    collection->SetLoaded(true);
  }
  TReferentItem& Item(int32_t ident) const { return *collection->ItemByIdentRef(ident); }
};

// A blob cut into parts at random places.
struct PlannedBlob {
  int32_t ident = 0;
  std::string content;
  std::vector<size_t> cuts;  // part i is [cuts[i], cuts[i+1])

  size_t Parts() const { return cuts.size() - 1; }
  std::string Part(size_t i) const { return content.substr(cuts[i], cuts[i + 1] - cuts[i]); }
};

PlannedBlob PlanBlob(Rng& rng, int32_t ident) {
  PlannedBlob blob;
  blob.ident = ident;
  const size_t parts = 3 + rng() % 3;
  blob.content = RandomBytes(rng, parts * 2, 5000);
  std::set<size_t> cuts{0, blob.content.size()};
  while (cuts.size() < parts + 1) cuts.insert(1 + rng() % (blob.content.size() - 1));
  blob.cuts.assign(cuts.begin(), cuts.end());
  return blob;
}

// Straight through the cache's streams: a thread holds streams of many blobs
// open while two others write their blobs in parts, so that whatever the
// cache does to the files nobody holds (closing them to keep the number of
// open files down, or moving their bytes) it does to a file one writer has
// just let go while the other opens the next.
constexpr int32_t kHeldCacheStreams = 30;

// Writes `bytes` at `position` of `stream`; with `last`, cuts it there.
void WriteAt(tBlobCacheStream& stream, int64_t position, const std::string& bytes, bool last) {
  stream.SetPosition(position);
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (last) stream.SetSize(stream.GetPosition());
}

std::string ReadWhole(tBlobCacheStream& stream) {
  std::string read(static_cast<size_t>(stream.GetSize()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(read.data(), static_cast<int32_t>(read.size()));
  return read;
}

// A thread forks while the others write through the cache. Its child writes
// the rest of blobs it inherited between their parts, one of them past a
// chunk, and ends; the parent meanwhile writes the rest of the same blobs
// its own way and a new blob past a chunk. Each reads back only its own
// bytes. The child does little and ends with _exit (a child of a program
// with threads, also under ThreadSanitizer); its alarm ends it if it hangs.
// Its writes allocate, beside threads that allocate at the fork: it runs
// only in the builds whose allocator a fork holds.
void ForkedCacheWriter(Crew& crew, std::function<bool()> othersWriting) {
  constexpr int32_t kBlobs = 3;
  struct Plan {
    std::vector<PlannedBlob> parents;
    std::vector<std::string> childsTails;
    std::string far;  // what the child writes past the first chunk of its first blob
  };
  auto plan = std::make_shared<Plan>();
  for (int32_t b = 0; b < kBlobs; ++b) {
    plan->parents.push_back(PlanBlob(crew.Plan(), 3000 + b));
    plan->childsTails.push_back(RandomBytes(crew.Plan(), 1, 3000));
  }
  plan->far = RandomBytes(crew.Plan(), 1, 100);
  if (!testing::kChildMayAllocateBesideThreads) return;
  crew.Thread("cache stream forked writer", [plan, othersWriting](Worker& worker) {
    const std::string key = "forker";
    for (const PlannedBlob& blob : plan->parents)
      WriteAt(*std::make_unique<tBlobCacheStream>("Direct", key, "Photo", blob.ident), 0, blob.Part(0),
              false);
    // What the child reads back, and room to read it into, are made before
    // the fork: the child takes as little as it can from the heap.
    std::vector<std::string> childsBlobs, readBack;
    for (size_t b = 0; b < plan->parents.size(); ++b) {
      const PlannedBlob& blob = plan->parents[b];
      std::string bytes = blob.content.substr(0, blob.cuts[1]) + plan->childsTails[b];
      if (b == 0) {
        bytes.resize(static_cast<size_t>(kBlobStoreChunk) + 10, '\0');
        bytes += plan->far;
      }
      readBack.emplace_back(bytes.size() + 1, '\0');
      childsBlobs.push_back(std::move(bytes));
    }
    worker.WaitFor(othersWriting);
    worker.Note("forking");
    const pid_t child = fork();
    if (child < 0) return worker.Fail("fork refused");
    if (child == 0) {
      alarm(20);
      int answer = 0;
      try {
        for (size_t b = 0; b < plan->parents.size() && answer == 0; ++b) {
          const auto stream =
              tBlobCacheStream::CreateForNextPart("Direct", key, "Photo", plan->parents[b].ident);
          WriteAt(*stream, static_cast<int64_t>(plan->parents[b].cuts[1]), plan->childsTails[b], b != 0);
          if (b == 0) WriteAt(*stream, kBlobStoreChunk + 10, plan->far, true);
          const std::string& mine = childsBlobs[b];
          stream->SetPosition(0);
          const int32_t read = stream->Read(readBack[b].data(), static_cast<int32_t>(readBack[b].size()));
          if (read != static_cast<int32_t>(mine.size()) ||
              std::memcmp(readBack[b].data(), mine.data(), mine.size()) != 0)
            answer = 1 + static_cast<int>(b);
        }
      } catch (...) {
        answer = 9;
      }
      _exit(answer);
    }
    worker.Note("writing beside its forked child");
    for (const PlannedBlob& blob : plan->parents) {
      const auto stream = tBlobCacheStream::CreateForNextPart("Direct", key, "Photo", blob.ident);
      for (size_t part = 1; part < blob.Parts(); ++part)
        WriteAt(*stream, static_cast<int64_t>(blob.cuts[part]), blob.Part(part), part + 1 == blob.Parts());
      const std::string read = ReadWhole(*stream);
      if (read != blob.content)
        worker.Fail("beside a forked child, cache blob " + std::to_string(blob.ident) + ": " +
                    FirstDifference(read, blob.content));
      stream->SetComplete();
    }
    tBlobCacheStream fresh("Direct", key, "Photo", 3100);
    WriteAt(fresh, 0, "new", false);
    WriteAt(fresh, kBlobStoreChunk + 5, "far", true);
    std::string expected = "new";
    expected.resize(static_cast<size_t>(kBlobStoreChunk) + 5, '\0');
    expected += "far";
    if (ReadWhole(fresh) != expected) worker.Fail("a new blob beside a forked child reads another's bytes");
    fresh.SetComplete();
    worker.Note("waiting for its forked child");
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      worker.Fail("the forked child's blobs: " +
                  (WIFEXITED(status)
                       ? "check " + std::to_string(WEXITSTATUS(status)) + " failed"
                       : "it did not end by itself (signal " + std::to_string(WTERMSIG(status)) + ")"));
  });
}

void CacheStreamRound(Crew& crew) {
  constexpr int32_t kWritten = 6;
  struct State {
    std::vector<std::vector<PlannedBlob>> plans;
    std::atomic<int32_t> holding{0};
    std::atomic<int32_t> writersDone{0};
  };
  auto state = std::make_shared<State>();
  for (int32_t w = 0; w < 2; ++w) {
    std::vector<PlannedBlob> plan;
    for (int32_t b = 0; b < kWritten; ++b) plan.push_back(PlanBlob(crew.Plan(), 1 + w * kWritten + b));
    state->plans.push_back(std::move(plan));
  }
  crew.Thread("cache stream holder", [state](Worker& worker) {
    std::vector<std::unique_ptr<tBlobCacheStream>> held;
    for (int32_t i = 0; i < kHeldCacheStreams; ++i) {
      held.push_back(std::make_unique<tBlobCacheStream>("Direct", "holder", "Photo", 1000 + i));
      held.back()->WriteBuffer("held", 4);
    }
    state->holding = 1;
    worker.Note("holding cache streams");
    worker.WaitFor([&] { return state->writersDone.load() == 2; });
    for (const auto& stream : held) {
      std::string read(static_cast<size_t>(stream->GetSize()), '\0');
      stream->SetPosition(0);
      stream->ReadBuffer(read.data(), static_cast<int32_t>(read.size()));
      if (read != "held") worker.Fail("a held cache stream reads \"" + read + "\"");
    }
  });
  const auto writer = [state](int32_t w) {
    return [state, w](Worker& worker) {
      const std::vector<PlannedBlob>& blobs = state->plans[static_cast<size_t>(w)];
      const std::string key = "writer " + std::to_string(w);
      worker.WaitFor([&] { return state->holding.load() == 1; });
      std::vector<size_t> next(blobs.size(), 0);
      for (bool more = true; more;) {
        more = false;
        for (size_t b = 0; b < blobs.size(); ++b) {
          const PlannedBlob& blob = blobs[b];
          if (next[b] >= blob.Parts()) continue;
          const size_t part = next[b]++;
          worker.Note("writing through the cache a part of blob", blob.ident);
          try {
            std::unique_ptr<tBlobCacheStream> stream =
                part == 0 ? std::make_unique<tBlobCacheStream>("Direct", key, "Photo", blob.ident)
                          : tBlobCacheStream::CreateForNextPart("Direct", key, "Photo", blob.ident);
            const std::string bytes = blob.Part(part);
            stream->SetPosition(static_cast<int64_t>(blob.cuts[part]));
            stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
            if (part + 1 == blob.Parts()) {
              stream->SetSize(stream->GetPosition());
              std::string read(static_cast<size_t>(stream->GetSize()), '\0');
              stream->SetPosition(0);
              stream->ReadBuffer(read.data(), static_cast<int32_t>(read.size()));
              if (read != blob.content)
                worker.Fail("cache file of blob " + std::to_string(blob.ident) + ": " +
                            FirstDifference(read, blob.content));
              stream->SetComplete();
            }
          } catch (...) {
            next[b] = blob.Parts();
            worker.Fail("part " + std::to_string(part + 1) + " of " + std::to_string(blob.Parts()) +
                        " of cache blob " + std::to_string(blob.ident) +
                        " refused: " + Describe(CaughtNow()));
          }
          more = true;
          worker.Yield();
        }
      }
      ++state->writersDone;
    };
  };
  crew.Thread("cache stream writer 1", writer(0));
  crew.Thread("cache stream writer 2", writer(1));
  ForkedCacheWriter(crew, [state] { return state->holding.load() == 1; });
}

void BlobRound(Crew& crew, BlobHome& home) {
  struct State {
    std::vector<std::vector<PlannedBlob>> plans;
    std::atomic<int32_t> firstPartsDone{0};
    std::atomic<int32_t> writersDone{0};
  };
  auto state = std::make_shared<State>();
  for (int32_t w = 0; w < BlobHome::kWriters; ++w) {
    std::vector<PlannedBlob> plan;
    for (int32_t b = 0; b < BlobHome::kBlobsEach; ++b)
      plan.push_back(PlanBlob(crew.Plan(), 1 + w * BlobHome::kBlobsEach + b));
    state->plans.push_back(std::move(plan));
  }
  // Every writer writes the first parts of its blobs, waits until all have,
  // then writes the other parts in a random order across its blobs: all the
  // blobs are between parts at once.
  const auto writer = [&home, state](int32_t w) {
    return [&home, state, w](Worker& worker) {
      const std::vector<PlannedBlob>& blobs = state->plans[static_cast<size_t>(w)];
      std::vector<size_t> next(blobs.size(), 0);
      std::vector<bool> refused(blobs.size(), false);
      const auto writePart = [&](size_t b) {
        const PlannedBlob& blob = blobs[b];
        const size_t part = next[b]++;
        uint8_t flags = part == 0 ? bpfFirst | bpfTruncate : 0;
        if (part + 1 == blob.Parts()) flags = bpfLast | bpfTruncate;
        worker.Note("writing a part of blob", blob.ident);
        try {
          bool locked = false;
          home.Item(blob.ident)
              .PutBlobPart("Photo", blob.Part(part), "", locked, flags,
                           static_cast<int32_t>(blob.cuts[part]));
        } catch (...) {
          refused[b] = true;
          worker.Fail("part " + std::to_string(part + 1) + " of " + std::to_string(blob.Parts()) +
                      " of blob " + std::to_string(blob.ident) + " refused: " + Describe(CaughtNow()));
        }
      };
      std::vector<size_t> order(blobs.size());
      for (size_t b = 0; b < order.size(); ++b) order[b] = b;
      std::shuffle(order.begin(), order.end(), worker.rng);
      for (const size_t b : order) {
        writePart(b);
        worker.Yield();
      }
      ++state->firstPartsDone;
      worker.Note("waiting for the other writers' first parts");
      worker.WaitFor([&] { return state->firstPartsDone.load() == BlobHome::kWriters; });
      for (;;) {
        std::vector<size_t> open;
        for (size_t b = 0; b < blobs.size(); ++b)
          if (!refused[b] && next[b] < blobs[b].Parts()) open.push_back(b);
        if (open.empty()) break;
        writePart(open[static_cast<size_t>(worker.Below(static_cast<int32_t>(open.size())))]);
        worker.Yield();
      }
      for (size_t b = 0; b < blobs.size(); ++b) {
        if (refused[b]) continue;
        worker.Note("reading back blob", blobs[b].ident);
        const std::string read = home.Item(blobs[b].ident).ReadBlob("Photo");
        if (read != blobs[b].content)
          worker.Fail("blob " + std::to_string(blobs[b].ident) +
                      " does not read back: " + FirstDifference(read, blobs[b].content));
      }
      ++state->writersDone;
    };
  };
  // Readers read blobs that nobody writes while the writers work.
  const auto reader = [&home, state](Worker& worker) {
    while (state->writersDone.load() < BlobHome::kWriters) {
      const int32_t ident = BlobHome::kFixedBase + worker.Below(BlobHome::kFixedCount);
      worker.Note("reading blob", ident);
      const std::string read = home.Item(ident).ReadBlob("Photo");
      if (read != home.fixed.at(ident))
        worker.Fail("blob " + std::to_string(ident) +
                    " reads wrong: " + FirstDifference(read, home.fixed.at(ident)));
      worker.Yield();
    }
  };
  for (int32_t w = 0; w < BlobHome::kWriters; ++w) {
    if (w < BlobHome::kWriterTasks)
      crew.Task("blob writer task", writer(w));
    else
      crew.Thread("blob writer thread", writer(w));
  }
  crew.Task("blob reader task", reader);
  crew.Thread("blob reader thread", reader);
  CacheStreamRound(crew);
}

// ---------------------------------------------------------------------------
// The frees of the load scenarios: each planned collection is freed once,
// and is gone from the names at once.

template <class State, class Planned>
void FreePlanned(Worker& worker, State& state, Planned& p) {
  p.collection->Free();
  p.freed = true;
  ++state.freedCount;
  if (FindReferentCollection(p.name, false, false)) worker.Fail(p.name + " is still registered after Free");
}

template <class State>
void ExpectAllFreed(Crew& crew, const std::shared_ptr<State>& state) {
  crew.Then([state, &crew] {
    for (const auto& p : state->planned)
      if (!p->freed) crew.Fail(p->name + " was not freed");
  });
}

// ---------------------------------------------------------------------------
// Scenario: loads, frees and waits

enum class LoadKind {
  table,
  slowTable,
  stream,
  fileStream,
  brokenTable,
  refusedByProcedure,
  refusedByBlobNames
};

constexpr LoadKind kLoadKinds[] = {LoadKind::table,
                                   LoadKind::slowTable,
                                   LoadKind::stream,
                                   LoadKind::fileStream,
                                   LoadKind::brokenTable,
                                   LoadKind::refusedByProcedure,
                                   LoadKind::refusedByBlobNames};

// Whether a load of this kind must succeed.
bool LoadsWell(LoadKind kind) {
  return kind == LoadKind::table || kind == LoadKind::slowTable || kind == LoadKind::stream ||
         kind == LoadKind::fileStream;
}
bool StartFails(LoadKind kind) {
  return kind == LoadKind::refusedByProcedure || kind == LoadKind::refusedByBlobNames;
}

void LoadFreeRound(Crew& crew, int32_t round) {
  constexpr int32_t kCollections = 7;
  struct Planned {
    LoadKind kind;
    std::string name;
    bool raise = true;
    Idents idents;
    TOwned<TProviderDouble> provider;
    TReferentCollection* collection = nullptr;
    std::atomic<bool> started{false}, done{false}, freed{false};
  };
  struct State {
    std::vector<std::unique_ptr<Planned>> planned;
    std::atomic<int32_t> nextToLoad{0};
    std::atomic<int32_t> freedCount{0};
  };
  auto state = std::make_shared<State>();
  Rng& plan = crew.Plan();
  for (int32_t c = 0; c < kCollections; ++c) {
    auto p = std::make_unique<Planned>();
    // Every round has loads whose start fails.
    p->kind = c < 2 ? (c == 0 ? LoadKind::refusedByProcedure : LoadKind::refusedByBlobNames)
                    : kLoadKinds[plan() % std::size(kLoadKinds)];
    p->name = std::string(p->kind == LoadKind::refusedByBlobNames ? "NoNames" : "Loads") +
              std::to_string(round) + "-" + std::to_string(c);
    p->raise = plan() % 2 == 0;
    p->idents = RandomIdents(plan, 60, 1 + static_cast<int32_t>(plan() % 40));
    p->collection = NewStressCollection(p->name);
    std::string stream;
    switch (p->kind) {
      case LoadKind::table:
      case LoadKind::refusedByProcedure:
      case LoadKind::refusedByBlobNames:
        p->provider.reset(new TProviderDouble(true));
        break;
      case LoadKind::slowTable:
        p->provider.reset(new TSlowTable());
        break;
      case LoadKind::brokenTable:
        p->provider.reset(new TBrokenTable());
        break;
      case LoadKind::stream:
        p->provider.reset(new TProviderDouble(false));
        p->provider->stream =
            Snapshot(*p->collection, p->idents, [](int32_t ident) { return ident * 7 + 1; });
        break;
      case LoadKind::fileStream: {
        const std::string file = crew.Folder() + "/" + p->name + ".stream";
        stream = Snapshot(*p->collection, p->idents, [](int32_t ident) { return ident * 7 + 1; });
        TFileStream out(file, fmCreate);
        out.WriteBuffer(stream.data(), static_cast<int32_t>(stream.size()));
        p->provider.reset(new TFileStreamProvider(file));
        break;
      }
    }
    p->provider->records = p->idents;
    p->collection->SetDataProvider(p->provider.get(), false);
    if (p->kind == LoadKind::refusedByProcedure) p->collection->AddNotifyProc(0, &RefuseLoads, nullptr);
    state->planned.push_back(std::move(p));
  }

  // Loaders take the collections in turn; what a load left is checked at
  // once, before the loader lets another task run (which may free it).
  const auto loader = [state](Worker& worker) {
    for (int32_t c; (c = state->nextToLoad.fetch_add(1)) < kCollections;) {
      Planned& p = *state->planned[static_cast<size_t>(c)];
      TReferentCollection& collection = *p.collection;
      worker.Note("loading collection", c);
      p.started = true;
      Caught failure;
      bool failed = false;
      try {
        collection.LoadFromProvider(p.raise);
      } catch (...) {
        failed = true;
        failure = CaughtNow();
      }
      const std::string what = "load of " + p.name;
      if (LoadsWell(p.kind)) {
        if (failed) worker.Fail(what + " refused: " + Describe(failure));
        if (!collection.Loaded()) worker.Fail(what + " left it not loaded");
        for (const int32_t ident : p.idents) {
          const auto* item = static_cast<const TStressItem*>(collection.ItemByIdentRef(ident));
          // A table's items are read by its node, which fills no fields.
          const bool fromTable = p.kind == LoadKind::table || p.kind == LoadKind::slowTable;
          if (!item || (!fromTable && item->Name != ItemName(ident)))
            worker.Fail(what + ": item " + std::to_string(ident) + (item ? " is blank" : " is missing"));
        }
      } else if (p.kind == LoadKind::brokenTable) {
        if (failed != p.raise)
          worker.Fail(what +
                      (failed ? " raised without being asked to: " + Describe(failure) : " did not raise"));
        if (!p.raise && !collection.Loaded()) worker.Fail(what + " (no raise) left it not loaded");
      }
      p.done = true;
      worker.Yield();
    }
  };
  // Waiters wait for collections to be loaded and for items, while the
  // collections are loaded and freed.
  const auto waiter = [state](Worker& worker) {
    while (state->freedCount.load() < kCollections) {
      const int32_t c = worker.Below(kCollections);
      Planned& p = *state->planned[static_cast<size_t>(c)];
      if (p.idents.empty()) continue;
      const int32_t ident =
          p.idents[static_cast<size_t>(worker.Below(static_cast<int32_t>(p.idents.size())))];
      worker.Note("waiting for collection", c);
      try {
        TReferentCollection* collection = FindReferentCollection(p.name, true, false);
        if (!collection) {
          worker.Yield();
          continue;
        }
        const bool loadedWell = LoadsWell(p.kind) && collection->Loaded();
        if (loadedWell && !collection->ItemByIdentRef(ident))
          worker.Fail("item " + std::to_string(ident) + " is missing from loaded " + p.name);
        worker.Note("waiting for an item of collection", c);
        TReferentItem* item = collection->FindItemWait(ident, true);
        // The collection may have been freed meanwhile: it is not touched.
        if (loadedWell && (!item || item->GetIdent() != ident))
          worker.Fail("FindItemWait gave no item " + std::to_string(ident) + " of loaded " + p.name);
      } catch (...) {
        const Caught caught = CaughtNow();
        // The collection was freed while the task waited.
        if (caught.code != 437) worker.Fail("a wait for " + p.name + " raised " + Describe(caught));
      }
      worker.Yield();
    }
  };
  // The freer frees every collection once its load has started: half of
  // them while the load may still run, the others after it.
  const auto freer = [state](Worker& worker) {
    std::vector<int32_t> order(kCollections);
    for (int32_t c = 0; c < kCollections; ++c) order[static_cast<size_t>(c)] = c;
    std::shuffle(order.begin(), order.end(), worker.rng);
    for (const int32_t c : order) {
      Planned& p = *state->planned[static_cast<size_t>(c)];
      worker.Note("waiting for the load to start, collection", c);
      worker.WaitFor([&] { return p.started.load(); });
      if (worker.Below(2) == 0) {
        worker.Note("waiting for the load to end, collection", c);
        worker.WaitFor([&] { return p.done.load(); });
      }
      worker.Note(StartFails(p.kind) ? "freeing (its load failed to start) collection" : "freeing collection",
                  c);
      FreePlanned(worker, *state, p);
      worker.Yield();
    }
  };
  crew.Task("loader 1", loader);
  crew.Task("loader 2", loader);
  crew.Task("waiter 1", waiter);
  crew.Task("waiter 2", waiter);
  crew.Task("freer", freer);
  ExpectAllFreed(crew, state);
}

// ---------------------------------------------------------------------------
// Scenario: frees during loads longer than the time-outs

// A table whose reading first runs `whileReading`, then fails when asked.
class TLongTable : public TProviderDouble {
 public:
  TLongTable() : TProviderDouble(true) {}
  bool First() override {
    if (whileReading) whileReading();
    if (failsAfterReading) throw Exception("table gone after a long read");
    return TProviderDouble::First();
  }
  std::function<void()> whileReading;
  bool failsAfterReading = false;
};

// A notification procedure that notes the announcement of the collection's
// destruction in the flag it is given.
void NoteDestroying(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind,
                    void* destroying) {
  if (kind == nkCollectionDestroyed) static_cast<std::atomic<bool>*>(destroying)->store(true);
}

// Every collection is freed by another task while it is loaded, and each
// load lasts, once the destruction has been announced, longer than the
// exclusive wait time-out twice (by the framework's clock): from the
// provider (some failing after their long read, with or without raise) or
// by BeginLoading and EndLoading themselves. A waiter looks the items up
// meanwhile. The loader checks that the collection is still there after
// its long read and what the load left; the freer that it is gone after
// Free. REQUIRES: a short exclusive wait time-out.
void LongLoadFreeRound(Crew& crew, int32_t round) {
  constexpr int32_t kCollections = 4;
  enum class Way { provider, failingProvider, beginAndEnd };
  struct Planned {
    Way way;
    std::string name;
    bool raise = true;
    Idents idents;
    TOwned<TLongTable> table;
    TReferentCollection* collection = nullptr;
    uint32_t extraMs = 0;
    std::atomic<bool> inside{false}, destroying{false}, freed{false};
  };
  struct State {
    std::vector<std::unique_ptr<Planned>> planned;
    std::atomic<int32_t> nextToLoad{0};
    std::atomic<int32_t> freedCount{0};
  };
  auto state = std::make_shared<State>();
  Rng& plan = crew.Plan();
  for (int32_t c = 0; c < kCollections; ++c) {
    auto p = std::make_unique<Planned>();
    p->way = static_cast<Way>(c % 3);
    p->name = "LongLoads" + std::to_string(round) + "-" + std::to_string(c);
    p->raise = plan() % 2 == 0;
    p->idents = RandomIdents(plan, 60, 1 + static_cast<int32_t>(plan() % 40));
    p->extraMs = static_cast<uint32_t>(plan() % 20);
    p->table.reset(new TLongTable());
    p->table->records = p->idents;
    p->table->failsAfterReading = p->way == Way::failingProvider;
    p->collection = NewStressCollection(p->name);
    p->collection->SetDataProvider(p->table.get(), false);
    p->collection->AddNotifyProc(0, &NoteDestroying, &p->destroying);
    state->planned.push_back(std::move(p));
  }

  // The long part of a load: until the destruction is announced, then on
  // for longer than two exclusive wait time-outs, letting the others run.
  const auto outlastTheTimeOuts = [](Worker& worker, Planned& p) {
    p.inside = true;
    worker.Note("loading, until the free starts: collection", static_cast<int64_t>(p.extraMs));
    worker.WaitFor([&] { return p.destroying.load(); });
    worker.Note("loading, longer than the time-outs: collection", static_cast<int64_t>(p.extraMs));
    const uint32_t start = ReferentTickCount();
    const auto lasts = static_cast<uint32_t>(2 * ReferentSettings().exclusiveWaitTimeoutMs) + 1 + p.extraMs;
    worker.WaitFor([&] { return ReferentTickCount() - start > lasts; });
    if (FindReferentCollection(p.name, false, false) != p.collection)
      worker.Fail(p.name + " was freed while its loader was inside it");
  };
  const auto loader = [state, outlastTheTimeOuts](Worker& worker) {
    for (int32_t c; (c = state->nextToLoad.fetch_add(1)) < kCollections;) {
      Planned& p = *state->planned[static_cast<size_t>(c)];
      TReferentCollection& collection = *p.collection;
      const std::string what = "long load of " + p.name;
      bool failed = false;
      Caught failure;
      try {
        if (p.way == Way::beginAndEnd) {
          collection.BeginLoading(lkLocal);
          outlastTheTimeOuts(worker, p);
          for (const int32_t ident : p.idents) collection.AddNew(ident);
          collection.EndLoading(lkLocal);
        } else {
          p.table->whileReading = [&] { outlastTheTimeOuts(worker, p); };
          collection.LoadFromProvider(p.raise);
        }
      } catch (...) {
        failed = true;
        failure = CaughtNow();
      }
      // Checked before this task lets another run (which may free it).
      if (p.way == Way::failingProvider) {
        if (failed != p.raise)
          worker.Fail(what +
                      (failed ? " raised without being asked to: " + Describe(failure) : " did not raise"));
      } else {
        if (failed) worker.Fail(what + " refused: " + Describe(failure));
        if (!collection.Loaded()) worker.Fail(what + " left it not loaded");
        for (const int32_t ident : p.idents)
          if (!collection.ItemByIdentRef(ident))
            worker.Fail(what + ": item " + std::to_string(ident) + " is missing");
      }
      worker.Yield();
    }
  };
  // Waits for items of the collections being loaded and freed: a wait may
  // time out (the time-outs are short) or find its collection freed.
  const auto waiter = [state](Worker& worker) {
    while (state->freedCount.load() < kCollections) {
      const int32_t c = worker.Below(kCollections);
      Planned& p = *state->planned[static_cast<size_t>(c)];
      const int32_t ident =
          p.idents[static_cast<size_t>(worker.Below(static_cast<int32_t>(p.idents.size())))];
      worker.Note("waiting for an item of collection", c);
      try {
        if (TReferentCollection* collection = FindReferentCollection(p.name, false, false))
          collection->FindItemWait(ident, true);
      } catch (...) {
        const Caught caught = CaughtNow();
        if (caught.code != 437 && caught.code != 445)
          worker.Fail("a wait for " + p.name + " raised " + Describe(caught));
      }
      worker.Yield();
    }
  };
  // Frees the collections as their loads start, one of those inside at
  // random when several are.
  const auto freer = [state](Worker& worker) {
    for (int32_t left = kCollections; left > 0; --left) {
      std::vector<Planned*> inside;
      worker.Note("waiting for a long load to start; collections left", left);
      worker.WaitFor([&] {
        inside.clear();
        for (const auto& p : state->planned)
          if (p->inside.load() && !p->freed.load()) inside.push_back(p.get());
        return !inside.empty();
      });
      Planned& p = *inside[static_cast<size_t>(worker.Below(static_cast<int32_t>(inside.size())))];
      worker.Note("freeing during its long load; collections left", left);
      FreePlanned(worker, *state, p);
      worker.Yield();
    }
  };
  crew.Task("long loader 1", loader);
  crew.Task("long loader 2", loader);
  crew.Task("long load waiter", waiter);
  crew.Task("long load freer", freer);
  ExpectAllFreed(crew, state);
}

// ---------------------------------------------------------------------------
// Scenario: merges (of a stream, or a reload from a table) while other tasks
// delete, look up, walk and hold items

// A stream provider that lets other tasks run whenever it is told of a
// change, as a deletion from storage tells it: they then run in the middle
// of deleting many items.
class TYieldingStreams : public TProviderDouble {
 public:
  TYieldingStreams() : TProviderDouble(false) {}
  void CollectionChanged(TReferentCollection&) override {
    if (IsInTrustedThread()) SwitchTask();
  }
};

// A table of a stream's records, as a database table, whose reading lets
// other tasks run between records; its node fills each item as the stream
// would. Deletions from storage leave its records alone (no record is
// found), so that the load's walk over them is not disturbed.
class TStressTable : public TProviderDouble {
 public:
  explicit TStressTable(std::function<int32_t(int32_t)> valueOf)
      : TProviderDouble(true), valueOf(std::move(valueOf)) {}
  const TClassInfo* NodeClass(const TClassInfo&) override;
  bool Next() override {
    if (IsInTrustedThread()) SwitchTask();
    return TProviderDouble::Next();
  }
  bool Locate(const TItemKeys&) override { return false; }
  const std::function<int32_t(int32_t)> valueOf;
};

class TStressTableNode : public TProviderNode {
  QX_DECLARE_CLASS()

  TStressTableNode() = default;
  void Open(const TClassInfo* itemClass, TDataProvider& provider, int32_t flags, TProviderCallback callback,
            void* callbackData) override {
    TProviderNode::Open(itemClass, provider, flags, callback, callbackData);
    FieldMap = {1};
    table_ = &static_cast<TStressTable&>(provider);
  }
  void ReadItem(TReferentItem& item) override {
    auto& stress = static_cast<TStressItem&>(item);
    stress.Name = ItemName(stress.GetIdent());
    stress.SetValue(table_->valueOf(stress.GetIdent()));
  }
  void WriteItem(TReferentItem&) override {}

 private:
  TStressTable* table_ = nullptr;
};

const TClassInfo& TStressTableNode::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TStressTableNode>("TStressTableNode", TProviderNode::StaticClassInfo()).Factory<>());
  return info;
}

const TClassInfo* TStressTable::NodeClass(const TClassInfo&) {
  return &TStressTableNode::StaticClassInfo();
}

// The items whose deletion a deleter's call (DeleteIdent, DeleteIdents) has
// announced so far, by ident and serial, on the deleter's thread.
struct AnnouncedDeletions {
  const TReferentCollection* collection = nullptr;
  std::vector<std::pair<int32_t, uint64_t>> items;
  std::string failure;
};
thread_local AnnouncedDeletions* tAnnounced = nullptr;

// A deletion's announcement looks up the items announced before it in the
// same call, which are gone by then: the same item must not be found,
// without a wait or with one (only for an ident no item holds: an item made
// again meanwhile may be held in RPC mode by a task that cannot run now).
void LookUpAnnounced(TReferentCollection& collection, int32_t ident, TReferentItem* item, int32_t, int32_t,
                     int32_t origin, int32_t kind, void*) {
  AnnouncedDeletions* announced = tAnnounced;
  if (kind != nkItemDeleted || !announced || announced->collection != &collection) return;
  const auto sameItem = [](const TReferentItem* found, uint64_t serial) {
    return found && static_cast<const TStressItem*>(found)->serial == serial;
  };
  for (const auto& [earlier, serial] : announced->items) {
    try {
      const TReferentItem* found = collection.ItemByIdentRef(earlier);
      if (!found) found = collection.FindItemWait(earlier, false);
      if (sameItem(found, serial))
        announced->failure = "item " + std::to_string(earlier) +
                             ", deleted in the same call, is still found when the deletion of " +
                             std::to_string(ident) + " is announced";
    } catch (...) {
      announced->failure = "looking up " + std::to_string(earlier) + " from the announcement of " +
                           std::to_string(ident) + " raised " + Describe(CaughtNow());
    }
  }
  if (item && origin == noRemoteEvent)
    announced->items.emplace_back(ident, static_cast<const TStressItem*>(item)->serial);
}

// The serials of the items whose deletion is over, noted by their
// after-notification.
struct DeletedItems {
  std::mutex lock;
  std::set<uint64_t> serials;

  static void Note(TReferentCollection&, int32_t, TReferentItem* item, int32_t, int32_t, int32_t,
                   int32_t kind, void* owner) {
    if (kind != nkItemDeleted || !item) return;
    auto& deleted = *static_cast<DeletedItems*>(owner);
    std::lock_guard held(deleted.lock);
    deleted.serials.insert(static_cast<const TStressItem*>(item)->serial);
  }
  bool Holds(const TReferentItem* item) {
    std::lock_guard held(lock);
    return item && serials.count(static_cast<const TStressItem*>(item)->serial) > 0;
  }
};

// A holder's turn: takes item `ident` of `collection` into RPC mode, as a
// stream's reader or writer or an event's sender does while it lets other
// tasks run, yields up to `maxTurns` times, does `whileHeld`, and lets go.
// No deletion frees the item or takes it out of the collection under the
// hold.
template <class WhileHeld>
void HoldForAWhile(Worker& worker, TReferentCollection* collection, int32_t ident, int32_t maxTurns,
                   const WhileHeld& whileHeld) {
  worker.Note("holding", ident);
  auto* item = static_cast<TStressItem*>(collection->ItemByIdentRef(ident));
  if (!item || !item->EnterRPCMode(false, "stress holder")) {
    worker.Yield();
    return;
  }
  const uint64_t serial = item->serial;
  for (int32_t turns = 1 + worker.Below(maxTurns); turns > 0; --turns) worker.Yield();
  whileHeld();
  if (!TStressItem::Lives(serial)) {
    worker.Fail("item " + std::to_string(ident) + " was freed while another task held it in RPC mode");
    return;
  }
  if (item->Collection() != collection)
    worker.Fail("item " + std::to_string(ident) + " was taken out while another task held it in RPC mode");
  item->LeaveRPCMode();
  worker.Yield();
}

void MergeRound(Crew& crew, int32_t round) {
  constexpr int32_t kUniverse = 240;
  struct State {
    TReferentCollection* collection = nullptr;
    bool picky = false;
    bool fromFile = false;
    bool fromTable = false;
    Idents streamed;  // the stream's idents
    TOwned<TProviderDouble> provider;
    std::string fileName;
    std::atomic<bool> loading{true};
    std::mutex targetedLock;
    std::set<int32_t> targeted;  // idents a deleter asked to delete
    DeletedItems deleted;
  };
  auto state = std::make_shared<State>();
  Rng& plan = crew.Plan();
  state->picky = plan() % 2 == 0;
  const uint64_t source = plan() % 3;
  state->fromFile = source == 0;
  state->fromTable = source == 1;
  const std::string name = "Merge" + std::to_string(round);
  TPickyCollection* picky = nullptr;
  if (state->picky) {
    picky = new TPickyCollection();
    picky->SetItemClass(&TStressItem::StaticClassInfo());
    picky->SetName(name);
    picky->refusing = false;  // the stream holds every ident
    state->collection = picky;
  } else {
    state->collection = NewStressCollection(name);
  }
  TReferentCollection& collection = *state->collection;
  const int32_t value = static_cast<int32_t>(plan() % 1000);
  const auto newValue = [value](int32_t ident) { return ident * 7 + value; };
  state->streamed = RandomIdents(plan, kUniverse, kUniverse * 3 / 5);
  const std::string stream = Snapshot(collection, state->streamed, newValue);
  if (picky) picky->refusing = true;
  // Present items between which the stream's new items go; their old values
  // differ from the stream's.
  Idents lacked;  // present items the stream lacks
  for (const int32_t ident : RandomIdents(plan, kUniverse, kUniverse * 2 / 5)) {
    auto* item = static_cast<TStressItem*>(collection.AddNew(ident));
    if (!item) continue;  // refused
    item->Name = ItemName(ident);
    item->SetValue(-ident);
    if (!std::binary_search(state->streamed.begin(), state->streamed.end(), ident)) lacked.push_back(ident);
  }
  if (state->fromFile) {
    state->fileName = crew.Folder() + "/" + name + ".stream";
    TFileStream out(state->fileName, fmCreate);
    out.WriteBuffer(stream.data(), static_cast<int32_t>(stream.size()));
  } else if (state->fromTable) {
    // The table lacks the present items the stream lacks: the load frees
    // them at its end.
    state->provider.reset(new TStressTable(newValue));
    state->provider->records = state->streamed;
    collection.SetDataProvider(state->provider.get(), false);
  } else {
    state->provider.reset(new TYieldingStreams());
    state->provider->stream = stream;
    collection.SetDataProvider(state->provider.get(), false);
  }
  collection.AddNotifyProc(0, &LookUpAnnounced, nullptr);
  collection.AddNotifyProc(1, &DeletedItems::Note, &state->deleted);

  const auto loader = [state](Worker& worker) {
    worker.Note("merging");
    TStressItem::yieldInReads = true;
    try {
      if (state->fromFile) {
        TFileStream in(state->fileName, fmOpenRead | fmShareDenyNone);
        state->collection->LoadFromStream(in, false);
      } else {
        state->collection->LoadFromProvider(true);
      }
    } catch (...) {
      worker.Fail("the merge raised " + Describe(CaughtNow()));
    }
    TStressItem::yieldInReads = false;
    state->loading = false;
  };
  // Deleters delete items, one ident or several at once, or one item by its
  // own deletion, while the loader yields in the middle of the merge.
  const auto deleter = [state](Worker& worker) {
    while (state->loading.load()) {
      Idents idents;
      const int32_t count = worker.Below(2) == 0 ? 1 : 2 + worker.Below(6);
      for (int32_t i = 0; i < count; ++i) idents.push_back(1 + worker.Below(kUniverse));
      std::sort(idents.begin(), idents.end());
      idents.erase(std::unique(idents.begin(), idents.end()), idents.end());
      {
        std::lock_guard held(state->targetedLock);
        state->targeted.insert(idents.begin(), idents.end());
      }
      worker.Note("deleting from ident", idents.front());
      AnnouncedDeletions announced;
      announced.collection = state->collection;
      tAnnounced = &announced;
      try {
        if (idents.size() > 1)
          state->collection->DeleteIdents(idents);
        else if (worker.Below(2) == 0)
          state->collection->DeleteIdent(idents.front());
        else if (TReferentItem* item = state->collection->ItemByIdentRef(idents.front()))
          item->Delete(false, true);  // the item's own deletion, which lets the merger run
      } catch (...) {
        worker.Fail("deleting " + std::to_string(idents.size()) + " idents from " +
                    std::to_string(idents.front()) + " raised " + Describe(CaughtNow()));
      }
      tAnnounced = nullptr;
      if (!announced.failure.empty()) worker.Fail(announced.failure);
      worker.Yield();
    }
  };
  // A finder looks items up and walks over them while the merge runs, also
  // in the middle of deleting many: an item it finds is whole and not one
  // whose deletion is over, and the walk finds the idents in order.
  const auto finder = [state](Worker& worker) {
    const auto deleted = [state](const TReferentItem* item) { return state->deleted.Holds(item); };
    while (state->loading.load()) {
      const int32_t ident = 1 + worker.Below(kUniverse);
      worker.Note("looking up", ident);
      try {
        const auto* item = static_cast<const TStressItem*>(state->collection->FindItemWait(ident, false));
        if (item && item->Name != ItemName(ident))
          worker.Fail("item " + std::to_string(ident) + " was found blank during the merge");
        if (deleted(item) || deleted(state->collection->ItemByIdentRef(ident)))
          worker.Fail("item " + std::to_string(ident) + " was found after its deletion");
      } catch (...) {
        worker.Fail("looking up " + std::to_string(ident) + " raised " + Describe(CaughtNow()));
      }
      worker.Note("walking");
      TReferentCollection& walked = *state->collection;
      walked.Lock();
      for (int32_t i = 0; i < walked.Count(); ++i) {
        const auto* item = static_cast<const TStressItem*>(walked.GetItem(i));
        if (!item || (i > 0 && walked.GetItem(i - 1)->GetIdent() > item->GetIdent()) || deleted(item)) {
          worker.Fail("a walk over the items found " +
                      (item ? "item " + std::to_string(item->GetIdent()) : std::string("no item")) + " at " +
                      std::to_string(i) + ", out of order or deleted");
          break;
        }
      }
      walked.Unlock();
      worker.Yield();
    }
  };
  // A looker looks items up without waiting and walks the collection while
  // the merge runs: nothing it meets is blank, as nothing is when a merge
  // adds each item as it comes (an item is read before the reader lets other
  // tasks run, from its Name on).
  const auto looker = [state](Worker& worker) {
    const auto whole = [&worker](const TReferentItem* item, const char* how) {
      if (!item) return;
      const auto& stress = *static_cast<const TStressItem*>(item);
      if (stress.Name != ItemName(stress.GetIdent()))
        worker.Fail("item " + std::to_string(stress.GetIdent()) + " was met blank during the merge by " +
                    how);
    };
    while (state->loading.load()) {
      TReferentCollection& collection = *state->collection;
      const int32_t ident = 1 + worker.Below(kUniverse);
      worker.Note("looking up without waiting", ident);
      whole(collection.ItemByIdentRef(ident), "a lookup");
      if (IReferentItem* item = collection.ItemIntfByIdent(ident)) whole(item->ItemObject(), "a lookup");
      worker.Note("walking");
      collection.Lock();
      for (int32_t i = 0; i < collection.Count(); ++i)
        whole(static_cast<const TReferentItem*>(collection.GetItem(i)), "a walk");
      collection.Unlock();
      worker.Yield();
    }
  };
  // A holder takes items into RPC mode for a while: no deletion, the merge's
  // included, frees one or takes it out under the hold. Half its picks are
  // present items the stream lacks, which the merge deletes.
  const auto holder = [state, lacked](Worker& worker) {
    while (state->loading.load()) {
      const int32_t ident =
          worker.Below(2) == 0 && !lacked.empty()
              ? lacked[static_cast<size_t>(worker.Below(static_cast<int32_t>(lacked.size())))]
              : 1 + worker.Below(kUniverse);
      // Before it lets go, a holder may look the collection up with a wait:
      // a table reload waits for the hold of an item it drops holding
      // nothing the lookup needs.
      HoldForAWhile(worker, state->collection, ident, 6, [&] {
        if (!state->fromTable || worker.Below(2) != 0) return;
        const int32_t other = 1 + worker.Below(kUniverse);
        worker.Note("looking up while holding", other);
        try {
          if (other != ident) state->collection->FindItemWait(other, true);
        } catch (...) {
          worker.Fail("looking up " + std::to_string(other) + " while holding " + std::to_string(ident) +
                      " raised " + Describe(CaughtNow()));
        }
      });
    }
  };
  crew.Task("merger", loader);
  crew.Task("holder", holder);
  crew.Task("deleter 1", deleter);
  crew.Task("deleter 2", deleter);
  crew.Task("finder", finder);
  crew.Task("looker", looker);
  crew.Then([state, newValue, &crew] {
    TReferentCollection& merged = *state->collection;
    const std::set<int32_t> streamed(state->streamed.begin(), state->streamed.end());
    for (int32_t i = 0; i < merged.Count(); ++i) {
      const auto& item = *static_cast<const TStressItem*>(merged.GetItem(i));
      const int32_t ident = item.GetIdent();
      if (state->picky && TPickyCollection::Refuses(ident))
        crew.Fail("item " + std::to_string(ident) +
                  ", which AddNew refuses, is in the collection after the merge");
      if (!streamed.count(ident))
        crew.Fail("item " + std::to_string(ident) +
                  ", which the stream does not hold, is left after the merge");
      else if (item.Name != ItemName(ident) || item.GetValue() != newValue(ident))
        crew.Fail("item " + std::to_string(ident) + " is not as the stream gave it: \"" + item.Name + "\", " +
                  std::to_string(item.GetValue()));
      if (item.IsInRPCMode()) crew.Fail("item " + std::to_string(ident) + " is left in RPC mode");
    }
    for (const int32_t ident : state->streamed) {
      if (state->targeted.count(ident) || (state->picky && TPickyCollection::Refuses(ident))) continue;
      if (!merged.ItemByIdentRef(ident))
        crew.Fail("item " + std::to_string(ident) + " of the stream, which nobody deleted, is missing");
    }
    if (merged.RPCList().Count() != 0) crew.Fail("the RPC list is left with " + merged.RPCList().Text());
  });
  crew.Then([state, &crew] { crew.Lib().Run([state] { state->collection->Free(); }, "merge cleaner"); });
}

// ---------------------------------------------------------------------------
// Scenario: a stream merge beside a holder that looks the collection up
// before it lets go

// A merge from a provider's stream or from the server while a holder takes
// items into RPC mode, modified and deleted ones among them, and makes a
// waiting lookup of the same collection before it lets go: the merge deals
// with a held item once it has left the exclusive section and the hold has
// ended, so neither waits for the other. The lookups end in far less than
// the RPC wait, no held item is freed or taken out under its hold, and the
// collection ends as the stream says.
void MergeBesideLookupRound(Crew& crew, int32_t round) {
  constexpr int32_t kUniverse = 160;
  constexpr uint32_t kStalledMs = 5000;
  struct State {
    TReferentCollection* collection = nullptr;
    bool fromServer = false;
    Idents streamed;
    TOwned<TProviderDouble> provider;
    std::atomic<bool> loading{true};
  };
  auto state = std::make_shared<State>();
  Rng& plan = crew.Plan();
  state->fromServer = plan() % 2 == 0;
  const std::string name = "LookupMerge" + std::to_string(round);
  // The server's data comes through the recording synchronizer, which only
  // this collection gets.
  const TClassInfo* synchronizerClass = SynchronizerClass();
  if (state->fromServer) SetSynchronizerClass(&testing::TRecordingSynchronizer::StaticClassInfo());
  state->collection = NewStressCollection(name);
  SetSynchronizerClass(synchronizerClass);
  TReferentCollection& collection = *state->collection;
  const int32_t value = static_cast<int32_t>(plan() % 1000);
  const auto newValue = [value](int32_t ident) { return ident * 5 + value; };
  state->streamed = RandomIdents(plan, kUniverse, kUniverse * 3 / 5);
  const std::string stream = Snapshot(collection, state->streamed, newValue);
  if (state->fromServer) {
    collection.SetRemoteSource(true);
    auto& sync = *static_cast<testing::TRecordingSynchronizer*>(collection.Synchronizer());
    sync.serverData = stream;
    sync.serverVersion = static_cast<TRefDataVersion>(round) + 5;
  } else {
    state->provider.reset(new TYieldingStreams());
    state->provider->stream = stream;
    collection.SetDataProvider(state->provider.get(), false);
  }
  Idents present;
  for (const int32_t ident : RandomIdents(plan, kUniverse, kUniverse / 2)) {
    auto* item = static_cast<TStressItem*>(collection.AddNew(ident));
    item->Name = ItemName(ident);
    item->SetValue(-ident);
    present.push_back(ident);
  }

  crew.Task("merger", [state](Worker& worker) {
    worker.Note("merging");
    TStressItem::yieldInReads = true;
    try {
      if (state->fromServer)
        state->collection->LoadFromServer(true, "stress");
      else
        state->collection->LoadFromProvider(true);
    } catch (...) {
      worker.Fail("the merge raised " + Describe(CaughtNow()));
    }
    TStressItem::yieldInReads = false;
    state->loading = false;
  });
  // Half the holder's picks are present items, which the merge modifies or
  // deletes.
  crew.Task("holder", [state, present](Worker& worker) {
    while (state->loading.load()) {
      const int32_t ident =
          worker.Below(2) == 0
              ? present[static_cast<size_t>(worker.Below(static_cast<int32_t>(present.size())))]
              : 1 + worker.Below(kUniverse);
      HoldForAWhile(worker, state->collection, ident, 6, [&] {
        const int32_t other = 1 + worker.Below(kUniverse);
        worker.Note("looking up while holding", other);
        const uint32_t start = GetTickCount();
        try {
          if (other != ident) state->collection->FindItemWait(other, true);
        } catch (...) {
          worker.Fail("looking up " + std::to_string(other) + " while holding " + std::to_string(ident) +
                      " raised " + Describe(CaughtNow()));
        }
        if (const uint32_t took = GetTickCount() - start; took > kStalledMs)
          worker.Fail("looking up " + std::to_string(other) + " while holding " + std::to_string(ident) +
                      " took " + std::to_string(took) + " ms");
      });
    }
  });
  crew.Task("finder", [state](Worker& worker) {
    while (state->loading.load()) {
      const int32_t ident = 1 + worker.Below(kUniverse);
      worker.Note("looking up", ident);
      try {
        state->collection->FindItemWait(ident, true);
      } catch (...) {
        worker.Fail("looking up " + std::to_string(ident) + " raised " + Describe(CaughtNow()));
      }
      worker.Yield();
    }
  });
  crew.Then([state, newValue, &crew] {
    TReferentCollection& merged = *state->collection;
    Idents idents;
    for (int32_t i = 0; i < merged.Count(); ++i) {
      const auto& item = *static_cast<const TStressItem*>(merged.GetItem(i));
      idents.push_back(item.GetIdent());
      if (item.Name != ItemName(item.GetIdent()) || item.GetValue() != newValue(item.GetIdent()))
        crew.Fail("item " + std::to_string(item.GetIdent()) + " is not as the stream gave it: \"" +
                  item.Name + "\", " + std::to_string(item.GetValue()));
      if (item.IsInRPCMode()) crew.Fail("item " + std::to_string(item.GetIdent()) + " is left in RPC mode");
    }
    if (idents != state->streamed)
      crew.Fail("the merge left " + std::to_string(idents.size()) + " items where the stream holds " +
                std::to_string(state->streamed.size()));
    if (merged.RPCList().Count() != 0) crew.Fail("the RPC list is left with " + merged.RPCList().Text());
  });
  crew.Then(
      [state, &crew] { crew.Lib().Run([state] { state->collection->Free(); }, "lookup merge cleaner"); });
}

// ---------------------------------------------------------------------------
// Scenario: sections freed right after their last leave

// The stage of a handshake between a few workers, which only grows; each
// waits for the stage it needs blocked on an event of its own that every
// move sets. A waiter that spun (yielding) would compete for the very
// processor the worker it waits for needs: on a busy machine every move
// then cost a scheduler's time slice, and a round of many moves outlasted
// the watchdog without any worker being stuck. A task's wait lets the other
// tasks run.
class StageHandshake {
 public:
  static constexpr int32_t kWaiters = 3;

  StageHandshake() {
    for (THandle& wake : wakes_) wake = CreateEvent(false, false);
  }
  ~StageHandshake() {
    for (THandle wake : wakes_) CloseHandle(wake);
  }
  StageHandshake(const StageHandshake&) = delete;
  StageHandshake& operator=(const StageHandshake&) = delete;

  void Move(int32_t stage) {
    stage_.store(stage);
    for (THandle wake : wakes_) SetEvent(wake);
  }
  // Until the stage has reached `stage`, for the waiter numbered `waiter`.
  // The bound of each wait only guards against a lost wake-up.
  void WaitFor(int32_t waiter, int32_t stage) {
    while (stage_.load() < stage) TaskWaitForMultipleObjects(1, &wakes_[waiter], 50, false);
  }

 private:
  std::atomic<int32_t> stage_{0};
  THandle wakes_[kWaiters];
};

// A table whose first blob read, by the reader (waiter 0) of collection
// cycle `cycle`, waits inside the provider section until the freer of its
// collection tries to enter the section too (stages 4 cycle + 2 and + 3).
class TProbeTable : public TBlobTableDouble {
 public:
  bool ReadBlob(TReferentCollection& collection, const TItemKeys& keys, const std::string& field,
                int32_t offset, int32_t count, std::string& data, bool& more, int32_t flags) override {
    const bool found = TBlobTableDouble::ReadBlob(collection, keys, field, offset, count, data, more, flags);
    if (probing.exchange(false)) {
      handshake->Move(4 * cycle + 2);
      handshake->WaitFor(0, 4 * cycle + 3);
      for (int32_t spin = 0; spin < delay; ++spin) spinSink.fetch_add(1, std::memory_order_relaxed);
    }
    return found;
  }
  std::atomic<bool> probing{false};
  StageHandshake* handshake = nullptr;
  int32_t cycle = 0;
  int32_t delay = 0;
  static inline std::atomic<int32_t> spinSink{0};
};

void SectionRound(Crew& crew, int32_t cycles, int32_t collectionCycles) {
  struct State {
    // Stage 4i: the section of cycle i may be made; 4i+1: made; 4i+2: the
    // first thread holds it; 4i+3: its owner enters too. Waiters: the first
    // thread (0), the owner thread (1) and the owner task (2).
    StageHandshake stage;
    TTaskCriticalSection* section = nullptr;
    bool done = false;  // set inside the section by the first thread
    std::vector<int32_t> delays;
    // The collection cycles: stage 4i: the collection of cycle i may be
    // made; 4i+1: made; 4i+2: the reader is inside the provider section;
    // 4i+3: the freer tries to enter it too. Waiters: the reader (0) and
    // the freer (1).
    StageHandshake collectionStage;
    TReferentCollection* collection = nullptr;
    TProbeTable* table = nullptr;
    std::string blob;
    std::atomic<bool> readerDone{false};
  };
  auto state = std::make_shared<State>();
  for (int32_t i = 0; i < cycles; ++i) state->delays.push_back(static_cast<int32_t>(crew.Plan()() % 400));
  // The first thread of each cycle enters a fresh section, lets its owner
  // try to enter, and leaves; the owner enters, leaves and frees the
  // section at once.
  const auto first = [state, cycles](Worker& worker) {
    for (int32_t i = 0; i < cycles; ++i) {
      worker.Note("section cycle", i);
      state->stage.WaitFor(0, 4 * i + 1);
      TTaskCriticalSection& section = *state->section;
      worker.Note("entering section cycle", i);
      EnterTCS(section, -1, false, false);
      state->stage.Move(4 * i + 2);
      state->stage.WaitFor(0, 4 * i + 3);
      for (int32_t spin = 0; spin < state->delays[static_cast<size_t>(i)]; ++spin)
        TProbeTable::spinSink.fetch_add(1, std::memory_order_relaxed);
      state->done = true;
      worker.Note("leaving section cycle", i);
      LeaveTCS(section);
    }
  };
  // The owners take turns: a thread for even cycles, a task for odd ones.
  const auto owner = [state, cycles](int32_t parity) {
    return [state, cycles, parity](Worker& worker) {
      for (int32_t i = parity; i < cycles; i += 2) {
        worker.Note("owning section cycle", i);
        state->stage.WaitFor(1 + parity, 4 * i);
        auto* section = new TTaskCriticalSection();
        InitTCS(*section);
        state->done = false;
        state->section = section;
        state->stage.Move(4 * i + 1);
        state->stage.WaitFor(1 + parity, 4 * i + 2);
        worker.Note("owner entering section cycle", i);
        state->stage.Move(4 * i + 3);
        if (!EnterTCS(*section, -1, false, false)) {
          worker.Fail("section cycle " + std::to_string(i) + ": the owner was not let in");
          return;
        }
        if (!state->done)
          worker.Fail("section cycle " + std::to_string(i) + ": entered while the first thread held it");
        worker.Note("owner leaving and freeing section cycle", i);
        LeaveTCS(*section);
        DoneTCS(*section, false);
        delete section;
        state->stage.Move(4 * (i + 1));
      }
    };
  };
  crew.Thread("section first thread", first);
  crew.Thread("section owner thread", owner(0));
  crew.Task("section owner task", owner(1));

  // The same through collections: a thread reads a blob and is the last in
  // the provider section; the task that frees the collection enters the
  // section right after it (reading a blob too) and frees the collection.
  const auto reader = [state, collectionCycles](Worker& worker) {
    for (int32_t i = 0; i < collectionCycles; ++i) {
      worker.Note("collection cycle", i);
      state->collectionStage.WaitFor(0, 4 * i + 1);
      worker.Note("reading in collection cycle", i);
      TReferentItem& item = *state->collection->ItemByIdentRef(1);
      const std::string expected = state->blob;
      const std::string read = item.ReadBlob("Photo");  // the last touch of the collection
      if (read != expected)
        worker.Fail("collection cycle " + std::to_string(i) + ": " + FirstDifference(read, expected));
      worker.Note("read in collection cycle", i);
      state->collectionStage.WaitFor(0, 4 * (i + 1));
    }
  };
  const auto freer = [state, collectionCycles](Worker& worker) {
    for (int32_t i = 0; i < collectionCycles; ++i) {
      worker.Note("freeing in collection cycle", i);
      TReferentCollection* collection = NewStressCollection("Sections" + std::to_string(i));
      auto* table = new TProbeTable();
      table->records = {1};
      state->blob = RandomBytes(worker.rng, 1, 200);
      table->blobs[{1, "Photo"}] = state->blob;
      table->delay = worker.Below(400);
      table->probing = true;
      table->handshake = &state->collectionStage;
      table->cycle = i;
      collection->BlobNames().Add("Photo");
      collection->SetDataProvider(table, false);
      static_cast<TReferentItem*>(collection->AddNew(1))->SetFlag(rifNew, false);
      collection->SetLoaded(true);
      state->collection = collection;
      state->table = table;
      state->collectionStage.Move(4 * i + 1);
      worker.Note("waiting for the reader in collection cycle", i);
      state->collectionStage.WaitFor(1, 4 * i + 2);
      worker.Note("reading after the reader in collection cycle", i);
      state->collectionStage.Move(4 * i + 3);
      const std::string read = collection->ItemByIdentRef(1)->ReadBlob("Photo");
      if (read != state->blob)
        worker.Fail("collection cycle " + std::to_string(i) + ": the freer read " +
                    FirstDifference(read, state->blob));
      worker.Note("freeing the collection of cycle", i);
      collection->Free();
      table->Free();
      state->collectionStage.Move(4 * (i + 1));
    }
  };
  crew.Thread("section reader thread", reader);
  crew.Task("section freer task", freer);
}

// ---------------------------------------------------------------------------
// Scenario: deletions re-entered from their own announcements

// A stream provider that counts the deletions from storage (each tells it of
// a change) and lets other tasks run at each, where switching is allowed: a
// deletion made from a notification runs in the notification's no-switch
// mode.
class TCountingStreams : public TProviderDouble {
 public:
  TCountingStreams() : TProviderDouble(false) {}
  void CollectionChanged(TReferentCollection&) override {
    ++changes;
    if (IsInTrustedThread() && !GetNoSwitchMode()) SwitchTask();
  }
  std::atomic<int32_t> changes{0};
};

// A round's collection, whose items name the item their deletion's
// announcement deletes (themselves, or a partner that names them back), and
// what the notifications saw.
struct ReentryState {
  TReferentCollection* collection = nullptr;
  TOwned<TCountingStreams> provider;
  std::map<int32_t, int32_t> names;
  std::atomic<bool> running{true};
  std::atomic<int32_t> deletersLeft{0};
  std::mutex lock;
  std::set<int32_t> cascaded;                  // idents an announcement deleted, or tried to
  std::map<uint64_t, int32_t> deletedNotices;  // after-notifications per item serial
  std::vector<uint64_t> reentered;             // items an announcement's deletion returned for
  std::vector<std::string> failures;

  void Fail(const std::string& text) {
    std::lock_guard held(lock);
    failures.push_back(text);
  }
  bool Deleted(uint64_t serial) {
    std::lock_guard held(lock);
    return deletedNotices.count(serial) > 0;
  }
};

// The announcement of an item's deletion looks the item up with a wait (it
// must be found at once: the deleting task's own hold is not waited for),
// then deletes the item the announced one names, without a wait (inside a
// notification another task's hold cannot end), once per named item.
void DeleteNamedFromAnnouncement(TReferentCollection& collection, int32_t ident, TReferentItem* item, int32_t,
                                 int32_t, int32_t, int32_t kind, void* owner) {
  auto& state = *static_cast<ReentryState*>(owner);
  if (kind != nkItemDeleted || !item) return;
  try {
    if (collection.FindItemWait(ident, true) != item)
      state.Fail("a waiting lookup from the announcement of " + std::to_string(ident) + " does not find it");
  } catch (...) {
    state.Fail("a waiting lookup from the announcement of " + std::to_string(ident) + " raised " +
               Describe(CaughtNow()));
  }
  const auto named = state.names.find(ident);
  if (named == state.names.end()) return;
  {
    std::lock_guard held(state.lock);
    if (!state.cascaded.insert(named->second).second) return;
  }
  auto* target = static_cast<TStressItem*>(collection.ItemByIdentRef(named->second));
  if (!target) return;
  const uint64_t serial = target->serial;
  try {
    target->Delete(true, true);
    std::lock_guard held(state.lock);
    state.reentered.push_back(serial);
  } catch (...) {
    // Another task holds the named item (its own deletion, a holder): a
    // deletion without a wait refuses.
    const Caught caught = CaughtNow();
    if (caught.code != 420)
      state.Fail("deleting " + std::to_string(named->second) + " from the announcement of " +
                 std::to_string(ident) + " raised " + Describe(caught));
  }
}

void CountDeletedNotice(TReferentCollection&, int32_t, TReferentItem* item, int32_t, int32_t, int32_t,
                        int32_t kind, void* owner) {
  if (kind != nkItemDeleted || !item) return;
  auto& state = *static_cast<ReentryState*>(owner);
  std::lock_guard held(state.lock);
  ++state.deletedNotices[static_cast<const TStressItem*>(item)->serial];
}

// Deleters delete items by their own deletion, waiting or not, while the
// announcements delete the items they name, themselves included, and a
// finder looks items up with a wait and a holder holds them in RPC mode.
// Every item is deleted at most once, with one storage deletion and one
// after-notification, and no deletion raises but a refusal without a wait.
void ReentryRound(Crew& crew, int32_t round) {
  constexpr int32_t kUniverse = 120;
  constexpr int32_t kAttempts = 80;
  auto state = std::make_shared<ReentryState>();
  Rng& plan = crew.Plan();
  state->collection = NewStressCollection("Reentry" + std::to_string(round));
  TReferentCollection& collection = *state->collection;
  for (int32_t ident = 1; ident <= kUniverse; ++ident) {
    auto* item = static_cast<TStressItem*>(collection.AddNew(ident));
    item->Name = ItemName(ident);
  }
  // Pairs (1, 2), (3, 4), ...: a pair names each other, or each names
  // itself, or nothing.
  for (int32_t ident = 1; ident < kUniverse; ident += 2) {
    switch (plan() % 3) {
      case 0:
        state->names[ident] = ident + 1;
        state->names[ident + 1] = ident;
        break;
      case 1:
        state->names[ident] = ident;
        state->names[ident + 1] = ident + 1;
        break;
      default:
        break;
    }
  }
  state->provider.reset(new TCountingStreams());
  collection.SetDataProvider(state->provider.get(), false);
  collection.AddNotifyProc(0, &DeleteNamedFromAnnouncement, state.get());
  collection.AddNotifyProc(1, &CountDeletedNotice, state.get());

  const auto deleter = [state](Worker& worker) {
    for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
      const int32_t ident = 1 + worker.Below(kUniverse);
      worker.Note("deleting", ident);
      if (TReferentItem* item = state->collection->ItemByIdentRef(ident)) {
        const bool noWait = worker.Below(3) == 0;
        try {
          item->Delete(noWait, true);
        } catch (...) {
          const Caught caught = CaughtNow();
          if (!noWait || caught.code != 420)
            worker.Fail("deleting " + std::to_string(ident) + " raised " + Describe(caught));
        }
      }
      worker.Yield();
    }
    if (--state->deletersLeft == 0) state->running = false;
  };
  const auto finder = [state](Worker& worker) {
    while (state->running.load()) {
      const int32_t ident = 1 + worker.Below(kUniverse);
      worker.Note("looking up", ident);
      try {
        const auto* item = static_cast<const TStressItem*>(state->collection->FindItemWait(ident, true));
        if (item && item->Name != ItemName(ident))
          worker.Fail("item " + std::to_string(ident) + " was found blank");
        if (item && state->Deleted(item->serial))
          worker.Fail("item " + std::to_string(ident) + " was found after its deletion");
      } catch (...) {
        worker.Fail("looking up " + std::to_string(ident) + " raised " + Describe(CaughtNow()));
      }
      worker.Yield();
    }
  };
  const auto holder = [state](Worker& worker) {
    while (state->running.load()) {
      HoldForAWhile(worker, state->collection, 1 + worker.Below(kUniverse), 4, [] {});
    }
  };
  state->deletersLeft = 2;
  crew.Task("reentry deleter 1", deleter);
  crew.Task("reentry deleter 2", deleter);
  crew.Task("reentry finder", finder);
  crew.Task("reentry holder", holder);
  crew.Then([state, &crew] {
    for (const std::string& failure : state->failures) crew.Fail(failure);
    TReferentCollection& left = *state->collection;
    int32_t deleted = 0;
    for (const auto& [serial, notices] : state->deletedNotices) {
      ++deleted;
      if (notices != 1) crew.Fail("an item was announced deleted " + std::to_string(notices) + " times");
    }
    if (state->provider->changes.load() != deleted)
      crew.Fail(std::to_string(state->provider->changes.load()) + " storage deletions for " +
                std::to_string(deleted) + " deleted items");
    for (const uint64_t serial : state->reentered)
      if (!state->deletedNotices.count(serial))
        crew.Fail("an item whose deletion from an announcement returned is not deleted");
    if (left.Count() + deleted != kUniverse)
      crew.Fail(std::to_string(left.Count()) + " items left and " + std::to_string(deleted) + " deleted of " +
                std::to_string(kUniverse));
    for (int32_t i = 0; i < left.Count(); ++i) {
      const auto& item = *static_cast<const TStressItem*>(left.GetItem(i));
      if (state->deletedNotices.count(item.serial))
        crew.Fail("item " + std::to_string(item.GetIdent()) + " is left after its deletion");
      if (item.IsInRPCMode()) crew.Fail("item " + std::to_string(item.GetIdent()) + " is left in RPC mode");
    }
    if (left.RPCList().Count() != 0) crew.Fail("the RPC list is left with " + left.RPCList().Text());
  });
  crew.Then([state, &crew] { crew.Lib().Run([state] { state->collection->Free(); }, "reentry cleaner"); });
}

// ---------------------------------------------------------------------------
// The fixture

class RefStressTest : public ReferenceTest {
 protected:
  void SetUp() override {
    ReferenceTest::SetUp();
    SetReferenceManager(&manager_);
    TReferentSettings& settings = ReferentSettings();
    settings.localStationName = "HOME";
    // Long enough that no wait of a sound round times out on a slow machine;
    // a hang is the watchdog's.
    settings.loadWaitTimeoutMs = 20000;
    settings.rpcWaitTimeoutMs = 20000;
    settings.exclusiveWaitTimeoutMs = 20000;
    settings.versionWaitTimeoutMs = 20000;
    SetBlobSaveLoadIntf(MakeRef<TNamesRefusingIntf>());
    char pattern[] = "/tmp/qx-refstress-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    watchdog_ = std::make_unique<Watchdog>(Knobs().watchdogSeconds);
    ReportCrashes();
    std::fprintf(stderr, "RefStress: base seed %llu\n", static_cast<unsigned long long>(Knobs().baseSeed));
  }
  void TearDown() override {
    if (TReferentCollection* blobs = std::exchange(blobs_.collection, nullptr))
      Lib().Run([blobs] { blobs->Free(); }, "blobs cleaner");
    SetBlobSaveLoadIntf(nullptr);
    watchdog_.reset();
    ReferenceTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Runs `rounds` rounds (or the number asked for), each planned by `plan`
  // over one crew, then reports what failed.
  void RunRounds(const std::string& scenario, int32_t rounds,
                 const std::function<void(Crew&, int32_t round)>& plan) {
    if (Knobs().rounds > 0) rounds = Knobs().rounds;
    for (int32_t round = 0; round < rounds && failures_.Count() == 0; ++round) {
      const uint64_t seed = Knobs().baseSeed + static_cast<uint64_t>(round);
      Crew crew(Lib(), *watchdog_, failures_, scenario + " round " + std::to_string(round), seed, folder_);
      plan(crew, round);
      crew.Join();
    }
    EXPECT_EQ(0u, failures_.Count()) << failures_.Summary();
  }

  BlobHome& Blobs() {
    if (!blobs_.collection) blobs_.Create();
    return blobs_;
  }

 private:
  TLockedReferenceManager manager_;
  BlobHome blobs_;
  Failures failures_;
  std::string folder_;
  std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(RefStressTest, BlobsWrittenInInterleavedPartsByTasksAndThreadsReadBackIntact) {
  BlobHome& home = Blobs();
  RunRounds("blobs", 2, [&home](Crew& crew, int32_t) { BlobRound(crew, home); });
}

TEST_F(RefStressTest, CollectionsFreedWhileOtherTasksLoadAndWaitForThem) {
  RunRounds("loads and frees", 6, [](Crew& crew, int32_t round) { LoadFreeRound(crew, round); });
}

TEST_F(RefStressTest, CollectionsFreedDuringLoadsLongerThanTheTimeOuts) {
  // Short, so that the loads outlast them in little time.
  ReferentSettings().exclusiveWaitTimeoutMs = 25;
  RunRounds("long loads and frees", 4, [](Crew& crew, int32_t round) { LongLoadFreeRound(crew, round); });
}

TEST_F(RefStressTest, MergesKeepEveryItemWhileOtherTasksDeleteLookUpWalkAndHold) {
  RunRounds("merges", 6, [](Crew& crew, int32_t round) { MergeRound(crew, round); });
}

TEST_F(RefStressTest, MergesDealWithHeldItemsOnceAHolderThatLooksUpLetsGo) {
  RunRounds("merges beside lookups", 6,
            [](Crew& crew, int32_t round) { MergeBesideLookupRound(crew, round); });
}

TEST_F(RefStressTest, SectionsFreedRightAfterTheirLastLeave) {
  RunRounds("sections", 2, [](Crew& crew, int32_t) { SectionRound(crew, 1200, 20); });
}

TEST_F(RefStressTest, AllAtOnce) {
  BlobHome& home = Blobs();
  RunRounds("all at once", 2, [&home](Crew& crew, int32_t round) {
    BlobRound(crew, home);
    LoadFreeRound(crew, round);
    MergeRound(crew, round);
    SectionRound(crew, 300, 10);
  });
}

TEST_F(RefStressTest, DeletionsReenteredFromTheirOwnAnnouncementsDeleteOnce) {
  RunRounds("re-entered deletions", 4, [](Crew& crew, int32_t round) { ReentryRound(crew, round); });
}

}  // namespace
}  // namespace qx
