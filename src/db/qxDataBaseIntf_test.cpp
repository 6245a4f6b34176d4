/*
 * Tests the database interface layer. The tests cover the driver registry, how a file is matched
 * to the first registered driver whose signature it begins with, and the copier registry. They
 * also cover the per-name transaction managers that open and close maintain, the translation of
 * errors on open, and concurrent use of both registries. Finally, they check the messages the base
 * driver raises for operations it leaves to descendants. Each fixture starts the errors and
 * qxDataBaseIntf units through a UnitRunner, which shuts them down when it goes.
 */
#include "qxDataBaseIntf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"
#include "platform/data/DB.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

using ::testing::HasSubstr;
using testing::MessageOf;
using ::testing::StartsWith;

TEST(qxDataBaseIntf, StartUpLoadsTheErrorLibraryAndRegistersTheFormatException) {
  // Starting the units loads the error library, and the check then asks Halvex32Control whether
  // stack traces of the format exception are ignored.
  static const UnitEntry units[] = {errorsUnit, qxDataBaseIntfUnit};
  UnitRunner runner(units);
  ASSERT_TRUE(ErrorsLibraryLoaded());
  EXPECT_TRUE(testing::Halvex32Control().IgnoresStackOf("EQXDBIntfUnsupportedDbFormat"));
}

// The maps' inline order agrees with CompareText, so a name is found under
// any letter case and maps keep the order they always had.
TEST(qxDataBaseIntf, NamesAreOrderedAsCompareText) {
  // The pairs sit at the edges of case folding: equal names in different case, prefixes, digits,
  // punctuation that lies next to the letters in ASCII, the empty name and high bytes.
  const std::pair<const char*, const char*> pairs[] = {
      {"Main", "MAIN"}, {"main", "mainx"}, {"Main2", "main1"}, {"a_b", "A[B"}, {"ab", "aB"},
      {"", "a"},        {"z", "{"},        {"\xe4x", "\xc4x"}, {"@", "a"},     {"bench", "Bench"}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " / " + b);
    // Checking both directions means that a pair equal apart from case must be less in neither
    // order, just as CompareText returns 0 for it.
    EXPECT_EQ(TDBNameLess{}(a, b), CompareText(a, b) < 0);
    EXPECT_EQ(TDBNameLess{}(b, a), CompareText(b, a) < 0);
  }
}

// A driver that knows its files by a signature at their start.
class SignatureDriver final : public TQXDBIntf {
 public:
  SignatureDriver(const char* name, std::string signature) : name_(name), signature_(std::move(signature)) {}
  const char* ClassName() const override { return name_; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }
  // The signature's bytes are compared with the start of the file, so a file shorter than the
  // signature is refused.
  bool isDataBaseFile(const std::string& fileName) const override {
    return fileStartsWith(fileName, signature_);
  }

 private:
  const char* name_;
  std::string signature_;
};

// Function-local statics give each driver one fixed address, and the registry and the expectations
// compare drivers by that pointer.
const SignatureDriver* LongDriver() {
  static const SignatureDriver driver("TLongDriver", "LONGSIG");
  return &driver;
}
const SignatureDriver* ShortDriver() {
  // This signature is a prefix of the long one, so every file the long driver accepts is also
  // accepted here, and registration order decides between them.
  static const SignatureDriver driver("TShortDriver", "LONG");
  return &driver;
}
const SignatureDriver* BinaryDriver() {
  // The explicit length of 4 keeps the embedded zero byte, where a C-string constructor would
  // stop.
  static const SignatureDriver driver("TBinaryDriver", std::string("\x69\xC3\x00\xAF", 4));
  return &driver;
}

class TestCopier : public TQXDBCopier {
 public:
  const char* ClassName() const override { return "TTestCopier"; }
};

const UnitEntry kUnits[] = {errorsUnit, qxDataBaseIntfUnit};

class DataBaseIntfTest : public ::testing::Test {
 protected:
  // Declared before dir_, so the units start first and are shut down only after the temporary
  // directory is gone.
  UnitRunner runner_{kUnits};
  testing::ScopedTempDir dir_;
};

class RegisteredDriversTest : public DataBaseIntfTest {
 protected:
  // Registering long, then short, then bin sets the order in which findQXDBFormat asks the
  // drivers.
  RegisteredDriversTest() {
    registerDriver("long", LongDriver());
    registerDriver("short", ShortDriver());
    registerDriver("bin", BinaryDriver());
  }
};

