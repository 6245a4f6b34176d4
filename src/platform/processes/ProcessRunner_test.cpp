#include "ProcessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/files/Files.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

using Lines = std::vector<std::string>;

// A handler that appends every line it is given to `lines`.
LineSplitter::LinesHandler CollectInto(Lines& lines) {
  return [&lines](std::span<const std::string_view> batch) { lines.insert(lines.end(), batch.begin(), batch.end()); };
}

Lines SplitInPieces(const std::string& bytes, size_t pieceSize) {
  Lines lines;
  LineSplitter splitter(CollectInto(lines));
  for (size_t i = 0; i < bytes.size(); i += pieceSize) splitter.Feed(std::string_view(bytes).substr(i, pieceSize));
  splitter.Finish();
  return lines;
}

TEST(LineSplitter, SameLinesWhateverThePieces) {
  const std::pair<std::string, Lines> cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"\r\n", {""}},
      {"50%\r100%\r\n", {"100%"}},
      {"one\ntwo\nx", {"one", "two", "x"}},
      {"one\nx\r", {"one"}},
      {"a\r\r\nb", {"", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\rc\n", {"c"}},
      {"", {}},
      {std::string(300, 'z') + "\r\n" + std::string(600, 'y'), {std::string(300, 'z'), std::string(600, 'y')}},
  };
  for (const auto& [bytes, expected] : cases) {
    for (size_t piece : {bytes.size() + 1, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{255}})
      EXPECT_EQ(expected, SplitInPieces(bytes, piece)) << "piece " << piece << " of " << ::testing::PrintToString(bytes);
  }
}

// Every rule at once, cut into three pieces at every pair of positions: a
// line break, or the CR of a CR LF, may fall on any piece boundary.
TEST(LineSplitter, SameLinesWhereverTheBytesAreCut) {
  const std::string bytes = "a\r\nb\n\r\n50%\r100%\r\n\r\r\nx\ry\n\nlast";
  const Lines expected = {"a", "b", "", "100%", "", "y", "", "last"};
  for (size_t first = 0; first <= bytes.size(); ++first) {
    for (size_t second = first; second <= bytes.size(); ++second) {
      Lines lines;
      LineSplitter splitter(CollectInto(lines));
      splitter.Feed(std::string_view(bytes).substr(0, first));
      splitter.Feed(std::string_view(bytes).substr(first, second - first));
      splitter.Feed(std::string_view(bytes).substr(second));
      splitter.Finish();
      EXPECT_EQ(expected, lines) << "cut at " << first << " and " << second;
    }
  }
}

// The scan for a line end goes on where the last piece left it: a long line
// that comes in small pieces is read in time linear in its length. Measured
// in the thread's processor time, which a busy machine does not stretch: a
// scan from the line's start at every piece would take minutes here.
TEST(LineSplitter, LongLineInSmallPiecesIsScannedOnce) {
  const auto cpuSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const std::string longLine(16 << 20, 'x');
  const double start = cpuSeconds();
  const Lines lines = SplitInPieces(longLine + "\r\n", 255);
  EXPECT_LT(cpuSeconds() - start, 2.0);
  EXPECT_EQ(Lines{longLine}, lines);
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& body, mode_t mode = 0755) {
    return dir_.WriteFile("script" + std::to_string(counter_++), body, mode);
  }
  testing::ScopedTempDir dir_;
  int counter_ = 0;
  Lines lines_;
  LineSplitter::LinesHandler collect_ = CollectInto(lines_);
};

TEST_F(ProcessRunnerTest, ArgumentsArriveExactlyAndOutputIsMerged) {
  const std::string script = Script("#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho err >&2\nexit 3\n");
  const ProcessResult r = ExecuteProcess({script, "a b", "q\"uote", "", "back\\"}, collect_);
  EXPECT_EQ(3u, r.exitCode);
  EXPECT_EQ(0, r.lastError);
  EXPECT_EQ((Lines{"[a b]", "[q\"uote]", "[]", "[back\\]", "err"}), lines_);
}

TEST_F(ProcessRunnerTest, StartFailuresReportErrno) {
  const std::pair<std::string, int> cases[] = {
      {dir_ / "no-such-program", ENOENT},
      {Script("plain text, not a program\n"), ENOEXEC},
      {Script("#!/bin/sh\n", 0644), EACCES},
  };
  for (const auto& [program, error] : cases) {
    const ProcessResult r = ExecuteProcess({program}, collect_);
    EXPECT_EQ(0xFFFFFFFFu, r.exitCode);
    EXPECT_EQ(error, r.lastError) << program;
  }
}

TEST_F(ProcessRunnerTest, SignalGivesExitCode128PlusSignal) {
  const ProcessResult r = ExecuteProcess({Script("#!/bin/sh\nkill -TERM $$\n")}, collect_);
  EXPECT_EQ(128u + SIGTERM, r.exitCode);
}

// With SIGCHLD ignored the system reaps the program itself and its status is
// lost: the run is an error, never a success with exit code 0.
TEST_F(ProcessRunnerTest, StatusThatCannotBeCollectedIsAnError) {
  const std::string script = Script("#!/bin/sh\necho converting\nexit 3\n");
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  const ProcessResult r = ExecuteProcess({script}, collect_);
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_NE(0, r.lastError);
  EXPECT_NE(0u, r.exitCode);
}

// A program that leaves a process behind holding its output (a daemon it
// started) has ended all the same: its lines are delivered and the run ends,
// whether the process left behind is silent or keeps writing.
TEST_F(ProcessRunnerTest, RunEndsWithTheProgramNotWithItsOutput) {
  const std::string pidFile = dir_ / "left-behind.pid";
  const std::pair<std::string, std::string> leftBehind[] = {
      {"silent", "sleep 20"},
      {"writing", "timeout 20 sh -c 'while :; do echo noise; done'"},
  };
  for (const auto& [name, command] : leftBehind) {
    lines_.clear();
    const std::string script =
        Script("#!/bin/sh\necho before\n" + command + " &\necho $! > " + pidFile + "\necho after\nexit 4\n");
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = ExecuteProcess({script}, collect_);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    kill(std::stoi(ReadWholeFile(pidFile).value_or("0")), SIGTERM);
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << name;
    EXPECT_EQ(4u, r.exitCode) << name;
    EXPECT_EQ(0, r.lastError) << name;
    Lines own;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(own), [](const auto& l) { return l != "noise"; });
    EXPECT_EQ((Lines{"before", "after"}), own) << name;
  }
}

TEST_F(ProcessRunnerTest, RaisingCallbackKillsTheProgram) {
  const std::string marker = dir_ / "marker";
  const std::string script = Script("#!/bin/sh\necho first\nsleep 2\ntouch " + marker + "\n");
  EXPECT_THROW(ExecuteProcess({script}, [](std::span<const std::string_view>) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  sleep(3);
  EXPECT_FALSE(std::ifstream(marker).good()) << "the program went on after the callback raised";
}

}  // namespace
}  // namespace qx
