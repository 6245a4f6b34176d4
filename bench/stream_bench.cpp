// The component stream against cereal's binary archive on the same items: a
// sorted collection of items with ten published properties (integers,
// strings, a float, a TDateTime, a Boolean, an enumeration) written to
// memory, read back into an empty collection, and merged into a collection
// that holds half of the idents (updated in place, the rest created, the
// ones the stream lacks deleted). MergeIntoSubclass merges the same into a
// collection class with its own class information that keeps
// TSortCollection's AddNew: its ratio is Merge's. The anchor keeps the same
// values as plain structs in a vector; its merge reads the vector and
// applies it to a map by ident in place. After the runs the program prints
// our time divided by cereal's, per operation.
#include <benchmark/benchmark.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "RatioReporter.h"
#include "foundation/collections/SortColl.h"
#include "platform/files/MemoryStreams.h"
#include "reference/streaming/comprw.h"

namespace qx {
namespace {

const TTypeInfo& KindType() {
  static const TTypeInfo info = TTypeInfo::Enumeration("TBenchKind", {"bkPlain", "bkSpecial", "bkRare"});
  return info;
}

class TBenchItem : public TIntegerID {
  QX_DECLARE_CLASS()
  explicit TBenchItem(int32_t ident) : TIntegerID(ident) {}
  int32_t code = 0;
  int32_t count = 0;
  int32_t level = 0;
  std::string name;
  std::string note;
  std::string city;
  double price = 0;
  double when = 0;
  bool active = false;
  int32_t kind = 0;
};

const TClassInfo& TBenchItem::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBenchItem>("TBenchItem", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Code", &TBenchItem::code)
                                   .Field("Count", &TBenchItem::count)
                                   .Field("Level", &TBenchItem::level)
                                   .Field("Name", &TBenchItem::name)
                                   .Field("Note", &TBenchItem::note)
                                   .Field("City", &TBenchItem::city)
                                   .Field("Price", &TBenchItem::price)
                                   .Field("When", TypeInfoTDateTime(), &TBenchItem::when)
                                   .Field("Active", &TBenchItem::active)
                                   .Field("Kind", KindType(), &TBenchItem::kind));
  return info;
}

// The anchor's item: the same values as a plain struct.
struct PlainItem {
  int32_t ident = 0;
  int32_t code = 0;
  int32_t count = 0;
  int32_t level = 0;
  std::string name;
  std::string note;
  std::string city;
  double price = 0;
  double when = 0;
  bool active = false;
  int32_t kind = 0;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(ident, code, count, level, name, note, city, price, when, active, kind);
  }
};

PlainItem ItemValues(int32_t ident) {
  PlainItem item;
  item.ident = ident;
  item.code = ident * 7;
  item.count = ident % 1000;
  item.level = 70000 + ident;
  item.name = "Item " + std::to_string(ident);
  item.note = ident % 3 ? "note" : "a somewhat longer note of the item";
  item.city = "City " + std::to_string(ident % 50);
  item.price = ident * 0.25;
  item.when = 45000 + ident / 1000.0;
  item.active = ident % 2 == 0;
  item.kind = ident % 3;
  return item;
}

// A collection class of its own that makes its items as TSortCollection
// does.
class TBenchItems : public TSortCollection {
  QX_DECLARE_CLASS()
  TBenchItems() = default;
};

const TClassInfo& TBenchItems::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TBenchItems>("TBenchItems", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

template <class Items = TSortCollection>
TOwned<TSortCollection> NewCollection() {
  TOwned<TSortCollection> items(new Items);
  items->SetItemClass(&TBenchItem::StaticClassInfo());
  items->SetDuplicates(dupIgnore);
  return items;
}

void Fill(TBenchItem& item, const PlainItem& values) {
  item.code = values.code;
  item.count = values.count;
  item.level = values.level;
  item.name = values.name;
  item.note = values.note;
  item.city = values.city;
  item.price = values.price;
  item.when = values.when;
  item.active = values.active;
  item.kind = values.kind;
}

// Idents 0, step, 2 step, ...: `count` of them.
template <class Items = TSortCollection>
TOwned<TSortCollection> Collection(int32_t count, int32_t step = 1) {
  TOwned<TSortCollection> items = NewCollection<Items>();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t ident = i * step;
    Fill(*static_cast<TBenchItem*>(items->AddNew(ident)), ItemValues(ident));
  }
  return items;
}

