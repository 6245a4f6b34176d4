// The error framework against the error-library stand-in. Built once per
// library version (HALVEX32_FILE names the variant beside the program):
// the expectations that depend on the version follow its feature bits.
#include "errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

class ErrorFramework : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name is set only while nothing is loaded, so a library loaded by an earlier suite in the
    // same process is kept rather than renamed.
    if (!ErrorsLibraryLoaded()) SetErrorsLibraryName(HALVEX32_FILE);
    LoadErrorsLibrary();
  }
  void SetUp() override { hx.Reset(); }

  // Makes NeedProcessForCode answer `need` for the code.
  static void SetNeed(int32_t code, bool need) {
    // Both branches overwrite what an earlier call set for the same code, so rows that reuse a
    // code in a loop do not carry settings into each other.
    if (need)
      ClearErrorSpecials(code);
    else
      IgnoreError(code);
  }

  // The trailing newline is part of the match, so "ExceptError(50)" cannot be found inside
  // "ExceptError(500)".
  bool Traced(const std::string& call) { return hx.Trace().find(call + "\n") != std::string::npos; }

  // The library's trace without the log trims, which come when they are due.
  std::string TraceWithoutTrims() {
    std::string trace = hx.Trace();
    const std::string trim = "CutErrorFileIfNeed\n";
    // Each search restarts from the front because erasing shifts the later positions; the loop
    // ends once no trim is left.
    for (size_t at; (at = trace.find(trim)) != std::string::npos;) trace.erase(at, trim.size());
    return trace;
  }

  testing::Halvex32Control hx;
  // Initialised when the fixture is constructed, which is after SetUpTestSuite has loaded the
  // library, so it holds the loaded variant's bits.
  const uint32_t features = ErrorsLibraryFeatures();
};

// One row of DecisionTable: the entry point, the code and the descriptor's raise flag, the
// library's answers set beforehand (need, libraryRaise), and the outcomes: reported means one
// record reached the library, raised means a ProcessErrorException escaped.
struct DecisionCase {
  enum Entry { kProcessError, kProcessFormatError, kDescriptor } entry;
  int32_t code;
  bool raiseFlag;  // the descriptor's
  bool need;
  bool libraryRaise;
  bool reported;
  bool raised;
};

TEST_F(ErrorFramework, DecisionTable) {
  using C = DecisionCase;
  // Fields run entry, code, raise flag, need, library raise, reported, raised; for example the
  // second row reports 500 through ProcessError with need on and the library asking to raise, so
  // it expects one record and an exception.
  const DecisionCase cases[] = {
      // Plain reports: always reported, raised when the library asks.
      {C::kProcessError, 500, false, true, false, true, false},
      {C::kProcessError, 500, false, true, true, true, true},
      {C::kProcessError, 500, false, false, true, true, true},
      {C::kProcessError, 50, false, true, true, true, true},
      {C::kProcessFormatError, 500, false, false, false, true, false},
      {C::kProcessFormatError, 500, false, true, true, true, true},
      // Descriptors below 100: never raised.
      {C::kDescriptor, 50, false, false, true, false, false},
      {C::kDescriptor, 50, false, true, true, true, false},
      {C::kDescriptor, 50, true, false, true, true, false},
      {C::kDescriptor, 50, true, true, false, true, false},
      // Descriptors of 100 and above: raised exactly when the flag is on.
      {C::kDescriptor, 500, false, false, true, false, false},
      {C::kDescriptor, 500, false, true, true, true, false},
      {C::kDescriptor, 500, true, false, false, true, true},
      {C::kDescriptor, 500, true, true, false, true, true},
  };
  // The argument the formatting entries substitute for %s, so all three entries end with the same
  // text "Disk C failed".
  const std::string disk = "C";
  for (const DecisionCase& c : cases) {
    // All rows run in one test, so the trace labels any failure with the row's inputs.
    SCOPED_TRACE(::testing::Message() << "entry " << c.entry << " code " << c.code << " raise " << c.raiseFlag
                                      << " need " << c.need << " library raise " << c.libraryRaise);
    hx.Reset();
    SetNeed(c.code, c.need);
    hx.SetRaiseAnswer(c.libraryRaise);
    // Markers off, OS error kept, no repeat count and kind 0; only the descriptor entry reads it.
    TErrorDescriptor descriptor = {c.code, c.raiseFlag, false, false, false, 0, "Disk %s failed", 0};
    bool raised = false;
    try {
      switch (c.entry) {
        case C::kProcessError:
          ProcessError(c.code, "Disk C failed");
          break;
        case C::kProcessFormatError:
          ProcessFormatError(c.code, "Disk %s failed", {disk});
          break;
        case C::kDescriptor:
          ProcessErrorDescriptor(descriptor, {disk});
          break;
      }
    } catch (const ProcessErrorException& e) {
      raised = true;
      EXPECT_EQ(c.code, e.GetErrorCode());
      // The message is the code prefix followed by the text: code 500 gives "OrvelERR(500):Disk C
      // failed".
      EXPECT_EQ(Format("OrvelERR(%d):Disk C failed", {c.code}), e.Message());
    }
    EXPECT_EQ(c.raised, raised);
    // ASSERT stops the row before LastRecord is read when the record count is wrong.
    ASSERT_EQ(c.reported ? 1 : 0, hx.RecordCount());
    if (!c.reported) continue;
    std::string text;
    const tNewErrorInfo block = hx.LastRecord(&text);
    EXPECT_EQ("Disk C failed", text);
    EXPECT_EQ(kErrorInfoSize, block.size);
    EXPECT_EQ(c.code, block.code);
    const bool fromDescriptor = c.entry == C::kDescriptor;
    EXPECT_EQ(fromDescriptor ? efFromDescriptor : 0, block.flags);
    // Codes below 100 are sent as log records and the rest as errors: 50 gives ekLogRecord, 500
    // gives ekError.
    EXPECT_EQ(c.code < 100 ? ekLogRecord : ekError, block.kind);
    // Libraries before version 20 learn of a raising code beforehand.
    const bool announced = fromDescriptor && c.raiseFlag && c.code >= 100 && !(features & elfSilenceRequest);
    // For example a descriptor of 500 with the flag on, on a library without elfSilenceRequest,
    // expects "ExceptError(500)" in the trace.
    EXPECT_EQ(announced, Traced("ExceptError(" + IntToStr(c.code) + ")"));
  }
}

