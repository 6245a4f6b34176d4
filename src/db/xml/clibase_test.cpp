/*
 * Tests the container builder's three written forms (memory-table XML, client-dataset XML and
 * JSON) and how it reads container text back. The fixture starts the error and XML units once per
 * suite and keeps every container it makes until the test ends. Its helpers build name tables,
 * save a container to text and load text into a fresh container. Round trips save one form, load
 * it back and compare the client-dataset text of both containers, so a change to either the writer
 * or the reader shows up. Failure cases check the exact exception messages that callers see.
 */
#include "clibase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/DateTime.h"
#include "platform/files/MemoryStreams.h"
#include "platform/processes/Units.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using ::testing::StartsWith;

class ClientDataBaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The units start in this order, and the runner stops them when the suite tears down, so each
    // test finds the XML library ready.
    static const UnitEntry units[] = {errorsUnit, XmlLibUnit};
    runner_ = std::make_unique<UnitRunner>(units);
  }
  static void TearDownTestSuite() { runner_.reset(); }

  // The builder is one shared class object, and the fixture only calls its const methods.
  const TClientBaseBuilder& builder_ = *TClientBaseBuilder::Class();

  // A container freed with the test.
  TClientDataBase& NewContainer() {
    // Each container goes into containers_, which frees it with the fixture, so the returned
    // reference stays valid for the whole test.
    containers_.emplace_back(new TClientDataBase());
    return *containers_.back();
  }

  // A table of (ID integer, NAME string) with one record per name.
  TADMemTable& AddNamesTable(TClientDataBase& container, const std::string& tableName,
                             const std::vector<std::string>& names, uint8_t kind = kMemTableTable) {
    // IDs count from 1 in the order of the names, so {"a", "b"} gives records (1, a) and (2, b),
    // and an empty list gives a table without records. The table is indexed on ID.
    TFieldDefs defs;
    defs.Add("ID", ftInteger);
    defs.Add("NAME", ftString, 10);
    TADMemTable& table = *builder_.AddTable(container, tableName, kind, "ID", nullptr, defs)->DataSet();
    int32_t id = 0;
    for (const std::string& name : names) table.AppendRecord({++id, name});
    return table;
  }

  // The format argument picks the written form, and the stream's whole text is returned.
  std::string Save(TClientDataBase& container, uint8_t format) {
    TStringStream stream;
    builder_.SaveToStream(container, stream, format);
    return stream.DataString();
  }

  // The filter limits which tables are kept, and loadData false reads structure only; both go
  // straight to the builder.
  TClientDataBase& Load(const std::string& text, const TStringList* filter = nullptr, bool loadData = true) {
    TClientDataBase& container = NewContainer();
    TStringStream stream(text);
    builder_.LoadFromStream(container, stream, filter, loadData);
    return container;
  }

  // The text of a written document without its layout.
  static std::string Compact(const std::string& text) {
    Ref<IXmlDocument> document = NewXmlDocument("", "", "", nullptr);
    document->LoadXML(text);
    document->SetPreserveWhiteSpace(true);
    return document->GetXML();
  }

  static std::unique_ptr<UnitRunner> runner_;
  std::vector<TOwned<TClientDataBase>> containers_;
};

std::unique_ptr<UnitRunner> ClientDataBaseTest::runner_;

TEST_F(ClientDataBaseTest, AnEmptyContainerIsTheRootAndItsAttributes) {
  TClientDataBase& container = NewContainer();
  // An empty container still writes the root with version "2" and empty dataSource and dataVersion
  // attributes. No unrestricted attribute appears while that flag is false.
  EXPECT_EQ(Save(container, kMemTableXml),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<QX7DataBase version=\"2\" dataSource=\"\" dataVersion=\"\"/>");
  container.DataSource = "src";
  container.DataVersion = "7";
  // Version is set only to show that the written version stays "2" whatever the field holds.
  container.Version = "not written";
  container.Unrestricted = true;
  EXPECT_EQ(Save(container, kClientDataSetXml),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<QX7DataBase version=\"2\" dataSource=\"src\" dataVersion=\"7\" unrestricted=\"1\"/>");
  // The JSON form carries only dataVersion and the list of packets, which is empty here.
  EXPECT_EQ(Save(container, kJson), R"({"dataVersion":"7","dataPacket":[]})");
}

