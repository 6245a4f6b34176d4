/*
 * Tests the shared query routines against a recording driver. ScriptDriver stores the lines and
 * the argument text of every batch that executeQueryText or openQueryText hands on, so the tests
 * can compare how a script was split. QueryParamsTest fills a parameter collection from argument
 * arrays and reads back each parameter's field type, variant type and text. Only the database
 * "Main" gets a transaction manager, so calls for "Other" show what happens when a database has
 * none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/qxDataBaseIntf.h"
#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"
#include "platform/data/DBParams.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using ::testing::StartsWith;

using Batches = std::vector<std::vector<std::string>>;

// Copies a string list into a vector, so recorded batches compare with EXPECT_EQ against plain
// nested vectors.
std::vector<std::string> LinesOf(const TStringList& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// Builds the TStringList the routines take. Callers dereference the temporary, which lives until
// the end of the full expression that uses it.
std::unique_ptr<TStringList> ListOf(const std::vector<std::string>& lines) {
  auto list = std::make_unique<TStringList>();
  for (const std::string& line : lines) list->Add(line);
  return list;
}

// Records what it is asked to run. A batch answers its number of lines, and
// a batch whose first line is "FAIL" raises.
class ScriptDriver final : public TQXDBIntf {
 public:
  const char* ClassName() const override { return "TScriptDriver"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  // Called once per batch that executeQueryText splits off. Answering the line count shows which
  // batch's result came back: batches {"a"} and {"b","c"} give 2.
  int32_t internalExecuteQueryText(const std::string&, const TStringList& lines,
                                   ArrayOfConst args) const override {
    batches.push_back(LinesOf(lines));
    batchArgs.push_back(ArrayOfConstToStr(args));
    // The batch is recorded before the throw, so a failing batch still appears in `batches`.
    if (lines.Count() > 0 && lines.Strings(0) == "FAIL") throw EQXDBIntfError("batch failed");
    return lines.Count();
  }
  // openQueryText ends here rather than in internalExecuteQueryText. Its lines are therefore
  // recorded unsplit, and the shared `link` comes back so its identity can be checked.
  Ref<IDataSetLink> executeQuery(const std::string&, const TStringList& lines,
                                 ArrayOfConst args) const override {
    batches.push_back(LinesOf(lines));
    batchArgs.push_back(ArrayOfConstToStr(args));
    return link;
  }
  // A start only sets the flag. That is enough for the manager's state checks when a transaction
  // starts on another thread.
  void InternalStartTransaction(const std::string&) const override { inTransaction = true; }
  bool InternalIsInTransaction(const std::string&) const override { return inTransaction; }

  // These members are mutable because the overridden driver methods are const.
  mutable Batches batches;
  mutable std::vector<std::string> batchArgs;
  mutable bool inTransaction = false;
  Ref<IDataSetLink> link = MakeRef<TDataSetLink>(nullptr);
};

const UnitEntry kQueryUnits[] = {errorsUnit, qxDataBaseIntfUnit};

class QueryScriptTest : public ::testing::Test {
 protected:
  QueryScriptTest() { driver_.createTransactionManager("Main"); }

  // runner_ is declared before driver_, so it is constructed first and destroyed last.
  UnitRunner runner_{kQueryUnits};
  ScriptDriver driver_;
};

struct ScriptCase {
  const char* name;
  std::vector<std::string> script;
  Batches batches;
};

TEST_F(QueryScriptTest, GoLinesSplitTheScriptIntoBatches) {
  const ScriptCase cases[] = {
      {"no GO at all", {"select 1", "from t"}, {{"select 1", "from t"}}},
      {"GO between", {"a", "GO", "b", "c"}, {{"a"}, {"b", "c"}}},
      {"GO in any case", {"a", "go", "b", "Go", "c", "gO"}, {{"a"}, {"b"}, {"c"}}},
      {"GO at the end", {"a", "GO"}, {{"a"}}},
      {"GO with blanks or more is a line", {" GO", "GO ", "GO;", "\tGO"}, {{" GO", "GO ", "GO;", "\tGO"}}},
      {"GO inside a word or a string",
       {"GOTO", "insert into t values ('GO')", "GO"},
       {{"GOTO", "insert into t values ('GO')"}}},
      {"empty batches are skipped", {"GO", "a", "GO", "GO", "b"}, {{"a"}, {"b"}}},
      {"an empty line is a line", {"GO", "", "GO"}, {{""}}},
      {"only GO lines", {"GO", "go", "GO"}, {}},
      {"nothing", {}, {}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.batches.clear();
    const int32_t result = driver_.executeQueryText("Main", *ListOf(c.script), {});
    EXPECT_EQ(driver_.batches, c.batches);
    // The script's result is the last batch's line count. "empty batches are skipped" runs {"a"}
    // and then {"b"}, giving 1, while "only GO lines" runs nothing, giving -1.
    const int32_t expected = c.batches.empty() ? -1 : static_cast<int32_t>(c.batches.back().size());
    EXPECT_EQ(result, expected) << "the last batch's result, -1 when none ran";
  }
}

TEST_F(QueryScriptTest, EveryBatchGetsTheSameArguments) {
  const std::string name = "x";
  // Every batch receives the whole argument array, unchanged.
  driver_.executeQueryText("Main", *ListOf({"a", "GO", "b"}), {7, name});
  EXPECT_EQ(driver_.batchArgs, (std::vector<std::string>{"7, x", "7, x"}));
}

TEST_F(QueryScriptTest, AFailingBatchEndsTheScript) {
  EXPECT_EQ(MessageOf<EQXDBIntfError>([&] {
              // FAIL is the second batch, so the exception stops the script before batch "c" is
              // ever run.
              driver_.executeQueryText("Main", *ListOf({"a", "GO", "FAIL", "GO", "c"}), {});
            }),
            "batch failed");
  EXPECT_EQ(driver_.batches, (Batches{{"a"}, {"FAIL"}}));
}

TEST_F(QueryScriptTest, AnotherThreadsTransactionStopsTheScriptBeforeAnyBatch) {
  // The joined thread ends with its level still open. The manager therefore counts a level owned
  // by another thread, and the check made before the first batch raises.
  std::thread([&] { driver_.getTransactionManager("Main")->StartTransaction(false, "test", false); }).join();
  EXPECT_THROW(driver_.executeQueryText("Main", *ListOf({"a"}), {}), EOtherTransactionExists);
  EXPECT_TRUE(driver_.batches.empty());
}

TEST_F(QueryScriptTest, ADatabaseWithoutManagerIsRefusedOnlyWhenABatchRuns) {
  // A script of only GO lines runs no batch, so it never looks for a manager and answers -1. A
  // real line is refused.
  EXPECT_EQ(driver_.executeQueryText("Other", *ListOf({"GO"}), {}), -1);
  EXPECT_THROW(driver_.executeQueryText("Other", *ListOf({"a"}), {}), EQXDBIntfError);
  EXPECT_TRUE(driver_.batches.empty());
}

TEST_F(QueryScriptTest, OpenQueryTextSplitsAtEveryLineEndAndKeepsGo) {
  // "\r\n", a lone "\r" and a lone "\n" each end a line. GO survives as a line because
  // openQueryText passes the text straight to executeQuery, without splitting it into batches.
  Ref<IDataSetLink> link = driver_.openQueryText("Main", "select *\r\nfrom t\rwhere a = :a\nGO", {3});
  EXPECT_EQ(link, driver_.link);
  EXPECT_EQ(driver_.batches, (Batches{{"select *", "from t", "where a = :a", "GO"}}));
  EXPECT_EQ(driver_.batchArgs, (std::vector<std::string>{"3"}));
}

// ---------------------------------------------------------------------------
// Arguments into parameters

class BlobData final : public TInterfacedObject, public IQXBlobData {
 public:
  // Holds the bytes that SetBlobParam copies, Size() of them, embedded zeros included.
  explicit BlobData(std::string bytes) : bytes_(std::move(bytes)) {}
  const void* Data() override { return bytes_.data(); }
  int32_t Size() override { return static_cast<int32_t>(bytes_.size()); }

 private:
  std::string bytes_;
};

// An interface that is not blob data, used by the case that must be refused.
class PlainInterface final : public TInterfacedObject {};

class QueryParamsTest : public ::testing::Test {
 protected:
  // Exactly one parameter per argument, empty and of `type`.
  TParams& ParamsFor(size_t count, TFieldType type = ftUnknown) {
    // Parameters are named P0, P1 and so on, one per expected argument.
    params_->Clear();
    for (size_t i = 0; i < count; ++i) params_->CreateParam(type, "P" + std::to_string(i));
    return *params_;
  }
  // One parameter per argument, each holding "old".
  TParams& OldParamsFor(size_t count) {
    ParamsFor(count);
    // The "old" value lets a test tell an untouched parameter from a set one.
    for (int32_t i = 0; i < params_->Count(); ++i) Param(i).SetAsString("old");
    return *params_;
  }
  TParam& Param(int32_t i) { return *params_->Items(i); }

  TOwned<TParams> params_{new TParams()};
};

struct ParamCase {
  const char* name;
  TVarRec argument;
  TFieldType dataType;
  TVarType varType;
  std::string text;
};

TEST_F(QueryParamsTest, EachValueClassSetsItsKindOfParameter) {
  static const std::string ansi = "abc";
  static const std::u16string wide = u"Gr\u00FC\u00DFe \u4E2D";
  static const int64_t big = int64_t{1} << 40;
  static const double half = 2.5;
  // The blob holds an embedded zero byte. All three bytes reach the parameter because Size() sets
  // the copy length, not a terminator.
  static const Ref<IInterface> blob = MakeRef<BlobData>(std::string("a\0b", 3));
  const ParamCase cases[] = {
      {"string", TVarRec(ansi), ftString, varString, "abc"},
      {"zero-terminated string", TVarRec("xyz"), ftString, varString, "xyz"},
      // Wide text reaches the parameter as wide text: the driver reads it
      // back in its own encoding.
      {"wide string", TVarRec(wide), ftWideString, varOleStr,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE4\xB8\xAD"},
      {"wide character", TVarRec(u'\u00DF'), ftWideString, varOleStr, "\xC3\x9F"},
      {"zero-terminated wide string", TVarRec(u"w\u00E9"), ftWideString, varOleStr, "w\xC3\xA9"},
      {"integer", TVarRec(-5), ftLargeint, varInt64, "-5"},
      {"64-bit integer", TVarRec(big), ftLargeint, varInt64, "1099511627776"},
      {"float", TVarRec(half), ftFloat, varDouble, "2.5"},
      {"blob", TVarRec(blob.get()), ftString, varString, std::string("a\0b", 3)},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ParamsFor defaults to ftUnknown, so the field type comes from the argument alone. Even a
    // plain int such as -5 ends as ftLargeint with varInt64.
    TQXDBIntf::queryParamToParamsCollection({c.argument}, ParamsFor(1));
    EXPECT_EQ(Param(0).DataType(), c.dataType);
    EXPECT_EQ(Param(0).Value().VarType(), c.varType);
    EXPECT_EQ(Param(0).AsString(), c.text);
  }
}

TEST_F(QueryParamsTest, WideTextKeepsEveryCharacter) {
  const std::u16string wide = u"\u0416\u00E9\U0001F600";
  TQXDBIntf::queryParamToParamsCollection({wide}, ParamsFor(1));
  EXPECT_EQ(Param(0).Value().AsWideString(), wide);
}

TEST_F(QueryParamsTest, TextKeepsAFixedLengthCharacterType) {
  const std::string text = "abc";
  // A parameter created as ftFixedChar keeps that type when text is set into it.
  TQXDBIntf::queryParamToParamsCollection({text}, ParamsFor(1, ftFixedChar));
  EXPECT_EQ(Param(0).DataType(), ftFixedChar);
  EXPECT_EQ(Param(0).AsString(), "abc");
}

TEST_F(QueryParamsTest, NilPointerClearsAndNilInterfaceKeepsTheValue) {
  // A null pointer clears the parameter. A null interface takes the blob path, which returns early
  // and leaves "old" in place.
  TQXDBIntf::queryParamToParamsCollection({nullptr, static_cast<IInterface*>(nullptr)}, OldParamsFor(2));
  EXPECT_TRUE(Param(0).IsNull());
  EXPECT_EQ(Param(1).AsString(), "old");
}

TEST_F(QueryParamsTest, ArgumentsThatAreNoQueryValueAreRefused) {
  static const int marker = 0;
  const Ref<IInterface> plain = MakeRef<PlainInterface>();
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] {
                // The first argument, 5, is accepted. The non-null pointer in second place fails
                // the assertion, whose message continues after " (".
                TQXDBIntf::queryParamToParamsCollection({5, &marker}, ParamsFor(2));
              }),
              StartsWith("TQXDBIntf.queryParamToParamsCollection: pointer params must be null ("));
  EXPECT_EQ(MessageOf<Exception>([&] {
              // The index in the message is zero-based, so the third argument reports "param 2".
              TQXDBIntf::queryParamToParamsCollection({1, 2, plain.get()}, ParamsFor(3));
            }),
            "TqxdbSQLite.saveStatementParam: unknown interface kind at param 2");
  const struct {
    TVarRec argument;
    const char* valueClass;
  } unsupported[] = {{true, "0"},
                     {'c', "0"},
                     {&TParam::StaticClassInfo(), "5"},
                     {static_cast<TObject*>(params_.get()), "6"}};
  for (const auto& c : unsupported) {
    SCOPED_TRACE(c.valueClass);
    EXPECT_EQ(
        MessageOf<EQXDBIntfError>(
            [&] { TQXDBIntf::queryParamToParamsCollection({c.argument}, ParamsFor(1)); }),
        std::string("(TQXDBIntf.queryParamToParamsCollection) Param type unsupported: ") + c.valueClass);
  }
}

TEST_F(QueryParamsTest, ACountMismatchFailsBeforeAnyParameterIsSet) {
  // One argument meets zero and then two parameters. The count assertion runs before any parameter
  // is set, so with two parameters P0 still holds "old".
  for (size_t count : {0u, 2u}) {
    SCOPED_TRACE(count);
    EXPECT_THAT(MessageOf<EAssertionFailed>(
                    [&] { TQXDBIntf::queryParamToParamsCollection({9}, OldParamsFor(count)); }),
                StartsWith("TQXDBIntf.queryParamToParamsCollection: params count mistmatch ("));
    if (count > 0) {
      EXPECT_EQ(Param(0).AsString(), "old");
    }
  }
}

}  // namespace
}  // namespace qx
