/*
 * Drives the XML driver through files in a temporary directory: recognising, creating, opening,
 * listing and opening tables, closing, and the index operations. The fixture starts the error,
 * XML, database-interface and driver units once per suite, in that order, and writes a PARTS
 * container file on demand. Tests drop their dataset links before closing a database, because
 * closing frees the container the links point into.
 */
#include "qxDataBaseXML.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "platform/testing/Fifo.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using testing::MessageOf;
using ::testing::StartsWith;

// An empty container as written; both table kinds give this same text.
constexpr const char* kEmptyContainer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<QX7DataBase version=\"2\" dataSource=\"\" "
    "dataVersion=\"\"/>";

// Copies the list's strings so that gmock matchers can check them.
std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

class XmlDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The driver unit needs the database-interface unit started before it.
    static const UnitEntry units[] = {errorsUnit, XmlLibUnit, qxDataBaseIntfUnit, qxDataBaseXMLUnit};
    runner_ = std::make_unique<UnitRunner>(units);
  }
  static void TearDownTestSuite() { runner_.reset(); }

  // A container file with one memory table PARTS (ID, NAME) of two records.
  std::string PartsFile() {
    // Rows are stored with ID 2 before ID 1; with the index on ID, the first record is bolt.
    return dir_.WriteFile(
        "parts.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><QX7DataBase version=\"2\">"
        "<ADBS Name=\"PARTS\" IndexFieldNames=\"ID\"><Manager><TableList><Table><ColumnList>"
        "<Column Name=\"ID\" DataType=\"Int32\"/><Column Name=\"NAME\" DataType=\"AnsiString\" Size=\"8\"/>"
        "</ColumnList><TableRowList><Row><Original ID=\"2\" NAME=\"nut\"/></Row>"
        "<Row><Original ID=\"1\" NAME=\"bolt\"/></Row></TableRowList></Table></TableList></Manager></ADBS>"
        "</QX7DataBase>");
  }

  static std::unique_ptr<UnitRunner> runner_;
  const TqxdbXML& driver_ = *TqxdbXML::Class();
  testing::ScopedTempDir dir_;
};

std::unique_ptr<UnitRunner> XmlDriverTest::runner_;

TEST_F(XmlDriverTest, RecognisesFilesLongerThanTheXmlDeclarationStart) {
  const struct {
    std::string content;
    bool recognised;
  } cases[] = {
      {"<?xml version=\"1.0\"", false},  // exactly the 19 bytes
      {"<?xml version=\"1.0\"?", true},  // 20 bytes
      {"<?xml version=\"1.1\"?>", false}, {"<?XML version=\"1.0\"?>", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(driver_.isDataBaseFile(dir_.WriteFile("f", c.content)), c.recognised);
  }
}

TEST_F(XmlDriverTest, CreatesTheEmptyContainerFile) {
  const std::string file = dir_ / "new.xml";
  // The old content is longer, so the exact match below also shows that the file was truncated.
  dir_.WriteFile("new.xml", "old content that is longer than the new one");
  driver_.createDataBase(file, "ignored password");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kEmptyContainer);
  // The new file is recognised as this driver's format.
  EXPECT_EQ(TQXDBIntf::findQXDBFormat(file), &driver_);
}

TEST_F(XmlDriverTest, TheRoadThroughTheRegistry) {
  ASSERT_THAT(RegisteredDrivers(),
              ::testing::Contains(std::pair<std::string, const TQXDBIntf*>("xml", &driver_)));
  const std::string file = PartsFile();
  const TQXDBIntf* format = TQXDBIntf::findQXDBFormat(file);
  ASSERT_EQ(format, &driver_);
  format->openDataBase(file, "", "road");

  TFieldDefs defs;
  defs.Add("CODE", ftString, 4);
  // Under the default memory-table kind the new table is a TADMemTable, as checked below.
  driver_.createTable("road", "NEWT", defs);
  TStringList names;
  names.Add("kept");
  driver_.getTableList("road", "any schema", names);
  // getTableList appends after the existing lines, in container order, and ignores the schema.
  EXPECT_THAT(Lines(names), ElementsAre("kept", "PARTS", "NEWT"));

  // Table lookup ignores case, so "parts" finds PARTS.
  Ref<IDataSetLink> parts = driver_.openTable("road", "parts");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->RecordCount(), 2);
  parts->First();
  EXPECT_EQ(parts->FieldByName("NAME").AsString(), "bolt");
  Ref<IDataSetLink> created = driver_.openTable("road", "NEWT");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->DataSet()->InheritsFrom(TADMemTable::StaticClassInfo()));
  EXPECT_FALSE(created->DataSet()->InheritsFrom(TClientDataSet::StaticClassInfo()));
  // An unknown table gives a null link, not an error.
  EXPECT_FALSE(driver_.openTable("road", "missing"));
  // Links are dropped before closing, because closing frees their tables.
  parts = nullptr;
  created = nullptr;

  format->closeDataBase("road");
  EXPECT_THAT(MessageOf<EClientDataBaseException>([&] { driver_.getTableList("road", "", names); }),
              "Database \"road\" is not open");
  // Nothing was written back.
  std::ifstream in(file, std::ios::binary);
  // NEWT existed only in memory, and the file still lacks it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("NEWT"), std::string::npos);
}

