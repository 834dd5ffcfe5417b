// A finished 100 MiB video delivered from the fake service on loopback into a project on the
// machine's disk, against `curl -o f` and `sync f` of the same URL in the same run; and the CPU
// the generation observer uses while 32 generations are being polled.
//
// The delivery is timed from the notice that the service accepted the task ("nodes-created") to
// the notice that the delivered file was recorded: polling the status, the settlement, the
// streamed download into a flushed temporary file, its rename and the lifecycle write. Dirty
// pages are written back before each timed run so that no run pays for the one before.
//
// The baseline runs first; the delivery's "x_baseline" counter is its mean time over the
// baseline's mean time in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/credential_store.h"
#include "desktop_core/generation/start.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/graph/projects.h"
#include "bench_support.h"
#include "support/fake_service.h"
#include "support/generation_catalog.h"
#include "support/memory_secret_store.h"

namespace {

namespace fs = std::filesystem;
using namespace brim;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kVideoBytes = std::size_t{100} << 20;
constexpr int kPolling = 32;

// Remembers when each notice arrived, by kind and node.
class TimedSink : public CoreEventSink {
 public:
  void emit(DesktopCoreChange change) override {
    std::lock_guard lock(mutex_);
    for (const std::string& node : change.node_ids) {
      seen_[{change.kind, node}].push_back(Clock::now());
    }
    ready_.notify_all();
  }
  // The arrival of the `index`-th notice of `kind` for `node`; waits up to a minute.
  std::optional<Clock::time_point> wait(const std::string& kind, const std::string& node,
                                        std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::minutes(1),
                         [&] { return seen_[{kind, node}].size() > index; })) {
      return std::nullopt;
    }
    return seen_[{kind, node}][index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::pair<std::string, std::string>, std::vector<Clock::time_point>> seen_;
};

class QuietAccountSink : public AccountEventSink {
 public:
  void emit_account_changed(const AccountSnapshot&) override {}
};

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brim-video-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = fs::canonical(pattern);
    // The project registry and the device session live under the fixture's own home.
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);

    std::mt19937_64 random(7);
    auto video = std::make_shared<std::string>(kVideoBytes, '\0');
    for (std::size_t k = 0; k + 8 <= video->size(); k += 8) {
      const std::uint64_t word = random();
      std::memcpy(video->data() + k, &word, 8);
    }
    fake_.update_state([&](testing::FakeServiceState& state) {
      state.video_content = video;
      state.video_statuses = {"completed"};
    });
    fake_.script("GET", "/v1/catalog",
                 {testing::FakeAnswer::json(200, std::string(testing::kGenerationCatalog))});

    auto store = std::make_shared<CredentialStore>(
        std::make_shared<testing::MemorySecretStore>(),
        [root = root_]() -> MsgResult<fs::path> { return root / "device-session.json"; });
    provider_ = std::make_shared<AccountProvider>(fake_.base_url(), store,
                                                  std::make_shared<QuietAccountSink>(),
                                                  AccountProviderOptions{});
    core_ = start_desktop_core(fake_.base_url(), provider_, sink_, false);
    const testing::FakeServiceState state = fake_.state();
    if (!provider_->install_account_session(InstalledDeviceSession{
            fake_.base_url(), state.user_id, state.email, state.device_session_id,
            state.access_expires_at, state.access_token, state.refresh_token})) {
      std::abort();
    }
  }

  const fs::path& root() const { return root_; }
  testing::FakeService& fake() { return fake_; }
  TimedSink& sink() { return *sink_; }

  std::string content_url() const {
    return fake_.base_url() + "/v1/videos/" + fake_.state().video_task_id + "/content";
  }

  // Opens (creating) the project `name`.
  std::string open(const std::string& name) {
    auto project = create_or_recover_project(core_, root_ / "work", name, std::nullopt);
    if (!project) std::abort();
    project_ = project->path;
    return project->path;
  }

  // Starts a video generation in the open project; answers its node id.
  std::optional<std::string> start_video() {
    CoreGenerateRequest request;
    request.project_id = project_;
    request.capability = "video.generate";
    request.provider = "acme";
    request.values = {{"prompt", "waves"}, {"duration", 4}};
    auto started = create_generation(core_, request);
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
      return std::nullopt;
    }
    return started->at("nodeId").get<std::string>();
  }

 private:
  fs::path root_;
  std::string project_;
  testing::FakeService fake_;
  std::shared_ptr<AccountProvider> provider_;
  std::shared_ptr<TimedSink> sink_ = std::make_shared<TimedSink>();
  std::shared_ptr<DesktopCore> core_;
};

