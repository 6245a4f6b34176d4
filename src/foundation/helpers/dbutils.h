// Dataset links: the reference-counted form in which the database drivers
// hand out tables and query results, and small field readers with defaults.
//
// A link and its dataset belong to the thread that uses them; only the
// reference count is atomic. `TDataSetLink` leaves the dataset to its owner
// and must not outlive it; `TDataSetOwnerLink` frees the dataset with its
// last reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/classes/Interfaced.h"
#include "platform/processes/Units.h"
#include "platform/data/DB.h"

namespace qx {

// Operations on the link's dataset. Without a dataset: DataSet, FindField and
// Fields give null, RecordCount, RecNo and FieldCount 0, Name "", Cancel does
// nothing and Locate gives false; FieldByName, Eof, Open, Next, First, Last,
// Edit, Append and Post fail an assertion.
class IDataSetLink : public virtual IInterface {
 public:
  virtual TDataSet* DataSet() = 0;
  virtual int32_t RecordCount() = 0;
  virtual int32_t RecNo() = 0;
  // A missing field raises the dataset's "Field '%s' not found".
  virtual TField& FieldByName(std::string_view name) = 0;
  virtual TField* FindField(std::string_view name) = 0;
  virtual int32_t FieldCount() = 0;
  virtual TFields* Fields() = 0;
  virtual bool Eof() = 0;
  // The dataset's component name.
  virtual std::string Name() = 0;
  virtual void Open() = 0;
  virtual void Next() = 0;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void Edit() = 0;
  virtual void Append() = 0;
  virtual void Post() = 0;
  virtual void Cancel() = 0;
  virtual bool Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) = 0;
};

class TDataSetLink : public TInterfacedObject, public IDataSetLink {
 public:
  // `dataSet` may be null.
  explicit TDataSetLink(TDataSet* dataSet) : dataSet_(dataSet) {}

  TDataSet* DataSet() override { return dataSet_; }
  int32_t RecordCount() override;
  int32_t RecNo() override;
  TField& FieldByName(std::string_view name) override;
  TField* FindField(std::string_view name) override;
  int32_t FieldCount() override;
  TFields* Fields() override;
  bool Eof() override;
  std::string Name() override;
  void Open() override;
  void Next() override;
  void First() override;
  void Last() override;
  void Edit() override;
  void Append() override;
  void Post() override;
  void Cancel() override;
  bool Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) override;

 protected:
  ~TDataSetLink() override = default;
  TDataSet& Checked();

  TDataSet* dataSet_;
};

class TDataSetOwnerLink : public TDataSetLink {
 public:
  // Takes ownership of `dataSet`.
  explicit TDataSetOwnerLink(TDataSet* dataSet) : TDataSetLink(dataSet) {}

 protected:
  ~TDataSetOwnerLink() override;
};

// Field readers that fall back to a default.
class TdbUT : public TObject {
 public:
  // The field's integer value when the dataset has the field, else
  // `defaultValue`.
  int32_t FieldAsInteger(const TDataSet& dataSet, std::string_view fieldName, int32_t defaultValue) const;
  // `text` := the field's string value when the dataset has the field, else
  // `defaultValue`.
  void FieldAsString(const TDataSet& dataSet, std::string_view fieldName, std::string& text,
                     std::string_view defaultValue) const;
};

// The unit's one TdbUT, from its start-up to its shut-down.
TdbUT* dbUT();
extern const UnitEntry dbutilsUnit;

}  // namespace qx
