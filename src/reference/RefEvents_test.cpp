/*
 * Tests the byte form of events: how each shape is written, how truncated records read back, and
 * how payloads replace one another. It also tests an item payload round trip, property lookup that
 * falls back to custom properties, caption and station-text hooks, CopyToBuffer, TaskTrace and the
 * generated-properties notifier. ByteForm and ReadBack write an event and read it back through a
 * string stream. Head builds the fixed start of a record by hand, so that each expected byte
 * string is spelled out independently of the writer.
 */
#include "reference/RefEvents.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/errors/errorsLib.h"
#include "platform/files/MemoryStreams.h"
#include "reference/testing/ReferenceDoubles.h"
#include "reference/streaming/testing/StreamBytes.h"

namespace qx {
namespace {

using testing::Int32LE;
using testing::ReferenceTest;
using testing::TFoo;

// Returns exactly the bytes WriteToStream produced.
std::string ByteForm(const TRefEventUserInfo& event) {
  TStringStream stream;
  event.WriteToStream(stream);
  return stream.DataString();
}

TOwned<TRefEventUserInfo> ReadBack(const std::string& bytes) {
  // The event is read with no collection, as a receiver sees it.
  TOwned<TRefEventUserInfo> event(new TRefEventUserInfo(nullptr));
  TStringStream stream(bytes);
  event->ReadFromStream(stream);
  return event;
}

std::string Int16LE(int16_t value) {
  // Low byte first; for example -2 gives the bytes 0xFE, 0xFF.
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// Name "st", the type, data version 9, item ident 5.
std::string Head(uint8_t type) {
  // A length-prefixed name (2, then "st"), one type byte, then version and ident as 4-byte
  // little-endian values: 3 + 1 + 4 + 4 = 12 bytes.
  return std::string("\x02st") + static_cast<char>(type) + Int32LE(9) + Int32LE(5);
}

TOwned<TRefEventUserInfo> Event(uint8_t type, int32_t child = 0) {
  // The ident is always 5 and the version 9, matching Head.
  TOwned<TRefEventUserInfo> event(new TRefEventUserInfo(nullptr, type, "st", 5, child));
  event->DataVersion = 9;
  return event;
}

TEST(RefEventUserInfoTest, ByteFormOfEachShape) {
  TOwned<TRefEventUserInfo> runProc = Event(seCollectionRunProc);
  TOwned<TRefEventUserInfo> childZero = Event(seItemChildAdded, 0);
  TOwned<TRefEventUserInfo> childSeven = Event(seItemChildDeleted, 7);
  TOwned<TRefEventUserInfo> blob(TRefEventUserInfo::CreateBlobModified(TRefEventUserInfo::StaticClassInfo(),
                                                                       nullptr, "st", 5, "photo.jpg"));
  blob->DataVersion = 9;
  const struct {
    const TRefEventUserInfo* event;
    std::string bytes;
  } cases[] = {
      // The procedure number is there also when it is 0; no payload.
      {runProc.get(), Head(seCollectionRunProc) + Int16LE(0)},
      // 10 bytes and the name's characters: no child ident field.
      {childZero.get(), Head(seItemChildAdded)},
      {childSeven.get(), Head(seItemChildDeleted) + Int32LE(7)},
      {blob.get(), Head(seItemBlobModified) + Int32LE(9) + "photo.jpg"},
  };
  // Each case is checked both ways: the writer's exact bytes, then every field read back from
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event->EventType));
    EXPECT_EQ(c.bytes, ByteForm(*c.event));
    TOwned<TRefEventUserInfo> back = ReadBack(c.bytes);
    EXPECT_EQ("st", back->SenderName);
    EXPECT_EQ(c.event->EventType, back->EventType);
    EXPECT_EQ(9u, back->DataVersion);
    EXPECT_EQ(5, back->ItemIdent);
    EXPECT_EQ(c.event->ChildIdent, back->ChildIdent);
    EXPECT_EQ(c.event->Payload(), back->Payload());
  }
  // 12 bytes: a zero child ident adds nothing.
  EXPECT_EQ(10u + 2u, ByteForm(*childZero).size());
}

