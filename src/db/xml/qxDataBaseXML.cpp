/*
 * Implements the XML container driver. A unit start registers the driver under "xml" and creates
 * the registry of open databases. Each opening reads a whole file into a container, which is kept
 * as the object of that database's registry line. Table operations find the container by database
 * name through Container and then work on its mirrors through the shared builder. Closing deletes
 * the line and frees its container, and nothing is written back to the file.
 */
#include "qxDataBaseXML.h"

#include "foundation/collections/strLstUT.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"

namespace qx {
namespace {

// "db=file name" per open database, the container as the line's object.
TStringList* registry = nullptr;

// Compared byte by byte with the first 19 bytes of a file.
constexpr std::string_view kXmlSignature = "<?xml version=\"1.0\"";

TStringList& Registry() {
  // Every registry access checks that the unit has started.
  QX_ASSERT(registry != nullptr, "qxDataBaseXML is not started");
  return *registry;
}

TMirrorDataSet* FindMirror(const std::string& db, const std::string& tableName) {
  // Raises through Container when db is not open, and returns null when the table name is not
  // found.
  return TClientBaseBuilder::Class()->FindTable(TqxdbXML::Container(db), tableName);
}

TClientDataSet& CheckedClientDataSet(TDataSet* dataSet, std::string_view message) {
  // The cast gives null for any dataset that is not a client dataset, and that fails the assertion
  // with the given message.
  auto* client = dynamic_cast<TClientDataSet*>(dataSet);
  QX_ASSERT(client != nullptr, message);
  return *client;
}

void StartUnit() {
  registerDriver("xml", TqxdbXML::Class());
  registry = new TStringList();
}

// Containers still open are left alone: their tables may be held by callers
// that outlive the unit.
void FinishUnit() {
  // FreeAndNil leaves the pointer null, so a later Registry call fails its assertion.
  FreeAndNil(registry);
}

}  // namespace

const UnitEntry qxDataBaseXMLUnit = {"qxDataBaseXML", StartUnit, FinishUnit};

const TqxdbXML* TqxdbXML::Class() {
  static const TqxdbXML driver;
  return &driver;
}

TClientDataBase& TqxdbXML::Container(const std::string& db) {
  const int32_t index = Registry().IndexOfName(db);
  // A line whose object is still null, as a failed opening leaves it, also counts as not open.
  auto* container = index < 0 ? nullptr : static_cast<TClientDataBase*>(Registry().Objects(index));
  if (!container) throw EClientDataBaseException(Format("Database \"%s\" is not open", {db}));
  return *container;
}

int32_t TqxdbXML::internalExecuteQueryText(const std::string&, const TStringList&, ArrayOfConst) const {
  AssertFailed("TqxdbXML.internalExecuteQueryText", __FILE_NAME__, __LINE__);
}

int32_t TqxdbXML::internalListdbQueryParam(const std::string&, const TStringList&, TStringList&) const {
  AssertFailed("TqxdbXML.internalListdbQueryParam", __FILE_NAME__, __LINE__);
}

void TqxdbXML::openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const {
  TStringList& lines = Registry();
  // Reopening would free a container whose tables callers may still hold.
  const int32_t existing = lines.IndexOfName(db);
  // Only a line with a container counts as open, so a line left by a failed load can be opened
  // again and is reused.
  if (existing >= 0 && lines.Objects(existing))
    throw EClientDataBaseException(Format("Database \"%s\" is already open", {db}));

  const std::string fileName = config->FileName();
  // The line is written before the file is read, so a failed read or parse leaves it without an
  // object until closing removes it.
  lines.SetValue(db, fileName);
  // The file is read whole into memory, so it is closed before parsing starts.
  TStringStream file(ReadWholeFileOrRaise(fileName, fmOpenRead | fmShareExclusive));
  // TOwned frees the container if loading raises.
  TOwned<TClientDataBase> container(new TClientDataBase());
  TClientBaseBuilder::Class()->LoadFromStream(*container, file);
  const int32_t index = lines.IndexOfName(db);
  // The registry takes ownership of the container only after a full load.
  if (index >= 0) lines.PutObject(index, container.release());
}

void TqxdbXML::closeQXDataBase(const std::string& db) const {
  TStringList& lines = Registry();
  const int32_t index = lines.IndexOfName(db);
  TObject* container = index < 0 ? nullptr : lines.Objects(index);
  // Delete runs before FreeObject, so an unknown name (index -1) raises the list's error and frees
  // nothing.
  lines.Delete(index);
  FreeObject(container);
}

bool TqxdbXML::isDataBaseFile(const std::string& fileName) const {
  TFileStream file(fileName, fmOpenRead | fmShareExclusive);
  // A file no longer than the signature is refused: exactly 19 bytes gives false.
  if (file.GetSize() <= static_cast<int64_t>(kXmlSignature.size())) return false;
  std::string bytes(kXmlSignature.size(), '\0');
  file.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  TStringStream start(std::move(bytes));
  TStringStream signature{std::string(kXmlSignature)};
  return StreamsEqual(&start, &signature);
}

void TqxdbXML::createDataBase(const std::string& fileName, const std::string&) const {
  TFileStream file(fileName, fmCreate);
  TOwned<TClientDataBase> container(new TClientDataBase());
  // fmCreate truncates the file, then an empty container is written in the default kind's format.
  TClientBaseBuilder::Class()->SaveToStream(*container, file, DefaultTableKind);
}

void TqxdbXML::createTable(const std::string& db, const std::string& tableName,
                           const TFieldDefs& fieldDefs) const {
  // The table is added in the default kind, so the setting at call time decides between a memory
  // table and a client dataset.
  TClientBaseBuilder::Class()->AddTable(Container(db), tableName, DefaultTableKind, "", nullptr, fieldDefs);
}

void TqxdbXML::setTableIndexFields(const std::string&, TDataSet* dataSet, const TStringList& fields) const {
  // The fields are joined with ";", so A and B give "A;B". The empty message leaves only the
  // generic assertion text.
  CheckedClientDataSet(dataSet, "").SetIndexFieldNames(joinStrings(fields, ";"));
}

void TqxdbXML::getTableIndex(const std::string&, TDataSet* dataSet, TStringList& fields) const {
  TClientDataSet& table = CheckedClientDataSet(dataSet, "TqxdbXML.getTableIndex: illegal dataset type");
  splitString(fields, table.IndexFieldNames(), ';');
}

void TqxdbXML::getTableList(const std::string& db, const std::string&, TStringList& names) const {
  TClientDataBase& container = Container(db);
  // Names are appended after whatever the list already holds.
  for (int32_t i = 0; i < container.Count(); ++i) names.Add(container.Mirror(i)->Name());
}

Ref<IDataSetLink> TqxdbXML::openTable(const std::string& db, const std::string& tableName) const {
  TMirrorDataSet* mirror = FindMirror(db, tableName);
  if (!mirror) return nullptr;
  // The link wraps the mirror's dataset, and the container keeps ownership of it.
  return Ref<IDataSetLink>(new TDataSetLink(mirror->DataSet()));
}

}  // namespace qx
