// A Gallery import batch of 1,000 files of 1 MiB each, into a registered project that is not
// open (under its ownership lock) and into the open project, against `cp` of the same files into
// an empty folder (one /bin/cp process started with posix_spawn, all 1,000 paths as arguments),
// and against `cp` followed by `sync`, which makes the copies durable. Everything lives on the
// machine's disk; dirty pages are written back before each timed run so that no run pays for the
// one before it.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop_core/graph/core.h"
#include "desktop_core/graph/gallery_import.h"
#include "desktop_core/graph/projects.h"
#include "storage/db/lineage_db.h"
#include "storage/project.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brim;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr const char* kBatchId = "6f1d3c9a-2b7e-4f60-8a51-0c4d9e7b3a12";

class CountingProgress : public ImportProgressSink {
 public:
  void emit(const ImportProgress& progress) override { last = progress.completed; }
  std::uint64_t last = 0;
};

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brim-import-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "source");
    std::mt19937_64 random(42);
    std::string bytes(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + k, &word, 8);
      }
      const fs::path file = root_ / "source" / fmt::format("shot-{:04}.png", i);
      std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
      files_.push_back(file.string());
    }
    ::sync();
    core_ = bench::headless_core();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new, empty project folder.
  fs::path new_project() {
    const fs::path folder = root_ / fmt::format("Project {}", ++projects_);
    fs::create_directories(folder / "assets");
    const std::string now = "2024-05-01T09:30:00.000Z";
    if (!write_project_json(
            folder, Project{folder.string(), "Bench", std::nullopt, now, now, std::nullopt, 1})) {
      std::abort();
    }
    if (!open_lineage_db(folder)) std::abort();
    return folder;
  }

  const fs::path& root() const { return root_; }
  const std::vector<std::string>& files() const { return files_; }
  const std::shared_ptr<DesktopCore>& core() { return core_; }

 private:
  fs::path root_;
  std::vector<std::string> files_;
  std::shared_ptr<DesktopCore> core_;
  int projects_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Arg 0: into a registered project that is not open; 1: into the open project.
void BM_ImportBatch(benchmark::State& state) {
  Fixture& f = fixture();
  const bool open = state.range(0) == 1;
  const std::vector<std::string> roots = {(f.root() / "source").string()};
  const std::vector<std::string> types = {"image"};
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = f.new_project();
    if (open && !open_project_at(f.core(), folder)) std::abort();
    ::sync();
    state.ResumeTiming();

    CountingProgress progress;
    auto result = run_import_batch(*f.core(), progress, kBatchId, folder.string(), roots, types);
    if (!result || result->imported_nodes.size() != kFiles || progress.last != kFiles) {
      state.SkipWithError("import failed");
      break;
    }

    state.PauseTiming();
    if (open && !close_active_project(*f.core())) std::abort();
    fs::remove_all(folder);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_ImportBatch)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

bool run_cp(const std::vector<std::string>& files, const fs::path& target) {
  std::vector<std::string> args = {"cp", "--"};
  args.insert(args.end(), files.begin(), files.end());
  args.push_back(target.string());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Arg 0: cp alone; 1: cp, then sync.
void BM_Cp(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.root() / "cp-target";
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(target);
    ::sync();
    state.ResumeTiming();

    if (!run_cp(f.files(), target)) {
      state.SkipWithError("cp failed");
      break;
    }
    if (state.range(0) == 1) ::sync();

    state.PauseTiming();
    fs::remove_all(target);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_Cp)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
