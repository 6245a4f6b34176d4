// End-to-end tests: the real program, copied into a folder of its own (where
// its ini file and its error library are looked for), run as a child process
// with converter scripts written by the tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "foundation/localisation/testing/LanguageFiles.h"
#include "platform/files/Files.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildRun;

// Prints $0 and every argument in brackets, then exits with $EXIT_CODE.
constexpr const char* kEchoConverter =
    "#!/bin/sh\n"
    "echo \"\\$0=$0\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

// Each test gets a fresh temp folder holding copies of the launcher and the error library. The ini
// file and the converters are written there, and the child runs with that folder as its working
// directory, so the relative default converter resolves inside it.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher looks for its ini file and libraries beside itself, so the copies make them the
    // test's own; true refuses to overwrite an existing file.
    ASSERT_TRUE(CopyFile(LAUNCHER_PATH, program_, true));
    ASSERT_TRUE(CopyFile(ERRORS_LIBRARY_PATH, errorsLibrary_, true));
  }

  std::string Converter(const std::string& name, const std::string& body, mode_t mode = 0755) {
    // Parent folders are made first so names such as sql/Ferrolink.exe work; the mode lets a test
    // write a file without execute permission.
    fs::create_directories(fs::path(dir_ / name).parent_path());
    return dir_.WriteFile(name, body, mode);
  }

  // The name matches the program's path with .ini, where InitTestMode reads it.
  void WriteIni(const std::string& text) { dir_.WriteFile("qxpluginLumbrix.ini", text); }

  ChildRun Run(std::vector<std::string> args, ChildOptions options = {}) {
    args.insert(args.begin(), program_);
    // The working directory is the temp folder unless a test gives one.
    if (options.workingDirectory.empty()) options.workingDirectory = dir_.path();
    return testing::RunChild(args, options);
  }

  // The output with every time stamp replaced by "[T]".
  static std::string Stamped(const std::string& output) {
    // Only bracketed HH:MM:SS stamps change, so the rest of each line compares exactly.
    return std::regex_replace(output, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]"), "[T]");
  }

  testing::ScopedTempDir dir_;
  // dir_ is declared before these members, so it exists when they derive their paths from it.
  const std::string program_ = dir_ / "qxpluginLumbrix";
  const std::string errorsLibrary_ = dir_ / "libhalvex32.so";
};

TEST_F(LauncherTest, ThreeArgumentsAreCompletedWithTheDefaults) {
  Converter("sql/Ferrolink.exe", kEchoConverter);
  const ChildRun run = Run({"a", "f", "s"});
  EXPECT_EQ(0, run.exitCode);
  // $0 shows the system form with a slash, while argument 6 keeps the backslash as given; 0, load
  // and the converter were appended.
  EXPECT_EQ(
      "[T] [VERX] 1.0.0.1\n"
      "[T] [LOGX] Call sql\\Ferrolink.exe (full file), filename = f\n"
      "$0=sql/Ferrolink.exe\n"
      "[a]\n[f]\n[s]\n[0]\n[load]\n[sql\\Ferrolink.exe]\n"
      "[T] [LOGX] Done \"sql\\Ferrolink.exe\": exitCode = 0\n"
      "[T] [LOGX] Job is done\n",
      Stamped(run.output));
}

TEST_F(LauncherTest, ConverterArgumentsArriveIntact) {
  const std::string conv = Converter("conv.sh", kEchoConverter);
  Converter("sql/Ferrolink.exe", kEchoConverter);
  struct Case {
    std::vector<std::string> args;
    std::string converterLines;
  };
  // First case: an empty operation stays an empty argument and the empty converter becomes the
  // default. Second: a seventh argument is passed on after the converter. Third: blanks, quotes
  // and backslashes arrive unchanged because no shell parses them.
  const Case cases[] = {
      {{"a", "f", "s", "9", "", ""}, "$0=sql/Ferrolink.exe\n[a]\n[f]\n[s]\n[9]\n[]\n[sql\\Ferrolink.exe]\n"},
      {{"a", "f", "s", "0", "load", conv, "seventh"},
       "$0=" + conv + "\n[a]\n[f]\n[s]\n[0]\n[load]\n[" + conv + "]\n[seventh]\n"},
      {{"with blank", "q\"uote", "back\\", "0", "load", conv},
       "$0=" + conv + "\n[with blank]\n[q\"uote]\n[back\\]\n[0]\n[load]\n[" + conv + "]\n"},
  };
  for (const Case& c : cases) {
    const ChildRun run = Run(c.args);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_NE(std::string::npos, run.output.find(c.converterLines)) << run.output;
  }
}