// A memory table with every type the client-dataset form knows, and one
// record holding a value of each.
class EveryTypeTest : public ClientDataBaseTest {
 protected:
  // B is a BCD field of size 2 and precision 10. BL is declared as bytes, but the table keeps it
  // as a blob, which a later test checks.
  EveryTypeTest() {
    TFieldDefs defs;
    defs.Add("I8", ftLargeint);
    defs.Add("I4", ftInteger);
    defs.Add("I2", ftSmallint);
    defs.Add("S", ftString, 8);
    defs.Add("DT", ftDateTime);
    defs.Add("D", ftDate);
    defs.Add("B", ftBCD, 2).Precision = 10;
    defs.Add("F", ftFloat);
    defs.Add("BL", ftBytes, 4);  // kept as a blob
    TADMemTable& table =
        *builder_.AddTable(container_, "Every", kMemTableTable, "", nullptr, defs)->DataSet();
    // Currency{-12500} is written as -1.25 because currency is scaled by 10000. The date-time
    // carries 123 ms, which the text forms drop but the memory-table round trip keeps.
    table.AppendRecord({int64_t{-9000000000}, 7, int16_t{-3}, "a<b\xC3\xA9",
                        Variant::FromDate(EncodeDate(2012, 3, 4) + EncodeTime(5, 6, 7, 123)),
                        Variant::FromDate(EncodeDate(1999, 12, 31)), Currency{-12500}, 0.5,
                        Variant::ByteArray(std::string("\x0a\xff", 2))});
    // The second record leaves I8 null and sets only I4; in the golden texts its row carries just
    // I4 and an empty S.
    table.AppendRecord({Variant::Null(), 1});
  }

  TClientDataBase& container_ = NewContainer();
};

TEST_F(EveryTypeTest, TheClientDataSetFormIsTheGoldenDataPacket) {
  // Compact removes layout, so only content is compared. The "<" in S is escaped as &lt;, dates
  // are written as yyyymmdd, and date-times add a T and the time without milliseconds.
  EXPECT_EQ(Compact(Save(container_, kClientDataSetXml)),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<QX7DataBase version=\"2\" dataSource=\"\" dataVersion=\"\">"
            "<DATAPACKET Version=\"2.0\" Name=\"Every\" IndexFieldNames=\"\"><METADATA><FIELDS>"
            "<FIELD attrname=\"I8\" fieldtype=\"i8\"/>"
            "<FIELD attrname=\"I4\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"I2\" fieldtype=\"i2\"/>"
            "<FIELD attrname=\"S\" fieldtype=\"string\" WIDTH=\"8\"/>"
            "<FIELD attrname=\"DT\" fieldtype=\"dateTime\"/>"
            "<FIELD attrname=\"D\" fieldtype=\"date\"/>"
            "<FIELD attrname=\"B\" fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"32\"/>"
            "<FIELD attrname=\"F\" fieldtype=\"r8\"/>"
            "<FIELD attrname=\"BL\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA>"
            "<ROW I8=\"-9000000000\" I4=\"7\" I2=\"-3\" S=\"a&lt;b\xC3\xA9\" DT=\"20120304T05:06:07\" "
            "D=\"19991231\" "
            "B=\"-1.25\" F=\"0.5\" BL=\"Cv8=\"/>"
            "<ROW I4=\"1\" S=\"\"/>"
            "</ROWDATA></DATAPACKET></QX7DataBase>");
}

