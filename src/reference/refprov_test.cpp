#include "reference/refprov.h"

#include <gtest/gtest.h>

#include "platform/classes/Assert.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TBar;
using testing::TFoo;
using testing::TProviderDouble;
using testing::TTableNodeDouble;

TTableNodeDouble* Node(TDataProvider& provider, const TClassInfo& itemClass) {
  return static_cast<TTableNodeDouble*>(FindNode(provider, itemClass));
}

TEST(RefProvTest, BindNodeMakesMovesAndReopensNodes) {
  TOwned<TProviderDouble> provider(new TProviderDouble(true));
  TOwned<TFoo> foo(new TFoo(1));
  EXPECT_EQ(nullptr, FindNode(*provider, TFoo::StaticClassInfo()));
  ReadItemFromProvider(*provider, foo.get());
  TTableNodeDouble* fooNode = Node(*provider, TFoo::StaticClassInfo());
  ASSERT_NE(nullptr, fooNode);
  EXPECT_EQ(1, fooNode->opens);
  EXPECT_EQ(1, fooNode->reads);

  TTableNodeDouble* barNode = static_cast<TTableNodeDouble*>(BindNode(*provider, TBar::StaticClassInfo()));
  EXPECT_EQ(barNode, provider->Nodes);
  // A bound node moves to the front and is not opened again...
  EXPECT_EQ(fooNode, BindNode(*provider, TFoo::StaticClassInfo()));
  EXPECT_EQ(fooNode, provider->Nodes);
  EXPECT_EQ(barNode, fooNode->Next);
  EXPECT_EQ(1, fooNode->opens);
  // ...one with an empty field map is, before it reads or writes.
  fooNode->FieldMap.clear();
  ReadItemFromProvider(*provider, foo.get());
  EXPECT_EQ(2, fooNode->opens);
  fooNode->FieldMap.clear();
  WriteItemToProvider(*provider, foo.get());
  EXPECT_EQ(3, fooNode->opens);
  EXPECT_EQ(1, fooNode->writes);
  EXPECT_THROW(ReadItemFromProvider(*provider, nullptr), EAssertionFailed);

  FreeNodes(*provider);
  EXPECT_EQ(nullptr, provider->Nodes);
  // A provider without node classes binds nothing.
  TOwned<TProviderDouble> stream(new TProviderDouble(false));
  EXPECT_EQ(nullptr, BindNode(*stream, TFoo::StaticClassInfo()));
}

TEST(RefProvTest, BlobCallsAreBusyAlsoWhenTheyFail) {
  TOwned<TProviderDouble> provider(new TProviderDouble(true));
  TOwned<TReferentCollection> collection(testing::NewFooCollection());
  std::string data;
  bool more = true;
  EXPECT_TRUE(ProviderReadBlob(*provider, *collection, {1}, "Photo", 0, 10, data, more, 0));
  EXPECT_EQ(4, ProviderBlobSize(*provider, *collection, {1}, "Photo", 0));
  EXPECT_TRUE(ProviderWriteBlobPart(*provider, *collection, {1}, "Photo", 0, "ab", 0));
  provider->failBlobCalls = true;
  provider->State = 1;
  EXPECT_THROW(ProviderBlobSize(*provider, *collection, {1}, "Photo", 0), Exception);
  EXPECT_EQ((std::vector<bool>{true, true, true, true}), provider->busyDuringBlobCalls);
  EXPECT_EQ(1, provider->State);  // the busy bit cleared, the other bits kept
}

TEST(RefProvTest, BulkCountNeverFallsBelowZero) {
  TOwned<TProviderDouble> provider(new TProviderDouble(true));
  BeginProviderBulk(*provider);
  BeginProviderBulk(*provider);
  EndProviderBulk(*provider);
  EXPECT_EQ(1, provider->BulkCount);
  EndProviderBulk(*provider);
  EndProviderBulk(*provider);
  EXPECT_EQ(0, provider->BulkCount);
}

// An item that gives its own key values.
class TKeyedFoo : public TFoo, public IItemKeys {
 public:
  explicit TKeyedFoo(int32_t ident) : TFoo(ident) {}
  void FillKeys(void*, TItemKeys& keys) override { keys = {GetIdent(), 99}; }
};

TEST(RefProvTest, DefaultItemKeysAskTheItem) {
  TOwned<TFoo> plain(new TFoo(4));
  TOwned<TKeyedFoo> keyed(new TKeyedFoo(5));
  TItemKeys keys;
  DefaultItemKeys(nullptr, *plain, keys);
  EXPECT_EQ((TItemKeys{4}), keys);
  DefaultItemKeys(nullptr, *keyed, keys);
  EXPECT_EQ((TItemKeys{5, 99}), keys);
}

// Tells the order in which providers are freed; one may fail its first free.
class TLoggedProvider : public TProviderDouble {
 public:
  TLoggedProvider(std::string name, std::vector<std::string>& log)
      : TProviderDouble(false), name_(std::move(name)), log_(log) {}

 protected:
  void BeforeDestruction() override {
    log_.push_back(name_);
    if (std::exchange(failsOnce_, false)) throw Exception("cannot close");
    TProviderDouble::BeforeDestruction();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;

 public:
  bool failsOnce_ = false;
};

TEST(RefProvTest, ShutDownFreesTheProcessProvidersLastFirst) {
  std::vector<std::string> log;
  TLoggedProvider* bad = nullptr;
  {
    const UnitEntry units[] = {refprovUnit};
    UnitRunner runner(units);
    AddProcessProvider(new TLoggedProvider("first", log));
    bad = new TLoggedProvider("bad", log);
    bad->failsOnce_ = true;
    AddProcessProvider(bad);
    AddProcessProvider(new TLoggedProvider("last", log));
    SetProcessProvider(new TLoggedProvider("process", log));
  }
  EXPECT_EQ((std::vector<std::string>{"last", "bad", "first", "process"}), log);
  EXPECT_EQ(0, ProcessProviderCount());
  bad->Free();  // its failed free left it whole
}

class FieldedSortCollectionTest : public ReferenceTest {};

TEST_F(FieldedSortCollectionTest, ADuplicateInAStreamIsReportedAndIgnored) {
  // A stream that names ident 3 twice, written from a collection that
  // accepts duplicates.
  TOwned<TSortCollection> source(new TSortCollection());
  source->SetItemClass(&TFoo::StaticClassInfo());
  source->AddNew(3);
  source->AddNew(3);
  static_cast<TFoo*>(source->GetItem(0))->Name = "first";
  static_cast<TFoo*>(source->GetItem(1))->Name = "second";
  const std::string stream = NetObjectToString(*source);

  TReferentCollection& target = AddCollection("Foos");
  Reports();
  // Read in a task, as collections are loaded: loading enters RPC mode,
  // which a plain thread would be told off for.
  Lib().Run([&] { NetObjectFromString(&target, stream); });
  ASSERT_EQ(1, target.Count());
  EXPECT_EQ("first", static_cast<TFoo*>(target.GetItem(0))->Name);
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(381, reports[0].code);
  EXPECT_NE(
      std::string::npos,
      reports[0].text.find(
          "TFieldedSortCollection.DuplicateError: Item with id 3 already exists. Item ignored in Foos(#0, "))
      << reports[0].text;

  // Outside a read the duplicate raises.
  EXPECT_THROW(target.AddNew(3), EListError);
  EXPECT_EQ(1, target.Count());
}

}  // namespace
}  // namespace qx