// CR LF and LF end a line, and a bare CR restarts it, so only the text after it survives:
// "50%\r100%\r\n" gives "100%". An unterminated last line is still written, a trailing bare CR
// leaves nothing, and % in the output is never taken as a format.
TEST_F(LauncherTest, ConverterLinesAreSplitAndWrittenUnchanged) {
  const std::string longLine(600, 'x');
  // Each case's bytes are written whole by one printf, and byte by byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a\\r\\nb\\n", "a\nb\n"},
      {"\\r\\n", "\n"},
      {"50%%\\r100%%\\r\\n", "100%\n"},
      {"x\\ny", "x\ny\n"},
      {"x\\ny\\r", "x\n"},
      {"%%d and %%s stay\\n", "%d and %s stay\n"},
      {longLine + "\\r\\n" + longLine, longLine + "\n" + longLine + "\n"},
  };
  for (const auto& [printfText, lines] : cases) {
    const std::string whole = Converter("whole.sh", "#!/bin/sh\nprintf '" + printfText + "'\n");
    // The bash script prints the same bytes one at a time, so line ends fall across separate
    // reads. The appended dot keeps command substitution from dropping trailing newlines and is
    // then cut off.
    const std::string bytes = Converter(
        "bytes.sh", "#!/bin/bash\ns=$(printf '" + printfText +
                        "'; echo .)\ns=${s%.}\nfor ((i=0; i<${#s}; i++)); do printf '%s' \"${s:i:1}\"; done\n");
    for (const std::string& conv : {whole, bytes}) {
      const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
      const std::string call = "[T] [LOGX] Call " + conv + " (full file), filename = f\n";
      const std::string done = "[T] [LOGX] Done \"" + conv + "\": exitCode = 0\n";
      const std::string out = Stamped(run.output);
      // The converter's lines are the text between the Call line and the Done line.
      const size_t from = out.find(call) + call.size();
      ASSERT_NE(std::string::npos, out.find(done)) << out;
      EXPECT_EQ(lines, out.substr(from, out.find(done) - from)) << conv << ": " << printfText;
    }
  }
}