TEST_F(ErrorFramework, RaiseTakesTheLibraryText) {
  hx.SetRaiseAnswer(1);
  auto* library = static_cast<uint8_t*>(GetErrorInfoPtr());
  // The library's block is reached as raw bytes; this byte is preset so the check after the catch
  // shows it was rewritten to equal the byte at kLibRaiseOffset.
  library[kLibRaisedOffset] = 0x55;
  try {
    ProcessError(500, "x");
    FAIL();
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ("OrvelERR(500):x", e.Message());
    EXPECT_EQ(500, e.GetErrorCode());
  }
  EXPECT_EQ(library[kLibRaiseOffset], library[kLibRaisedOffset]);

  // A text beginning with the character of code 1 is used without a prefix.
  try {
    // The literal is split so the hex escape stops after one character; written together,
    // "\x01abc" would be read as a single escape.
    ProcessError(501,
                 "\x01"
                 "abc");
    FAIL();
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ("abc", e.Message());
    EXPECT_EQ(501, e.GetErrorCode());
  }
}

TEST_F(ErrorFramework, RepeatCountSilencesTheCode) {
  TErrorDescriptor limited = {600, false, true, true, false, 3, "limited %d", 0};
  // Five reports with i from 1 to 5 against a repeat count of 3.
  for (int32_t i = 1; i <= 5; ++i) ProcessErrorDescriptor(limited, {i});
  ASSERT_EQ(3, hx.RecordCount());
  // repeatCount is the descriptor's own atomic field, changed in place by the reports.
  EXPECT_EQ(1, limited.repeatCount.load());
  const bool libraryTakesSilence = features & elfSilenceRequest;
  for (int32_t i = 0; i < 3; ++i) {
    std::string text;
    const tNewErrorInfo block = hx.Record(i, &text);
    EXPECT_EQ("limited " + IntToStr(i + 1), text);
    EXPECT_EQ(ekLimitedError, block.kind);
    EXPECT_EQ(efFromDescriptor | efMarker1 | efMarker2, block.flags);
    // Libraries with elfSilenceRequest learn of the silence from the third block (i == 2) instead
    // of a separate call.
    EXPECT_EQ(libraryTakesSilence && i == 2 ? 1 : 0, block.silenceAfterThis);
  }
  // Older libraries get IgnoreError(600) from the framework between the second and the third
  // record.
  const std::string silenced = libraryTakesSilence ? "" : "IgnoreError(600)\n";
  EXPECT_EQ(
      "ProcessFormatErrorRec(600)\nProcessFormatErrorRec(600)\n" + silenced + "ProcessFormatErrorRec(600)\n",
      TraceWithoutTrims());
}