// Opening a name again used to free the container whose tables the caller
// still held.
TEST_F(XmlDriverTest, AnOpenNameIsNotOpenedAgain) {
  const std::string file = PartsFile();
  driver_.openQXDataBase("twice", CreateDatabaseConfig(file, "", 0, ""));
  Ref<IDataSetLink> parts = driver_.openTable("twice", "PARTS");
  // The second name differs only in case and is still refused, so registry lookup ignores case.
  // The first container and its link stay usable.
  EXPECT_EQ(MessageOf<EClientDataBaseException>(
                [&] { driver_.openQXDataBase("TWICE", CreateDatabaseConfig(PartsFile(), "", 0, "")); }),
            "Database \"TWICE\" is already open");
  parts->First();
  EXPECT_EQ(parts->FieldByName("NAME").AsString(), "bolt");
  parts = nullptr;
  driver_.closeQXDataBase("twice");
}

TEST_F(XmlDriverTest, AFailedOpeningLeavesALineThatClosingRemoves) {
  const std::string bad = dir_.WriteFile("bad.xml", "<?xml version=\"1.0\"?><Other/>");
  // The root is not QX7DataBase, so loading fails after the registry line was written.
  EXPECT_EQ(MessageOf<EClientDataBaseException>(
                [&] { driver_.openQXDataBase("failed", CreateDatabaseConfig(bad, "", 0, "")); }),
            "Incompatible XML data");
  // The line left behind has no container and so counts as not open.
  EXPECT_EQ(MessageOf<EClientDataBaseException>([&] { driver_.openTable("failed", "T"); }),
            "Database \"failed\" is not open");
  driver_.openQXDataBase("failed", CreateDatabaseConfig(PartsFile(), "", 0, ""));  // the line is reused
  driver_.closeQXDataBase("failed");
  // The line is gone, so the lookup gives -1 and the list raises its index error.
  EXPECT_EQ(MessageOf<EStringListError>([&] { driver_.closeQXDataBase("failed"); }),
            "List index out of bounds (-1)");
}

// A FIFO in the container's place is refused at once, by the file test and
// by the open alike.
TEST_F(XmlDriverTest, AFifoIsRefusedWithoutWaiting) {
  const testing::FifoInPlace fifo(dir_ / "fifo.xml");
  EXPECT_THROW(driver_.isDataBaseFile(fifo.path()), EFOpenError);
  EXPECT_THROW(driver_.openQXDataBase("fifo", CreateDatabaseConfig(fifo.path(), "", 0, "")), EFOpenError);
  // The failed open left a registry line behind, and closing removes it.
  driver_.closeQXDataBase("fifo");
  EXPECT_FALSE(fifo.WasWaitedOn());
}

TEST_F(XmlDriverTest, IndexFieldsOnlyForClientDataSets) {
  TClientDataSet client(nullptr);
  TStringList fields;
  fields.Add("A");
  fields.Add("B");
  // Both index operations ignore the database name.
  driver_.setTableIndexFields("", &client, fields);
  EXPECT_EQ(client.IndexFieldNames(), "A;B");
  fields.Clear();
  driver_.getTableIndex("", &client, fields);
  EXPECT_THAT(Lines(fields), ElementsAre("A", "B"));

  TADMemTable memTable(nullptr);
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.getTableIndex("", &memTable, fields); }),
              StartsWith("TqxdbXML.getTableIndex: illegal dataset type ("));
  // setTableIndexFields passes an empty message, so only the generic assertion text appears.
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.setTableIndexFields("", &memTable, fields); }),
              StartsWith("Assertion failure ("));
}

TEST_F(XmlDriverTest, TheDefaultTableKindDecidesWhatTheDriverCreates) {
  struct KindGuard {
    // Restores the memory-table kind when the test ends, even after a failed assertion, so other
    // tests see the default.
    ~KindGuard() { DefaultTableKind = kMemTableTable; }
  } guard;
  DefaultTableKind = kClientDataSetTable;
  const std::string file = dir_ / "client.xml";
  driver_.createDataBase(file, "");
  std::ifstream in(file, std::ios::binary);
  // Creating an empty container writes the same text for both kinds.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kEmptyContainer);

  driver_.openDataBase(file, "", "client");
  TFieldDefs defs;
  defs.Add("CODE", ftString, 4);
  driver_.createTable("client", "C", defs);
  Ref<IDataSetLink> table = driver_.openTable("client", "C");
  ASSERT_TRUE(table->DataSet()->InheritsFrom(TClientDataSet::StaticClassInfo()));
  TStringList fields;
  fields.Add("CODE");
  // The index operations succeed here because a table created under the client-dataset kind is a
  // client dataset.
  driver_.setTableIndexFields("client", table->DataSet(), fields);
  fields.Clear();
  driver_.getTableIndex("client", table->DataSet(), fields);
  EXPECT_THAT(Lines(fields), ElementsAre("CODE"));
  // The link is dropped before closing frees the table.
  table = nullptr;
  driver_.closeDataBase("client");
}

TEST_F(XmlDriverTest, QueriesAreNotSupported) {
  TStringList lines;
  lines.Add("SELECT 1");
  // Both query entry points fail an assertion named after the method.
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.internalExecuteQueryText("db", lines, {}); }),
              StartsWith("TqxdbXML.internalExecuteQueryText ("));
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.internalListdbQueryParam("db", lines, lines); }),
              StartsWith("TqxdbXML.internalListdbQueryParam ("));
}

}  // namespace
}  // namespace qx
