// Test support for the reference framework: a small reference manager,
// table- and stream-provider doubles, an item save/load double, a recording
// synchronizer registered as a class, fixture item classes, settings with
// short time-outs and a fake tick source, and a fixture that runs the
// framework's units beside the task library. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tasks/testing/TaskLibraryFixture.h"
#include "platform/classes/StringList.h"
#include "platform/text/DateTime.h"
#include "reference/streaming/BlobCache.h"
#include "reference/RefEvents.h"
#include "reference/testing/ProviderDoubles.h"
#include "reference/RefSync.h"
#include "reference/streaming/comprw.h"
#include "reference/streaming/custprop.h"
#include "reference/streaming/guidfunc.h"
#include "reference/streaming/refValid.h"
#include "reference/referent.h"
#include "reference/refprov.h"

namespace qx::testing {

// ---------------------------------------------------------------------------
// Fixture item classes

// A reference item with a name and a number.
class TFoo : public TReferentItem {
  QX_DECLARE_CLASS()

  explicit TFoo(int32_t ident) : TReferentItem(ident) {}

  std::string Name;
  int32_t Value = 0;

  std::string GetTextOfKind(int32_t kind) const override {
    return kind == 0 ? Name : TReferentItem::GetTextOfKind(kind);
  }
};

inline const TClassInfo& TFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFoo>("TFoo", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TFoo::Name)
                                   .Field("Value", &TFoo::Value));
  return info;
}

// Another item class, for providers with nodes per class.
class TBar : public TReferentItem {
  QX_DECLARE_CLASS()
  explicit TBar(int32_t ident) : TReferentItem(ident) {}
};