std::vector<PlainItem> Plain(int32_t count, int32_t step = 1) {
  std::vector<PlainItem> items;
  items.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) items.push_back(ItemValues(i * step));
  return items;
}

std::string NetStream(TSortCollection& items) {
  TCustomMemoryStream stream;
  NetWriteObject(items, nullptr, stream, "*");
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

std::string CerealStream(const std::vector<PlainItem>& items) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(items);
  }
  return stream.str();
}

struct Net {};
struct NetSubclass {};  // into TBenchItems
struct Cereal {};

template <class Store>
void Write(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  if constexpr (std::is_same_v<Store, Net>) {
    const TOwned<TSortCollection> items = Collection(count);
    for (auto _ : state) {
      TCustomMemoryStream stream;
      NetWriteObject(*items, nullptr, stream, "*");
      benchmark::DoNotOptimize(stream.Memory());
    }
  } else {
    const std::vector<PlainItem> items = Plain(count);
    for (auto _ : state) {
      std::ostringstream stream;
      {
        cereal::BinaryOutputArchive archive(stream);
        archive(items);
      }
      benchmark::DoNotOptimize(stream);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

template <class Store>
void Read(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  if constexpr (std::is_same_v<Store, Net>) {
    const std::string bytes = NetStream(*Collection(count));
    for (auto _ : state) {
      TOwned<TSortCollection> items = NewCollection();
      NetObjectFromString(items.get(), bytes);
      state.PauseTiming();  // freeing the items is not part of the read
      items.reset();
      state.ResumeTiming();
    }
  } else {
    const std::string bytes = CerealStream(Plain(count));
    for (auto _ : state) {
      std::vector<PlainItem> items;
      std::istringstream stream(bytes);
      {
        cereal::BinaryInputArchive archive(stream);
        archive(items);
      }
      state.PauseTiming();
      items = {};
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The anchor's merge, as the reader merges into a collection: the keys the
// read items (in ident order) lack are erased, then each read item is
// inserted or assigned.
void ApplyToMap(std::map<int32_t, PlainItem>& items, std::vector<PlainItem>& read) {
  size_t next = 0;
  for (auto it = items.begin(); it != items.end();) {
    while (next < read.size() && read[next].ident < it->first) ++next;
    if (next < read.size() && read[next].ident == it->first) ++it;
    else it = items.erase(it);
  }
  for (PlainItem& item : read) items.insert_or_assign(item.ident, std::move(item));
}

// Into a collection holding every second ident of twice the range: half of
// the stream's items update present ones, half are new, and the present
// ones above the stream's range are deleted.
template <class Store>
void Merge(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  if constexpr (!std::is_same_v<Store, Cereal>) {
    using Items = std::conditional_t<std::is_same_v<Store, NetSubclass>, TBenchItems, TSortCollection>;
    const std::string bytes = NetStream(*Collection(count));
    for (auto _ : state) {
      state.PauseTiming();
      TOwned<TSortCollection> items = Collection<Items>(count / 2 + count / 4, 2);
      state.ResumeTiming();
      NetObjectFromString(items.get(), bytes);
      state.PauseTiming();
      items.reset();
      state.ResumeTiming();
    }
  } else {
    const std::string bytes = CerealStream(Plain(count));
    for (auto _ : state) {
      state.PauseTiming();
      std::map<int32_t, PlainItem> items;
      for (PlainItem& item : Plain(count / 2 + count / 4, 2)) items.emplace(item.ident, std::move(item));
      state.ResumeTiming();
      std::vector<PlainItem> read;
      std::istringstream stream(bytes);
      {
        cereal::BinaryInputArchive archive(stream);
        archive(read);
      }
      ApplyToMap(items, read);
      state.PauseTiming();
      items = {};
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(Write<Net>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Write<Cereal>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Read<Net>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Read<Cereal>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Merge<Net>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Merge<Cereal>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Merge<NetSubclass>)->Name("MergeIntoSubclass<Net>")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Merge<Cereal>)->Name("MergeIntoSubclass<Cereal>")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  return qx::RunBenchmarksWithRatios(argc, argv, "Cereal", {"items", "stream", "cereal", " ms"});
}