TEST_F(RegisteredDriversTest, AFileGoesToTheFirstRegisteredDriverThatAcceptsIt) {
  struct Case {
    std::string content;
    const TQXDBIntf* driver;  // null: no driver accepts the file
  };
  const Case cases[] = {
      {"LONGSIG", LongDriver()},           // exactly the signature
      {"LONGSIG and more", LongDriver()},  // also accepted by the later short driver
      {"LONGSI", ShortDriver()},           // one byte too short for the first
      {"LONG", ShortDriver()},             // exactly the second signature
      {"LON", nullptr},                    // shorter than every signature
      {"", nullptr},
      {"longsig", nullptr},                                  // compared byte for byte
      {std::string("\x69\xC3\x00\xAF", 4), BinaryDriver()},  // a zero byte inside
      {std::string("\x69\xC3\x01\xAF", 4), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    const std::string file = dir_.WriteFile("db", c.content);
    if (c.driver) {
      EXPECT_EQ(TQXDBIntf::findQXDBFormat(file), c.driver);
    } else {
      // When no driver accepts the file, the message carries the full path as given.
      EXPECT_EQ(MessageOf<EQXDBIntfUnsupportedDbFormat>([&] { TQXDBIntf::findQXDBFormat(file); }),
                "(TQXDBIntf.findQXDBFormat) File is not QXDB: " + file);
    }
  }
}

TEST_F(RegisteredDriversTest, AFileThatCannotBeOpenedEndsTheSearchWithItsError) {
  // The open error propagates as it is; the search neither moves on to the next driver nor reports
  // an unsupported format.
  EXPECT_THROW(TQXDBIntf::findQXDBFormat(dir_ / "missing"), EFOpenError);
}

TEST_F(RegisteredDriversTest, ADriverRegisteredAgainUnderAnyNameKeepsItsPlace) {
  // Neither a known driver under a new name nor a known name with another driver adds or reorders
  // an entry, so the first registration stays.
  registerDriver("again", LongDriver());
  registerDriver("long", ShortDriver());
  const auto drivers = RegisteredDrivers();
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0], std::make_pair(std::string("long"), static_cast<const TQXDBIntf*>(LongDriver())));
  EXPECT_EQ(drivers[1], std::make_pair(std::string("short"), static_cast<const TQXDBIntf*>(ShortDriver())));
}

// Both registrations are kept, each under a key made of the two drivers' ClassName joined by "->".
TEST_F(DataBaseIntfTest, CopiersAreKeyedByTheClassNamesOfTheirPairWithoutDuplicateCheck) {
  static const TestCopier copier;
  registerCopier(LongDriver(), ShortDriver(), &copier);
  registerCopier(LongDriver(), ShortDriver(), &copier);
  const auto copiers = RegisteredCopiers();
  ASSERT_EQ(copiers.size(), 2u);
  EXPECT_EQ(copiers[0].first, "TLongDriver->TShortDriver");
  EXPECT_EQ(copiers[0].second, &copier);
}