TEST_F(LauncherTest, ExitCodeOfTheConverterIsPassedOn) {
  // Each of 0, 3 and 5 becomes the launcher's own exit code, and the Done line logs the same
  // number just before Job is done.
  for (int code : {0, 3, 5}) {
    const std::string conv = Converter("exit.sh", "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
    EXPECT_EQ(code, run.exitCode);
    EXPECT_NE(std::string::npos,
              Stamped(run.output).find("[T] [LOGX] Done \"" + conv + "\": exitCode = " + std::to_string(code) +
                                       "\n[T] [LOGX] Job is done\n"))
        << run.output;
  }
}

// A parent that ignores SIGCHLD (a daemon, say) passes that on through exec;
// the launcher must still learn the converter's exit code.
TEST_F(LauncherTest, ExitCodeArrivesWhenTheParentIgnoresChildSignals) {
  const std::string conv = Converter("exit.sh", "#!/bin/sh\nexit 3\n");
  // env starts the launcher with SIGCHLD ignored; main's RestoreChildSignalDefault runs before the
  // converter is started.
  const ChildRun run =
      testing::RunChild({"/usr/bin/env", "--ignore-signal=CHLD", program_, "a", "f", "s", "0", "load", conv},
                        {dir_.path(), false});
  EXPECT_EQ(3, run.exitCode);
  EXPECT_NE(std::string::npos, Stamped(run.output).find("Done \"" + conv + "\": exitCode = 3\n")) << run.output;
}

TEST_F(LauncherTest, ErrorsEndWithOneErrorLineAndExitCode1) {
  const std::string text = Converter("text.txt", "plain text, not a program\n");
  const std::string unreadable = Converter("noexec.sh", "#!/bin/sh\n", 0644);
  // Argument errors come before any version line because ParseParams raises first, and an empty
  // command line gives count 0. Start failures follow the Call line with the errno and its
  // message: 8 for a text file that is no program and 13 for a file without execute permission.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "f"}, "[T] [ERRX] EQXPluginLumbrix: Too low parameters count 2, need 3 at least\n"},
      {{}, "[T] [ERRX] EQXPluginLumbrix: Too low parameters count 0, need 3 at least\n"},
      {{"a", "f", "s"}, "[T] [ERRX] EQXPluginLumbrix: File component \"sql\\Ferrolink.exe\" does not exist\n"},
      {{"a", "f", "s", "0", "load", dir_.path()},
       "[T] [ERRX] EQXPluginLumbrix: File component \"" + dir_.path() + "\" does not exist\n"},
      {{"a", "f", "s", "0", "load", text},
       "[T] [VERX] 1.0.0.1\n[T] [LOGX] Call " + text +
           " (full file), filename = f\n[T] [ERRX] Exception: error code 8 Exec format error\n"},
      {{"a", "f", "s", "0", "load", unreadable},
       "[T] [VERX] 1.0.0.1\n[T] [LOGX] Call " + unreadable +
           " (full file), filename = f\n[T] [ERRX] Exception: error code 13 Permission denied\n"},
  };
  for (const auto& [args, output] : cases) {
    const ChildRun run = Run(args);
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(output, Stamped(run.output));
  }
}

// The parent is a one-second sleep whose pid is passed as item 3. The launcher must end with code
// 2 within 2.5 s, while the converter sleeps five seconds. No later output and no Done line may
// appear, and the converter must still be alive.
TEST_F(LauncherTest, ParentEndingEndsTheLauncherWithCode2AndLeavesTheConverterRunning) {
  const std::string pidFile = dir_ / "converter.pid";
  const std::string conv =
      Converter("slow.sh", "#!/bin/sh\necho $$ > " + pidFile + "\necho started\nsleep 5\necho late\n");
  testing::Child parent({"/bin/sleep", "1"});
  const ChildRun run = Run({"a", "f", "s", std::to_string(parent.pid()), "load", conv});
  EXPECT_EQ(2, run.exitCode);
  EXPECT_LT(run.elapsed.count(), 2500);
  const std::string out = Stamped(run.output);
  EXPECT_NE(std::string::npos, out.find("started\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("late")) << out;
  EXPECT_EQ(std::string::npos, out.find("Done")) << out;
  // The converter wrote its own pid through $$, so the test can check it and then kill it.
  const pid_t converter = std::stoi(*ReadWholeFile(pidFile));
  EXPECT_EQ(0, kill(converter, 0)) << "the converter should still run";
  kill(converter, SIGKILL);
}

TEST_F(LauncherTest, ParentThatIsNotThereIsNotWatched) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\nexit 4\n");
  pid_t gone;
  {
    // The child has been waited for, so its pid names a process that has ended.
    testing::Child child({"/bin/true"});
    gone = child.pid();
    child.Wait();
  }
  // StrToIntDef turns "", "abc" and "0" into 0, which is not watched, and the ended pid is not
  // watched either. The converter's code 4 comes back instead of 2.
  for (const std::string& id : {std::string("0"), std::string(""), std::string("abc"), std::to_string(gone)})
    EXPECT_EQ(4, Run({"a", "f", "s", id, "load", conv}).exitCode) << id;
}

// A missing library and one lacking an entry point both stop start-up with code 217 and only the
// runtime error line. The test-mode folder is never made, since InitTestMode runs only after the
// units have started.
TEST_F(LauncherTest, StartUpWithoutAUsableErrorLibraryEndsWithRuntimeError217) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\necho converted\n");
  const std::string base = dir_ / "runs";
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\nTESTPATH=" + base + "\n");
  // No library beside the program, then one that lacks a required entry point.
  const std::string replacements[] = {"", INCOMPLETE_ERRORS_LIBRARY_PATH};
  for (const std::string& replacement : replacements) {
    fs::remove(errorsLibrary_);
    if (!replacement.empty()) {
      ASSERT_TRUE(CopyFile(replacement, errorsLibrary_, true));
    }
    const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
    EXPECT_EQ(217, run.exitCode) << replacement;
    EXPECT_TRUE(std::regex_match(run.output, std::regex("Runtime error 217 at [0-9A-F]{8}\n"))) << run.output;
    EXPECT_FALSE(fs::exists(base)) << "no test-mode folder before the main block";
  }
}

