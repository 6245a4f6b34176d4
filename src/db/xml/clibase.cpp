/*
 * Keeps a client-dataset container in memory and moves it to and from XML or JSON. Each container
 * line holds a TMirrorDataSet, which makes its memory table only on first use and reads or writes
 * that table's XML in data-packet or memory-table form, depending on whether its class inherits
 * TClientDataSet. TClientBaseBuilder reads a file by cutting the root's child elements into one
 * document per table. It writes a file by saving each open table's XML again, converting it where
 * the format asks for that, and placing it under a new root. The Midas library is tried once per
 * process; that flag is shared and unlocked.
 */
#include "clibase.h"

#include <limits>
#include <utility>

#include "clibaseTableXml.h"
#include "foundation/collections/strLstUT.h"
#include "platform/classes/Assert.h"
#include "platform/processes/DynamicLibrary.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {
// Process-wide; set by the first LoadMidasLibrary call and never cleared.
bool midasLoadTried = false;
}  // namespace

void LoadMidasLibrary() {
  // The flag is set before the attempt, so a failed or throwing load is never repeated.
  if (midasLoadTried) return;
  midasLoadTried = true;
  // Loaded only for what loading the engine does by itself; the module
  // stays loaded for the life of the process.
  (void)LoadLibrary(MidasLibraryName);
}

bool MidasLibraryLoadTried() {
  return midasLoadTried;
}

// ---------------------------------------------------------------------------

