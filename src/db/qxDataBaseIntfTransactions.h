// The transaction manager of one open database.
//
// Every database opened through a driver has one `TTransactionManager`, kept
// in the layer's manager map under the database name. It serialises the
// transactions of all threads on that database with a mutex, lets the owning
// thread nest levels, starts, commits and rolls back the back end only at the
// outermost level, remembers an inner rollback so that no outer level can
// commit afterwards, and reports disagreements between its own count and the
// back end.
//
// Thread-safety: any thread may call any operation. Only the thread that
// started the outermost level (the owner) may end a level. Locks are taken in
// the order mutex, state lock, transaction lock; the mutex and the
// transaction lock are held by the owner for the whole life of a level, once
// per level.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "db/qxDataBaseIntf.h"

namespace qx {

class TTransactionManager : public TInterfacedObject, public ITransactionManager {
 public:
  // How long a start waits for another thread's transaction to end.
  static constexpr uint32_t kOtherTransactionWaitMs = 2000;

  TTransactionManager(const TQXDBIntf* driver, std::string db);
  ~TTransactionManager() override;

  const char* ClassName() const { return "TTransactionManager"; }

  void StartTransaction(bool allowNested, const std::string& from, bool waitForOther) override;
  int32_t TransactionDepth() override;
  void Commit() override;
  void Rollback() override;
  void CommitAndRestart() override;
  bool CheckOtherThread(bool raiseIfOther) override;
  bool FreeForCaller() override;
  void CheckDriver(const TQXDBIntf* driver) override;
  THandle GetMutex() override { return mutex_; }
  std::string Describe() override;
  bool InTransactionHere() override;

 private:
  // Acquires the mutex, waiting for another thread's transaction as the
  // start's flags allow.
  void AcquireMutex(bool waitForOther);
  // Opens one level. REQUIRES: the mutex and the state lock are held.
  void OpenLevel(bool allowNested, const std::string& from, bool waitForOther);
  // Raises when the manager's and the back end's "in transaction" are not
  // both `expected`. REQUIRES: the state lock is held.
  void CheckState(bool expected);
  // Raises unless a level is open and the calling thread owns it: only the
  // owner may end a level. REQUIRES: the state lock is held.
  void CheckOwnLevel();
  // What a commit requires: the caller's own level, no inner rollback in the
  // nest, and the back end in its transaction. REQUIRES: the state lock.
  void CheckCommittable();
  [[noreturn]] void RaiseNotStarted();
  // Ends the owner's innermost level. REQUIRES: the state lock is held by the
  // owner.
  void EndLevel();

  const TQXDBIntf* const driver_;
  const std::string db_;
  std::string from_;
  std::recursive_mutex stateLock_;
  std::recursive_mutex transactionLock_;
  const THandle mutex_;
  uint32_t owner_ = 0;
  int32_t depth_ = 0;
  // owner_ while a level is open, else 0 (no thread's id): read without the
  // state lock by the other-thread check.
  std::atomic<uint32_t> activeOwner_{0};
  bool rolledBack_ = false;
  bool restarting_ = false;
};

}  // namespace qx
