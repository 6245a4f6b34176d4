// The pack's batch move: carries the rows of a source dataset into a table.
//
// batCopy makes the destination again with the source's fields (and, for a
// memory-table source, its index definitions), then appends every source
// row; the destination is then ordered by IndexName. batSynchronize merges
// the source into an existing destination by the key of the destination's
// index IndexName: a source row takes the place of a destination row of
// the same key (changed only where its values differ), rows without such a
// partner are inserted, and destination rows left over are deleted. Rows of
// a repeated key pair up in order, so the destination ends holding exactly
// the source's rows.
//
// The source's current row stays current. Thread-safety: a batch move and
// its datasets belong to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "standins/absdb/ABSTable.h"

namespace qx::absdb {

enum TABSBatchMoveMode : uint8_t { batCopy, batSynchronize };

class TABSBatchMove : public TComponent {
  QX_DECLARE_CLASS()

  explicit TABSBatchMove(TComponent* owner);

  TDataSet* Source() const { return source_; }
  void SetSource(TDataSet* source) { source_ = source; }
  TABSTable* Destination() const { return destination_; }
  void SetDestination(TABSTable* destination) { destination_ = destination; }
  TABSBatchMoveMode Mode() const { return mode_; }
  void SetMode(TABSBatchMoveMode mode) { mode_ = mode; }
  // The index that orders the copy and gives the synchronising key.
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(std::string name) { indexName_ = std::move(name); }

  // Raises EABSException "Batch move needs a source and a destination";
  // batSynchronize without IndexName, or with an index the destination
  // lacks, raises "Index '%s' not found".
  void Execute();
  // Rows of the source carried by the last Execute.
  int32_t MovedCount() const { return movedCount_; }
  // Rows the last batSynchronize inserted, changed and deleted.
  int32_t InsertedCount() const { return insertedCount_; }
  int32_t ChangedCount() const { return changedCount_; }
  int32_t DeletedCount() const { return deletedCount_; }

 private:
  void Copy();
  void Synchronize();

  TDataSet* source_ = nullptr;
  TABSTable* destination_ = nullptr;
  TABSBatchMoveMode mode_ = batCopy;
  std::string indexName_;
  int32_t movedCount_ = 0;
  int32_t insertedCount_ = 0;
  int32_t changedCount_ = 0;
  int32_t deletedCount_ = 0;
};

}  // namespace qx::absdb
