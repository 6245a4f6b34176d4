/*
 * Carries the rows of a source dataset into a table, either by recreating the table and appending
 * every row, or by merging into its existing rows by the key of a named index. Rows are compared
 * and keyed by a typed text of each value, so that equal texts mean equal values. Source walks go
 * through ForEachSourceRow, which restores the source's current row afterwards, and destination
 * changes go through ChangeDestination, which cancels the pending record on failure. Execute
 * resets the four counters and then dispatches on the mode.
 */
#include "standins/absdb/ABSBatchMove.h"

#include <cstdio>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/Format.h"

namespace qx::absdb {

namespace {

// A value as exact text, telling kinds apart: equal texts are equal values.
std::string ValueText(const Variant& value) {
  // Each kind gets its own prefix letter, so the integer 1 ("I1") and the string "1" ("S1") never
  // match.
  if (value.IsNull() || value.IsEmpty()) return "N";
  if (value.IsArray()) return "B" + value.Bytes();
  switch (value.VarType()) {
    case varString:
    case varOleStr:
      return "S" + value.AsString();
    case varSingle:
    case varDouble:
    case varDate:
    case varCurrency: {
      char text[32];
      // %.17g prints a double with enough digits to tell any two different doubles apart, so equal
      // texts mean equal floats.
      std::snprintf(text, sizeof text, "%.17g", value.AsFloat());
      return std::string("F") + text;
    }
    default:
      return "I" + std::to_string(value.AsInt64());
  }
}

// The key of the current row: its values' texts, each after its length.
std::string KeyOf(const std::vector<TField*>& fields) {
  std::string key;
  for (const TField* field : fields) {
    const std::string text = ValueText(field->GetValue());
    // The length prefix keeps keys unambiguous: the values 1 and "2" give "2:I12:S2", which no
    // other split of the same characters produces.
    key += std::to_string(text.size()) + ":" + text;
  }
  return key;
}

// Destination fields with the source fields of the same name.
std::vector<std::pair<TField*, const TField*>> PairFields(TDataSet& destination, const TDataSet& source) {
  std::vector<std::pair<TField*, const TField*>> pairs;
  // Only fields present on both sides are paired; destination fields the source lacks keep their
  // defaults.
  for (int32_t i = 0; i < destination.FieldCount(); ++i)
    if (const TField* from = source.FindField(destination.Fields()[i].FieldName()))
      pairs.emplace_back(&destination.Fields()[i], from);
  return pairs;
}

bool SameValues(const std::vector<std::pair<TField*, const TField*>>& pairs) {
  for (const auto& [to, from] : pairs)
    if (ValueText(to->GetValue()) != ValueText(from->GetValue())) return false;
  return true;
}

void SetValues(const std::vector<std::pair<TField*, const TField*>>& pairs) {
  for (const auto& [to, from] : pairs) to->SetValue(from->GetValue());
}

// Walks the source from its first row, keeping its current row.
template <class Visit>
void ForEachSourceRow(TDataSet& source, Visit visit) {
  if (!source.Active()) source.Open();
  const TBookmark saved = source.GetBookmark();
  source.DisableControls();
  try {
    // If a visit fails, controls come back on and the exception propagates without the bookmark
    // being restored.
    for (source.First(); !source.Eof(); source.Next()) visit();
  } catch (...) {
    source.EnableControls();
    throw;
  }
  try {
    // The saved row is restored after the walk, so the caller's current row on the source stays
    // where it was.
    source.GotoBookmark(saved);
  } catch (const EDatabaseError&) {
    // A source that cannot go back stays after its last row.
  }
  source.EnableControls();
}

// Runs `change` on the destination with its controls off; a failure cancels
// the record being changed before it goes on.
template <class Change>
void ChangeDestination(TABSTable& destination, Change change) {
  destination.DisableControls();
  try {
    change();
  } catch (...) {
    // Cancel drops the half-made Append or Edit, so the failure does not leave the destination in
    // an editing state.
    destination.Cancel();
    destination.EnableControls();
    throw;
  }
  destination.EnableControls();
  // On success the destination is left on its first row.
  destination.First();
}

}  // namespace

const TClassInfo& TABSBatchMove::StaticClassInfo() {
  // A function-local static, so the class information is built once, on first use.
  static const TClassInfo info(
      TClassDef<TABSBatchMove>("TABSBatchMove", TComponent::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

TABSBatchMove::TABSBatchMove(TComponent* owner) : TComponent(owner) {}

void TABSBatchMove::Execute() {
  if (!source_ || !destination_) throw EABSException("Batch move needs a source and a destination");
  // The counters are reset for both modes, so after a copy the insert, change and delete counts
  // read zero.
  movedCount_ = insertedCount_ = changedCount_ = deletedCount_ = 0;
  mode_ == batCopy ? Copy() : Synchronize();
}

void TABSBatchMove::Copy() {
  TABSTable& destination = *destination_;
  TDataSet& source = *source_;
  if (!source.Active()) source.Open();
  // The destination is closed and its index and field definitions cleared, so the new table takes
  // only the source's fields and no stale index applies.
  destination.Close();
  destination.SetIndexName("");
  destination.AdvFieldDefs().clear();
  destination.FieldDefs().Clear();
  for (int32_t i = 0; i < source.FieldCount(); ++i) {
    const TField& field = source.Fields()[i];
    destination.FieldDefs().Add(field.FieldName(), field.DataType(), field.Size(), field.Required());
  }
  // Only a memory-table source provides index definitions; any other source leaves the destination
  // with none.
  if (const auto* table = dynamic_cast<const TADMemTable*>(&source))
    destination.IndexDefs() = table->IndexDefs();
  // An existing disk table is dropped first so that CreateTable can make it anew; a memory table
  // is simply created again.
  if (!destination.InMemory() && destination.Exists()) destination.DeleteTable();
  destination.CreateTable();
  destination.Open();
  // The index is chosen only if it exists on the new table; otherwise the copy stays unordered
  // rather than failing.
  if (!indexName_.empty() && destination.IndexDefs().IndexOf(indexName_) >= 0)
    destination.SetIndexName(indexName_);
  const auto pairs = PairFields(destination, source);
  ChangeDestination(destination, [&] {
    ForEachSourceRow(source, [&destination, &pairs, this] {
      destination.Append();
      SetValues(pairs);
      destination.Post();
      ++movedCount_;
    });
  });
}

void TABSBatchMove::Synchronize() {
  TABSTable& destination = *destination_;
  TDataSet& source = *source_;
  destination.Open();
  // Refresh makes the walk below see the destination's current rows.
  destination.Refresh();
  if (indexName_.empty() || destination.IndexDefs().IndexOf(indexName_) < 0)
    throw EABSException(Format("Index '%s' not found", {indexName_}));
  destination.SetIndexName(indexName_);
  std::vector<TField*> destinationKey, sourceKey;
  // The key is the destination index's fields; FieldByName takes the source field of the same name
  // for each of them.
  for (int32_t i = 0; i < destination.IndexFieldCount(); ++i) {
    destinationKey.push_back(&destination.IndexFields(i));
    sourceKey.push_back(&source.FieldByName(destinationKey.back()->FieldName()));
  }
  // The destination's rows by key, in index order.
  std::unordered_map<std::string, std::deque<TBookmark>> partners;
  ChangeDestination(destination, [&] {
    // Walking in index order fills each key's queue in that order, so rows with a repeated key
    // pair up with source rows first come, first served.
    for (destination.First(); !destination.Eof(); destination.Next())
      partners[KeyOf(destinationKey)].push_back(destination.GetBookmark());
    const auto pairs = PairFields(destination, source);
    ForEachSourceRow(source, [&] {
      // operator[] adds an empty queue for a new key; the queue is empty, so the deletion loop
      // below skips it.
      std::deque<TBookmark>& rows = partners[KeyOf(sourceKey)];
      if (rows.empty()) {
        destination.Append();
        SetValues(pairs);
        destination.Post();
        ++insertedCount_;
      } else {
        // Taking the front partner consumes it, so in the test's merge target rows 1,1,x then
        // 1,1,b: x is changed to a and b finds no partner left and is inserted.
        destination.GotoBookmark(rows.front());
        rows.pop_front();
        if (!SameValues(pairs)) {
          destination.Edit();
          SetValues(pairs);
          destination.Post();
          ++changedCount_;
        }
      }
      ++movedCount_;
    });
    // Whatever remains in a queue had no source row, so it is deleted; in the test that is 2,2,y,
    // 2,2,z and 3,3,w, for a count of 3.
    for (auto& [key, rows] : partners)
      for (const TBookmark& bookmark : rows) {
        destination.GotoBookmark(bookmark);
        destination.Delete();
        ++deletedCount_;
      }
  });
}

}  // namespace qx::absdb
