/*
 * Tests component ownership and tear-down, free-notification links, naming rules, collections, the
 * integer identifier registry and the filer's value encoding. TTracked counts live instances, and
 * TWatcher records every notice it receives along with what it saw while being freed. Components
 * freed by their owner are created with plain new.
 */
#include "Classes.h"

#include <gtest/gtest.h>

#include "Filer.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/Lists.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

// Counts its instances, so a test can see which ones were freed.
class TTracked : public TComponent {
  QX_DECLARE_CLASS()

  explicit TTracked(TComponent* owner) : TComponent(owner) { ++alive; }
  ~TTracked() override { --alive; }
  // The count is shared across tests, so each test's exact counts assume earlier tests freed all
  // their TTracked instances.
  static inline int alive = 0;
};

const TClassInfo& TTracked::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TTracked>("TTracked", TComponent::StaticClassInfo()));
  return info;
}

using testing::TEntry;

TEST(TComponent, OwnerFreesItsComponentsAndNamePathFollowsNames) {
  TTracked* root = new TTracked(nullptr);
  root->SetName("Root");
  TTracked* child = new TTracked(root);
  // The grandchild is owned by child and goes when root frees child.
  new TTracked(child);
  EXPECT_EQ(3, TTracked::alive);
  EXPECT_EQ(root, child->Owner());
  EXPECT_EQ(1, root->ComponentCount());
  EXPECT_EQ("Root", root->GetNamePath());
  TTracked* orphan = new TTracked(root);
  // Freeing a component takes it out of its owner's list.
  orphan->Free();  // leaves its owner
  EXPECT_EQ(1, root->ComponentCount());
  root->Free();
  // Root frees child, which frees the grandchild, bringing the count back to 0.
  EXPECT_EQ(0, TTracked::alive);
}

// Keeps a pointer to another component and forgets it when told it goes;
// records every notice it hears and the state it sees itself freed in.
class TWatcher : public TComponent {
  QX_DECLARE_CLASS()

  explicit TWatcher(TComponent* owner) : TComponent(owner) {}

  void Watch(TComponent* target) {
    this->target = target;
    // When the target is under another owner, this links both lists; under the same owner it only
    // flags the target.
    target->FreeNotification(this);
  }

  TComponent* target = nullptr;
  std::vector<std::pair<TComponent*, TOperation>> heard;
  // Static because the watcher is already freed when the test reads them.
  static inline TComponentStates stateWhenFreed;
  static inline TComponent* targetWhenFreed = nullptr;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    heard.emplace_back(component, operation);
    if (operation == opRemove && component == target) target = nullptr;
    // The inherited call drops the free-notification link and passes the notice on to this
    // watcher's components.
    TComponent::Notification(component, operation);
  }
  void BeforeDestruction() override {
    // Taken before the base tear-down, while the state and target are as the owner left them.
    stateWhenFreed = ComponentState();
    targetWhenFreed = target;
    TComponent::BeforeDestruction();
  }
};

const TClassInfo& TWatcher::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TWatcher>("TWatcher", TComponent::StaticClassInfo()));
  return info;
}

TEST(TComponent, FreeNotificationLeavesNoPointerWhicheverSideGoesFirst) {
  struct Case {
    bool sameOwner;
    bool targetFirst;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "same owner " << c.sameOwner << ", target first " << c.targetFirst);
    TOwned<TComponent> home(new TComponent(nullptr));
    TOwned<TComponent> elsewhere(new TComponent(nullptr));
    auto* watcher = new TWatcher(home.get());
    // The watchers sit under different owners, so every case has one same-owner link and one
    // cross-owner link to the target.
    auto* other = new TWatcher(elsewhere.get());  // a second watcher that outlives the first
    TComponent* target = new TComponent(c.sameOwner ? home.get() : elsewhere.get());
    watcher->Watch(target);
    other->Watch(target);
    if (c.targetFirst) {
      // The target tells its cross-owner watcher through its free-notification list, and the
      // same-owner one through its owner's opRemove fan-out.
      target->Free();
      EXPECT_EQ(nullptr, watcher->target);
      EXPECT_EQ(nullptr, other->target);
      watcher->Free();
    } else {
      // Freeing the watcher undoes its link on both sides, so the target's later Free does not
      // reach it.
      watcher->Free();
      // The target must not reach the freed watcher (the sanitizer build
      // catches it); the other watcher still hears.
      target->Free();
      EXPECT_EQ(nullptr, other->target);
    }
  }
}

