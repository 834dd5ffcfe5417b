// Installing a Skill whose bundle is 64 MiB (16 stored files of random bytes) from the fake
// service on loopback, into a library on the machine's disk, against the same work done by
// standard tools on the same bundle: `curl -o`, `sha256sum`, `unzip` and `sync`, each started
// with posix_spawn. The install downloads, checks the bundle's size and SHA-256, checks and
// writes every entry (each flushed to disk), verifies the staged folder and records the Skill.
// Dirty pages are written back before each timed run so that no run pays for the one before.
//
// The baseline runs first; the install's "x_baseline" counter is its mean time over the
// baseline's mean time in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "skill_library/catalog_validation.h"
#include "skill_library/install.h"
#include "bench_support.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/fake_service_zip.h"

namespace {

namespace fs = std::filesystem;
using namespace brim;

constexpr int kFiles = 16;
constexpr std::size_t kFileBytes = 4 << 20;
constexpr std::string_view kId = "big-skill";

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brim-skill-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = fs::canonical(pattern);

    std::mt19937_64 random(42);
    std::vector<testing::PackageFileSpec> files;
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(kFileBytes, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + k, &word, 8);
      }
      files.push_back(
          {i == 0 ? "SKILL.md" : "assets/part-" + std::to_string(i) + ".bin", std::move(bytes)});
    }
    skill_ = testing::published_skill(fake_, kId, std::move(files));
    testing::serve_skill_catalog(fake_, testing::skill_catalog_of({skill_}));
    library_ = std::make_unique<SkillLibrary>(
        root_ / "skills", testing::fake_skill_config(fake_, std::chrono::seconds(30)));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  SkillLibrary& library() { return *library_; }
  const CatalogSkill& skill() const { return skill_; }

 private:
  fs::path root_;
  testing::FakeService fake_;
  CatalogSkill skill_;
  std::unique_ptr<SkillLibrary> library_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_baseline_seconds = 0;

void BM_CurlSha256sumUnzipSync(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path zip = f.root() / "bundle.zip";
  const fs::path target = f.root() / "unzipped";
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(zip);
    fs::remove_all(target);
    ::sync();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();

    if (!bench::run_program({"curl", "-sSf", "--noproxy", "*", "-o", zip.string(),
              f.skill().package.bundle->url}) ||
        !bench::run_program({"sha256sum", zip.string()}) ||
        !bench::run_program({"unzip", "-q", zip.string(), "-d", target.string()})) {
      state.SkipWithError("a baseline tool failed");
      break;
    }
    ::sync();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  if (state.iterations() > 0) g_baseline_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.skill().package.bundle->bytes));
}
BENCHMARK(BM_CurlSha256sumUnzipSync)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SkillInstall(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string key = skill_key(kOfficialSkillRepository, kId);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.library().root());
    ::sync();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();

    auto installed = install_skill(f.library(), key);
    if (!installed) {
      state.SkipWithError(installed.error().message.c_str());
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  if (state.iterations() > 0 && g_baseline_seconds > 0) {
    state.counters["x_baseline"] =
        total / static_cast<double>(state.iterations()) / g_baseline_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.skill().package.bundle->bytes));
}
BENCHMARK(BM_SkillInstall)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