// Detached observer threads may still be at work when the program ends, so the fixture is never
// destroyed; main removes its folder.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

double g_baseline_seconds = 0;

void BM_CurlSync(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.root() / "curl.mp4";
  const std::string token = f.fake().state().access_token;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    ::sync();
    state.ResumeTiming();
    const auto started = Clock::now();
    if (!bench::run_program({"curl", "-sSf", "--noproxy", "*", "-H", "Authorization: Bearer " + token, "-o",
              target.string(), f.content_url()}) ||
        !bench::run_program({"sync", target.string()})) {
      state.SkipWithError("a baseline tool failed");
      break;
    }
    total += std::chrono::duration<double>(Clock::now() - started).count();
  }
  if (state.iterations() > 0) g_baseline_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoBytes));
}
BENCHMARK(BM_CurlSync)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoDelivery(benchmark::State& state) {
  Fixture& f = fixture();
  f.open("Delivery");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
    const std::optional<std::string> node = f.start_video();
    if (!node) {
      state.SkipWithError("the start failed");
      break;
    }
    const auto accepted = f.sink().wait("nodes-created", *node, 0);
    // The first "generation-updated" is the running record; the second the delivered file.
    const auto delivered = f.sink().wait("generation-updated", *node, 1);
    if (!accepted || !delivered) {
      state.SkipWithError("the video was not delivered");
      break;
    }
    const double seconds = std::chrono::duration<double>(*delivered - *accepted).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoBytes));
  if (state.iterations() > 0 && g_baseline_seconds > 0) {
    state.counters["x_baseline"] =
        total / static_cast<double>(state.iterations()) / g_baseline_seconds;
  }
}
BENCHMARK(BM_VideoDelivery)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds of this process's threads whose name begins with `prefix`.
double thread_cpu_seconds(std::string_view prefix) {
  double ticks = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!std::string_view(line).substr(open + 1, close - open - 1).starts_with(prefix)) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i) rest >> field;
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 32 generations whose tasks stay "running", each polled every 2 seconds; counters give the CPU
// used over a 10-second window as a share of one core: by the observer's threads alone, and by
// the whole process (the fake service included).
void BM_ObserverCpu32Polling(benchmark::State& state) {
  Fixture& f = fixture();
  f.fake().update_state([](testing::FakeServiceState& s) {
    s.video_statuses = {"running"};
    s.video_status_polls = 0;
  });
  f.open("Polling");
  for (int i = 0; i < kPolling; ++i) {
    if (!f.start_video()) {
      state.SkipWithError("a start failed");
      return;
    }
  }
  // Every generation has been polled once before the window opens.
  const std::string status_path = "/v1/videos/" + f.fake().state().video_task_id;
  while (f.fake().state().video_status_polls < kPolling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double observer = 0;
  double process = 0;
  int polls = 0;
  for (auto _ : state) {
    const double observer_before = thread_cpu_seconds("brimvellion-obs");
    const double process_before = process_cpu_seconds();
    const int polls_before = f.fake().state().video_status_polls;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    observer += thread_cpu_seconds("brimvellion-obs") - observer_before;
    process += process_cpu_seconds() - process_before;
    polls += f.fake().state().video_status_polls - polls_before;
  }
  const double window = 10.0 * static_cast<double>(state.iterations());
  state.counters["observer_cpu_pct"] = 100 * observer / window;
  state.counters["process_cpu_pct"] = 100 * process / window;
  state.counters["polls_per_s"] = polls / window;
}
BENCHMARK(BM_ObserverCpu32Polling)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fixture().root(), ec);
  std::fflush(nullptr);
  // The observer's detached threads are still polling: end without running destructors.
  std::_Exit(0);
}