TEST_F(ErrorFramework, LongTextIsLoggedInFullForOlderLibraries) {
  const std::string longText(300, 'x');
  ProcessFormatError(500, "%s", {longText});
  // A 256-character text is expected to produce no full-text line on any variant.
  ProcessFormatError(501, "%s", {std::string(256, 'y')});
  const bool olderLibrary = !(features & elfFullText);
  // Older libraries (no elfFullText) get an extra log line "Full text for <code>: <text>"; newer
  // ones never do.
  EXPECT_EQ(olderLibrary, hx.Log().find("\nFull text for 500: " + longText + "\n") != std::string::npos)
      << hx.Log();
  EXPECT_EQ(std::string::npos, hx.Log().find("Full text for 501"));
  // A raised error carries the full text from newer libraries, the text of
  // the library's own block (255 characters) from older ones.
  hx.SetRaiseAnswer(1);
  try {
    ProcessFormatError(502, "%s", {longText});
    FAIL();
  } catch (const ProcessErrorException& e) {
    // For an older library the 300 x's are cut to their first 255 after the prefix.
    EXPECT_EQ("OrvelERR(502):" + (olderLibrary ? longText.substr(0, 255) : longText), e.Message());
  }
}

TEST_F(ErrorFramework, SavedContextServesTheNextReportOfItsThread) {
  // The save is made inside the handler, so it captures the exception being handled.
  const auto saveBoom = [] {
    try {
      throw Exception("boom");
    } catch (...) {
      SaveExceptionErrorInfo(1, true);
    }
  };
  saveBoom();
  // A report on another thread does not take this thread's saved context: its record has no
  // exception text.
  std::thread other([] { ProcessError(500, "other thread"); });
  other.join();
  ProcessError(500, "after");
  // The first report after the save used the context up, so this one carries none.
  ProcessError(500, "again");
  saveBoom();
  // A log record (code below 100) clears a pending saved context without carrying it, so the next
  // error carries none either.
  ProcessError(50, "a log record clears it");
  ProcessError(500, "no longer");

  ASSERT_EQ(5, hx.RecordCount());
  const struct {
    const char* text;
    const char* exceptionText;
  } expected[] = {{"other thread", ""},
                  {"after", "boom"},
                  {"again", ""},
                  {"a log record clears it", ""},
                  {"no longer", ""}};
  for (int32_t i = 0; i < 5; ++i) {
    std::string text;
    const tNewErrorInfo block = hx.Record(i, &text);
    EXPECT_EQ(expected[i].text, text);
    EXPECT_EQ(expected[i].exceptionText, block.exceptionText.str()) << text;
    // longMessageLength follows the exception text: 4 for "boom", 0 when empty.
    EXPECT_EQ(*expected[i].exceptionText ? 4 : 0, block.longMessageLength) << text;
  }
}

TEST_F(ErrorFramework, ReportInsideAHandlerCarriesTheException) {
  try {
    throw ProcessErrorException(700, "inner");
  } catch (...) {
    // Reported inside the handler, the error record carries the handled exception's text, the
    // caller frame and the exception address; the log record after it carries none of them.
    ProcessError(500, "outer");
    ProcessError(40, "log record");
  }
  const tNewErrorInfo error = hx.Record(0);
  EXPECT_EQ("OrvelERR(700):inner", error.exceptionText.str());
  EXPECT_NE(0u, error.callerFrame);
  EXPECT_NE(0u, error.exceptionAddress);
  const tNewErrorInfo log = hx.Record(1);
  EXPECT_EQ(0, log.exceptionText.length);
  EXPECT_EQ(0u, log.callerFrame);
}

TEST_F(ErrorFramework, SavedStateIsRestoredAndReRaised) {
  const ProcessErrorException* original = nullptr;
  std::unique_ptr<TErrorState> state;
  ProcessError(50, "before");
  // The block begins with a short string; its text is kept to check that the restore puts it back.
  const std::string before = reinterpret_cast<const TShortString*>(GetErrorInfoPtr())->str();
  try {
    throw ProcessErrorException(700, "first");
  } catch (const ProcessErrorException& e) {
    original = &e;
    // Saved inside the handler, the state holds the current exception and the library's block.
    state = SaveErrorState();
  }
  // Overwrites the block so the restore can be seen.
  ProcessError(50, "changes the library's block");
  try {
    // With re-raise on, the restore throws the very object saved, which the address check below
    // confirms.
    RestoreErrorState(std::move(state), true);
    FAIL();
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ(original, &e);
    EXPECT_EQ("OrvelERR(700):first", e.Message());
  }
  EXPECT_EQ(before, reinterpret_cast<const TShortString*>(GetErrorInfoPtr())->str());

  // Without re-raise, inside a handler, the handled exception stays current.
  try {
    throw Exception("outer");
  } catch (...) {
    auto saved = SaveErrorState();
    try {
      throw Exception("inner");
    } catch (...) {
    }
    RestoreErrorState(std::move(saved), false);
    EXPECT_EQ("outer", GetExceptionMessage());
  }
}

