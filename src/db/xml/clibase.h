// The client-dataset container: a small database that lives wholly in
// memory, a named list of tables stored together in one XML file (or written
// as JSON for other programs).
//
// The file is a UTF-8 XML document whose root "QX7DataBase" carries the
// container's attributes ("version", "dataSource", "dataVersion",
// "unrestricted") and holds one element per table: the root element of the
// table's own XML text ("ADBS" for a memory table, "DATAPACKET" for a client
// dataset; see clibaseTableXml.h) with "Name" and "IndexFieldNames" added.
//
// Both table kinds are the platform's memory table; a client dataset is a
// memory table that is written in the client-dataset form. The Midas engine
// that client datasets needed is loaded, when present, by the library name in
// MidasLibraryName, and never used.
//
// Nothing is locked: a container and its tables belong to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "clibaseConvertToCD.h"
#include "platform/files/Streams.h"
#include "platform/classes/StringList.h"
#include "platform/data/MemTable.h"

namespace qx {

// The table kinds.
enum : uint8_t { kClientDataSetTable = 0, kMemTableTable = 1 };

// The kind of every table the driver creates, the write format of the files
// it creates, and whether a new container loads the Midas engine (kind 0).
// A process setting.
inline uint8_t DefaultTableKind = kMemTableTable;
// The file name of the Midas engine library; no such library ships.
inline std::string MidasLibraryName = "libmidas.so";

// The first call loads the Midas engine library, ignoring whether that
// worked; later calls do nothing.
void LoadMidasLibrary();
// Whether LoadMidasLibrary has been called.
bool MidasLibraryLoadTried();

// A memory table written and read in the client-dataset form.
class TClientDataSet : public TADMemTable {
  QX_DECLARE_CLASS()

  explicit TClientDataSet(TComponent* owner) : TADMemTable(owner) {}

  // Posts a pending edit and forgets the change log.
  void MergeChangeLog();
};

// One table of a container: the dataset, made on first use, and the data
// version read with it.
class TMirrorDataSet : public TObject {
 public:
  // REQUIRES: `datasetClass` is TClientDataSet or TADMemTable.
  explicit TMirrorDataSet(const TClassInfo& datasetClass);
  TMirrorDataSet(const TMirrorDataSet&) = delete;
  TMirrorDataSet& operator=(const TMirrorDataSet&) = delete;

  int32_t DataVersion = 0;

  const TClassInfo& DatasetClass() const { return *datasetClass_; }
  bool IsClientDataSet() const;
  // The dataset, made on first use.
  TADMemTable* DataSet();
  // Whether the dataset has been made.
  bool HasDataSet() const { return dataset_ != nullptr; }

  // The dataset's component name; "" while there is no dataset. Setting it
  // makes the dataset; a name that is not an identifier raises
  // EComponentError.
  std::string Name() const;
  void SetName(const std::string& name);
  // "" and no effect while there is no dataset.
  std::string IndexFieldNames() const;
  void SetIndexFieldNames(const std::string& names);

  // Opens the dataset empty with its field definitions, after taking the
  // index definitions when given.
  void CreateDataSet(const TIndexDefs* indexDefs);
  // Replaces the dataset's fields and records by those of the XML text in
  // the stream, in the dataset class's form.
  void LoadFromStream(TStream& stream);
  // Writes the dataset's XML text in its class's form.
  void SaveToStream(TStream& stream);
  // Forgets the change log (a client dataset posts a pending edit first).
  void MergeChanges();

 protected:
  void BeforeDestruction() override;

 private:
  const TClassInfo* datasetClass_;
  TADMemTable* dataset_ = nullptr;
};

// The container: one line per table, its name with its mirror as the line's
// object, in order of addition; names are looked up regardless of case. The
// container owns its mirrors.
class TClientDataBase : public TStringList {
 public:
  TClientDataBase();

  std::string DataSource;
  // As read from a file; never written from here.
  std::string Version;
  std::string DataVersion;
  bool Unrestricted = false;

  TMirrorDataSet* Mirror(int32_t index) const;

 protected:
  void BeforeDestruction() override;
};

// Write formats.
enum : uint8_t { kClientDataSetXml = 0, kMemTableXml = 1, kJson = 2 };
// Save flag: keep tables without records.
enum : uint32_t { kSaveEmptyTables = 2 };

// The container's reading, writing and table making. Never instantiated:
// Class() is the class reference.
class TClientBaseBuilder {
 public:
  TClientBaseBuilder(const TClientBaseBuilder&) = delete;
  TClientBaseBuilder& operator=(const TClientBaseBuilder&) = delete;

  static const TClientBaseBuilder* Class();

  // Kind 0: TClientDataSet, 1: TADMemTable; any other fails an assertion.
  virtual const TClassInfo& TableClass(uint8_t kind) const;
  // "DATAPACKET" and "ADBS" (exactly); null for any other name.
  virtual const TClassInfo* ClassForElement(const std::string& elementName) const;
  // A new table with those fields (not required; sizes kept for string,
  // wide-string and BCD fields only; bytes fields become blobs), open and
  // empty.
  virtual TMirrorDataSet* CreateMirror(const std::string& tableName, const TFieldDefs& fieldDefs,
                                       uint8_t kind, const std::string& indexFieldNames,
                                       const TIndexDefs* indexDefs) const;
  // CreateMirror, appended to the container; an existing name is not checked.
  virtual TMirrorDataSet* AddTable(TClientDataBase& container, const std::string& tableName, uint8_t kind,
                                   const std::string& indexFieldNames, const TIndexDefs* indexDefs,
                                   const TFieldDefs& fieldDefs) const;
  // The first table of that name (case ignored), or null.
  virtual TMirrorDataSet* FindTable(const TClientDataBase& container, const std::string& tableName) const;

  // Reads a container file, appending its tables after those already there:
  // only the tables whose names `filter` holds when it is given, and with
  // their records only when `loadData`. A failure leaves the tables read
  // before it. Raises EClientDataBaseException "Unknown stream format" for a
  // text without a root element and "Incompatible XML data" for another
  // root, and "Malformed XML data: " with the parser's text for a text that
  // goes wrong after its root element.
  virtual void LoadFromStream(TClientDataBase& container, TStream& stream,
                              const TStringList* filter = nullptr, bool loadData = true) const;
  // kJson: SaveToJSON; otherwise SaveToXML with no filter and no flags.
  virtual void SaveToStream(TClientDataBase& container, TStream& stream, uint8_t format) const;
  // Writes the container file: every open table (those whose names `filter`
  // holds, when given; those without records only with kSaveEmptyTables),
  // after merging its changes, in the client-dataset form (format 0) or the
  // memory-table form (format 1; a client dataset raises
  // EClientDataBaseException). Nothing is written when a table fails.
  virtual void SaveToXML(TClientDataBase& container, TStream& stream, uint8_t format,
                         const TStringList* filter, uint32_t flags) const;
  // Writes {"dataVersion":..., "dataPacket":[{"name":..., "rowData":[...]}]}
  // for every open memory table with records, compactly, in UTF-8 with
  // non-ASCII characters escaped. A client dataset fails an assertion.
  virtual void SaveToJSON(TClientDataBase& container, TStream& stream) const;

 protected:
  TClientBaseBuilder() = default;
  ~TClientBaseBuilder() = default;
};

}  // namespace qx