TEST_F(EveryTypeTest, TheJsonFormIsTheGoldenRows) {
  EXPECT_EQ(
      Save(container_, kJson),
      R"({"dataVersion":"","dataPacket":[{"name":"Every","rowData":[)"
      R"({"I8":"-9000000000","I4":"7","I2":"-3","S":"a<b\u00e9","DT":"20120304T05:06:07","D":"19991231",)"
      R"("B":"-1.25","F":"0.5","BL":"Cv8="},{"I4":"1","S":""}]}]})");
}

TEST_F(EveryTypeTest, TheMemoryTableFormReadsBackTheSameRecords) {
  // Saved in the memory-table form and read back; comparing the client-dataset text of both
  // containers checks every value at once.
  TClientDataBase& copy = Load(Save(container_, kMemTableXml));
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(Save(copy, kClientDataSetXml), Save(container_, kClientDataSetXml));
  TADMemTable& table = *copy.Mirror(0)->DataSet();
  // Milliseconds survive this form, unlike the text of the client-dataset form.
  EXPECT_EQ(table.FieldByName("DT").AsDateTime(), EncodeDate(2012, 3, 4) + EncodeTime(5, 6, 7, 123));
  EXPECT_EQ(table.FieldByName("B").Size(), 2);
  EXPECT_EQ(table.FieldByName("B").Precision(), 10);
  EXPECT_EQ(table.FieldByName("BL").DataType(), ftBlob);
}

TEST_F(EveryTypeTest, TheClientDataSetFormReadsBackAsAClientDataSet) {
  // Text written in the client-dataset form loads as DATAPACKET tables, which become client
  // datasets.
  TClientDataBase& copy = Load(Save(container_, kClientDataSetXml));
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_TRUE(copy.Mirror(0)->IsClientDataSet());
  EXPECT_EQ(Save(copy, kClientDataSetXml), Save(container_, kClientDataSetXml));
  // A client-dataset table cannot be written in the memory-table form, and the JSON form fails an
  // assertion on it instead.
  EXPECT_EQ(MessageOf<EClientDataBaseException>([&] { Save(copy, kMemTableXml); }),
            "Conversion to TADMemTable format is not supported.");
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { Save(copy, kJson); }),
              StartsWith("TClientDataSet is used! ("));
}

TEST_F(ClientDataBaseTest, TypesBeyondTheDataPacketSurviveTheMemoryTableForm) {
  // These types are outside the client-dataset field list, yet the memory-table form keeps both
  // the type and the value of each.
  TFieldDefs defs;
  defs.Add("W", ftWord);
  defs.Add("BO", ftBoolean);
  defs.Add("T", ftTime);
  defs.Add("C", ftCurrency);
  defs.Add("WS", ftWideString, 5);
  defs.Add("M", ftMemo);
  TClientDataBase& container = NewContainer();
  TADMemTable& table = *builder_.AddTable(container, "More", kMemTableTable, "", nullptr, defs)->DataSet();
  table.AppendRecord({uint16_t{65535}, true, Variant::FromDate(EncodeTime(23, 59, 58, 7)), 2.5,
                      u"\u00e9t\u00e9", "line\r\nbreak"});
  const std::string text = Save(container, kMemTableXml);
  TADMemTable& copy = *Load(text).Mirror(0)->DataSet();
  // Fields are compared one by one so that a failure names its field through the trace.
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    SCOPED_TRACE(table.Fields()[i].FieldName());
    EXPECT_EQ(copy.Fields()[i].DataType(), table.Fields()[i].DataType());
    EXPECT_EQ(copy.Fields()[i].AsString(), table.Fields()[i].AsString());
  }
  // The Word field is the first that the client-dataset writer rejects, and the message uses its
  // memory-table type name, UInt16.
  EXPECT_EQ(MessageOf<EClientDataBaseException>([&] { Save(container, kClientDataSetXml); }),
            "Unsupported TADMemTable data type \"UInt16\"");
}