TEST_F(DataBaseIntfTest, DriversMayRegisterWhileOthersReadTheRegistry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::unique_ptr<SignatureDriver>> drivers;
  for (int i = 0; i < kThreads * kPerThread; ++i)
    drivers.push_back(std::make_unique<SignatureDriver>("TMany", "x"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread registers its own 50 drivers under one shared name, re-registers its first
    // driver every time and reads the list in between.
    threads.emplace_back([&drivers, first = t * kPerThread] {
      for (int i = first; i < first + kPerThread; ++i) {
        registerDriver("many", drivers[static_cast<size_t>(i)].get());
        registerDriver("many", drivers[static_cast<size_t>(first)].get());
        RegisteredDrivers();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Distinct drivers each get an entry even under the same name, while repeats add none, so 4 × 50
  // gives 200.
  EXPECT_EQ(RegisteredDrivers().size(), drivers.size());
}

TEST_F(DataBaseIntfTest, TheRegistriesAreFreedAtShutDown) {
  registerDriver("long", LongDriver());
  // Finalizing shuts the units down early, so a fresh start of the unit must begin with an empty
  // driver registry.
  runner_.Finalize();
  static const UnitEntry units[] = {qxDataBaseIntfUnit};
  UnitRunner again(units);
  EXPECT_TRUE(RegisteredDrivers().empty());
}

// A driver whose open is scripted by the test: it records the configuration
// it is given, may keep one of its own, and may fail.
class OpenDriver final : public TQXDBIntf {
 public:
  const char* ClassName() const override { return "TOpenDriver"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }
  // Returns kept, which stays null unless a test sets it; openDataBase then builds the
  // configuration from file and password.
  Ref<IQXDatabaseConfig> getDataBaseConfig(const std::string&) const override { return kept; }
  void openQXDataBase(const std::string&, const Ref<IQXDatabaseConfig>& config) const override {
    opened = config;
    if (failure) failure();
  }
  void closeQXDataBase(const std::string& db) const override { closed += db + ";"; }

  // Mutable because the driver's methods are const and one static object serves every test, so the
  // fixture resets these fields around each test.
  mutable Ref<IQXDatabaseConfig> kept;
  mutable Ref<IQXDatabaseConfig> opened;
  mutable std::function<void()> failure;
  mutable std::string closed;
};

class OpenDataBaseTest : public DataBaseIntfTest {
 protected:
  OpenDataBaseTest() {
    driver_.kept = nullptr;
    driver_.opened = nullptr;
    driver_.failure = nullptr;
    driver_.closed.clear();
  }
  // Dropping the references at teardown keeps configurations and failure lambdas from outliving
  // the test inside the static driver.
  ~OpenDataBaseTest() override {
    driver_.kept = nullptr;
    driver_.opened = nullptr;
    driver_.failure = nullptr;
  }

  // A single static driver keeps one address for the registry and the managers across tests.
  static OpenDriver& Driver() {
    static OpenDriver driver;
    return driver;
  }
  OpenDriver& driver_ = Driver();
};

TEST_F(OpenDataBaseTest, OpensWithAConfigurationOfFileAndPasswordAndAFreshManager) {
  driver_.openDataBase("a.db", "secret", "Main");
  ASSERT_TRUE(driver_.opened);
  EXPECT_EQ(driver_.opened->FileName(), "a.db");
  EXPECT_EQ(driver_.opened->Password(), "secret");
  // A configuration built from file and password has zero and empty for its other two values.
  EXPECT_EQ(driver_.opened->IntValue(), 0);
  EXPECT_EQ(driver_.opened->StrValue(), "");

  // Manager lookup ignores the case of the name, and opening the same name again installs a new
  // manager, so the earlier one no longer compares equal.
  const Ref<ITransactionManager> first = driver_.getTransactionManager("MAIN");
  EXPECT_EQ(first, driver_.getTransactionManager("main"));
  driver_.openDataBase("a.db", "secret", "main");
  EXPECT_FALSE(first == driver_.getTransactionManager("Main"));
}

TEST_F(OpenDataBaseTest, TheDriversOwnConfigurationWinsOverFileAndPassword) {
  // When getDataBaseConfig returns a configuration, openDataBase passes that very object to
  // openQXDataBase.
  driver_.kept = CreateDatabaseConfig("kept.db", "kept", 7, "x");
  driver_.openDataBase("a.db", "secret", "Main");
  EXPECT_EQ(driver_.opened, driver_.kept);
}

TEST_F(OpenDataBaseTest, APlatformErrorBecomesCannotOpenAndTheManagerStays) {
  // EFOpenError is rethrown as EQXDBIntfCannotOpenDbFile with the same message, and the name's
  // manager still exists afterwards; other exception types pass through unchanged.
  driver_.failure = [] { throw EFOpenError("Cannot open file \"a.db\""); };
  EXPECT_EQ(MessageOf<EQXDBIntfCannotOpenDbFile>([&] { driver_.openDataBase("a.db", "", "Main"); }),
            "Cannot open file \"a.db\"");
  EXPECT_TRUE(driver_.getTransactionManager("Main"));

  driver_.failure = [] { throw std::runtime_error("not the platform's"); };
  EXPECT_THROW(driver_.openDataBase("a.db", "", "Main"), std::runtime_error);
}

TEST_F(OpenDataBaseTest, CloseForgetsTheManagerBeforeClosing) {
  driver_.openDataBase("a.db", "", "Main");
  // Closing by the upper-case name removes the manager regardless of case and passes the name as
  // given to closeQXDataBase.
  driver_.closeDataBase("MAIN");
  EXPECT_EQ(driver_.closed, "MAIN;");
  EXPECT_EQ(MessageOf<EQXDBIntfError>([&] { driver_.getTransactionManager("Main"); }),
            "No requested transaction manager for Main by TOpenDriver");
  // Removing a name that has no manager raises nothing.
  TQXDBIntf::removeTransactionManager("Main");  // nothing left to remove
}

TEST_F(OpenDataBaseTest, AManagerAnswersOnlyTheDriverThatCreatedIt) {
  driver_.openDataBase("a.db", "", "Main");
  // A manager remembers the driver that created it, and a lookup through another driver raises
  // ETransactionException naming both.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { LongDriver()->getTransactionManager("Main"); }),
            "Transaction manager was created for TOpenDriver(Main) but called for TLongDriver");
}

// Two threads share each database name, so one may remove the manager between the other's create
// and get; the catch absorbs only that case.
TEST_F(OpenDataBaseTest, ManagersMayComeAndGoOnSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string db = "db" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        driver_.createTransactionManager(db);
        try {
          driver_.getTransactionManager(db);
        } catch (const EQXDBIntfError&) {
          // removed by the other thread of the pair meanwhile
        }
        TQXDBIntf::removeTransactionManager(db);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each create is followed by a removal on the same thread, so no manager is left once every
  // thread has finished.
  EXPECT_THROW(driver_.getTransactionManager("db0"), EQXDBIntfError);
}

TEST(qxDataBaseIntfBase, IsKindOfFollowsTheClassParents) {
  const TQXDBIntf* base = TQXDBIntf::Class();
  // isKindOf follows ClassParent upward: the base is an ancestor of every driver, a sibling driver
  // is not, and the base is not a kind of its descendant.
  EXPECT_TRUE(LongDriver()->isKindOf("", base));
  EXPECT_TRUE(LongDriver()->isKindOf("", LongDriver()));
  EXPECT_FALSE(LongDriver()->isKindOf("", ShortDriver()));
  EXPECT_FALSE(base->isKindOf("", LongDriver()));
}

TEST(qxDataBaseIntfBase, RefusesWhatItGivesNoBodyFor) {
  const TQXDBIntf* base = LongDriver();
  TStringList lines;
  const TFieldDefs fieldDefs;
  const std::string db = "Main";
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  // Every operation the base leaves abstract raises EAbstractError, whose message contains "."
  // followed by the operation name and a colon.
  const Case abstract[] = {
      {"internalExecuteQueryText", [&] { base->internalExecuteQueryText(db, lines, {}); }},
      {"internalListdbQueryParam", [&] { base->internalListdbQueryParam(db, lines, lines); }},
      {"openQXDataBase", [&] { base->openQXDataBase(db, nullptr); }},
      {"closeQXDataBase", [&] { base->closeQXDataBase(db); }},
      {"InternalStartTransaction", [&] { base->InternalStartTransaction(db); }},
      {"InternalCommit", [&] { base->InternalCommit(db); }},
      {"InternalRollback", [&] { base->InternalRollback(db); }},
      {"InternalIsInTransaction", [&] { base->InternalIsInTransaction(db); }},
      {"isDataBaseFile", [&] { TQXDBIntf::Class()->isDataBaseFile("a.db"); }},
      {"createDataBase", [&] { base->createDataBase("a.db", ""); }},
      {"createTable", [&] { base->createTable(db, "T", fieldDefs); }},
      {"setTableIndexFields", [&] { base->setTableIndexFields(db, nullptr, lines); }},
      {"getTableIndex", [&] { base->getTableIndex(db, nullptr, lines); }},
      {"checkDataBase", [&] { base->checkDataBase(nullptr, db); }},
      {"getVersionManager", [&] { base->getVersionManager(db); }},
      {"executeQuery", [&] { base->executeQuery(db, lines, {}); }},
      {"executeQueryDirect", [&] { base->executeQueryDirect(db, lines, {}); }},
      {"attachDataBase", [&] { base->attachDataBase(db, "b.db", "b"); }},
      {"attachDataBaseChecked", [&] { base->attachDataBaseChecked(db, "b.db", "b"); }},
      {"getTableList", [&] { base->getTableList(db, "", lines); }},
      {"openTable", [&] { base->openTable(db, "T"); }},
      {"setNotifier", [&] { base->setNotifier(db, nullptr); }},
  };
  for (const Case& c : abstract) {
    SCOPED_TRACE(c.operation);
    EXPECT_THAT(MessageOf<EAbstractError>(c.call), HasSubstr(std::string(".") + c.operation + ":"));
  }

  // These operations raise their own messages, built from the runtime ClassName (TLongDriver here)
  // and, for backup, from the arguments.
  EXPECT_EQ(MessageOf<EQXDBIntfError>([&] { base->qxDataBaseInfo(db, lines); }),
            "TLongDriver.qxDataBaseInfo: unable to load database info");
  EXPECT_EQ(MessageOf<EQXDBIntfError>([&] { base->backupDataBase(db, "b.db"); }),
            "TLongDriver.backupDataBase('Main', 'b.db'): unable to backup database");
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { base->findKey(db, nullptr, {}); }),
              StartsWith("TQXDBIntf.findKey: not implemented ("));
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { base->ClearTable(db, "T"); }),
              StartsWith("ClearTable wasn't implemented ("));
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { base->setReadOnly(db, true); }),
              StartsWith("ReadOnly mode don't supported ("));
  // Only true is refused; false and the remaining calls do nothing and return null or false.
  EXPECT_NO_THROW(base->setReadOnly(db, false));
  EXPECT_NO_THROW(base->setDataBaseConfig(db, nullptr));
  EXPECT_FALSE(base->getDataBaseConfig(db));
  EXPECT_FALSE(base->getTransactionInfo(db));
  EXPECT_FALSE(base->getDataBaseCheck(db));
  EXPECT_FALSE(base->executeQueryData(db, lines, {}));
}

}  // namespace
}  // namespace qx