TEST(TComponent, WatchedSiblingFreedWithItsOwnerTellsTheWatcherFirst) {
  auto* owner = new TComponent(nullptr);
  auto* watcher = new TWatcher(owner);
  // The target was created after the watcher, so DestroyComponents frees it first. It carries
  // csFreeNotification, so the owner's RemoveComponent tells the watcher.
  auto* target = new TComponent(owner);  // freed before the watcher: the last goes first
  watcher->Watch(target);
  TWatcher::stateWhenFreed = {};
  // Seeded with a non-null pointer, so the check below sees the watcher actually clear it.
  TWatcher::targetWhenFreed = target;
  owner->Free();
  // The watcher forgot the target before it was freed itself, and saw its
  // owner's destruction in its own state.
  EXPECT_EQ(nullptr, TWatcher::targetWhenFreed);
  // Destroying had marked the whole tree before any component was freed.
  EXPECT_TRUE(TWatcher::stateWhenFreed.Contains(csDestroying));
}

TEST(TComponent, OwnersTreeHearsOfArrivalsAndDepartures) {
  TOwned<TComponent> owner(new TComponent(nullptr));
  auto* watcher = new TWatcher(owner.get());
  TOwned<TComponent> newcomer(new TComponent(nullptr));
  owner->InsertComponent(newcomer.get());
  owner->RemoveComponent(newcomer.get());
  using Notice = std::pair<TComponent*, TOperation>;
  // The watcher hears both notices through the owner's fan-out to its components.
  EXPECT_EQ((std::vector<Notice>{{newcomer.get(), opInsert}, {newcomer.get(), opRemove}}), watcher->heard);
  EXPECT_EQ(nullptr, newcomer->Owner());

  owner->SetComponentState(csLoading, true);
  owner->SetComponentState(csReading, true);
  owner->Loaded();
  // Loaded clears only csLoading; csReading stays set.
  EXPECT_EQ((TComponentStates{csReading}), owner->ComponentState());
}

TEST(TComponent, FindComponentSearchesDirectComponentsIgnoringCase) {
  TOwned<TComponent> owner(new TComponent(nullptr));
  auto* alpha = new TComponent(owner.get());
  alpha->SetName("Alpha");
  auto* beta = new TComponent(owner.get());
  beta->SetName("beta_2");
  (new TComponent(alpha))->SetName("Inner");
  new TComponent(owner.get());  // nameless
  const struct {
    const char* name;
    TComponent* found;
  } cases[] = {
      {"ALPHA", alpha},
      {"alpha", alpha},
      {"Beta_2", beta},
      {"Alph", nullptr},
      {"Alpha ", nullptr},
      {"Inner", nullptr},  // a grandchild
      {"", nullptr},       // the nameless component is not found by an empty name
  };
  for (const auto& c : cases) EXPECT_EQ(c.found, owner->FindComponent(c.name)) << c.name;
}

TEST(TComponent, NamesAreIdentifiersUniqueUnderOneOwner) {
  TOwned<TComponent> owner(new TComponent(nullptr));
  (new TComponent(owner.get()))->SetName("Sibling");
  auto* component = new TComponent(owner.get());
  component->SetName("Table");
  const struct {
    const char* name;
    const char* error;  // empty: accepted
  } cases[] = {
      {"Table1", ""},
      {"_t9", ""},
      {"TABLE", ""},  // itself in other letters
      {"", ""},
      {"1Table", "'1Table' is not a valid component name"},
      {"my table", "'my table' is not a valid component name"},
      {"a-b", "'a-b' is not a valid component name"},
      {"\xC3\x84rger", "'\xC3\x84rger' is not a valid component name"},
      {"SIBLING", "A component named SIBLING already exists"},
  };
  for (const auto& c : cases) {
    // Resetting first makes every case start from "Table"; the reset itself never raises because
    // an identical name returns early.
    component->SetName("Table");
    EXPECT_EQ(c.error[0] ? c.error : "no error",
              qx::testing::MessageOf<EComponentError>([&] { component->SetName(c.name); }))
        << c.name;
  }

  // Without an owner a name is not checked against anything; moving the
  // component under an owner that has the name is refused and leaves it
  // where it was.
  TOwned<TComponent> loose(new TComponent(nullptr));
  loose->SetName("Sibling");
  // The duplicate check runs before the component is taken, so loose stays ownerless and owner
  // keeps its two components.
  EXPECT_THROW(owner->InsertComponent(loose.get()), EComponentError);
  EXPECT_EQ(nullptr, loose->Owner());
  EXPECT_EQ(2, owner->ComponentCount());
}

