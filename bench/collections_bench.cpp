// TSortCollection against std::map under the same kind of lock: inserting in
// ascending and in random order, searching and deleting, at 1e3 to 1e6
// items. Both hold heap-allocated TIntegerID items, as the reference
// collections do. After the runs the program prints, per operation and size,
// the time of TSortCollection divided by the time of std::map.
//
// TupleFill fills a TIntValuesList (tuples of three integers, as the table
// copier's key order holds them) with 200 000 random tuples at once against
// std::set of the same tuples; TupleFillOneByOne adds them to the list one
// sorted insert at a time, as it was filled before.
//
// Ascending insertion builds the whole collection; the other operations are
// measured per 1000 operations on a collection that already holds N items
// (random insertion into a sorted array moves N/2 slots per item, so building
// a million items in random order would take minutes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "RatioReporter.h"
#include "foundation/collections/SortColl.h"

namespace qx {
namespace {

constexpr int kBatch = 1000;

class SortCollectionStore {
 public:
  SortCollectionStore() : items_(new TSortCollection) {
    items_->SetItemClass(&TIntegerID::StaticClassInfo());
    items_->SetDuplicates(dupIgnore);
  }
  void Insert(int32_t ident) { items_->AddNew(ident); }
  bool Contains(int32_t ident) const { return items_->ItemByIdent(ident) != nullptr; }
  void Delete(int32_t ident) { items_->DeleteIdent(ident); }

 private:
  TOwned<TSortCollection> items_;
};

class MapStore {
 public:
  void Insert(int32_t ident) {
    std::lock_guard lock(mutex_);
    items_.try_emplace(ident, new TIntegerID(ident));
  }
  bool Contains(int32_t ident) const {
    std::lock_guard lock(mutex_);
    return items_.find(ident) != items_.end();
  }
  void Delete(int32_t ident) {
    std::lock_guard lock(mutex_);
    items_.erase(ident);
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::map<int32_t, TOwned<TIntegerID>> items_;
};

std::vector<int32_t> Shuffled(int32_t count, int32_t step, int32_t offset, uint32_t seed) {
  std::vector<int32_t> idents(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) idents[static_cast<size_t>(i)] = i * step + offset;
  std::shuffle(idents.begin(), idents.end(), std::mt19937(seed));
  return idents;
}

// A store holding the even idents 0, 2, ... 2(n - 1).
template <class Store>
std::unique_ptr<Store> Filled(int32_t n) {
  auto store = std::make_unique<Store>();
  for (int32_t i = 0; i < n; ++i) store->Insert(i * 2);
  return store;
}

template <class Store>
void InsertAscending(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Store store;
    for (int32_t i = 0; i < n; ++i) store.Insert(i);
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Times `op` on each ident of a batch; `undo` restores the store untimed.
template <class Store, class Op, class Undo>
void TimeBatches(benchmark::State& state, Store& store, const std::vector<int32_t>& batch, Op op, Undo undo) {
  for (auto _ : state) {
    for (int32_t ident : batch) op(store, ident);
    state.PauseTiming();
    for (int32_t ident : batch) undo(store, ident);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <class Store>
void InsertRandom(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  auto store = Filled<Store>(n);
  TimeBatches(
      state, *store, Shuffled(kBatch, 2 * n / kBatch, 1, 1), [](Store& s, int32_t i) { s.Insert(i); },
      [](Store& s, int32_t i) { s.Delete(i); });
}

template <class Store>
void Search(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  auto store = Filled<Store>(n);
  const std::vector<int32_t> present = Shuffled(kBatch, 2 * (n / kBatch), 0, 2);
  for (auto _ : state) {
    for (int32_t ident : present) benchmark::DoNotOptimize(store->Contains(ident));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <class Store>
void Delete(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  auto store = Filled<Store>(n);
  TimeBatches(
      state, *store, Shuffled(kBatch, 2 * (n / kBatch), 0, 3), [](Store& s, int32_t i) { s.Delete(i); },
      [](Store& s, int32_t i) { s.Insert(i); });
}

std::vector<int32_t> RandomTuples(int32_t count) {
  std::mt19937 random(5);
  std::vector<int32_t> values(static_cast<size_t>(count) * 3);
  for (int32_t& v : values) v = static_cast<int32_t>(random() % 100000);
  return values;
}

void TupleFillList(benchmark::State& state) {
  const std::vector<int32_t> tuples = RandomTuples(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    TOwned<TIntValuesList> list(new TIntValuesList(3));
    list->AddManyValues(tuples);
    benchmark::DoNotOptimize(list->Count());
  }
}

void TupleFillListOneByOne(benchmark::State& state) {
  const std::vector<int32_t> tuples = RandomTuples(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    TOwned<TIntValuesList> list(new TIntValuesList(3));
    for (size_t at = 0; at < tuples.size(); at += 3) list->AddValues(std::span(tuples).subspan(at, 3));
    benchmark::DoNotOptimize(list->Count());
  }
}

void TupleFillSet(benchmark::State& state) {
  const std::vector<int32_t> tuples = RandomTuples(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    std::set<std::array<int32_t, 3>> set;
    for (size_t at = 0; at < tuples.size(); at += 3) set.insert({tuples[at], tuples[at + 1], tuples[at + 2]});
    benchmark::DoNotOptimize(set.size());
  }
}

BENCHMARK(TupleFillList)->Name("TupleFill<TupleList>")->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(TupleFillSet)->Name("TupleFill<TupleSet>")->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(TupleFillListOneByOne)
    ->Name("TupleFillOneByOne<TupleList>")
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TupleFillSet)->Name("TupleFillOneByOne<TupleSet>")->Arg(200000)->Unit(benchmark::kMillisecond);

#define QX_COLLECTION_BENCHMARK(Operation)                                            \
  BENCHMARK_TEMPLATE(Operation, SortCollectionStore)->RangeMultiplier(10)->Range(1000, 1000000); \
  BENCHMARK_TEMPLATE(Operation, MapStore)->RangeMultiplier(10)->Range(1000, 1000000)

QX_COLLECTION_BENCHMARK(InsertAscending);
QX_COLLECTION_BENCHMARK(InsertRandom);
QX_COLLECTION_BENCHMARK(Search);
QX_COLLECTION_BENCHMARK(Delete);

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  return qx::RunBenchmarksWithRatios(argc, argv, "MapStore", {"items", "TSortColl", "std::map", ""},
                                     {"TupleSet"});
}
