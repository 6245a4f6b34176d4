// The launcher's output relay against a plain pipe: a converter prints N lines
// of 40 bytes; "launcher" runs the real program on it (standard output to
// /dev/null), "plain pipe" reads the same converter's output through a pipe
// in 64 KB pieces and writes it to /dev/null. After the runs the program
// prints the launcher's time divided by the plain pipe's, per line count.
//
// The start-up row: the launcher running a converter that does nothing
// (/bin/true) against that converter run alone, wall time and processor
// time (the launcher's own is the difference, as a waited-for child's time
// counts in its parent's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kFolder = [] {
  char pattern[] = "/tmp/relay_bench.XXXXXX";
  return std::string(mkdtemp(pattern));
}();

// A converter that prints `lines` lines: the output is prepared once as a
// file, so the converter itself costs only a cat.
std::string Converter(int lines) {
  const std::string data = kFolder + "/out" + std::to_string(lines);
  const std::string script = kFolder + "/conv" + std::to_string(lines);
  std::ifstream probe(script);
  if (!probe) {
    std::ofstream out(data, std::ios::binary);
    for (int i = 0; i < lines; ++i) out << "progress line " << 1000000 + i << " of the run..\r\n";
    std::ofstream(script) << "#!/bin/sh\nexec cat " << data << "\n";
    chmod(script.c_str(), 0755);
  }
  return script;
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs argv with standard output on `outFd` and waits for it; returns the
// processor time of the program and of the children it waited for.
double RunWithOutput(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  pid_t pid;
  rusage usage{};
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) wait4(pid, nullptr, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

std::map<std::string, std::map<int, double>> results;  // name -> lines -> seconds per run

void Record(benchmark::State& state, const char* name, double seconds) {
  results[name][static_cast<int>(state.range(0))] = seconds / static_cast<double>(state.iterations());
}

void BM_Launcher(benchmark::State& state) {
  const std::string conv = Converter(static_cast<int>(state.range(0)));
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunWithOutput({LAUNCHER_PATH, "a", "f", "s", "0", "load", conv}, devNull);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  close(devNull);
  Record(state, "launcher", total);
}

void BM_PlainPipe(benchmark::State& state) {
  const std::string conv = Converter(static_cast<int>(state.range(0)));
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double total = 0;
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::vector<char*> args = {const_cast<char*>(conv.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    for (ssize_t n; (n = read(fds[0], buffer.data(), buffer.size())) > 0;)
      if (write(devNull, buffer.data(), static_cast<size_t>(n)) < 0) break;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  close(devNull);
  Record(state, "plain pipe", total);
}

// Start-up: one run with a converter that does nothing, launched or alone.
const char* const kTrivialConverter = "/bin/true";
std::map<std::string, double> startUpCpu;  // name -> processor seconds per run

void StartUp(benchmark::State& state, const char* name, const std::vector<std::string>& argv) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    cpu += RunWithOutput(argv, devNull);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  close(devNull);
  Record(state, name, wall);
  startUpCpu[name] = cpu / static_cast<double>(state.iterations());
}

void BM_StartUpLauncher(benchmark::State& state) {
  StartUp(state, "start-up launcher", {LAUNCHER_PATH, "a", "f", "s", "0", "load", kTrivialConverter});
}

void BM_StartUpConverterAlone(benchmark::State& state) {
  StartUp(state, "start-up converter", {kTrivialConverter, "a", "f", "s", "0", "load", kTrivialConverter});
}

BENCHMARK(BM_StartUpLauncher)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartUpConverterAlone)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Launcher)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPipe)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nlines      launcher / plain pipe\n");
  for (const auto& [lines, launcher] : results["launcher"])
    if (results["plain pipe"].count(lines))
      std::printf("%-10d %.2f\n", lines, launcher / results["plain pipe"][lines]);
  if (results["start-up launcher"].count(0) && results["start-up converter"].count(0)) {
    std::printf("\nstart-up with a converter that does nothing, launcher / converter alone\n");
    std::printf("wall       %.2f\n", results["start-up launcher"][0] / results["start-up converter"][0]);
    std::printf("launcher's own processor time: %.1f ms a run\n",
                (startUpCpu["start-up launcher"] - startUpCpu["start-up converter"]) * 1e3);
  }
  std::string cleanup = "rm -rf " + kFolder;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