TEST_F(ErrorFramework, LastErrorExceptionTakesTheLibrarysLastError) {
  ProcessError(800, "the last one");
  // Built without arguments, it takes the code and text of the most recent report from the
  // library.
  const LastErrorException e;
  EXPECT_EQ(800, e.GetErrorCode());
  EXPECT_EQ("the last one", e.Message());
  EXPECT_STREQ("LastErrorException", e.ClassName());
}

TEST(ExceptionClassNameIs, ComparesWithoutCase) {
  const ProcessErrorException error(500, "x");
  const Exception plain("y");
  EXPECT_TRUE(ExceptionClassNameIs(&error, "processerrorexception"));
  EXPECT_FALSE(ExceptionClassNameIs(&error, "TInterfacedException"));
  EXPECT_TRUE(ExceptionClassNameIs(&plain, "EXCEPTION"));
  // A null exception answers false rather than being dereferenced.
  EXPECT_FALSE(ExceptionClassNameIs(nullptr, "Exception"));
}

TEST_F(ErrorFramework, TrimIsAskedForAfterMoreThanAHundredRecords) {
  const auto trims = [&] {
    // Counts every occurrence of the trim call in the trace.
    const std::string trace = hx.Trace();
    size_t n = 0;
    for (size_t at = trace.find("CutErrorFileIfNeed"); at != std::string::npos;
         at = trace.find("CutErrorFileIfNeed", at + 1))
      ++n;
    return n;
  };
  // Reports until the first trim appears (at most 102), which puts the framework's counter at a
  // known point.
  for (int i = 0; i < 102 && trims() == 0; ++i) ProcessError(60, "record");
  ASSERT_EQ(1u, trims());
  hx.Reset();
  // After that trim, 100 reports give none and the 101st gives one: more than a hundred are
  // needed.
  for (int i = 0; i < 100; ++i) ProcessError(60, "record");
  EXPECT_EQ(0u, trims());
  ProcessError(60, "record");
  EXPECT_EQ(1u, trims());
  // Reports the library does not process are not counted.
  hx.Reset();
  IgnoreError(61);
  // Code 61 is ignored, so none of these 150 reports advances the counter.
  for (int i = 0; i < 150; ++i) ProcessError(61, "ignored");
  EXPECT_EQ(0u, trims());
}

TEST_F(ErrorFramework, DescriptorFieldsReachTheBlock) {
  // The check-library descriptor raises, with its stated kind.
  TErrorDescriptor check = {
      353, true, false, false, false, 0, "External database check failed: %s, Index: %d, SQL: %s", 3};
  const std::string message = "broken", sql = "select 1";
  try {
    // The three arguments fill %s, %d and %s in order.
    ProcessErrorDescriptor(check, {message, 2, sql});
    FAIL();
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ("OrvelERR(353):External database check failed: broken, Index: 2, SQL: select 1", e.Message());
  }
  // A stated kind goes to the block as it is; no-OS-error leaves the OS error out.
  TErrorDescriptor dll = {657, false, true, false, true, 0, "Unable to load DLL: '%s'.", 1};
  // errno is set so the OS error would be there to pick up; the no-OS-error flag keeps osError at
  // 0.
  errno = ENOENT;
  ProcessErrorDescriptor(dll, {"x.so"});
  const tNewErrorInfo block = hx.LastRecord();
  EXPECT_EQ(1, block.kind);
  EXPECT_EQ(0, block.osError);
  EXPECT_EQ(efFromDescriptor | efMarker1, block.flags);
  errno = ENOENT;
  ProcessError(500, "with the OS error");
  // A plain report carries errno as its OS error.
  EXPECT_EQ(ENOENT, hx.LastRecord().osError);
}

TEST_F(ErrorFramework, EntryPointsReachTheLibrary) {
  // Each code in a list becomes its own call, in order, as the trace below shows.
  IgnoreErrors({4, 21});
  ExceptErrors({404, 424});
  EnterProtocolStack();
  EXPECT_EQ(1, hx.ProtocolDepth());
  LeaveProtocolStack();
  EXPECT_EQ(0, hx.ProtocolDepth());
  SendSysErrorInfo(0, 0, "");
  AddIgnoreStackExceptionClassName("tTaskTerminate");
  EXPECT_TRUE(hx.IgnoresStackOf("TTASKTERMINATE"));
  LogString(0, "raw line");
  EXPECT_EQ(
      "IgnoreError(4)\nIgnoreError(21)\nExceptError(404)\nExceptError(424)\nSendSysErrorInfo(0,0,)\n"
      "AddIgnoreStackExceptionClassName(tTaskTerminate)\nOutStringToLog(0)\n",
      hx.Trace());
  EXPECT_EQ("raw line\n", hx.Log());
  EXPECT_FALSE(NeedProcessForCode(4));
  // Ignoring a code makes the library answer no; excepting one makes it answer yes.
  EXPECT_TRUE(NeedProcessForCode(404));
}

}  // namespace
}  // namespace qx