TEST_F(LauncherTest, LanguageDictionariesBesideTheProgramChangeNothingOnItsRoad) {
  Converter("sql/Ferrolink.exe", kEchoConverter);
  // The error library's log shows the legacy dictionaries read (code 99).
  const std::string errorLog = dir_ / "halvex32.log";
  // The child inherits this variable; it switches on the error library's log file.
  setenv("HALVEX32_LOG", errorLog.c_str(), 1);
  const ChildRun without = Run({"a", "f", "s"});
  ASSERT_EQ(0, without.exitCode);
  // Without dictionaries the error library writes no log at all.
  EXPECT_FALSE(fs::exists(errorLog));

  // A legacy and an XML dictionary, a broken one (dropped), and an ini file
  // holding a legacy dictionary (never loaded: it is the program's settings).
  dir_.WriteFile("qxpluginLumbrix.ENG", testing::LegacyLanguageFile(
                                            "English\n \n00000409\n \n204\n \n204\nJob is done\nFinished\n"));
  dir_.WriteFile(
      "qxpluginLumbrix.rus",
      "<?xml version=\"1.0\"?><Data toCharset=\"85\" langName=\"Russian\"><e from=\"a\" to=\"b\"/></Data>");
  dir_.WriteFile("qxpluginLumbrix.DE", "<?xml version=\"1.0\"?><Data><e from=\"a\"></Data>");
  // The ini file holds a legacy dictionary but is never loaded as one, so exactly one code 99 line
  // is expected.
  WriteIni(testing::LegacyLanguageFile("Ini\nk\nv\n"));
  const ChildRun with = Run({"a", "f", "s"});
  unsetenv("HALVEX32_LOG");
  EXPECT_EQ(0, with.exitCode);
  EXPECT_EQ(Stamped(without.output), Stamped(with.output));
  EXPECT_EQ("99 Localize: Old format\n", ReadWholeFile(errorLog).value_or("no log"));
}

// Test mode.

class TestModeTest : public LauncherTest {
 protected:
  // The run folders made below `base`.
  static std::vector<fs::path> RunFolders(const std::string& base) {
    std::vector<fs::path> folders;
    // A base that does not exist yields an empty list, which counts as no run folder.
    if (fs::exists(base))
      for (const auto& entry : fs::directory_iterator(base)) folders.push_back(entry.path());
    return folders;
  }
};

TEST_F(TestModeTest, SwitchedByTheIniFile) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\n");
  const std::string base = dir_ / "runs";
  // TESTMODE is read as an integer, and the section and key match in any case. 0x10 and $10 are
  // non-zero, "true" reads as the default 0, and a missing key or another section leaves test mode
  // off.
  const std::pair<std::string, bool> cases[] = {
      {"[LUMBRIXCONF]\nTESTMODE=1\n", true},        {"[lumbrixconf]\ntestmode=0x10\n", true},
      {"[LUMBRIXCONF]\nTESTMODE=$10\n", true},      {"[LUMBRIXCONF]\nTESTMODE=true\n", false},
      {"[LUMBRIXCONF]\nTESTMODE=0\n", false},       {"[LUMBRIXCONF]\nTESTPATH=x\n", false},
      {"[OTHER]\nTESTMODE=1\n", false},
  };
  for (const auto& [ini, on] : cases) {
    fs::remove_all(base);
    // TESTPATH is appended to every case, so only TESTMODE decides.
    WriteIni(ini + "TESTPATH=" + base + "\n");
    const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(on ? 1u : 0u, RunFolders(base).size()) << ini;
    // In test mode the logger's opening PRGX line also reaches standard output.
    EXPECT_EQ(on, run.output.find("[PRGX] Log file '") != std::string::npos) << ini;
  }
}

