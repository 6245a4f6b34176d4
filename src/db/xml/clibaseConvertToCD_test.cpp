/*
 * Checks the two value converters against tables of input and expected text, then both
 * TAdMemTableConverter entry points against one memory-table document holding every data type they
 * map, comparing the whole compact packet XML or the JSON dump. The fixture parses texts into
 * documents and holds a UnitRunner over the errors and XML library units for each test. The
 * failure cases run the same broken source through both entry points and expect the same message
 * from each.
 */
#include "clibaseConvertToCD.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors/errors.h"
#include "platform/processes/Units.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

// Only the first fifteen characters count: colons go after the hour and minute digits and anything
// after the seconds is dropped, so the milliseconds 123 of the first case vanish.
TEST(TDateTimeDataConverter, ConvertsOnlyTheCompactDateTimeForm) {
  const struct {
    const char* value;
    const char* converted;
  } cases[] = {
      {"20120304T050607123", "20120304T05:06:07"},
      {"20120304T050607", "20120304T05:06:07"},        // 15 characters: the shortest converted
      {"20120304T05060", "20120304T05060"},            // 14 characters stay
      {"2012-03-04T05:06:07", "2012-03-04T05:06:07"},  // ninth character not "T"
      {"20120304X050607123", "20120304X050607123"},
      {"", ""},
  };
  const TDateTimeDataConverter converter;
  for (const auto& c : cases) EXPECT_EQ(converter.Convert(c.value), c.converted) << c.value;
}

// 0aff is the bytes 0x0A 0xFF, whose sixteen bits split into the Base64 digits C, v and 8 plus one
// padding sign. 120 f digits are 60 bytes of 0xFF, giving 80 characters of '/' with no padding, a
// text long enough that any inserted line break would show.
TEST(TBinDataConverter, HexBecomesBase64WithoutLineBreaks) {
  const struct {
    std::string value;
    std::string converted;
  } cases[] = {
      {"0aff", "Cv8="},
      {"0AFF", "Cv8="},
      {"", ""},
      {"0", ""},  // no whole byte
      {std::string(120, 'f'), std::string(80, '/')},
  };
  const TBinDataConverter converter;
  for (const auto& c : cases) EXPECT_EQ(converter.Convert(c.value), c.converted) << c.value;
}

// A memory-table text with every data type the converter knows. The second
// row keeps values as child elements and leaves a string column out; the
// third has no value at all.
constexpr const char* kEveryType = R"(<?xml version="1.0" encoding="utf-8"?>
<ADBS><Manager><TableList><Table Name="T">
<ColumnList>
<Column Name="I8" DataType="Int64"/>
<Column Name="I4" DataType="Int32"/>
<Column Name="I2" DataType="Int16"/>
<Column Name="S" DataType="AnsiString" Size="20"/>
<Column Name="DT" DataType="DateTime"/>
<Column Name="D" DataType="Date"/>
<Column Name="B" DataType="BCD" Scale="2"/>
<Column Name="B4" DataType="BCD"/>
<Column Name="F" DataType="Double"/>
<Column Name="BL" DataType="Blob"/>
<Column Name="A" DataType="AnsiString"/>
</ColumnList>
<TableRowList>
<Row><Original I8="-9000000000" I4="7" I2="-3" S="x&amp;y" DT="20120304T050607123" D="20120304" B="1.25" B4="2" F="0.5" BL="0aff" A=""/></Row>
<Row><Original I4="8"><S>text</S><DT>20000101T000000000</DT><BL></BL><EXTRA>kept</EXTRA></Original></Row>
<Row><Original/></Row>
</TableRowList>
</Table></TableList></Manager></ADBS>)";

class AdMemTableConverterTest : public ::testing::Test {
 protected:
  static Ref<IXmlDocument> Parse(const std::string& text) {
    Ref<IXmlDocument> document = NewXmlDocument("", "", "", nullptr);
    document->LoadXML(text);
    return document;
  }
  // The expected texts below hold no indentation or line breaks; white space is preserved before
  // GetXML so that the serialized document is compared in that form.
  static std::string CompactXml(IXmlDocument& document) {
    document.SetPreserveWhiteSpace(true);
    return document.GetXML();
  }

  const UnitEntry units_[2] = {errorsUnit, XmlLibUnit};
  UnitRunner runner_{units_};
};

