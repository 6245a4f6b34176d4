// A reference collection against the standard library on the same keys:
// re-sorting a secondary order of N items, as the end of every load does
// (anchor: std::stable_sort of the keys); moving one item's entry after an
// edit, taken out and put back, per 1000 edits (anchor: a std::multimap
// entry found by key and item); and deleting every other item, as a load
// whose data lacks them does, in a named collection in a task (anchor:
// std::vector's erase-remove of the same items, which it frees); and
// reloading such a collection from a table whose new records go between
// the present items and which lacks some of them (anchor: the sorted
// items and the records merged in one pass into a new std::vector). After
// the runs the program prints, per operation and size, our time divided by
// the anchor's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RatioReporter.h"
#include "foundation/errors/errorsLib.h"
#include "foundation/tasks/Tasks.h"
#include "reference/referent.h"
#include "reference/testing/ProviderDoubles.h"
#include "standins/sorvane32/testing/SorvaneForTests.h"

namespace qx {
namespace {

constexpr int32_t kEdits = 1000;

class TBenchRef : public TReferentItem {
  QX_DECLARE_CLASS()
  explicit TBenchRef(int32_t ident) : TReferentItem(ident) {}
  std::string Name;
};

const TClassInfo& TBenchRef::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBenchRef>("TBenchRef", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TBenchRef::Name));
  return info;
}

// Names in no relation to the idents, with some repeated.
std::string NameOf(int32_t ident) {
  const uint32_t mixed = static_cast<uint32_t>(ident) * 2654435761u;
  return "name " + std::to_string(mixed % 1000003u);
}

// The edits: idents spread over the collection.
std::vector<int32_t> EditedIdents(int32_t n) {
  std::vector<int32_t> idents;
  for (int32_t i = 0; i < kEdits; ++i) idents.push_back(1 + static_cast<int32_t>((i * 7919LL) % n));
  return idents;
}

class OrderStore {
 public:
  explicit OrderStore(int32_t n) : collection_(new TReferentCollection()) {
    collection_->SetItemClass(&TBenchRef::StaticClassInfo());
    for (int32_t ident = 1; ident <= n; ++ident)
      static_cast<TBenchRef*>(collection_->AddNew(ident))->Name = NameOf(ident);
    collection_->AddSecondaryOrder(
        {1, "ByName", nullptr, [](TReferentItem& item) { return static_cast<TBenchRef&>(item).Name; }});
    collection_->ResortSecondaryOrders();
  }
  // Freeing a reference collection needs the task library, which this
  // program does not load: the collection lives until the program ends.
  ~OrderStore() { collection_.release(); }

  void Resort() { collection_->ResortSecondaryOrders(); }
  void Edit(int32_t ident) {
    TReferentItem& item = *collection_->ItemByIdentRef(ident);
    collection_->RemoveFromSecondaryOrders(item, false);
    collection_->AddToSecondaryOrders(item);
  }

 private:
  TOwned<TReferentCollection> collection_;
};

class StdStore {
 public:
  explicit StdStore(int32_t n) {
    for (int32_t ident = 1; ident <= n; ++ident) items_.push_back({ident, NameOf(ident)});
    Resort();
    for (Item& item : items_) order_.emplace(item.name, &item);
  }

  void Resort() {
    sorted_.clear();
    for (Item& item : items_) sorted_.emplace_back(item.name, &item);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(sorted_.data());
  }
  void Edit(int32_t ident) {
    Item* item = &items_[static_cast<size_t>(ident - 1)];
    auto [first, last] = order_.equal_range(item->name);
    while (first != last && first->second != item) ++first;
    order_.erase(first);
    order_.emplace(item->name, item);
  }

 private:
  struct Item {
    int32_t ident;
    std::string name;
  };
  std::vector<Item> items_;
  std::vector<std::pair<std::string, Item*>> sorted_;
  std::multimap<std::string, Item*> order_;
};

template <class Store>
void Resort(benchmark::State& state) {
  Store store(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) store.Resort();
}