TEST_F(TestModeTest, RunFolderHoldsTheLogAndTheInputCopies) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\necho 'converting 100%'\nexit 3\n");
  fs::create_directories(dir_ / "in");
  const std::string data = dir_.WriteFile("in/data.dat", "shift data");
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\n");  // TESTPATH defaults to <program>Files
  // Started directly rather than through Run to learn the pid used in the folder name. The first
  // argument holds a blank, and argument 3 names a file that does not exist.
  testing::Child child({program_, "a b", data, dir_ / "missing.dat", "0", "load", conv}, {dir_.path(), false});
  const pid_t pid = child.pid();
  const ChildRun run = child.Wait();
  EXPECT_EQ(3, run.exitCode);

  const auto folders = RunFolders(dir_ / "qxpluginLumbrixFiles");
  ASSERT_EQ(1u, folders.size());
  const std::string folder = folders[0].filename();
  // The folder name is 14 digits of YYYYMMDDHHNNSS, an underscore and the process id.
  EXPECT_TRUE(std::regex_match(folder, std::regex("\\d{14}_" + std::to_string(pid)))) << folder;
  EXPECT_EQ("shift data", *ReadWholeFile(folders[0] / "data.dat"));
  // The missing second input is skipped silently, and the run still ends with the converter's code
  // 3.
  EXPECT_FALSE(fs::exists(folders[0] / "missing.dat"));

  const std::string logName = (folders[0] / "qxpluginLumbrix.log").string();
  // The log file ends lines with CR LF, and the logged command line quotes the argument that holds
  // a blank.
  const std::string expectedLog =
      "[T] [PRGX] Log file '" + logName + "' opened...\r\n"
      "[T] [LOGX] commandLine = '" + program_ + " \"a b\" " + data + " " + (dir_ / "missing.dat") + " 0 load " +
      conv + "'\r\n"
      "[T] [VERX] 1.0.0.1\r\n"
      "[T] [LOGX] Call " + conv + " (full file), filename = " + data + "\r\n"
      "converting 100%\r\n"
      "[T] [LOGX] Done \"" + conv + "\": exitCode = 3\r\n"
      "[T] [LOGX] Job is done\r\n";
  EXPECT_EQ(expectedLog, Stamped(*ReadWholeFile(logName)));
  // Standard output has the same lines, the level-2 one included.
  std::string expectedOut = std::regex_replace(expectedLog, std::regex("\r\n"), "\n");
  EXPECT_EQ(expectedOut, Stamped(run.output));
}

