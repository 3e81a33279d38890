// What listing a card costs: Scan of a card of 20,000 small files in 100
// folders, beside find(1) listing the same tree with sizes and times and
// sort(1) ordering it. Both are timed by the wall clock, as the pipeline's
// work happens in other processes, and the ratio of the two is printed.
// Run: build/bench/scan_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "card/scan.h"

namespace {

using namespace quillstow;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr int64_t kFiles = int64_t{kFolders} * kFilesPerFolder;

// DCIM/100CANON … DCIM/199CANON with 200 files of a few bytes each, built
// once and removed at the end.
struct Card {
  Card() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = fmt::format("{}/DCIM/{}CANON", dir, 100 + f);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::string path = fmt::format("{}/IMG_{:04}.JPG", folder, f * kFilesPerFolder + i + 1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "jpeg", 4) != 4) throw std::runtime_error("cannot write " + path);
        close(fd);
      }
    }
  }
  ~Card() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Card* gCard = nullptr;

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<card::Entry> entries = card::Scan(gCard->dir);
    if (static_cast<int64_t>(entries.size()) != kFiles) {
      state.SkipWithError("Scan listed the wrong number of files");
      break;
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Scan)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same listing by the standard tools, all of their output read.
void BM_FindSort(benchmark::State& state) {
  const std::string command =
      fmt::format("find '{}' -type f -printf '%s %T@\\n' | sort", gCard->dir);
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("popen failed");
      break;
    }
    char buf[65536];
    int64_t lines = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      lines += std::count(buf, buf + n, '\n');
    int status = pclose(p);
    if (status != 0 || lines != kFiles) {
      state.SkipWithError("the find pipeline failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FindSort)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's wall time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a custom reporter does not see --benchmark_color.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        seconds_[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Scan's time over the pipeline's; at most 1 is the goal.
  void printRatio() const {
    auto scan = seconds_.find("BM_Scan");
    auto find = seconds_.find("BM_FindSort");
    if (scan == seconds_.end() || find == seconds_.end()) return;
    fmt::print("scan/find ratio: {:.3f}\n", scan->second / find->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Card card;
  gCard = &card;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