template <class Store>
void Edit(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Store store(n);
  const std::vector<int32_t> edited = EditedIdents(n);
  for (auto _ : state)
    for (int32_t ident : edited) store.Edit(ident);
  state.SetItemsProcessed(state.iterations() * kEdits);
}

// The host's registry of collection names, as small as naming a collection
// needs.
class BenchManager : public IReferenceManager {
 public:
  bool Find(const std::string& name, int32_t& index) const override {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    index = static_cast<int32_t>(found - entries_.begin());
    return found != entries_.end();
  }
  void AddObject(const std::string& name, TReferentCollection* collection) override {
    entries_.emplace_back(name, collection);
  }
  void Delete(int32_t index) override { entries_.erase(entries_.begin() + index); }
  int32_t Count() const override { return static_cast<int32_t>(entries_.size()); }
  TReferentCollection* Collection(int32_t index) const override {
    return entries_[static_cast<size_t>(index)].second;
  }
  TRefTransactionManager* TransactionManager() const override { return nullptr; }

 private:
  std::vector<std::pair<std::string, TReferentCollection*>> entries_;
};

const testing::SorvaneForTests& TaskLibrary() {
  static const testing::SorvaneForTests library(SORVANE32_PATH);
  return library;
}

// The even idents of 1..n: every other item.
std::vector<int32_t> EveryOther(int32_t n) {
  std::vector<int32_t> idents;
  for (int32_t ident = 2; ident <= n; ident += 2) idents.push_back(ident);
  return idents;
}

// What a named collection in a task needs: the task and error libraries, a
// registry of names, and the calling thread adopted as a task. Collections
// of a store that derives from it are freed before it ends.
class TaskHome {
 public:
  TaskHome() {
    SetTasksLibraryFileName(SORVANE32_PATH);
    LoadErrorsLibrary();
    SetReferenceManager(&manager_);
  }
  ~TaskHome() { SetReferenceManager(nullptr); }
  TaskHome(const TaskHome&) = delete;
  TaskHome& operator=(const TaskHome&) = delete;

 private:
  BenchManager manager_;
  testing::SorvaneForTests::AdoptedTask task_{TaskLibrary(), "bench"};
};

// A named collection of n items, deleted from as a load does, in a task.
class DeletingStore : TaskHome {
 public:
  explicit DeletingStore(int32_t n) : n_(n) { Refill(); }

  void Refill() {
    collection_.reset(new TReferentCollection());
    collection_->SetItemClass(&TBenchRef::StaticClassInfo());
    collection_->SetName("Bench");
    for (int32_t ident = 1; ident <= n_; ++ident)
      static_cast<TBenchRef*>(collection_->AddNew(ident))->Name = NameOf(ident);
  }
  void DeleteEveryOther(const std::vector<int32_t>& idents) {
    collection_->DeleteIdents(idents);
    benchmark::DoNotOptimize(collection_->Count());
  }

 private:
  int32_t n_;
  TOwned<TReferentCollection> collection_;
};

class StdDeletingStore {
 public:
  explicit StdDeletingStore(int32_t n) : n_(n) { Refill(); }

  void Refill() {
    items_.clear();
    for (int32_t ident = 1; ident <= n_; ++ident)
      items_.push_back(std::make_unique<Item>(Item{ident, NameOf(ident)}));
  }
  void DeleteEveryOther(const std::vector<int32_t>& idents) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const std::unique_ptr<Item>& item) {
                                  return std::binary_search(idents.begin(), idents.end(), item->ident);
                                }),
                 items_.end());
    benchmark::DoNotOptimize(items_.size());
  }

 private:
  struct Item {
    int32_t ident;
    std::string name;
  };
  int32_t n_;
  std::vector<std::unique_ptr<Item>> items_;
};

template <class Store>
void DeleteEveryOther(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Store store(n);
  const std::vector<int32_t> idents = EveryOther(n);
  // Once untimed: the first run also pays for the memory the process takes
  // from the system.
  store.DeleteEveryOther(idents);
  store.Refill();
  for (auto _ : state) {
    store.DeleteEveryOther(idents);
    state.PauseTiming();
    store.Refill();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(idents.size()));
}