TEST(TComponent, DestroyComponentsKeepsTheOwner) {
  TOwned<TTracked> owner(new TTracked(nullptr));
  // The owner, a child and a grandchild are three tracked instances; only the owner survives.
  new TTracked(new TTracked(owner.get()));
  owner->DestroyComponents();
  EXPECT_EQ(1, TTracked::alive);
  EXPECT_EQ(0, owner->ComponentCount());
  // DestroyComponents does not call Destroying, so the owner is not marked.
  EXPECT_FALSE(owner->ComponentState().Contains(csDestroying));
}

TEST(TCollection, ItemsKnowTheirCollectionAndAssignCopiesThem) {
  TOwned<TCollection> list(new TCollection(TEntry::StaticClassInfo()));
  auto* first = static_cast<TEntry*>(list->Add());
  auto* second = static_cast<TEntry*>(list->Add());
  second->value = 7;
  EXPECT_EQ(1, second->Index());
  // The collection has no owner, so its path is its class name.
  EXPECT_EQ("TCollection[1]", second->GetNamePath());
  first->Free();
  EXPECT_EQ(1, list->Count());
  // Freeing the first item shifts the second one to index 0.
  EXPECT_EQ(0, second->Index());

  TOwned<TCollection> copy(new TCollection(TEntry::StaticClassInfo()));
  copy->Add();
  copy->Add();
  // The copy's two items are cleared and replaced by one item copied from the source.
  copy->Assign(list.get());
  ASSERT_EQ(1, copy->Count());
  EXPECT_EQ(7, static_cast<TEntry*>(copy->Items(0))->value);
  EXPECT_THROW(copy->Items(1), EListError);
}

const TTypeInfo& ColorType() {
  static const TTypeInfo info = TTypeInfo::Ordinal("TColor", tkInteger, otSLong, INT32_MIN, INT32_MAX);
  return info;
}

bool ColorToInt(std::string_view ident, int32_t& value) {
  if (ident != "clRed") return false;
  value = 0xFF;
  return true;
}

bool IntToColor(int32_t value, std::string& ident) {
  if (value != 0xFF) return false;
  ident = "clRed";
  return true;
}

bool NoIdent(std::string_view, int32_t&) { return false; }

TEST(IntegerConsts, MapsAreFoundByTheirTypeAndTheFirstRegistrationStays) {
  // int32_t has no registration in these tests, so no map is found for it.
  EXPECT_EQ(nullptr, FindIdentToInt(TypeInfoOf<int32_t>()));
  RegisterIntegerConsts(ColorType(), ColorToInt, IntToColor);
  // Ignored, because the type already has maps; the lookups below still find ColorToInt and
  // IntToColor.
  RegisterIntegerConsts(ColorType(), NoIdent, nullptr);
  int32_t value = 0;
  ASSERT_NE(nullptr, FindIdentToInt(ColorType()));
  EXPECT_TRUE(FindIdentToInt(ColorType())("clRed", value));
  EXPECT_EQ(0xFF, value);
  std::string ident;
  ASSERT_NE(nullptr, FindIntToIdent(ColorType()));
  EXPECT_TRUE(FindIntToIdent(ColorType())(0xFF, ident));
  EXPECT_EQ("clRed", ident);
}