// The second row shows child elements read like attributes, the empty BL child giving no
// attribute, the unknown EXTRA kept and the missing string column A added empty at the end; B4
// without Scale gets 4 decimals, and both fixed fields get WIDTH 32.
TEST_F(AdMemTableConverterTest, EveryDataTypeGivesTheDataPacket) {
  Ref<IXmlDocument> packet = TAdMemTableConverter::ToDataPacket(*Parse(kEveryType));
  EXPECT_EQ(
      CompactXml(*packet),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"I8\" fieldtype=\"i8\"/>"
      "<FIELD attrname=\"I4\" fieldtype=\"i4\"/>"
      "<FIELD attrname=\"I2\" fieldtype=\"i2\"/>"
      "<FIELD attrname=\"S\" fieldtype=\"string\" WIDTH=\"20\"/>"
      "<FIELD attrname=\"DT\" fieldtype=\"dateTime\"/>"
      "<FIELD attrname=\"D\" fieldtype=\"date\"/>"
      "<FIELD attrname=\"B\" fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"32\"/>"
      "<FIELD attrname=\"B4\" fieldtype=\"fixed\" DECIMALS=\"4\" WIDTH=\"32\"/>"
      "<FIELD attrname=\"F\" fieldtype=\"r8\"/>"
      "<FIELD attrname=\"BL\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
      "<FIELD attrname=\"A\" fieldtype=\"string\"/>"
      "</FIELDS><PARAMS/></METADATA><ROWDATA>"
      "<ROW I8=\"-9000000000\" I4=\"7\" I2=\"-3\" S=\"x&amp;y\" DT=\"20120304T05:06:07\" D=\"20120304\" "
      "B=\"1.25\" B4=\"2\" F=\"0.5\" BL=\"Cv8=\" A=\"\"/>"
      "<ROW I4=\"8\" S=\"text\" DT=\"20000101T00:00:00\" EXTRA=\"kept\" A=\"\"/>"
      "<ROW A=\"\" S=\"\"/>"
      "</ROWDATA></DATAPACKET>");
}

// The same rows as strings; the escaped x&amp;y of the source comes out as plain x&y, and the
// empty strings for missing columns come in the same order as in the packet.
TEST_F(AdMemTableConverterTest, EveryDataTypeGivesTheJsonRows) {
  EXPECT_EQ(TAdMemTableConverter::ToJsonRows(*Parse(kEveryType)).dump(),
            R"([{"I8":"-9000000000","I4":"7","I2":"-3","S":"x&y","DT":"20120304T05:06:07","D":"20120304",)"
            R"("B":"1.25","B4":"2","F":"0.5","BL":"Cv8=","A":""},)"
            R"({"I4":"8","S":"text","DT":"20000101T00:00:00","EXTRA":"kept","A":""},)"
            R"({"A":"","S":""}])");
}

// Column names are matched by exact case, so the lower-case bl attribute keeps its hex text while
// BL becomes Base64.
TEST_F(AdMemTableConverterTest, ConvertersApplyOnlyToTheColumnOfExactlyThatName) {
  Ref<IXmlDocument> packet = TAdMemTableConverter::ToDataPacket(*Parse(
      R"(<ADBS><Manager><TableList><Table><ColumnList><Column Name="BL" DataType="Blob"/></ColumnList>)"
      R"(<TableRowList><Row><Original bl="0aff" BL="0aff"/></Row></TableRowList></Table></TableList></Manager></ADBS>)"));
  Ref<IXmlNode> row = packet->SelectSingleNode("DATAPACKET/ROWDATA/ROW");
  EXPECT_EQ(row->GetAttr("bl", ""), "0aff");
  EXPECT_EQ(row->GetAttr("BL", ""), "Cv8=");
}

// Currency is rejected by the converter, and int32 because data-type names match by case; the Size
// on an Int32 column is never parsed, so MessageOf reports that nothing was thrown.
TEST_F(AdMemTableConverterTest, BrokenSourcesFailWithTheirReason) {
  const struct {
    const char* columns;  // inside ColumnList; "" drops the whole table
    const char* message;
  } cases[] = {
      {R"(<Column Name="C" DataType="Currency"/>)", "Unsupported TADMemTable data type \"Currency\""},
      {R"(<Column Name="C" DataType="int32"/>)", "Unsupported TADMemTable data type \"int32\""},
      {R"(<Column DataType="Int32"/>)",
       "OrvelERR(3485):Attribute \"ADBS/Manager/TableList/Table/ColumnList/Column/@Name\" is not found"},
      {R"(<Column Name="C" DataType="Int32" Size="big"/>)", "no error"},  // a size is read only for strings
      {"", "OrvelERR(3486):Error: child element \"Table\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string table =
        *c.columns ? std::string("<Table><ColumnList>") + c.columns + "</ColumnList><TableRowList/></Table>"
                   : "";
    Ref<IXmlDocument> source = Parse("<ADBS><Manager><TableList>" + table + "</TableList></Manager></ADBS>");
    // Both entry points read the same paths through the same type table, so the same source must
    // fail the same way in each.
    EXPECT_EQ(MessageOf<Exception>([&] { TAdMemTableConverter::ToDataPacket(*source); }), c.message);
    EXPECT_EQ(MessageOf<Exception>([&] { TAdMemTableConverter::ToJsonRows(*source); }), c.message);
  }
}

}  // namespace
}  // namespace qx