inline const TClassInfo& TBar::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBar>("TBar", TReferentItem::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A TFoo that tells whether it still exists, for tests of what may free an
// item under a task that holds it: from its construction to its
// destruction it is listed with a serial number no other item shares
// (another item may come to live at the same address).
class TTrackedFoo : public TFoo {
  QX_DECLARE_CLASS()

  explicit TTrackedFoo(int32_t ident) : TFoo(ident), serial_(NextSerial()) {
    std::lock_guard lock(Mutex());
    Live()[this] = serial_;
  }

  uint64_t Serial() const { return serial_; }
  // Whether the item made with `serial` at `address` has not been
  // destroyed. The address is not touched.
  static bool Exists(const void* address, uint64_t serial) {
    std::lock_guard lock(Mutex());
    const auto found = Live().find(address);
    return found != Live().end() && found->second == serial;
  }

 protected:
  ~TTrackedFoo() override {
    std::lock_guard lock(Mutex());
    Live().erase(this);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<const void*, uint64_t>& Live() {
    static std::map<const void*, uint64_t> live;
    return live;
  }
  static uint64_t NextSerial() {
    static std::atomic<uint64_t> serial = 0;
    return ++serial;
  }
  const uint64_t serial_;
};

inline const TClassInfo& TTrackedFoo::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TTrackedFoo>("TTrackedFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A collection of TFoo items.
inline TReferentCollection* NewFooCollection() {
  auto* collection = new TReferentCollection();
  collection->SetItemClass(&TFoo::StaticClassInfo());
  return collection;
}

// ---------------------------------------------------------------------------
// Reference manager

// The host's registry of collections by name (ASCII case ignored), with a
// transaction manager the test hands it.
class TestReferenceManager : public IReferenceManager {
 public:
  TestReferenceManager() : names_(new TStringList()) {
    names_->SetCaseSensitive(false);
    names_->SetSorted(true);
    names_->SetDuplicates(dupAccept);
  }

  bool Find(const std::string& name, int32_t& index) const override { return names_->Find(name, index); }
  void AddObject(const std::string& name, TReferentCollection* collection) override {
    names_->AddObject(name, collection);
  }
  void Delete(int32_t index) override { names_->Delete(index); }
  int32_t Count() const override { return names_->Count(); }
  TReferentCollection* Collection(int32_t index) const override {
    return static_cast<TReferentCollection*>(names_->Objects(index));
  }
  TRefTransactionManager* TransactionManager() const override { return transactions; }

  TRefTransactionManager* transactions = nullptr;

 private:
  TOwned<TStringList> names_;
};

// ---------------------------------------------------------------------------
// Item save/load interface

class TItemSaveLoadDouble : public TInterfacedObject, public IItemSaveLoadIntf {
 public:
  void ListBlobNames(TReferentCollection&, TStringList& names) override { names.Add("Photo"); }
  bool LoadBlob(TReferentItem&, const std::string&, std::string& data) override {
    data = blob;
    return !blob.empty();
  }
  bool SaveBlob(TReferentItem&, const std::string&, const std::string& data) override {
    blob = data;
    return true;
  }
  int32_t BlobSize(TReferentItem&, const std::string&) override {
    return blob.empty() ? -1 : static_cast<int32_t>(blob.size());
  }
  void NewIdent(TReferentCollection&, int32_t& ident) override { ident = ++lastIdent; }
  void ReadDataVersion(TReferentCollection&, TRefDataVersion& value) override { value = version; }
  void WriteDataVersion(TReferentCollection&, TRefDataVersion value) override { version = value; }
  void BeginReading(TReferentCollection&) override { calls.push_back("BeginReading"); }
  void EndReading(TReferentCollection&, bool failed) override {
    calls.push_back(failed ? "EndReading(failed)" : "EndReading");
  }
  void RereadItem(TReferentItem&) override { calls.push_back("RereadItem"); }
  void SaveItem(TReferentItem&) override { calls.push_back("SaveItem"); }
  void DeleteItem(TReferentItem&) override { calls.push_back("DeleteItem"); }
  bool LoadCollection(TReferentCollection&, IInterface*) override {
    calls.push_back("LoadCollection");
    return loadsWhole;
  }
  void BeginTransaction(int32_t, int32_t, int32_t) override { calls.push_back("BeginTransaction"); }
  void Commit() override { calls.push_back("Commit"); }
  void Rollback() override { calls.push_back("Rollback"); }

  TRefDataVersion version = 0;
  int32_t lastIdent = 0;
  bool loadsWhole = true;
  std::string blob;
  std::vector<std::string> calls;
};

// ---------------------------------------------------------------------------
// Recording synchronizer

// Records the byte form of every event sent; its server name, connection
// state and rights answers are the test's.
class TRecordingSynchronizer : public TRefSynchronizer {
  QX_DECLARE_CLASS()

  explicit TRecordingSynchronizer(TReferentCollection* collection) : TRefSynchronizer(collection) {}

  void GetServerName(std::string& name) override { name = serverName; }
  void SendEvent(TRefEventUserInfo& event, const std::string& receivers, bool flag) override {
    TStringStream bytes;
    event.WriteToStream(bytes);
    sent.push_back(bytes.DataString());
    sentTo.push_back(receivers);
    TRefSynchronizer::SendEvent(event, receivers, flag);
  }
  void EventProcessed(TRefEventUserInfo&) override { ++handedBack; }
  bool WantsItemProps(TReferentItem&) override { return wantsItemProps; }
  // With `serverReads` the server has every record: a missing item is made
  // as the read would make it. Without it, the base's refusal (code 370).
  bool RefReadRecord(int32_t ident, const std::string& station, int32_t a, int32_t b, int32_t c) override {
    if (beforeRead) beforeRead();
    if (!serverReads) return TRefSynchronizer::RefReadRecord(ident, station, a, b, c);
    if (!Collection()->ItemByIdent(ident)) Collection()->AddNew(ident);
    return true;
  }
  // Blob traffic: writes are recorded, reads served from `serverBlob` in
  // parts of the size asked for.
  bool RefPutBlobPart(TReferentItem&, const std::string&, const std::string&, bool& locked, uint8_t flags,
                      int32_t, const std::string& data) override {
    locked = true;
    putFlags.push_back(flags);
    putBytes += data;
    return true;
  }
  void RefReadBlobPart(TReferentItem&, int32_t, const std::string&, std::string& data, int32_t& position,
                       int32_t count, int32_t offset, bool& more) override {
    ++position;
    const size_t start = std::min(serverBlob.size(), static_cast<size_t>(offset));
    data = serverBlob.substr(start, count < 0 ? std::string::npos : static_cast<size_t>(count));
    more = start + data.size() < serverBlob.size();
  }
  void ReceiveBlobRecords(const std::string&, std::string& data, bool& done, bool& last) override {
    data = blobRecordStreams.empty() ? std::string() : blobRecordStreams.front();
    if (!blobRecordStreams.empty()) blobRecordStreams.erase(blobRecordStreams.begin());
    done = false;
    last = blobRecordStreams.empty();
  }
  bool RefRunReplicationProc(int32_t procNumber, int32_t, int32_t, const void*, TRefDataVersion& version) override {
    replicationProcs.push_back(procNumber);
    version = replicationVersion;
    return true;
  }
  bool IsConnected() override { return connected; }
  bool CheckRight(int32_t, const std::string&, bool) override {
    if (!grantsRights) ProcessError(470, "Right refused");
    return grantsRights;
  }
  // The server's post: succeeds, or reports 471 and fails (with the lock
  // dropped when `postUnlocks`).
  bool RefPostRecord(TReferentItem&, bool, bool& unlocked, bool) override {
    ++posts;
    if (postSucceeds) return true;
    unlocked = postUnlocks;
    ProcessError(471, "Server refused the record");
    return false;
  }

  // The server's collection data: what each call asked, and the answer it
  // gets (or a failure when `dataFails`).
  struct DataRequest {
    TRefDataVersion localVersion;
    bool ownStation;
    uint8_t full;
    bool wantFull;
    std::string lockedIdents;
  };
  void ReceiveCollectionData(TRefDataVersion localVersion, bool ownStation, uint8_t full, bool, bool wantFull,
                             const std::string& lockedIdents, TRefDataVersion& newVersion, std::string& data,
                             bool& keepLocks, bool& readOnly) override {
    requests.push_back({localVersion, ownStation, full, wantFull, lockedIdents});
    if (dataFails) throw Exception("server gone");
    newVersion = serverVersion;
    data = serverData;
    keepLocks = serverKeepsLocks;
    readOnly = serverReadOnly;
  }

  std::string serverName;
  std::vector<DataRequest> requests;
  TRefDataVersion serverVersion = 0;
  std::string serverData;
  bool serverKeepsLocks = false;
  bool serverReadOnly = false;
  bool dataFails = false;
  bool connected = true;
  bool grantsRights = true;
  bool postSucceeds = true;
  bool postUnlocks = false;
  int32_t posts = 0;
  std::vector<std::string> sent;
  std::vector<std::string> sentTo;
  int32_t handedBack = 0;
  bool wantsItemProps = true;
  bool serverReads = false;
  std::function<void()> beforeRead;  // runs first in every record read; may raise
  std::vector<uint8_t> putFlags;
  std::string putBytes;
  std::string serverBlob;
  std::vector<std::string> blobRecordStreams;
  std::vector<int32_t> replicationProcs;
  TRefDataVersion replicationVersion = 0;
};

inline const TClassInfo& TRecordingSynchronizer::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TRecordingSynchronizer>("TRecordingSynchronizer", TRefSynchronizer::StaticClassInfo())
          .Factory<TReferentCollection*>());
  return info;
}

// ---------------------------------------------------------------------------
// Settings and time

// The framework's settings as a fresh process has them, with waits short
// enough for tests.
inline void ResetSettingsWithShortTimeouts() {
  ResetReferentSettings();
  TReferentSettings& settings = ReferentSettings();
  settings.loadWaitTimeoutMs = 1000;
  settings.rpcWaitTimeoutMs = 300;
  settings.versionWaitTimeoutMs = 300;
  settings.exclusiveWaitTimeoutMs = 600;
  settings.intfTransactionTimeoutMs = 300;
}

// The framework's tick count while it lives: starts at `start` and moves by
// `step` at every reading.
class FakeTicks {
 public:
  explicit FakeTicks(uint32_t start = 1000, uint32_t step = 0) : now_(start), step_(step) {
    SetReferentTickSource([this] { return now_.fetch_add(step_); });
  }
  ~FakeTicks() { SetReferentTickSource(nullptr); }
  FakeTicks(const FakeTicks&) = delete;
  FakeTicks& operator=(const FakeTicks&) = delete;

  void Advance(uint32_t ms) { now_ += ms; }

 private:
  std::atomic<uint32_t> now_;
  uint32_t step_;
};

// ---------------------------------------------------------------------------
// Holding an item in another task

// A task that holds an item in RPC mode as a stream's reader or an event's
// sender does while it lets other tasks run: without a reference to it.
// Once Take() is called it takes the TTrackedFoo with `ident` of
// `collection`, keeps it `holdMs` milliseconds (0: until Release()), then
// leaves RPC mode if the item still exists. Whatever runs meanwhile must
// neither free the item nor take it out of its collection.
class RPCHoldingTask {
 public:
  RPCHoldingTask(const SorvaneForTests& lib, TReferentCollection& collection, int32_t ident, uint32_t holdMs)
      : lib_(lib),
        task_(lib.Start([this, &collection, ident, holdMs] { Hold(collection, ident, holdMs); }, "holder")) {}
  ~RPCHoldingTask() { Join(); }
  RPCHoldingTask(const RPCHoldingTask&) = delete;
  RPCHoldingTask& operator=(const RPCHoldingTask&) = delete;

  // From another task: the holder takes the item; returns once it holds it
  // (or found none to take).
  void Take() {
    take_ = true;
    while (!holding_) LetOthersRun();
  }
  void Release() { release_ = true; }
  // Set before Take(): runs in the holder once the hold time is over, while
  // it still holds the item (as a holder that makes a waiting lookup of the
  // collection before it lets go).
  std::function<void()> beforeLeaving;
  // Ends the hold and waits for the holder to leave.
  void Join() {
    Release();
    if (task_ != 0) lib_.Join(std::exchange(task_, 0));
  }
  // After Join: whether the holder took the item, and whether it was freed
  // or taken out of its collection while held.
  bool Took() const { return took_; }
  bool LostUnderHold() const { return lost_; }

  // Lets the other tasks run, also where short sleeps do not switch tasks.
  static void LetOthersRun() {
    SwitchTask();
    TaskSleep(1);
  }

 private:
  void Hold(TReferentCollection& collection, int32_t ident, uint32_t holdMs) {
    while (!take_ && !release_) LetOthersRun();
    auto* item = take_ ? dynamic_cast<TTrackedFoo*>(collection.ItemByIdentRef(ident)) : nullptr;
    took_ = item && item->EnterRPCMode(false, "holder");
    holding_ = true;
    if (!took_) return;
    const uint64_t serial = item->Serial();
    for (const uint32_t start = GetTickCount(); holdMs > 0 ? GetTickCount() - start < holdMs : !release_;)
      LetOthersRun();
    if (beforeLeaving) beforeLeaving();
    if (!TTrackedFoo::Exists(item, serial)) {
      lost_ = true;
      return;
    }
    lost_ = item->Collection() != &collection;
    item->LeaveRPCMode();
  }

  const SorvaneForTests& lib_;
  std::atomic<bool> take_ = false, holding_ = false, release_ = false;
  bool took_ = false, lost_ = false;
  int32_t task_;  // last: the task starts as it is initialised
};

// ---------------------------------------------------------------------------
// Fixture

// The framework's seven units in their start-up order.
inline const UnitEntry kReferenceUnits[] = {refprovUnit,  custpropUnit,  comprwUnit,  guidfuncUnit,
                                            refValidUnit, BlobCacheUnit, referentUnit};

// The task library and the error library as TaskLibraryTest gives them, the
// framework's units started, a reference manager installed and the settings
// reset with short time-outs.
class ReferenceTest : public TaskLibraryTest {
 protected:
  void SetUp() override {
    TaskLibraryTest::SetUp();
    runner_ = std::make_unique<UnitRunner>(kReferenceUnits);
    ResetSettingsWithShortTimeouts();
    SetReferenceManager(&manager_);
  }
  void TearDown() override {
    collections_.clear();
    SetReferenceManager(nullptr);
    runner_.reset();
    ResetReferentSettings();
  }

  // A named collection of TFoo items, freed with the test.
  TReferentCollection& AddCollection(const std::string& name) {
    collections_.emplace_back(NewFooCollection());
    collections_.back()->SetName(name);
    return *collections_.back();
  }

  TestReferenceManager& Manager() { return manager_; }

  // Runs `body` as a task named `name` and gives the code of what it raised:
  // 0 for nothing, the code of an error-library or framework exception, -1
  // for any other exception.
  int32_t CodeOf(const std::function<void()>& body, const char* name = "test task") {
    int32_t code = 0;
    Lib().Run(
        [&] {
          try {
            body();
          } catch (const ProcessErrorException& e) {
            code = e.GetErrorCode();
          } catch (const EBaseReferentException& e) {
            code = e.Code();
          } catch (const Exception&) {
            code = -1;
          }
        },
        name);
    return code;
  }

 private:
  TestReferenceManager manager_;
  std::unique_ptr<UnitRunner> runner_;
  // Declared last: freed first, while the manager and the units still live.
  std::vector<TOwned<TReferentCollection>> collections_;
};

}  // namespace qx::testing