TEST(TFiler, ValueEncoding) {
  struct Case {
    void (*write)(TWriter&);
    std::string bytes;
  };
  // Each case writes one value and compares the flushed bytes. The integers grow from -128 to 2^32
  // and take 2, 3, 5 and 9 bytes. The strings show the change in form between 255 and 256 bytes.
  const Case cases[] = {
      {[](TWriter& w) { w.WriteInteger(-128); }, std::string("\x02\x80", 2)},
      {[](TWriter& w) { w.WriteInteger(300); }, std::string("\x03\x2C\x01", 3)},
      {[](TWriter& w) { w.WriteInteger(-70000); }, std::string("\x04\x90\xEE\xFE\xFF", 5)},
      {[](TWriter& w) { w.WriteInteger(int64_t{1} << 32); },
       std::string("\x13\x00\x00\x00\x00\x01\x00\x00\x00", 9)},
      {[](TWriter& w) { w.WriteBoolean(true); }, "\x09"},
      {[](TWriter& w) { w.WriteIdent("null"); }, std::string("\x00", 1)},
      {[](TWriter& w) { w.WriteIdent("clRed"); },
       "\x07\x05"
       "clRed"},
      {[](TWriter& w) { w.WriteWideString(u"\u00e9"); }, std::string("\x12\x01\x00\x00\x00\xE9\x00", 7)},
      {[](TWriter& w) { w.WriteString(std::string(255, 'x')); }, "\x06\xFF" + std::string(255, 'x')},
      {[](TWriter& w) { w.WriteString(std::string(256, 'x')); },
       std::string("\x0C\x00\x01\x00\x00", 5) + std::string(256, 'x')},
  };
  for (const Case& c : cases) {
    TStringStream stream;
    TWriter writer(stream);
    c.write(writer);
    writer.FlushBuffer();
    EXPECT_EQ(c.bytes, stream.DataString());
  }
}

TEST(TFiler, BinaryPropertiesRoundTrip) {
  TStringStream stream;
  TWriter writer(stream);
  writer.DefineBinaryProperty("Bin", nullptr, [](TStream& out) { out.WriteBuffer("abc", 3); }, true);
  // hasData is false, so "None" writes nothing; the expected 12 bytes hold only "Bin".
  writer.DefineBinaryProperty("None", nullptr, [](TStream& out) { out.WriteBuffer("x", 1); }, false);
  writer.FlushBuffer();
  EXPECT_EQ(std::string("\x03" "Bin\x0A\x03\x00\x00\x00" "abc", 12), stream.DataString());

  // Position 4 is just past the one-byte length and the three letters of "Bin", where the reader
  // expects the value.
  stream.SetPosition(4);
  TReader reader(stream);
  // The lower-case name still matches "Bin", and the property counts as consumed, as the cleared
  // PropName below shows.
  reader.SetPropName("bin");
  std::string read(2, ' ');
  // The reader reads part of the bytes; the rest is skipped.
  reader.DefineBinaryProperty("Bin", [&](TStream& in) { in.ReadBuffer(read.data(), 2); }, nullptr, true);
  EXPECT_EQ("ab", read);
  // The callback read 2 of the 3 bytes; the reader skipped to the end of the value.
  EXPECT_EQ(12, stream.GetPosition());
  EXPECT_EQ("", reader.PropName());
}

TEST(TFiler, ReaderChecksTypesAndLengths) {
  TStringStream stream(
      std::string("\x03\x2C\x01\x06\x02hi\x12\x01\x00\x00\x00\x41\x00\x0C\xFF\xFF\x00\x00", 19));
  TReader reader(stream);
  EXPECT_EQ(300, reader.ReadInteger());
  EXPECT_EQ(u"hi", reader.ReadWideString());
  EXPECT_EQ("A", reader.ReadString());
  try {
    reader.ReadString();  // claims 65535 bytes that the stream lacks
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ("Stream read error", e.Message());
  }
  // The single byte that WriteBoolean(true) writes is not an integer, so ReadInteger raises.
  TStringStream wrong("\x09");
  TReader boolReader(wrong);
  try {
    boolReader.ReadInteger();
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ("Invalid property value", e.Message());
  }
}

}  // namespace
}  // namespace qx