TEST(RefEventUserInfoTest, RunProcCarriesProcedureAndData) {
  const char data[] = {1, 2, 3};
  TOwned<TRefEventUserInfo> event(
      TRefEventUserInfo::CreateRunProc(TRefEventUserInfo::StaticClassInfo(), nullptr, -2, "st", 5, data, 3));
  event->DataVersion = 9;
  const std::string bytes = ByteForm(*event);
  // A negative procedure number survives as two bytes, followed by the data length and the data.
  EXPECT_EQ(Head(seCollectionRunProc) + Int16LE(-2) + Int32LE(3) + std::string(data, 3), bytes);
  TOwned<TRefEventUserInfo> back = ReadBack(bytes);
  EXPECT_EQ(-2, back->ProcNumber);
  EXPECT_EQ(std::string(data, 3), back->GetPayloadText());
}

TEST(RefEventUserInfoTest, CutRecordsLeaveZerosAndNoPayload) {
  const std::string full = Head(seCollectionRunProc) + Int16LE(4) + Int32LE(3) + "abc";
  // Name, type and version only: 8 bytes, without the ident.
  const std::string head = std::string("\x02st") + static_cast<char>(seCollectionRunProc) + Int32LE(9);
  // Every cut from 8 bytes up to one byte short of the full record must read without throwing.
  for (size_t cut = head.size(); cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    TOwned<TRefEventUserInfo> event = ReadBack(full.substr(0, cut));
    EXPECT_EQ(9u, event->DataVersion);
    // The ident appears only once 4 more bytes are there (12); the procedure number appears only
    // once 6 more are there (14); the payload never appears.
    EXPECT_EQ(cut >= head.size() + 4 ? 5 : 0, event->ItemIdent);
    EXPECT_EQ(cut >= head.size() + 6 ? 4 : 0, event->ProcNumber);
    EXPECT_TRUE(event->Payload().empty());
  }
  // A payload size beyond the bytes left, however large, is a cut record.
  for (int32_t size : {4, 0x7FFFFFFF, -1}) {
    TOwned<TRefEventUserInfo> event = ReadBack(Head(seItemModified) + Int32LE(size) + "abc");
    EXPECT_TRUE(event->Payload().empty()) << size;
  }
  // Name, type and version must be there.
  EXPECT_THROW(ReadBack(std::string("\x02st") + static_cast<char>(seItemModified) + "\x01\x02"), EReadError);
  // The prefix claims a 5-character name, but only 2 characters follow.
  EXPECT_THROW(ReadBack("\x05st"), EReadError);
}

TEST(RefEventUserInfoTest, ANewPayloadReplacesTheEarlierOne) {
  // Created with plain new and released with Free rather than a TOwned.
  TRefEventUserInfo* event = new TRefEventUserInfo(nullptr);
  event->SetPayload("abcdef", 6);
  event->SetPayload("xy", 2);
  EXPECT_EQ("xy", event->GetPayloadText());
  // A null pointer with length 0 clears the payload.
  event->SetPayload(nullptr, 0);
  EXPECT_EQ("", event->GetPayloadText());
  event->Free();
}

class RefEventsTest : public ReferenceTest {};

TEST_F(RefEventsTest, ItemPayloadReadsBackAsAnEqualItem) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* sent = static_cast<TFoo*>(foos.AddNew(12));
  sent->Name = "twelve";
  sent->Value = -4;
  TOwned<TRefEventUserInfo> event(TRefEventUserInfo::Create(TRefEventUserInfo::StaticClassInfo(), &foos,
                                                            seItemModifiedWithProps, "st", 12, 0));
  EXPECT_EQ("Foos", event->CollectionName);
  event->SetItemPayload(*sent);
  TOwned<TRefEventUserInfo> back = ReadBack(ByteForm(*event));

  // The receiver reads the payload into its item of the event's ident.
  TOwned<TFoo> received(new TFoo(back->ItemIdent));
  NetObjectFromString(received.get(), back->GetPayloadText());
  EXPECT_EQ("twelve", received->Name);
  EXPECT_EQ(-4, received->Value);
  // No published property differs between the sent item and the received one.
  EXPECT_FALSE(PropertiesDiffer(*sent, *received));
}

