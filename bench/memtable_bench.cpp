// The memory table against std::multimap on the same rows: loading a million
// rows keyed on one integer field (keys in random order and in key order)
// and a million searches by key on the loaded rows. The memory table is used
// as the query loaders use it: Append, field values set through the fields,
// Post; searches go through FindKey, which also makes the found record the
// current one. The anchor keeps each row as a plain struct under its key.
// A third load, in key order, goes through the table's bulk appender (as the
// query loaders now fill their tables) against the multimap's insertion
// with the end as its hint.
// After the runs the program prints the time of the memory table divided by
// the time of the multimap, per operation, and the bytes each holds per row
// after a load in key order (the growth of the resident memory, measured
// before any timed run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "platform/data/MemTable.h"

namespace qx {
namespace {

struct Row {
  int32_t id;
  std::string name;
  double amount;
};

std::vector<Row> Rows(int32_t count, bool shuffled) {
  std::vector<int32_t> ids(static_cast<size_t>(count));
  std::iota(ids.begin(), ids.end(), 0);
  if (shuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
  std::vector<Row> rows;
  rows.reserve(ids.size());
  for (int32_t id : ids) rows.push_back({id, "Item " + std::to_string(id % 100000), id * 0.25});
  return rows;
}

// Keys present in the rows, in random order.
std::vector<int32_t> SearchKeys(int32_t count) {
  std::vector<int32_t> keys(static_cast<size_t>(count));
  std::mt19937 random(2);
  for (int32_t& key : keys) key = static_cast<int32_t>(random() % static_cast<uint32_t>(count));
  return keys;
}

class MemTableRows {
 public:
  MemTableRows() : table_(new TADMemTable(nullptr)) {
    table_->FieldDefs().Add("ID", ftInteger);
    table_->FieldDefs().Add("NAME", ftString, 20);
    table_->FieldDefs().Add("AMOUNT", ftFloat);
    table_->SetIndexFieldNames("ID");
    table_->CreateDataSet();
    table_->SetLogChanges(false);
    id_ = &table_->FieldByName("ID");
    name_ = &table_->FieldByName("NAME");
    amount_ = &table_->FieldByName("AMOUNT");
  }
  void Load(const std::vector<Row>& rows) {
    table_->DisableControls();
    for (const Row& row : rows) {
      table_->Append();
      id_->SetAsInteger(row.id);
      name_->SetAsString(row.name);
      amount_->SetAsFloat(row.amount);
      table_->Post();
    }
    table_->EnableControls();
  }
  void AppendInOrder(const std::vector<Row>& rows) {
    TADMemTable::TBulkAppender appender(*table_);
    for (const Row& row : rows) {
      appender.BeginRecord();
      appender.SetValue(*id_, Variant(row.id));
      appender.SetValue(*name_, Variant(row.name));
      appender.SetValue(*amount_, Variant(row.amount));
      appender.EndRecord();
    }
  }
  bool Find(int32_t key) { return table_->FindKey({Variant(key)}); }

 private:
  TOwned<TADMemTable> table_;
  TField *id_, *name_, *amount_;
};

class MultimapRows {
 public:
  void Load(const std::vector<Row>& rows) {
    for (const Row& row : rows) rows_.emplace(row.id, row);
  }
  void AppendInOrder(const std::vector<Row>& rows) {
    for (const Row& row : rows) rows_.emplace_hint(rows_.end(), row.id, row);
  }
  bool Find(int32_t key) { return rows_.find(key) != rows_.end(); }

 private:
  std::multimap<int32_t, Row> rows_;
};

template <class Store>
void Load(benchmark::State& state, bool shuffled) {
  const std::vector<Row> rows = Rows(static_cast<int32_t>(state.range(0)), shuffled);
  for (auto _ : state) {
    Store store;
    store.Load(rows);
    state.PauseTiming();  // freeing the rows is not part of the load
    { Store gone = std::move(store); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Store>
void LoadRandom(benchmark::State& state) {
  Load<Store>(state, true);
}

template <class Store>
void LoadInOrder(benchmark::State& state) {
  Load<Store>(state, false);
}

template <class Store>
void BulkAppendInOrder(benchmark::State& state) {
  const std::vector<Row> rows = Rows(static_cast<int32_t>(state.range(0)), false);
  for (auto _ : state) {
    Store store;
    store.AppendInOrder(rows);
    state.PauseTiming();
    { Store gone = std::move(store); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Store>
void FindKey(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  Store store;
  store.Load(Rows(count, true));
  const std::vector<int32_t> keys = SearchKeys(count);
  for (auto _ : state) {
    for (int32_t key : keys) benchmark::DoNotOptimize(store.Find(key));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

#define QX_MEMTABLE_BENCHMARK(Operation)                                                    \
  BENCHMARK_TEMPLATE(Operation, MemTableRows)->Arg(1000000)->Unit(benchmark::kMillisecond); \
  BENCHMARK_TEMPLATE(Operation, MultimapRows)->Arg(1000000)->Unit(benchmark::kMillisecond)

QX_MEMTABLE_BENCHMARK(LoadRandom);
QX_MEMTABLE_BENCHMARK(LoadInOrder);
QX_MEMTABLE_BENCHMARK(BulkAppendInOrder);
QX_MEMTABLE_BENCHMARK(FindKey);

size_t ResidentBytes() {
  size_t pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory a store takes per row to load the rows. Both stores stay loaded
// until both are measured, so neither reuses what the other freed.
template <class Store>
double BytesPerRow(Store& store, const std::vector<Row>& rows) {
  const size_t before = ResidentBytes();
  store.Load(rows);
  return static_cast<double>(ResidentBytes() - before) / static_cast<double>(rows.size());
}

void PrintBytesPerRow() {
  const std::vector<Row> rows = Rows(1000000, false);
  MemTableRows table;
  MultimapRows multimap;
  const double ours = BytesPerRow(table, rows);
  const double anchor = BytesPerRow(multimap, rows);
  std::printf("%-16s %9s %16s %16s %8s\n", "memory", "rows", "TADMemTable", "multimap", "ratio");
  std::printf("%-16s %9zu %10.0f B/row %10.0f B/row %8.2f\n\n", "LoadInOrder", rows.size(), ours, anchor,
              ours / anchor);
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  qx::PrintBytesPerRow();
  return qx::RunBenchmarksWithRatios(argc, argv, "MultimapRows", {"rows", "TADMemTable", "multimap", " ms"});
}
