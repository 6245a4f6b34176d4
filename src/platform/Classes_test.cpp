/*
 * Tests component ownership and name paths, collection indexing and assignment, and the filer's
 * byte-level encoding. The filer cases check the exact bytes each written value produces, and a
 * binary property round trip in which the reader uses only part of the data. They also check the
 * reader's errors on data that is too short and on a value of the wrong type.
 */
#include "Classes.h"

#include <gtest/gtest.h>

#include "Filer.h"
#include "MemoryStreams.h"
#include "testing/Lists.h"

namespace qx {
namespace {

// Counts its instances, so a test can see which ones were freed.
class TTracked : public TComponent {
  QX_DECLARE_CLASS()

  explicit TTracked(TComponent* owner) : TComponent(owner) { ++alive; }
  ~TTracked() override { --alive; }
  // The count is shared across tests, so a test that expects a count must free every instance it
  // creates.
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
  // A grandchild owned by child; freeing root has to reach it through child.
  new TTracked(child);
  EXPECT_EQ(3, TTracked::alive);
  EXPECT_EQ(root, child->Owner());
  EXPECT_EQ(1, root->ComponentCount());
  // A component's path is its name alone, whatever its owner.
  EXPECT_EQ("Root", root->GetNamePath());
  TTracked* orphan = new TTracked(root);
  orphan->Free();  // leaves its owner
  EXPECT_EQ(1, root->ComponentCount());
  root->Free();
  EXPECT_EQ(0, TTracked::alive);
}

TEST(TCollection, ItemsKnowTheirCollectionAndAssignCopiesThem) {
  TOwned<TCollection> list(new TCollection(TEntry::StaticClassInfo()));
  auto* first = static_cast<TEntry*>(list->Add());
  auto* second = static_cast<TEntry*>(list->Add());
  second->value = 7;
  EXPECT_EQ(1, second->Index());
  // The collection has no owner, so its path is its class name; index 1 is the second item.
  EXPECT_EQ("TCollection[1]", second->GetNamePath());
  first->Free();
  EXPECT_EQ(1, list->Count());
  // Index is worked out again from the list each time, so removing the first item moves second to
  // 0.
  EXPECT_EQ(0, second->Index());

  TOwned<TCollection> copy(new TCollection(TEntry::StaticClassInfo()));
  copy->Add();
  copy->Add();
  // Assign first clears copy's two items, leaving one copy of the single source item.
  copy->Assign(list.get());
  ASSERT_EQ(1, copy->Count());
  EXPECT_EQ(7, static_cast<TEntry*>(copy->Items(0))->value);
  EXPECT_THROW(copy->Items(1), EListError);
}

TEST(TFiler, ValueEncoding) {
  struct Case {
    void (*write)(TWriter&);
    std::string bytes;
  };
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
  // Each case writes to a fresh stream. The 255- and 256-character strings expect different
  // headers, as their bytes show.
  for (const Case& c : cases) {
    TStringStream stream;
    TWriter writer(stream);
    c.write(writer);
    EXPECT_EQ(c.bytes, stream.DataString());
  }
}

TEST(TFiler, BinaryPropertiesRoundTrip) {
  TStringStream stream;
  TWriter writer(stream);
  writer.DefineBinaryProperty("Bin", nullptr, [](TStream& out) { out.WriteBuffer("abc", 3); }, true);
  // A false flag writes nothing for this property, so the stream keeps only the 12 bytes of Bin.
  writer.DefineBinaryProperty("None", nullptr, [](TStream& out) { out.WriteBuffer("x", 1); }, false);
  EXPECT_EQ(std::string("\x03" "Bin\x0A\x03\x00\x00\x00" "abc", 12), stream.DataString());

  // Position 4 is just past the name as it was written; the reader gets the name through
  // SetPropName instead.
  stream.SetPosition(4);
  TReader reader(stream);
  // The name is lowercase here, yet the read still happens, so the match ignores case.
  reader.SetPropName("bin");
  std::string read(2, ' ');
  // The reader reads part of the bytes; the rest is skipped.
  reader.DefineBinaryProperty("Bin", [&](TStream& in) { in.ReadBuffer(read.data(), 2); }, nullptr, true);
  EXPECT_EQ("ab", read);
  // The byte that was not read is skipped, leaving the stream at its end, and the matched name is
  // cleared.
  EXPECT_EQ(12, stream.GetPosition());
  EXPECT_EQ("", reader.PropName());
}

TEST(TFiler, ReaderChecksTypesAndLengths) {
  TStringStream stream(
      std::string("\x03\x2C\x01\x06\x02hi\x12\x01\x00\x00\x00\x41\x00\x0C\xFF\xFF\x00\x00", 19));
  TReader reader(stream);
  EXPECT_EQ(300, reader.ReadInteger());
  EXPECT_EQ(u"hi", reader.ReadWideString());
  // ReadString also accepts the wide-string value here and returns the narrow "A".
  EXPECT_EQ("A", reader.ReadString());
  try {
    reader.ReadString();  // claims 65535 bytes that the stream lacks
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ("Stream read error", e.Message());
  }
  TStringStream wrong("\x09");
  TReader boolReader(wrong);
  try {
    // The "\x09" boolean value from the encoding test is the wrong type for ReadInteger.
    boolReader.ReadInteger();
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ("Invalid property value", e.Message());
  }
}

}  // namespace
}  // namespace qx
