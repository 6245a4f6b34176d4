/*
 * Exercises the field classes over a memory table: the class each field type gets, the text and
 * display text after a value is set, the conversion errors that must leave the record untouched,
 * sizes, date and time splitting, access rules and the three blob stream modes. Most checks build
 * a one-field table through OneField, set a value through the field, read it back and, where it
 * matters, post and read again. CountingMemTable passes each field-data read to the base table and
 * counts it, so a test can see how often a typed getter goes to the record.
 */
#include "DBFields.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "DBBlobStream.h"
#include "MemTable.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

// A one-record memory table with one field of the given type, in edit state.
TOwned<TADMemTable> OneField(TFieldType type, int32_t size = 0) {
  auto table = TOwned<TADMemTable>(new TADMemTable(nullptr));
  table->FieldDefs().Add("F", type, size);
  // CreateDataSet builds the fields from the definitions and activates the table. Append then
  // leaves the one record in insert state, which the field setters need.
  table->CreateDataSet();
  table->Append();
  return table;
}

// A memory table that counts the reads of its field values.
class CountingMemTable : public TADMemTable {
 public:
  CountingMemTable() : TADMemTable(nullptr) {}
  // Counts every call and reads through the base class, so the values the tests see are unchanged.
  // The counter is mutable because this override is const.
  bool GetFieldData(const TField& field, Variant& value) const override {
    ++reads;
    return TADMemTable::GetFieldData(field, value);
  }
  mutable int reads = 0;
};

// Each typed getter must fetch the stored value with exactly one GetFieldData call. The loop
// zeroes the counter before each getter, so a getter that read twice would show 2.
TEST(TField, TypedValuesReadTheRecordOnce) {
  TOwned<CountingMemTable> table(new CountingMemTable);
  table->FieldDefs().Add("F", ftInteger);
  table->CreateDataSet();
  table->Append();
  TField& field = table->FieldByName("F");
  field.SetAsInteger(7);
  // The currency getter gives 7 as a scaled value of 70000, which is four decimal places, and
  // AsBoolean reads a nonzero integer as true.
  const std::function<void()> reads[] = {
      [&field] { EXPECT_EQ(7, field.AsInteger()); },  [&field] { EXPECT_EQ(7, field.AsLargeInt()); },
      [&field] { EXPECT_EQ(7.0, field.AsFloat()); },  [&field] { EXPECT_TRUE(field.AsBoolean()); },
      [&field] { EXPECT_EQ(7.0, field.AsDateTime()); }, [&field] { EXPECT_EQ(70000, field.AsCurrency().scaled); },
  };
  for (const auto& read : reads) {
    table->reads = 0;
    read();
    EXPECT_EQ(1, table->reads);
  }
}