// A class outside the reference items with a published "Value".
class TPlain : public TPersistent {
  QX_DECLARE_CLASS()
  int32_t Value = 0;
};
const TClassInfo& TPlain::StaticClassInfo() {
  // Publishes the int32_t field Value, so the plain class has an integer property of the same name
  // as TFoo's.
  static const TClassInfo info(
      TClassDef<TPlain>("TPlain", TPersistent::StaticClassInfo()).Field("Value", &TPlain::Value));
  return info;
}

// Gives TFoo a custom text property "Value" and "Extra".
class TFooCustomProps : public TCustPropsEnumerator {
 public:
  // Each call adds the generated string properties "Extra" and "Value", whose getter always
  // returns "x"; the second accessor member is left empty.
  void Enumerate(const TClassInfo&, int32_t, int32_t, int32_t, std::vector<const TPropInfo*>& list) override {
    for (const char* name : {"Extra", "Value"}) {
      list.push_back(&TCustPropsEnums::Instance().AddGenerated(
          TPropInfo(name, TypeInfoOf<std::string>(),
                    TPropAccessor<std::string>{[](const TObject&) { return "x"; }, {}})));
    }
  }
};

TEST_F(RefEventsTest, FindPropertyByNameFallsBackToCustomPropertiesForReferenceItems) {
  // The registration is for TFoo only, so only that class gets the custom properties.
  TCustPropsEnums::Instance().Register(
      TFoo::StaticClassInfo(), [] { return std::unique_ptr<TCustPropsEnumerator>(new TFooCustomProps()); });
  const TTypeKinds strings = {tkLString};
  // Published, any kind or the right kind.
  EXPECT_EQ(TFoo::StaticClassInfo().FindProperty("Value"),
            FindPropertyByName(&TFoo::StaticClassInfo(), "value", {}));
  EXPECT_EQ(TPlain::StaticClassInfo().FindProperty("Value"),
            FindPropertyByName(&TPlain::StaticClassInfo(), "Value", {tkInteger}));
  // The published integer is refused: nothing more for a plain class...
  EXPECT_EQ(nullptr, FindPropertyByName(&TPlain::StaticClassInfo(), "Value", strings));
  // ...the custom text property for a reference item.
  const TPropInfo* custom = FindPropertyByName(&TFoo::StaticClassInfo(), "VALUE", strings);
  ASSERT_NE(nullptr, custom);
  EXPECT_EQ(tkLString, custom->PropType->Kind());
  EXPECT_NE(nullptr, FindPropertyByName(&TFoo::StaticClassInfo(), "extra", {}));
  // The kind filter applies to custom properties too.
  EXPECT_EQ(nullptr, FindPropertyByName(&TFoo::StaticClassInfo(), "Extra", {tkInteger}));
  EXPECT_EQ(nullptr, FindPropertyByName(nullptr, "Value", {}));
  TOwned<TFoo> foo(new TFoo(1));
  const TPropInfo* ofItem = FindItemProperty(foo.get(), "Value", strings);
  ASSERT_NE(nullptr, ofItem);
  EXPECT_EQ(tkLString, ofItem->PropType->Kind());
  // Null classes and null items both give null.
  EXPECT_EQ(nullptr, FindItemProperty(nullptr, "Value", strings));
}

TEST_F(RefEventsTest, CaptionsAndStationTexts) {
  // Without a hook the collection caption is the class name with an "s" added.
  EXPECT_EQ("TFoos", CollectionCaption(&TFoo::StaticClassInfo()));
  EXPECT_EQ("TFoo", ClassCaption(&TFoo::StaticClassInfo()));
  EXPECT_EQ("", CollectionCaption(nullptr));
  EXPECT_EQ("unknown", StationText("A"));
  SetCollectionCaptionHook([](const TClassInfo&) { return std::string("Foo items"); });
  // Stations for which the hook returns an empty string still fall back to "unknown", as B does.
  SetStationTextHook(
      [](const std::string& station) { return station == "A" ? std::string("Station A") : ""; });
  EXPECT_EQ("Foo items", CollectionCaption(&TFoo::StaticClassInfo()));
  EXPECT_EQ("Station A", StationText("A"));
  EXPECT_EQ("unknown", StationText("B"));
  // The hooks are cleared so that other tests see the defaults.
  SetCollectionCaptionHook(nullptr);
  SetStationTextHook(nullptr);
}

