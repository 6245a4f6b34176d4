/*
 * Forwards each link operation to the linked dataset. Without a dataset, operations that have a
 * neutral answer give null, 0, empty or false, and the rest go through Checked, which fails an
 * assertion. The owner link frees its dataset in its protected destructor, which runs with the
 * last reference. The field readers use FindField so that a missing field gives the default, and
 * the unit's one TdbUT lives from the start-up hook to the shut-down hook.
 */
#include "foundation/helpers/dbutils.h"

#include "platform/classes/Assert.h"

namespace qx {

// The assertion's message names this file, which the tests check.
TDataSet& TDataSetLink::Checked() {
  QX_ASSERT(dataSet_ != nullptr, "");
  return *dataSet_;
}

int32_t TDataSetLink::RecordCount() { return dataSet_ ? dataSet_->RecordCount() : 0; }
int32_t TDataSetLink::RecNo() { return dataSet_ ? dataSet_->RecNo() : 0; }
TField& TDataSetLink::FieldByName(std::string_view name) { return Checked().FieldByName(name); }
TField* TDataSetLink::FindField(std::string_view name) {
  return dataSet_ ? dataSet_->FindField(name) : nullptr;
}
int32_t TDataSetLink::FieldCount() { return dataSet_ ? dataSet_->FieldCount() : 0; }
TFields* TDataSetLink::Fields() { return dataSet_ ? &dataSet_->Fields() : nullptr; }
bool TDataSetLink::Eof() { return Checked().Eof(); }
std::string TDataSetLink::Name() { return dataSet_ ? dataSet_->Name() : std::string(); }
void TDataSetLink::Open() { Checked().Open(); }
void TDataSetLink::Next() { Checked().Next(); }
void TDataSetLink::First() { Checked().First(); }
void TDataSetLink::Last() { Checked().Last(); }
void TDataSetLink::Edit() { Checked().Edit(); }
void TDataSetLink::Append() { Checked().Append(); }
void TDataSetLink::Post() { Checked().Post(); }

// Unlike Post, Cancel does nothing when there is no dataset.
void TDataSetLink::Cancel() {
  if (dataSet_) dataSet_->Cancel();
}

bool TDataSetLink::Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  return dataSet_ && dataSet_->Locate(keyFields, keyValues, options);
}

TDataSetOwnerLink::~TDataSetOwnerLink() { FreeAndNil(dataSet_); }

int32_t TdbUT::FieldAsInteger(const TDataSet& dataSet, std::string_view fieldName,
                              int32_t defaultValue) const {
  const TField* field = dataSet.FindField(fieldName);
  return field ? field->AsInteger() : defaultValue;
}

void TdbUT::FieldAsString(const TDataSet& dataSet, std::string_view fieldName, std::string& text,
                          std::string_view defaultValue) const {
  // The default is written first and is replaced only when the field exists.
  text = defaultValue;
  if (const TField* field = dataSet.FindField(fieldName)) text = field->AsString();
}

namespace {

// This is null before start-up and after shut-down, and dbUT returns it as is.
TdbUT* instance = nullptr;

void InitDbutils() { instance = new TdbUT; }
void FiniDbutils() { FreeAndNil(instance); }

}  // namespace

TdbUT* dbUT() { return instance; }

const UnitEntry dbutilsUnit = {"dbutils", InitDbutils, FiniDbutils};

}  // namespace qx