TEST(TField, ClassesTextsAndConversionErrors) {
  struct Case {
    TFieldType type;
    int32_t size;
    const char* className;
    Variant value;
    const char* text;         // Text after setting `value`
    const char* displayText;  // DisplayText
    const char* error;        // "" when the value converts
  };
  // A few cases show how values are traced. Size 4 cuts "abcdef" to "abcd". A leading blank in "
  // 42" is accepted, while "1,5" is refused because only "." separates decimals. "tr" is enough
  // for True, but "yes" is refused. 36526.75 keeps only its day in a date field. Currency text
  // shows two decimals. Memo fields give their content as Text but a tag as DisplayText, and bytes
  // and blob fields give a tag for both.
  const Case cases[] = {
      {ftString, 4, "TStringField", Variant("abcdef"), "abcd", "abcd", ""},
      {ftWideString, 3, "TWideStringField", Variant(u"\u00e9tude"), "\xc3\xa9tu", "\xc3\xa9tu", ""},
      {ftInteger, 0, "TIntegerField", Variant(" 42"), "42", "42", ""},
      {ftInteger, 0, "TIntegerField", Variant("4x"), "", "", "'4x' is not a valid integer value for field 'F'"},
      {ftInteger, 0, "TIntegerField", Variant(2.5), "2", "2", ""},
      {ftSmallint, 0, "TSmallintField", Variant(40000), "", "",
       "40000 is not a valid value for field 'F'. The allowed range is -32768 to 32767"},
      {ftWord, 0, "TWordField", Variant(-1), "", "",
       "-1 is not a valid value for field 'F'. The allowed range is 0 to 65535"},
      {ftLargeint, 0, "TLargeintField", Variant("8640000000000"), "8640000000000", "8640000000000", ""},
      {ftFloat, 0, "TFloatField", Variant("1.5E3"), "1500", "1500", ""},
      {ftFloat, 0, "TFloatField", Variant("1,5"), "", "", "'1,5' is not a valid floating point value for field 'F'"},
      {ftCurrency, 0, "TCurrencyField", Variant(12.5), "12.50", "12.50", ""},
      {ftBCD, 2, "TBCDField", Variant("3.25"), "3.25", "3.25", ""},
      {ftBoolean, 0, "TBooleanField", Variant("tr"), "True", "True", ""},
      {ftBoolean, 0, "TBooleanField", Variant("yes"), "", "", "'yes' is not a valid boolean value for field 'F'"},
      {ftDate, 0, "TDateField", Variant::FromDate(36526.75), "01/01/2000", "01/01/2000", ""},
      {ftDate, 0, "TDateField", Variant("31/02/2000"), "", "", "'31/02/2000' is not a valid date"},
      {ftTime, 0, "TTimeField", Variant("13:45"), "13:45:00", "13:45:00", ""},
      {ftTime, 0, "TTimeField", Variant("25:00"), "", "", "'25:00' is not a valid time"},
      {ftDateTime, 0, "TDateTimeField", Variant("02/01/2000 06:00:00"), "02/01/2000 06:00:00",
       "02/01/2000 06:00:00", ""},
      {ftDateTime, 0, "TDateTimeField", Variant("soon"), "", "", "'soon' is not a valid date and time"},
      {ftBytes, 4, "TBytesField", Variant("ab"), "(Bytes)", "(Bytes)", ""},
      {ftVarBytes, 4, "TVarBytesField", Variant("abcdef"), "(VarBytes)", "(VarBytes)", ""},
      {ftBlob, 0, "TBlobField", Variant("data"), "(BLOB)", "(BLOB)", ""},
      {ftMemo, 0, "TMemoField", Variant("note"), "note", "(MEMO)", ""},
      {ftWideMemo, 0, "TWideMemoField", Variant(u"w"), "w", "(WIDEMEMO)", ""},
  };
  for (const Case& c : cases) {
    // Names the class and value, so a failing case can be found among the many that share this
    // loop.
    SCOPED_TRACE(c.className + std::string(" ") + VarToStr(c.value));
    auto table = OneField(c.type, c.size);
    TField& field = table->FieldByName("F");
    EXPECT_EQ(c.className, field.ClassName());
    if (*c.error) {
      // The date, time and date-time cases fail with EConvertError and every other failing case
      // with EDatabaseError. The choice uses the enum range from ftDate to ftDateTime.
      const std::string message = c.type >= ftDate && c.type <= ftDateTime
                                      ? MessageOf<EConvertError>([&] { field.SetValue(c.value); })
                                      : MessageOf<EDatabaseError>([&] { field.SetValue(c.value); });
      EXPECT_EQ(c.error, message);
      // A refused value must leave the field null and the record unmodified.
      EXPECT_TRUE(field.IsNull());  // nothing half-applied
      EXPECT_FALSE(table->Modified());
      continue;
    }
    field.SetValue(c.value);
    EXPECT_EQ(c.text, field.Text());
    EXPECT_EQ(c.displayText, field.DisplayText());
    // Reading again after Post checks the posted record, not only the edit buffer.
    table->Post();
    EXPECT_EQ(c.text, field.Text());
  }
}