TEST(CopyToBufferTest, CountsTheTerminatorWhenItFits) {
  const struct {
    const char* text;
    int32_t size;
    int32_t count;
    std::string buffer;  // what the call leaves in a buffer of '#'
  } cases[] = {
      {"abc", 5, 4, std::string("abc\0#", 5)},
      {"abc", 4, 4, std::string("abc\0", 4)},
      {"abc", 3, 3, "abc"},
      {"abcdef", 2, 2, "ab"},
      {"", 3, 0, std::string("\0##", 3)},
      {"abc", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.size));
    std::string buffer(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(c.count, CopyToBuffer(c.text, buffer.data(), c.size));
    EXPECT_EQ(c.buffer, buffer);
  }
}

TEST_F(RefEventsTest, TaskTraceNamesTheTask) {
  ClearErrorSpecials(21);  // the unit ignores the channel
  // The task is named "tracer", and the report text carries that name ahead of the formatted
  // message.
  Lib().Run([] { TaskTrace(21, "Action added(%s %d)", {"x", 3}); }, "tracer");
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(21, reports[0].code);
  EXPECT_NE(std::string::npos, reports[0].text.find("Task \"tracer\" (")) << reports[0].text;
  EXPECT_NE(std::string::npos, reports[0].text.find("): Action added(x 3)")) << reports[0].text;
}

TEST_F(RefEventsTest, NotifierPassesSourceChangesToDependents) {
  SetWellKnownName(1, "Sources");
  SetWellKnownName(2, "Others");
  SetWellKnownName(3, "Dependents");
  TReferentCollection& sources = AddCollection("Sources");
  TReferentCollection& others = AddCollection("Others");
  TReferentCollection& dependents = AddCollection("Dependents");
  ASSERT_EQ(3, dependents.Number());
  // Static because the notify lambda captures nothing and must convert to a function pointer.
  static std::vector<std::pair<int32_t, int32_t>> heard;  // (origin, kind)
  heard.clear();
  dependents.AddNotifyProc(
      1,
      [](TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t origin, int32_t kind,
         void*) { heard.emplace_back(origin, kind); },
      nullptr);

  TGeneratedPropsNotifier& notifier = TGeneratedPropsNotifier::Instance();
  notifier.AddDependency(3, 1, 2);
  // Collection 77 does not exist, so no dependency on it is recorded.
  notifier.AddDependency(3, 1, 77);  // no collection 77: nothing for it
  // Changes from the first source show up as kind 16, from the second as kind 17.
  EXPECT_TRUE(notifier.HasDependency(16, 1, 3));
  EXPECT_TRUE(notifier.HasDependency(17, 2, 3));
  EXPECT_FALSE(notifier.HasDependency(17, 77, 3));
  // Two dependencies on collection 1 still register only one listener.
  EXPECT_EQ(1, sources.NotifyCount(1));  // listened to once

  sources.NotifyAfter(4, nullptr, 0, 0, 1, nkItemModified);
  others.NotifyAfter(4, nullptr, 0, 0, 0, nkCollectionLoaded);
  sources.NotifyAfter(4, nullptr, 0, 0, 2, nkItemModified);  // origin 2: not passed on
  sources.NotifyAfter(4, nullptr, 0, 0, 0, nkBlobChanged);   // kind 4: not passed on
  // Only the origin-1 item change from Sources and the origin-0 load from Others reach the
  // dependents.
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{1, 16}, {0, 17}}), heard);

  notifier.RemoveDependent(3);
  EXPECT_FALSE(notifier.HasDependency(16, 1, 3));
  sources.NotifyAfter(4, nullptr, 0, 0, 0, nkItemInserted);
  // After RemoveDependent nothing more reaches the dependents.
  EXPECT_EQ(2u, heard.size());
  TGeneratedPropsNotifier::FreeInstance();
  // Freeing the notifier removes its listener from Sources.
  EXPECT_EQ(0, sources.NotifyCount(1));
}

}  // namespace
}  // namespace qx
