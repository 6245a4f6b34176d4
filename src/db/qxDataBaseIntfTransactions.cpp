/*
 * Implements the per-database transaction manager. A start first takes the OS mutex, either at
 * once or after a bounded wait, then opens a level under the state lock, calling the back end only
 * at depth one. Commit and rollback check under the state lock that the caller owns the open
 * level, and EndLevel gives back one mutex acquisition and one transaction-lock hold per level.
 * rolledBack_ remembers an inner rollback until the nest ends, and activeOwner_ mirrors owner_
 * atomically so the other-thread check can answer without the lock. When called inside a handler
 * of a platform exception, messages name that exception.
 */
#include "qxDataBaseIntfTransactions.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/classes/Assert.h"
#include "platform/text/Format.h"

namespace qx {

namespace {

const char* BoolText(bool value) {
  return value ? "True" : "False";
}

// An abandoned mutex is still handed to the waiter, so both results mean the caller now holds it.
bool Acquired(uint32_t waitResult) {
  return waitResult == kWaitObject0 || waitResult == kWaitAbandoned0;
}

// The class name and message of the exception the caller is handling, when
// the operation runs inside a handler of one of the platform's exceptions:
// the messages then say what the transaction ends on.
struct HandledException {
  std::string className;
  std::string message;
};

// Rethrowing inside a try is how the exception_ptr's type is inspected. Outside a handler, or for
// a non-platform exception, there is nothing to name, and messages leave out the "while" part.
std::optional<HandledException> CurrentlyHandled() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    return HandledException{e.ClassName(), e.Message()};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TTransactionManager::TTransactionManager(const TQXDBIntf* driver, std::string db)
    : driver_(driver), db_(std::move(db)), mutex_(CreateMutex(false)) {}

TTransactionManager::~TTransactionManager() {
  CloseHandle(mutex_);
}

// The mutex comes before the state lock, following the lock order. If opening the level fails, the
// acquisition made here is given back, so a failed start leaves nothing held.
void TTransactionManager::StartTransaction(bool allowNested, const std::string& from, bool waitForOther) {
  AcquireMutex(waitForOther);
  try {
    std::lock_guard state(stateLock_);
    OpenLevel(allowNested, from, waitForOther);
  } catch (...) {
    ReleaseMutex(mutex_);
    throw;
  }
}

void TTransactionManager::AcquireMutex(bool waitForOther) {
  // A zero-timeout try succeeds when the mutex is free, and also for the owner's nested start;
  // each such acquisition is given back by EndLevel.
  if (Acquired(WaitForSingleObject(mutex_, 0))) return;
  // Without waitForOther, another thread's open level raises EOtherTransactionExists here, with no
  // wait. With it, the check only reports, and the wait below of up to kOtherTransactionWaitMs
  // follows.
  CheckOtherThread(!waitForOther);
  if (Acquired(WaitForSingleObject(mutex_, kOtherTransactionWaitMs))) return;
  // After a failed wait, a caller who may wait gets no other-thread error here and falls through
  // to the message about the locked mutex.
  CheckOtherThread(!waitForOther);
  // The state lock is held so that owner_ and from_ in the message are read together.
  std::lock_guard state(stateLock_);
  throw ETransactionException(
      "%s %s(%s): transaction in manager is not started, but transaction mutex locked by other thread. Call "
      "from %.8xh for %s",
      {ClassName(), driver_->ClassName(), db_, static_cast<int32_t>(owner_), from_});
}

void TTransactionManager::OpenLevel(bool allowNested, const std::string& from, bool waitForOther) {
  // A plain start needs both the manager and the back end outside any transaction. Inside an open
  // level it raises before depth_ changes, so the existing level is kept.
  if (!allowNested && !waitForOther) CheckState(false);
  // The lock is recursive and taken once per level; it is held until EndLevel.
  transactionLock_.lock();
  ++depth_;
  try {
    from_ = from;
    // The outermost level publishes its owner through activeOwner_ before the back end starts, so
    // other threads see the level from this point on.
    if (depth_ == 1) {
      owner_ = GetCurrentThreadId();
      activeOwner_.store(owner_, std::memory_order_release);
      QX_ASSERT(!rolledBack_, "A rolled back transaction is still marked at the start of a new one");
      driver_->InternalStartTransaction(db_);
    } else {
      // Nested levels belong to the owner; this raises for any other thread.
      CheckOtherThread(true);
    }
    // Once the level is open, the manager and the back end must both report a transaction.
    CheckState(true);
  } catch (...) {
    // The level is undone. At depth zero activeOwner_ is cleared, so a failed outermost start
    // shows no transaction to other threads. The mutex is released by StartTransaction's handler.
    if (--depth_ == 0) activeOwner_.store(0, std::memory_order_release);
    transactionLock_.unlock();
    throw;
  }
}

int32_t TTransactionManager::TransactionDepth() {
  std::lock_guard state(stateLock_);
  return depth_;
}

void TTransactionManager::CheckCommittable() {
  // After an inner rollback the back end has left the transaction, so the
  // refusal comes before the state check, which would only report that.
  CheckOwnLevel();
  if (rolledBack_) {
    throw ETransactionException(
        "%s %s(%s): Internal transaction is rolled back and transaction can not be commited! (%s)",
        {ClassName(), driver_->ClassName(), db_, from_});
  }
  CheckState(true);
}

// An inner commit only ends its level. The back end commits when depth_ is 1, that is, at the
// outermost level.
void TTransactionManager::Commit() {
  std::lock_guard state(stateLock_);
  CheckCommittable();
  from_.clear();
  if (depth_ == 1) driver_->InternalCommit(db_);
  EndLevel();
}

void TTransactionManager::Rollback() {
  // This is captured before the lock is taken, while the handler's exception is still current.
  const std::optional<HandledException> handled = CurrentlyHandled();
  std::lock_guard state(stateLock_);
  // Only the owner may end a level: a rollback from another thread would
  // release a mutex and a lock it does not hold.
  CheckOwnLevel();
  std::exception_ptr backEndFailure;
  // An inner rollback already rolled back the back end, so outer rollbacks only end levels. With
  // outer and inner levels, the back end sees exactly one rollback.
  if (!rolledBack_) {
    // The back end may have left the transaction by itself (SQLite rolls back
    // on some errors); the level ends all the same, or the manager would stay
    // locked for every other thread.
    try {
      if (driver_->InternalIsInTransaction(db_)) driver_->InternalRollback(db_);
    } catch (...) {
      backEndFailure = std::current_exception();
    }
  }
  // The mark stays until EndLevel brings depth_ to zero; until then every commit of the nest is
  // refused.
  rolledBack_ = true;
  EndLevel();
  // A back-end failure is raised only after the level has ended, so the caller gets the back end's
  // error while the manager is already unlocked.
  if (backEndFailure) std::rethrow_exception(backEndFailure);
  // While an outer level remains, the rollback raises so that the outer code learns its work is
  // gone. Only the outermost rollback returns normally.
  if (depth_ > 0) {
    if (handled) {
      throw ETransactionException(
          "%s %s(%s): Rollback on %s(%s). %s",
          {ClassName(), driver_->ClassName(), db_, handled->className, handled->message, from_});
    }
    throw ETransactionException("%s %s(%s): Internal transaction rollback. %s",
                                {ClassName(), driver_->ClassName(), db_, from_});
  }
  from_.clear();
}

void TTransactionManager::CommitAndRestart() {
  std::lock_guard state(stateLock_);
  // Because stateLock_ is recursive, the same thread can get back here during the back-end calls.
  // The flag turns that second call into a no-op.
  if (restarting_) return;  // called again from inside the restart
  CheckCommittable();
  restarting_ = true;
  try {
    // depth_ is left untouched, so nested levels stay open across the restart: a depth of 2 stays
    // 2.
    driver_->InternalCommit(db_);
    driver_->InternalStartTransaction(db_);
  } catch (...) {
    // The flag is cleared on failure so that later restarts are not skipped.
    restarting_ = false;
    throw;
  }
  restarting_ = false;
}

bool TTransactionManager::FreeForCaller() {
  // This acquire load pairs with the release stores in OpenLevel, EndLevel and OpenLevel's failure
  // path.
  const uint32_t active = activeOwner_.load(std::memory_order_acquire);
  return active == 0 || active == GetCurrentThreadId();
}

bool TTransactionManager::CheckOtherThread(bool raiseIfOther) {
  // Every statement asks: no level open, or the caller's own, is answered
  // without the state lock.
  if (FreeForCaller()) return false;
  std::lock_guard state(stateLock_);
  // This rechecks under the lock with depth_ and owner_, because activeOwner_ may have changed
  // since the atomic load.
  const bool other = depth_ > 0 && owner_ != GetCurrentThreadId();
  if (raiseIfOther && other) {
    throw EOtherTransactionExists("Transaction now running in thread %.8xh\r\n[%s][%s]",
                                  {static_cast<int32_t>(owner_), db_, from_});
  }
  return other;
}

void TTransactionManager::CheckDriver(const TQXDBIntf* driver) {
  // Pointer identity decides; a different driver object is refused and named by its class.
  if (driver == driver_) return;
  throw ETransactionException("Transaction manager was created for %s(%s) but called for %s",
                              {driver_->ClassName(), db_, driver->ClassName()});
}

std::string TTransactionManager::Describe() {
  std::lock_guard state(stateLock_);
  if (depth_ <= 0) return "<no transaction>";
  return std::string(driver_->ClassName()) + "(" + db_ + ") from " + from_;
}

bool TTransactionManager::InTransactionHere() {
  std::lock_guard state(stateLock_);
  return depth_ > 0 && owner_ == GetCurrentThreadId();
}

void TTransactionManager::CheckState(bool expected) {
  // The back end is asked on every call. The message reports both states and owner_, the thread
  // that last started the outermost level.
  const bool managerState = depth_ > 0;
  const bool backEndState = driver_->InternalIsInTransaction(db_);
  if (managerState == expected && backEndState == expected) return;
  std::string whileText;
  if (const std::optional<HandledException> handled = CurrentlyHandled()) {
    whileText = Format(", while %s(%s)", {handled->className, handled->message});
  }
  throw ETransactionException(
      "%s %s(%s): InTransaction state differs. Need %s, %s %s (last started from thread %.8xh), %s %s%s",
      {ClassName(), driver_->ClassName(), db_, BoolText(expected), ClassName(), BoolText(managerState),
       static_cast<int32_t>(owner_), driver_->ClassName(), BoolText(backEndState), whileText});
}

void TTransactionManager::CheckOwnLevel() {
  if (depth_ <= 0) RaiseNotStarted();
  // This raises for any caller other than the owner of the open level.
  CheckOtherThread(true);
}

void TTransactionManager::RaiseNotStarted() {
  if (const std::optional<HandledException> handled = CurrentlyHandled()) {
    throw ETransactionException(
        "%s %s(%s): No transaction started, while %s(%s)",
        {ClassName(), driver_->ClassName(), db_, handled->className, handled->message});
  }
  throw ETransactionException("%s %s(%s): No transaction started", {ClassName(), driver_->ClassName(), db_});
}

void TTransactionManager::EndLevel() {
  // With no level open there is nothing to give back.
  if (depth_ <= 0) return;
  --depth_;
  if (depth_ == 0) {
    // Clearing at depth zero keeps an inner rollback's mark from reaching the next nest, and tells
    // other threads no level is open.
    rolledBack_ = false;
    activeOwner_.store(0, std::memory_order_release);
  }
  // One release each for the mutex and the transaction lock matches the single acquisition of each
  // made when this level started.
  ReleaseMutex(mutex_);
  transactionLock_.unlock();
}

}  // namespace qx