TEST_F(ClientDataBaseTest, TablesWithoutRecordsAndFilteredNamesAreLeftOut) {
  TClientDataBase& container = NewContainer();
  // Full has records, Empty has none, and Unopened is closed right after it is added.
  AddNamesTable(container, "Full", {"a", "b"});
  AddNamesTable(container, "Empty", {});
  builder_.AddTable(container, "Unopened", kMemTableTable, "", nullptr, TFieldDefs())->DataSet()->Close();
  const auto savedNames = [&](const TStringList* filter, uint32_t flags) {
    TStringStream stream;
    // SaveToXML takes a filter and flags; the names read back show which tables were written.
    builder_.SaveToXML(container, stream, kMemTableXml, filter, flags);
    std::vector<std::string> names;
    TClientDataBase& copy = Load(stream.DataString());
    for (int32_t i = 0; i < copy.Count(); ++i) names.push_back(copy.Strings(i));
    return names;
  };
  TStringList onlyEmpty;
  onlyEmpty.Add("EMPTY");
  // Without kSaveEmptyTables only tables with records are written. With it Empty joins them, but
  // the closed table never appears. The filter "EMPTY" matches "Empty" regardless of case.
  EXPECT_THAT(savedNames(nullptr, 0), ::testing::ElementsAre("Full"));
  EXPECT_THAT(savedNames(nullptr, kSaveEmptyTables), ::testing::ElementsAre("Full", "Empty"));
  EXPECT_THAT(savedNames(&onlyEmpty, kSaveEmptyTables), ::testing::ElementsAre("Empty"));
  // A filter naming only the empty table writes nothing when empty tables are left out.
  EXPECT_THAT(savedNames(&onlyEmpty, 0), ::testing::ElementsAre());
  // JSON leaves out the empty and closed tables just as the default XML does.
  EXPECT_EQ(Save(container, kJson), R"({"dataVersion":"","dataPacket":[{"name":"Full","rowData":[)"
                                    R"({"ID":"1","NAME":"a"},{"ID":"2","NAME":"b"}]}]})");
}

TEST_F(ClientDataBaseTest, LoadingKeepsOnlyFilteredTablesAndDataWhenAsked) {
  TClientDataBase& source = NewContainer();
  AddNamesTable(source, "First", {"x"});
  AddNamesTable(source, "Second", {"y", "z"});
  std::string text = Save(source, kMemTableXml);
  // Only the first "<ADBS" is changed, so table First gets dataVersion -4 and Second keeps the
  // default 0.
  text.replace(text.find("<ADBS"), 5, "<ADBS dataVersion=\"-4\"");

  TStringList filter;
  // The name is lowercase on purpose: the load filter ignores case.
  filter.Add("second");
  TClientDataBase& filtered = Load(text, &filter);
  ASSERT_EQ(filtered.Count(), 1);
  EXPECT_EQ(filtered.Strings(0), "Second");
  EXPECT_EQ(filtered.Mirror(0)->DataSet()->RecordCount(), 2);

  // Without data, the tables keep their name, index field names and version, but their datasets
  // stay inactive.
  TClientDataBase& structure = Load(text, nullptr, false);
  ASSERT_EQ(structure.Count(), 2);
  EXPECT_EQ(structure.Mirror(0)->DataVersion, -4);
  EXPECT_EQ(structure.Mirror(1)->DataVersion, 0);
  EXPECT_EQ(structure.Mirror(1)->Name(), "Second");
  EXPECT_EQ(structure.Mirror(1)->IndexFieldNames(), "ID");
  EXPECT_FALSE(structure.Mirror(1)->DataSet()->Active());

  // Tables already there stay; read ones follow them.
  TStringStream again(text);
  // Loading into a container that already holds Second appends First and Second after it: 1 + 2
  // gives 3, and First lands at index 1.
  builder_.LoadFromStream(filtered, again);
  EXPECT_EQ(filtered.Count(), 3);
  EXPECT_EQ(builder_.FindTable(filtered, "FIRST"), filtered.Mirror(1));
}