const TClassInfo& TClientDataSet::StaticClassInfo() {
  // Built once on first call; registering TClientDataSet under TADMemTable is what lets
  // IsClientDataSet's InheritsFrom check match it and its subclasses.
  static const TClassInfo info(
      TClassDef<TClientDataSet>("TClientDataSet", TADMemTable::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

void TClientDataSet::MergeChangeLog() {
  // A pending edit is posted only on an active table; CommitUpdates then drops the change log.
  if (Active()) CheckBrowseMode();
  CommitUpdates();
}

// ---------------------------------------------------------------------------
// The mirror. On Windows a memory table needed COM initialised in the thread
// that made and freed it; the memory table here needs nothing of the kind.

TMirrorDataSet::TMirrorDataSet(const TClassInfo& datasetClass) : datasetClass_(&datasetClass) {
  // CreateDataSet repeats this call; after the first load, later calls return at once.
  if (IsClientDataSet()) LoadMidasLibrary();
}

void TMirrorDataSet::BeforeDestruction() {
  // The dataset is made without an owner, so the mirror must free it itself.
  FreeAndNil(dataset_);
  TObject::BeforeDestruction();
}

bool TMirrorDataSet::IsClientDataSet() const {
  return datasetClass_->InheritsFrom(TClientDataSet::StaticClassInfo());
}

TADMemTable* TMirrorDataSet::DataSet() {
  // A null owner leaves the mirror as the dataset's only owner.
  if (!dataset_) dataset_ = static_cast<TADMemTable*>(datasetClass_->Create<TComponent*>(nullptr));
  return dataset_;
}

std::string TMirrorDataSet::Name() const {
  // Reading the name never makes the dataset; only SetName and the other writers do.
  return dataset_ ? dataset_->Name() : std::string();
}

void TMirrorDataSet::SetName(const std::string& name) {
  DataSet()->SetName(name);
}

std::string TMirrorDataSet::IndexFieldNames() const {
  return dataset_ ? dataset_->IndexFieldNames() : std::string();
}

void TMirrorDataSet::SetIndexFieldNames(const std::string& names) {
  // Names given before the dataset exists are dropped, so callers set them after the table is made
  // or loaded.
  if (dataset_) dataset_->SetIndexFieldNames(names);
}

void TMirrorDataSet::CreateDataSet(const TIndexDefs* indexDefs) {
  if (IsClientDataSet()) LoadMidasLibrary();
  TADMemTable& table = *DataSet();
  if (indexDefs) {
    // The dataset's old index definitions are cleared only when new ones are given; a null pointer
    // keeps them.
    table.IndexDefs().Clear();
    for (int32_t i = 0; i < indexDefs->Count(); ++i) {
      const TIndexDef& def = indexDefs->Items(i);
      table.IndexDefs().Add(def.Name, def.Fields, def.Options);
    }
  }
  table.CreateDataSet();
}

void TMirrorDataSet::LoadFromStream(TStream& stream) {
  Ref<IXmlDocument> document = XmlDocumentFromStream(stream);
  if (IsClientDataSet()) {
    // Both branches make the dataset when it is missing and fill it from the whole parsed
    // document.
    MemTableFromDataPacket(*DataSet(), *document);
  } else {
    MemTableFromXml(*DataSet(), *document);
  }
}

void TMirrorDataSet::SaveToStream(TStream& stream) {
  // Both classes are memory tables, so the memory-table text is always produced first; a client
  // dataset's text is then converted to the data-packet form.
  Ref<IXmlDocument> document = MemTableToXml(*DataSet());
  if (IsClientDataSet()) document = TAdMemTableConverter::ToDataPacket(*document);
  document->SaveToStream(stream);
}

void TMirrorDataSet::MergeChanges() {
  TADMemTable& table = *DataSet();
  if (IsClientDataSet()) {
    // The cast holds because the dataset was made from datasetClass_, which IsClientDataSet has
    // just shown to inherit TClientDataSet.
    static_cast<TClientDataSet&>(table).MergeChangeLog();
  } else {
    table.CommitUpdates();
  }
}

// ---------------------------------------------------------------------------

TClientDataBase::TClientDataBase() {
  // Only a process set to make client datasets loads the library when a container is created.
  if (DefaultTableKind == kClientDataSetTable) LoadMidasLibrary();
}

TMirrorDataSet* TClientDataBase::Mirror(int32_t index) const {
  // Assumes that every line's object is a mirror, as AddTable and LoadFromStream store it.
  return static_cast<TMirrorDataSet*>(Objects(index));
}

void TClientDataBase::BeforeDestruction() {
  // The container owns its mirrors, so they are released here, before the string list's own
  // teardown.
  freeObjectsAndClear(this);
  TStringList::BeforeDestruction();
}

// ---------------------------------------------------------------------------

namespace {

// The root name is compared without regard to case; the two table element names are compared
// exactly by ClassForElement.
constexpr std::string_view kRootName = "QX7DataBase";
constexpr std::string_view kClientDataSetElement = "DATAPACKET";
constexpr std::string_view kMemTableElement = "ADBS";

// A file read whole. A text in which no element could be read is not a
// container file at all; a text that breaks off or goes wrong after its root
// element is a damaged one.
Ref<IXmlDocument> ReadContainerDocument(TStream& stream) {
  Ref<IXmlDocument> document = NewXmlDocument("", "", "", nullptr);
  // A parser error after the root element was read means a damaged file; an error before that is
  // swallowed, so the check below reports "Unknown stream format".
  try {
    document->LoadFromStream(stream);
  } catch (const XmlLibException& e) {
    if (document->GetDocumentElement())
      throw EClientDataBaseException(Format("Malformed XML data: %s", {e.Message()}));
  }
  if (!document->GetDocumentElement()) throw EClientDataBaseException("Unknown stream format");
  return document;
}

bool IsBlank(std::string_view text) {
  // Only space, tab, CR and LF count; an empty text is blank.
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Empties the blank texts between elements at or below `node`: the layout
// of a file written with indentation. The text of an element without child
// elements stays, blank or not: it is a value (a memory table may keep one
// as an element's text).
void DropLayoutText(IXmlNode& node) {
  Ref<IXmlNodeList> children = node.GetChildNodes();
  bool holdsElements = false;
  // A node counts as a parent of elements when any of its children is an element.
  for (int32_t i = 0; i < children->GetCount() && !holdsElements; ++i)
    holdsElements = children->GetItem(i)->GetNodeType() == ELEMENT_NODE;
  // A leaf element keeps its text: "<Note> </Note>" keeps " ", while the newlines and indentation
  // between the Row elements of a table are emptied.
  if (!holdsElements) return;
  for (int32_t i = 0; i < children->GetCount(); ++i) {
    Ref<IXmlNode> child = children->GetItem(i);
    // Text nodes are recognised by their node name "#text"; each child is then walked, and a text
    // node returns at once because it has no children.
    if (SameText(child->GetNodeName(), "#text") && IsBlank(child->GetText())) child->SetText("");
    DropLayoutText(*child);
  }
}

int32_t DataVersionOf(IXmlNode& table) {
  // A missing attribute gives 0; 3000000000 exceeds 2147483647 and raises EClientDataBaseException
  // instead of wrapping.
  const int64_t version = table.GetIntAttr("dataVersion", 0);
  if (version < std::numeric_limits<int32_t>::min() || version > std::numeric_limits<int32_t>::max())
    throw EClientDataBaseException(Format("Bad table data version %s", {IntToStr(version)}));
  return static_cast<int32_t>(version);
}

// The table's XML text parsed again, after merging its changes.
Ref<IXmlDocument> TableDocument(TMirrorDataSet& mirror, TStringStream& buffer) {
  // Merging first makes the written text hold the records without a change log.
  mirror.MergeChanges();
  // The buffer is shared by every table of one save, so the previous table's text is cut off
  // first.
  buffer.SetSize(0);
  mirror.SaveToStream(buffer);
  return XmlDocumentFromStream(buffer);
}

// Whether the line's table is written at all: made, open and, by default,
// holding records.
bool HasOpenDataSet(TMirrorDataSet& mirror) {
  // HasDataSet is checked first, because DataSet() would make a table for a line that never had
  // one.
  return mirror.HasDataSet() && mirror.DataSet()->Active();
}

}  // namespace

const TClientBaseBuilder* TClientBaseBuilder::Class() {
  // The constructor is protected, so this static is the only instance.
  static const TClientBaseBuilder builder;
  return &builder;
}

const TClassInfo& TClientBaseBuilder::TableClass(uint8_t kind) const {
  switch (kind) {
    case kClientDataSetTable:
      return TClientDataSet::StaticClassInfo();
    case kMemTableTable:
      return TADMemTable::StaticClassInfo();
    default:
      // Any kind other than 0 or 1, such as 2, ends here.
      AssertFailed("Unknown table class type", __FILE_NAME__, __LINE__);
  }
}

const TClassInfo* TClientBaseBuilder::ClassForElement(const std::string& elementName) const {
  // Matching is case-sensitive: an "adbs" element yields null and LoadFromStream skips it.
  if (elementName == kClientDataSetElement) return &TClientDataSet::StaticClassInfo();
  if (elementName == kMemTableElement) return &TADMemTable::StaticClassInfo();
  return nullptr;
}

TMirrorDataSet* TClientBaseBuilder::CreateMirror(const std::string& tableName, const TFieldDefs& fieldDefs,
                                                 uint8_t kind, const std::string& indexFieldNames,
                                                 const TIndexDefs* indexDefs) const {
  // TOwned frees the mirror if a later step throws, for instance SetName with a name that is not
  // an identifier.
  TOwned<TMirrorDataSet> mirror(new TMirrorDataSet(TableClass(kind)));
  mirror->SetName(tableName);
  TFieldDefs& defs = mirror->DataSet()->FieldDefs();
  for (int32_t i = 0; i < fieldDefs.Count(); ++i) {
    const TFieldDef& source = fieldDefs.Items(i);
    // Only these types keep their size: an ftString of size 20 stays 20, an ftInteger gets 0, and
    // ftBytes becomes ftBlob with size 0.
    const bool keepsSize =
        source.DataType == ftString || source.DataType == ftWideString || source.DataType == ftBCD;
    TFieldDef& def = defs.Add(source.Name, source.DataType == ftBytes ? ftBlob : source.DataType,
                              keepsSize ? source.Size : 0, false);
    if (source.DataType == ftBCD) def.Precision = source.Precision;
  }
  mirror->CreateDataSet(indexDefs);
  // Index field names are applied only once the table is open with its fields.
  mirror->SetIndexFieldNames(indexFieldNames);
  return mirror.release();
}

TMirrorDataSet* TClientBaseBuilder::AddTable(TClientDataBase& container, const std::string& tableName,
                                             uint8_t kind, const std::string& indexFieldNames,
                                             const TIndexDefs* indexDefs, const TFieldDefs& fieldDefs) const {
  TOwned<TMirrorDataSet> mirror(CreateMirror(tableName, fieldDefs, kind, indexFieldNames, indexDefs));
  // If AddObject throws, TOwned still frees the mirror; once added, the container owns it, and the
  // returned pointer is not the caller's to free.
  container.AddObject(tableName, mirror.get());
  return mirror.release();
}

TMirrorDataSet* TClientBaseBuilder::FindTable(const TClientDataBase& container,
                                              const std::string& tableName) const {
  const int32_t index = container.IndexOf(tableName);
  // A negative index means the name is absent.
  return index < 0 ? nullptr : container.Mirror(index);
}

void TClientBaseBuilder::LoadFromStream(TClientDataBase& container, TStream& stream,
                                        const TStringList* filter, bool loadData) const {
  Ref<IXmlDocument> document = ReadContainerDocument(stream);
  Ref<IXmlElement> root = document->GetDocumentElement();
  if (!SameText(root->GetNodeName(), kRootName)) throw EClientDataBaseException("Incompatible XML data");
  // Indentation is emptied before tables are cloned, so it never reaches a table's own reader.
  DropLayoutText(*root);

  // Missing attributes overwrite earlier values with "" or false.
  container.Version = root->GetAttr("version", "");
  container.DataSource = root->GetAttr("dataSource", "");
  container.DataVersion = root->GetAttr("dataVersion", "");
  container.Unrestricted = root->GetBoolAttr("unrestricted", false);

  Ref<IXmlNodeList> nodes = root->GetChildNodes();
  for (int32_t i = 0; i < nodes->GetCount(); ++i) {
    Ref<IXmlNode> node = nodes->GetItem(i);
    const std::string elementName = node->GetNodeName();
    const TClassInfo* datasetClass = ClassForElement(elementName);
    // Text nodes and elements of unknown names are skipped.
    if (!datasetClass) continue;
    // Each table gets its own document sharing the root's name table; the clone replaces that
    // document's placeholder root, so the table element becomes the root its reader expects.
    Ref<IXmlDocument> tableDocument = NewXmlDocument(elementName, "1.0", "utf-8", root->GetNameTable().get());
    Ref<IXmlNode> table = node->CloneNode(true);
    tableDocument->ReplaceChild(table.get(), tableDocument->GetDocumentElement().get());
    const std::string name = table->GetAttr("Name", "");
    // The name is checked only after cloning; a filtered-out table is dropped without making a
    // mirror.
    if (filter && filter->IndexOf(name) == -1) continue;

    TOwned<TMirrorDataSet> mirror(new TMirrorDataSet(*datasetClass));
    mirror->SetName(name);
    // A bad data version raises here; TOwned frees this mirror, and the tables added before it
    // stay.
    mirror->DataVersion = DataVersionOf(*table);
    if (loadData) {
      // The table document is written as text and parsed again by the mirror.
      TStringStream text(tableDocument->GetXML());
      mirror->LoadFromStream(text);
    }
    mirror->SetIndexFieldNames(table->GetAttr("IndexFieldNames", ""));
    // The line takes the dataset's name as set from the "Name" attribute; AddObject comes before
    // release so a throw still frees the mirror.
    container.AddObject(mirror->Name(), mirror.get());
    mirror.release();
  }
}

void TClientBaseBuilder::SaveToStream(TClientDataBase& container, TStream& stream, uint8_t format) const {
  // Every other value, known or not, is written as XML.
  if (format == kJson) {
    SaveToJSON(container, stream);
  } else {
    SaveToXML(container, stream, format, nullptr, 0);
  }
}

void TClientBaseBuilder::SaveToXML(TClientDataBase& container, TStream& stream, uint8_t format,
                                   const TStringList* filter, uint32_t flags) const {
  // The whole document is built in memory and written to the stream only at the end, so a table
  // that throws leaves the stream untouched.
  Ref<IXmlDocument> document = NewXmlDocument(kRootName, "1.0", "utf-8", nullptr);
  Ref<IXmlElement> root = document->GetDocumentElement();
  // Always 2; a Version read from a file is not written back.
  root->SetIntAttr("version", 2);
  root->SetAttr("dataSource", container.DataSource);
  root->SetAttr("dataVersion", container.DataVersion);
  // Written only when true, which matches the false default used when reading.
  if (container.Unrestricted) root->SetBoolAttr("unrestricted", true);

  TStringStream buffer;
  for (int32_t i = 0; i < container.Count(); ++i) {
    TMirrorDataSet& mirror = *container.Mirror(i);
    if (!HasOpenDataSet(mirror)) continue;
    TADMemTable& table = *mirror.DataSet();
    if (filter && filter->IndexOf(table.Name()) == -1) continue;
    // An empty table is skipped unless the caller's flags include kSaveEmptyTables (2).
    if (table.RecordCount() == 0 && (flags & kSaveEmptyTables) == 0) continue;

    Ref<IXmlDocument> tableDocument = TableDocument(mirror, buffer);
    // A memory table is converted only for format 0; a client dataset already writes data packets,
    // and a memory table in format 1 keeps its own form.
    if (format == kClientDataSetXml && !mirror.IsClientDataSet()) {
      tableDocument = TAdMemTableConverter::ToDataPacket(*tableDocument);
    } else if (format == kMemTableXml && mirror.IsClientDataSet()) {
      throw EClientDataBaseException("Conversion to TADMemTable format is not supported.");
    }
    Ref<IXmlElement> tableElement = tableDocument->GetDocumentElement();
    // These two attributes are what LoadFromStream reads back for the table's name and index field
    // names.
    tableElement->SetAttr("Name", table.Name());
    tableElement->SetAttr("IndexFieldNames", mirror.IndexFieldNames());
    root->AppendChild(tableElement.get());
  }
  document->SaveToStream(stream);
}

void TClientBaseBuilder::SaveToJSON(TClientDataBase& container, TStream& stream) const {
  // ordered_json keeps insertion order, so "dataVersion" comes before "dataPacket" and each row
  // keeps the order of its values.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["dataVersion"] = container.DataVersion;
  json["dataPacket"] = nlohmann::ordered_json::array();

  TStringStream buffer;
  for (int32_t i = 0; i < container.Count(); ++i) {
    TMirrorDataSet& mirror = *container.Mirror(i);
    // Unlike SaveToXML, there is no flag here: empty tables are always left out.
    if (!HasOpenDataSet(mirror) || mirror.DataSet()->RecordCount() == 0) continue;
    Ref<IXmlDocument> tableDocument = TableDocument(mirror, buffer);
    QX_ASSERT(!mirror.IsClientDataSet(), "TClientDataSet is used!");
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    table["name"] = mirror.DataSet()->Name();
    table["rowData"] = TAdMemTableConverter::ToJsonRows(*tableDocument);
    json["dataPacket"].push_back(std::move(table));
  }
  // Texts that are not UTF-8 are written with replacement characters rather
  // than refused: the values come from files of other programs.
  const std::string text = json.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  // The whole text is made first and written in a single Write call.
  stream.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace qx