TEST(TField, ValuesSizesAndAccess) {
  auto bytes = OneField(ftBytes, 4);
  bytes->FieldByName("F").SetAsString("ab");
  // A fixed-size bytes field pads "ab" with zero bytes up to its size of 4, and AsString returns
  // all four bytes.
  EXPECT_EQ(std::string("ab\0\0", 4), bytes->FieldByName("F").AsString());
  EXPECT_EQ(4, bytes->FieldByName("F").DataSize());

  auto date = OneField(ftDate);
  // 10.75 is day 10 at 18:00. The date field keeps 10 and the time field keeps 0.75.
  date->FieldByName("F").SetAsDateTime(10.75);
  EXPECT_EQ(10, date->FieldByName("F").AsDateTime());
  auto time = OneField(ftTime);
  time->FieldByName("F").SetAsDateTime(10.75);
  EXPECT_EQ(0.75, time->FieldByName("F").AsDateTime());
  // A date field keeps the day, and a time field the time, that the value's
  // texts show: the time rounded to the millisecond, 24:00 being the next
  // day's midnight.
  for (const auto& [value, day, timeOfDay] : std::vector<std::tuple<double, double, double>>{
           {45000.99999999999, 45001, 0}, {-1.9999999999, 0, 0}, {-1.25, -1, 0.25}, {0.5000000001, 0, 0.5}}) {
    date->FieldByName("F").SetAsDateTime(value);
    EXPECT_EQ(day, date->FieldByName("F").AsDateTime()) << value;
    time->FieldByName("F").SetAsDateTime(value);
    EXPECT_EQ(timeOfDay, time->FieldByName("F").AsDateTime()) << value;
  }
  auto blank = OneField(ftInteger);
  // An empty string sets an integer field to null rather than to 0.
  blank->FieldByName("F").SetAsString("");
  EXPECT_TRUE(blank->FieldByName("F").IsNull());

  // Sizes that do not fit the type make Open fail and leave the table inactive. Here a fixed-size
  // integer is given a size, bytes get 0, a string gets -1 and BCD gets 33.
  for (const auto& [type, size] : std::vector<std::pair<TFieldType, int32_t>>{
           {ftInteger, 4}, {ftBytes, 0}, {ftString, -1}, {ftBCD, 33}}) {
    TOwned<TADMemTable> table(new TADMemTable(nullptr));
    table->FieldDefs().Add("F", type, size);
    EXPECT_EQ("Invalid field size", MessageOf<EDatabaseError>([&] { table->Open(); })) << type;
    EXPECT_FALSE(table->Active());
  }
  TOwned<TADMemTable> unknown(new TADMemTable(nullptr));
  unknown->SetName("U");
  unknown->FieldDefs().Add("F", ftADT);
  // The error is prefixed with the table's component name, "U".
  EXPECT_EQ("U: Field 'F' is of an unknown type", MessageOf<EDatabaseError>([&] { unknown->Open(); }));

  auto table = OneField(ftInteger);
  TField& field = table->FieldByName("F");
  field.SetDisplayLabel("Count");
  field.SetReadOnly(true);
  // The read-only error names the field by its display label, not by its name "F".
  EXPECT_EQ("Field 'Count' cannot be modified", MessageOf<EDatabaseError>([&] { field.SetAsInteger(1); }));
}

TEST(TField, BlobStreamsInAllThreeModes) {
  auto table = OneField(ftBlob);
  auto& blob = static_cast<TBlobField&>(table->FieldByName("F"));
  TStringStream source("hello");
  // Loading replaces the whole blob and marks the field modified.
  blob.LoadFromStream(source);
  EXPECT_TRUE(blob.Modified());
  EXPECT_EQ("hello", blob.AsString());
  {
    // bmReadWrite keeps the content, so writing after a seek to the end appends to it. Each block
    // ends the stream's life before the field is read.
    auto stream = table->CreateBlobStream(blob, bmReadWrite);
    stream->Seek(0, TSeekOrigin::soEnd);
    stream->Write(" you", 4);
  }
  EXPECT_EQ("hello you", blob.AsString());
  {
    // bmWrite starts from an empty blob, so the one byte written replaces "hello you".
    auto stream = table->CreateBlobStream(blob, bmWrite);  // starts empty
    stream->Write("x", 1);
  }
  EXPECT_EQ("x", blob.AsString());
  table->Post();
  {
    // After Post the table is in browse state, where bmRead still opens. Writes to a read stream
    // are refused and return 0.
    auto stream = table->CreateBlobStream(blob, bmRead);
    char c = 0;
    EXPECT_EQ(1, stream->Read(&c, 1));
    EXPECT_EQ('x', c);
    EXPECT_EQ(0, stream->Write("y", 1));
  }
  TStringStream saved;
  blob.SaveToStream(saved);
  EXPECT_EQ("x", saved.DataString());
  // Outside edit or insert state, only reading is allowed, so opening a bmWrite stream raises.
  EXPECT_EQ("Dataset not in edit or insert mode",
            MessageOf<EDatabaseError>([&] { table->CreateBlobStream(blob, bmWrite); }));

  table->SetName("T");
  // Turning filtering on runs the filter handler at once. A blob stream opened from inside it
  // raises, and the error is prefixed with the table's name.
  table->SetOnFilterRecord([&](TDataSet& ds, bool&) { ds.CreateBlobStream(blob, bmRead); });
  EXPECT_EQ("T: Cannot access field 'F' in a filter",
            MessageOf<EDatabaseError>([&] { table->SetFiltered(true); }));

  auto memo = OneField(ftWideMemo);
  // A wide memo loads two bytes per character, low byte first, so these four bytes give u"hi".
  TStringStream wide(std::string("h\0i\0", 4));
  static_cast<TBlobField&>(memo->FieldByName("F")).LoadFromStream(wide);
  EXPECT_EQ(u"hi", memo->FieldByName("F").AsWideString());
}

}  // namespace
}  // namespace qx