TEST_F(ClientDataBaseTest, TheRootIsFoundRegardlessOfCaseAndTableElementsExactly) {
  // The root is written in lowercase and is still found. Only elements named exactly ADBS or
  // DATAPACKET become tables, so the lowercase datapacket and Other are skipped and one table
  // remains.
  TClientDataBase& container = Load(
      "<qx7database version='2' dataSource='s' dataVersion='d' unrestricted='1'>"
      "<datapacket Name='Lower'/><Other Name='Other'/>"
      "<ADBS Name='T' IndexFieldNames='ID'><Manager><TableList><Table><ColumnList>"
      "<Column Name='ID' DataType='Int32'/></ColumnList><TableRowList>"
      "<Row><Original ID='2'/></Row><Row><Original ID='1'/></Row>"
      "</TableRowList></Table></TableList></Manager></ADBS></qx7database>");
  EXPECT_EQ(container.Version, "2");
  EXPECT_EQ(container.DataSource, "s");
  EXPECT_EQ(container.DataVersion, "d");
  EXPECT_TRUE(container.Unrestricted);
  ASSERT_EQ(container.Count(), 1);
  TADMemTable& table = *container.Mirror(0)->DataSet();
  EXPECT_EQ(table.IndexFieldNames(), "ID");
  // Rows are stored as 2 then 1; with the index on ID, First moves to 1.
  table.First();
  EXPECT_EQ(table.FieldByName("ID").AsInteger(), 1);  // in index order
  // Loaded rows are not counted as pending changes.
  EXPECT_EQ(table.ChangeCount(), 0);
}

// Values kept as the text of an element below "Original" are values too:
// emptying every text node on load lost them.
TEST_F(ClientDataBaseTest, ValuesKeptAsElementTextSurviveLoading) {
  // The line breaks and tabs between elements form text nodes of their own. S and BL hold their
  // values as element text rather than attributes, with BL written as hex digits.
  TClientDataBase& container = Load(
      "<?xml version=\"1.0\"?>\r\n<QX7DataBase>\r\n\t<ADBS Name=\"T\">\r\n\t\t<Manager><TableList><Table>"
      "<ColumnList><Column Name=\"S\" DataType=\"AnsiString\" Size=\"9\"/>"
      "<Column Name=\"BL\" DataType=\"Blob\"/></ColumnList>\r\n"
      "<TableRowList><Row><Original>\r\n\t<S>in text</S>\r\n\t<BL>0aff</BL></Original></Row></TableRowList>"
      "</Table></TableList></Manager></ADBS></QX7DataBase>");
  TADMemTable& table = *container.Mirror(0)->DataSet();
  EXPECT_EQ(table.FieldByName("S").AsString(), "in text");
  // The hex text 0aff yields these two bytes.
  EXPECT_EQ(table.FieldByName("BL").AsString(), std::string("\x0a\xff", 2));
}