// The records of a table reloaded into a collection of the n even idents of
// 1..2n: every odd ident, which goes between present items, and the
// multiples of 4; the other present items go.
std::vector<int32_t> ReloadedRecords(int32_t n) {
  std::vector<int32_t> records;
  for (int32_t ident = 1; ident <= 2 * n; ++ident)
    if (ident % 4 != 2) records.push_back(ident);
  return records;
}

// A named collection of n items reloaded from a table provider, in a task.
class ReloadingStore : TaskHome {
 public:
  explicit ReloadingStore(int32_t n) : n_(n), table_(new testing::TProviderDouble(true)) {
    table_->records = ReloadedRecords(n);
    Refill();
  }
  ~ReloadingStore() { collection_.reset(); }  // before the table it reads

  void Refill() {
    collection_.reset(new TReferentCollection());
    collection_->SetItemClass(&TBenchRef::StaticClassInfo());
    collection_->SetName("Bench");
    for (int32_t ident = 2; ident <= 2 * n_; ident += 2)
      static_cast<TBenchRef*>(collection_->AddNew(ident))->Name = NameOf(ident);
    collection_->SetDataProvider(table_.get(), false);
  }
  void Reload() {
    collection_->LoadFromProvider(true);
    benchmark::DoNotOptimize(collection_->Count());
  }

 private:
  int32_t n_;
  TOwned<testing::TProviderDouble> table_;
  TOwned<TReferentCollection> collection_;
};

// The anchor: the sorted items and the table's records merged in one pass,
// a new item made for each record without one, the others freed.
class StdReloadingStore {
 public:
  explicit StdReloadingStore(int32_t n) : n_(n), records_(ReloadedRecords(n)) { Refill(); }

  void Refill() {
    items_.clear();
    for (int32_t ident = 2; ident <= 2 * n_; ident += 2)
      items_.push_back(std::make_unique<Item>(Item{ident, NameOf(ident)}));
  }
  void Reload() {
    std::vector<std::unique_ptr<Item>> reloaded;
    reloaded.reserve(records_.size());
    auto present = items_.begin();
    for (const int32_t ident : records_) {
      while (present != items_.end() && (*present)->ident < ident) ++present;
      if (present != items_.end() && (*present)->ident == ident)
        reloaded.push_back(std::move(*present++));
      else
        reloaded.push_back(std::make_unique<Item>(Item{ident, {}}));
    }
    items_.swap(reloaded);  // the items the table lacks are freed with the old array
    benchmark::DoNotOptimize(items_.size());
  }

 private:
  struct Item {
    int32_t ident;
    std::string name;
  };
  int32_t n_;
  std::vector<int32_t> records_;
  std::vector<std::unique_ptr<Item>> items_;
};

template <class Store>
void TableReload(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Store store(n);
  store.Reload();  // once untimed, as DeleteEveryOther
  store.Refill();
  for (auto _ : state) {
    store.Reload();
    state.PauseTiming();
    store.Refill();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ReloadedRecords(n).size()));
}

BENCHMARK_TEMPLATE(Resort, OrderStore)->Arg(5000)->Arg(40000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(Resort, StdStore)->Arg(5000)->Arg(40000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(Edit, OrderStore)->Arg(5000)->Arg(40000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(Edit, StdStore)->Arg(5000)->Arg(40000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(DeleteEveryOther, DeletingStore)
    ->Arg(400000)
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(DeleteEveryOther, StdDeletingStore)
    ->Arg(400000)
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(TableReload, ReloadingStore)
    ->Arg(20000)
    ->Arg(80000)
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(TableReload, StdReloadingStore)
    ->Arg(20000)
    ->Arg(80000)
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  return qx::RunBenchmarksWithRatios(argc, argv, "StdStore", {"items", "ours", "std", " us"},
                                     {"StdDeletingStore", "StdReloadingStore"});
}