// Output of many blocks, with lines of every length and every kind of line
// end falling on block boundaries: each line reaches standard output and the
// log file whole and in order, as short output does.
TEST_F(TestModeTest, LongOutputReachesBothDestinationsLineByLine) {
  std::string bytes;
  std::string expected;
  // There are 3000 lines of the number plus i % 257 copies of one letter, ending in turn with LF,
  // CR LF, and an overwritten CR form. For i = 2 the bytes are "overwritten 2cc\r2cc\r\n" and the
  // expected line is "2cc".
  for (int i = 0; i < 3000; ++i) {
    const std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 257), 'a' + i % 26);
    switch (i % 3) {
      case 0: bytes += line + "\n"; break;
      case 1: bytes += line + "\r\n"; break;
      default: bytes += "overwritten " + line + "\r" + line + "\r\n"; break;
    }
    expected += line + "\n";
  }
  const std::string data = dir_.WriteFile("output.txt", bytes);
  const std::string conv = Converter("conv.sh", "#!/bin/sh\ncat " + data + "\n");
  const std::string base = dir_ / "runs";
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\nTESTPATH=" + base + "\n");
  const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
  ASSERT_EQ(0, run.exitCode);
  const auto folders = RunFolders(base);
  ASSERT_EQ(1u, folders.size());
  const std::string log = *ReadWholeFile(folders[0] / "qxpluginLumbrix.log");
  const std::pair<std::string, std::string> outputs[] = {
      {run.output, expected},
      {log, std::regex_replace(expected, std::regex("\n"), "\r\n")},
  };
  for (const auto& [output, lines] : outputs) {
    const std::string out = Stamped(output);
    // The converter's lines start after the Call line's newline and end where the Done line
    // begins.
    const size_t from = out.find('\n', out.find("[LOGX] Call ")) + 1;
    const size_t to = out.find("[T] [LOGX] Done");
    ASSERT_NE(std::string::npos, to);
    // EXPECT_TRUE on == reports only false on failure, not the two long strings.
    EXPECT_TRUE(out.substr(from, to - from) == lines);
  }
}

TEST_F(TestModeTest, ErrorAfterTestModeSetUpIsLoggedAndFlushed) {
  const std::string base = dir_ / "runs";
  const std::string input = dir_.WriteFile("input.dat", "1");
  // TESTPATH ends with a slash; the run folder still lands directly below it.
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\nTESTPATH=" + base + "/\n");
  // Test mode copies input.dat, argument 2, before ParseParams raises for two arguments. The error
  // then follows the commandLine line in the log.
  const ChildRun run = Run({"a", input});
  EXPECT_EQ(1, run.exitCode);
  const auto folders = RunFolders(base);
  ASSERT_EQ(1u, folders.size());
  EXPECT_TRUE(fs::exists(folders[0] / "input.dat"));
  const std::string log = Stamped(*ReadWholeFile(folders[0] / "qxpluginLumbrix.log"));
  EXPECT_NE(std::string::npos,
            log.find("[T] [LOGX] commandLine = '" + program_ + " a " + input +
                     "'\r\n[T] [ERRX] EQXPluginLumbrix: Too low parameters count 2, need 3 at least\r\n"))
      << log;
}

TEST_F(TestModeTest, ClosedStandardOutputStillLogsToTheFile) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\necho line\n");
  const std::string base = dir_ / "runs";
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\nTESTPATH=" + base + "\n");
  ChildOptions options;
  // With standard output closed the run still succeeds, and the log file begins with the opening
  // line.
  options.closeStdout = true;
  const ChildRun run = Run({"a", "f", "s", "0", "load", conv}, options);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("", run.output);
  const auto folders = RunFolders(base);
  ASSERT_EQ(1u, folders.size());
  const std::string log = Stamped(*ReadWholeFile(folders[0] / "qxpluginLumbrix.log"));
  EXPECT_EQ(0u, log.find("[T] [PRGX] Log file '")) << log;
  EXPECT_NE(std::string::npos, log.find("\r\nline\r\n[T] [LOGX] Done")) << log;
}

TEST_F(TestModeTest, LogFileThatCannotBeOpenedIsAnError) {
  const std::string conv = Converter("conv.sh", "#!/bin/sh\n");
  const std::string blocker = dir_.WriteFile("blocker", "a file where a folder should be");
  // TESTPATH names a file, so making the folder fails without a word and opening the log raises
  // EFOpenError. The run ends with code 1 and only the error line.
  WriteIni("[LUMBRIXCONF]\nTESTMODE=1\nTESTPATH=" + blocker + "\n");
  const ChildRun run = Run({"a", "f", "s", "0", "load", conv});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_TRUE(std::regex_match(Stamped(run.output),
                               std::regex("\\[T\\] \\[ERRX\\] EFOpenError: Cannot open file \".*\"\\. Not a directory\n")))
      << run.output;
}

}  // namespace
}  // namespace qx