TEST_F(ClientDataBaseTest, HostileFilesFailWithAClearText) {
  // Wraps one column list and one row's attributes in a minimal memory-table document.
  const auto adbs = [](const std::string& columns, const std::string& row) {
    return "<QX7DataBase><ADBS Name='T'><Manager><TableList><Table><ColumnList>" + columns +
           "</ColumnList><TableRowList><Row><Original " + row +
           "/></Row></TableRowList></Table></TableList></Manager></ADBS></QX7DataBase>";
  };
  // Each case pairs a document with the exact message that loading it must raise. Empty text, a
  // bare declaration and unparsable text count as an unknown format. A root with another name is
  // incompatible, and a cut-off document is malformed.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Unknown stream format"},
      {"<?xml version=\"1.0\"?>", "Unknown stream format"},
      {"<<<", "Unknown stream format"},
      {"<QX7DataBaseX/>", "Incompatible XML data"},
      {"<QX7DataBase><ADBS Name=", "Malformed XML data: Attribute value expected"},
      {adbs("<Column Name='C' DataType='Money'/>", ""), "Unsupported TADMemTable data type \"Money\""},
      {adbs("<Column Name='C' DataType='AnsiString' Size='2000000000'/>", ""),
       "Bad size 2000000000 of column \"C\""},
      {adbs("<Column Name='C' DataType='AnsiString' Size='-1'/>", ""), "Bad size -1 of column \"C\""},
      {adbs("<Column Name='C' DataType='BCD' Scale='99'/>", ""), "Bad size 99 of column \"C\""},
      {adbs("<Column Name='C' DataType='Int32'/><Column Name='c' DataType='Int16'/>", ""),
       "Bad column name \"c\""},
      {adbs("<Column Name='a b' DataType='Int32'/>", ""), "Bad column name \"a b\""},
      {adbs("<Column Name='' DataType='Int32'/>", ""), "Bad column name \"\""},
      {adbs("<Column Name='J\xC3\xA9' DataType='Int32'/>", ""), "Bad column name \"J\xC3\xA9\""},
      {adbs("<Column Name='C' DataType='Int32'/>", "C='x'"), "Bad value \"x\" in column \"C\""},
      {adbs("<Column Name='C' DataType='Date'/>", "C='20121304'"), "Bad value \"20121304\" in column \"C\""},
      {adbs("<Column Name='C' DataType='Blob'/>", "C='0g'"), "Bad value \"0g\" in column \"C\""},
      {adbs("<Column Name='C' DataType='BCD'/>", "C='1.23456'"), "Bad value \"1.23456\" in column \"C\""},
      {"<QX7DataBase><DATAPACKET><METADATA><FIELDS><FIELD attrname='C' "
       "fieldtype='bin.hex'/></FIELDS></METADATA>"
       "<ROWDATA><ROW C='Cv8'/></ROWDATA></DATAPACKET></QX7DataBase>",
       "Bad value \"Cv8\" in column \"C\""},
      {"<QX7DataBase><DATAPACKET><METADATA><FIELDS><FIELD attrname='C' fieldtype='boolean'/></FIELDS>"
       "</METADATA><ROWDATA/></DATAPACKET></QX7DataBase>",
       "Unsupported DATAPACKET field type \"boolean\""},
      {adbs("<Column DataType='Int32'/>", ""),
       "OrvelERR(3485):Attribute \"ADBS/Manager/TableList/Table/ColumnList/Column/@Name\" is not found"},
      {"<QX7DataBase><ADBS/></QX7DataBase>", "OrvelERR(3486):Error: child element \"Manager\" not found"},
      {"<QX7DataBase><ADBS dataVersion='x'/></QX7DataBase>",
       "Bad integer attribute dataVersion value: \"x\""},
      {"<QX7DataBase><ADBS dataVersion='4294967296'/></QX7DataBase>", "Bad table data version 4294967296"},
      {"<QX7DataBase><ADBS Name='1st'/></QX7DataBase>", "'1st' is not a valid component name"},
  };
  // Column names must be unique regardless of case and must not be empty; names with a space or a
  // non-ASCII letter are rejected. A dataVersion that is not an integer, or does not fit in 32
  // bits, is rejected, and table names must be valid component names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MessageOf<Exception>([&] { Load(c.text); }), c.message);
  }
}

TEST_F(ClientDataBaseTest, AFailedTableKeepsTheTablesReadBeforeIt) {
  TClientDataBase& container = NewContainer();
  TStringStream stream(
      "<QX7DataBase><ADBS Name='Good'><Manager><TableList><Table><ColumnList/><TableRowList/></Table>"
      "</TableList></Manager></ADBS><ADBS Name='Bad'/></QX7DataBase>");
  // The second table has no Manager child, so loading raises after Good was added.
  EXPECT_THROW(builder_.LoadFromStream(container, stream), Exception);
  // Tables read before the failure stay in the container.
  ASSERT_EQ(container.Count(), 1);
  EXPECT_EQ(container.Strings(0), "Good");
}

TEST_F(ClientDataBaseTest, AFailedWriteLeavesTheStreamUntouched) {
  TClientDataBase& container = NewContainer();
  AddNamesTable(container, "Fine", {"a"});
  AddNamesTable(container, "Client", {"b"}, kClientDataSetTable);
  TStringStream stream("before");
  // Client is a client-dataset table, which neither the memory-table writer nor the JSON writer
  // accepts. Fine comes before it, and still nothing reaches the stream.
  EXPECT_THROW(builder_.SaveToStream(container, stream, kMemTableXml), EClientDataBaseException);
  EXPECT_THROW(builder_.SaveToStream(container, stream, kJson), EAssertionFailed);
  EXPECT_EQ(stream.DataString(), "before");
}

TEST_F(ClientDataBaseTest, MirrorsMakeTheirTablesFromTheGivenFields) {
  TFieldDefs defs;
  // The fourth argument marks S as required, yet the field that is made is not required.
  defs.Add("S", ftString, 12, true);
  defs.Add("W", ftWideString, 3);
  defs.Add("B", ftBCD, 2).Precision = 9;
  defs.Add("Y", ftBytes, 16);
  defs.Add("I", ftInteger);
  TIndexDefs indexDefs;
  indexDefs.Add("BY_I", "I", {ixDescending});
  // The mirror is made outside any container, and TOwned frees it at the end of the test.
  TOwned<TMirrorDataSet> mirror(builder_.CreateMirror("Made", defs, kClientDataSetTable, "S", &indexDefs));
  TADMemTable& table = *mirror->DataSet();
  EXPECT_TRUE(table.InheritsFrom(TClientDataSet::StaticClassInfo()));
  EXPECT_TRUE(MidasLibraryLoadTried());
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(mirror->Name(), "Made");
  EXPECT_EQ(mirror->IndexFieldNames(), "S");
  EXPECT_EQ(table.IndexDefs().Count(), 1);
  const struct {
    const char* name;
    TFieldType type;
    int32_t size;
  } fields[] = {
      {"S", ftString, 12}, {"W", ftWideString, 3}, {"B", ftBCD, 2}, {"Y", ftBlob, 0}, {"I", ftInteger, 0}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    const TField& field = table.FieldByName(f.name);
    EXPECT_EQ(field.DataType(), f.type);
    EXPECT_EQ(field.Size(), f.size);
    EXPECT_FALSE(field.Required());
  }
  EXPECT_EQ(table.FieldByName("B").Precision(), 9);
}

TEST_F(ClientDataBaseTest, ClassesByKindAndElementName) {
  EXPECT_EQ(&builder_.TableClass(kClientDataSetTable), &TClientDataSet::StaticClassInfo());
  EXPECT_EQ(&builder_.TableClass(kMemTableTable), &TADMemTable::StaticClassInfo());
  // Only kClientDataSetTable and kMemTableTable have classes, and 2 is neither.
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { builder_.TableClass(2); }),
              StartsWith("Unknown table class type ("));
  EXPECT_EQ(builder_.ClassForElement("DATAPACKET"), &TClientDataSet::StaticClassInfo());
  EXPECT_EQ(builder_.ClassForElement("ADBS"), &TADMemTable::StaticClassInfo());
  // Element names are matched with case.
  EXPECT_EQ(builder_.ClassForElement("adbs"), nullptr);
}

TEST_F(ClientDataBaseTest, AMirrorWithoutDataSetHasNoNameAndIgnoresIndexFields) {
  // A mirror made from a class alone has no dataset, so its name is empty and setting index fields
  // has no effect.
  TOwned<TMirrorDataSet> mirror(new TMirrorDataSet(TADMemTable::StaticClassInfo()));
  mirror->SetIndexFieldNames("X");
  EXPECT_EQ(mirror->Name(), "");
  EXPECT_EQ(mirror->IndexFieldNames(), "");
  EXPECT_FALSE(mirror->HasDataSet());
}

}  // namespace
}  // namespace qx
