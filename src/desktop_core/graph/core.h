// The desktop core: the one object through which front-end commands, agent tools and the
// generation observer reach the project that is open in this process.
//
// Ownership: created once by the set-up step (`start_desktop_core`) and shared. Commands, agent
// tools and generation operations hold strong references; the observer's threads hold weak ones
// and end when the core is gone.
//
// Locks, always taken in this order (the import-batch lock stands apart and is held alone):
//   1. project-creation lock  (serialises creating or recovering a project)
//   2. core state lock        (the active project; every core operation takes it first)
//   3. lineage write gate     (the open project's; only writers take it, after the state lock)
// The project lock table's mutex (storage/project_lock_table.h) is a leaf below the state lock:
// dropping the open project ends its hold under the state lock.
// A lock whose holder failed abnormally is unusable from then on and answers `core_unavailable`
// "desktop core state lock is poisoned". Change notices go out after every lock is released.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "desktop_core/graph/core_event.h"
#include "desktop_core/graph/graph_cache.h"
#include "desktop_core/observer/live_edges.h"
#include "desktop_core/observer/observer_job.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"
#include "storage/project.h"
#include "storage/project_lock.h"

namespace brim {

class AccountProvider;  // the shared account session, held for the generation operations

// The open project inside the core.
struct ActiveProject {
  Project project;
  LineageDb db;  // carries the project's lineage write gate
  ProjectLock lock;
  // What the core remembers of the graph between operations; checked against the database's
  // data version before every use.
  GraphCache cache;
};

using ImportBatchMap = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;

// Re-attaches a project's pending generations after it was opened. The generation subsystem
// provides it; without one, resuming only checks that a project is open.
using ResumeHook = std::function<Result<void>(const std::shared_ptr<DesktopCore>&)>;

// Where the observer's diagnostic lines go: one line without its line end. The default writes it
// to the standard error stream.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `line` and a line end to the standard error stream in one write.
void write_diagnostic_to_stderr(std::string_view line);

using ObserverStepHook = std::function<void(std::string_view edge_id)>;

struct DesktopCoreOptions {
  ObserverSpawner spawn_observer = spawn_observer_threads;
  ResumeHook resume_pending;
  // The time the observer's scheduler waits by; the system clock when null.
  std::shared_ptr<Clock> clock;
  // The observer's diagnostic lines; the standard error stream when empty.
  DiagnosticSink diagnostics;
  // Tests only: called on the worker with the edge id before each step of a generation job (a
  // test throws from it to see a step that ends abnormally).
  ObserverStepHook observer_step_hook;
};

class DesktopCore : public std::enable_shared_from_this<DesktopCore> {
 public:
  // Use `start_desktop_core`.
  DesktopCore(WorkerJobSender jobs, SchedulerSender scheduler, std::string base_url,
              std::shared_ptr<AccountProvider> account, std::shared_ptr<CoreEventSink> events,
              bool pinned, ResumeHook resume_pending, std::shared_ptr<Clock> clock,
              DiagnosticSink diagnostics);
  DesktopCore(const DesktopCore&) = delete;
  DesktopCore& operator=(const DesktopCore&) = delete;

  WorkerJobSender& observer_jobs() { return observer_jobs_; }
  SchedulerSender& observer_scheduler() { return observer_scheduler_; }
  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<AccountProvider>& account() const { return account_; }
  const std::shared_ptr<CoreEventSink>& events() const { return events_; }

  Guarded<std::optional<ActiveProject>>& state() { return state_; }
  Guarded<ImportBatchMap>& import_batches() { return import_batches_; }
  Guarded<std::monostate>& project_creation_lock() { return project_creation_lock_; }

  // Set while agents may not switch the open project away.
  bool pinned() const { return pinned_.load(); }
  void set_pinned(bool pinned) { pinned_.store(pinned); }

  const ResumeHook& resume_hook() const { return resume_pending_; }

  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // The generation edges that have a job in this process.
  LiveEdgeSet& live_edges() { return *live_edges_; }

  // Holds the observer's workers between jobs (restart drains it).
  ObserverGate& observer_gate() { return *observer_gate_; }

  // The tests' hook before each step of a generation job; empty otherwise. Set before the
  // observer's threads start, never changed after.
  const ObserverStepHook& observer_step_hook() const { return observer_step_hook_; }
  void set_observer_step_hook(ObserverStepHook hook) { observer_step_hook_ = std::move(hook); }

  // Writes the observer's diagnostic line "desktop core observer {subject}: {code}" (the subject
  // is an edge id or "project-open"; an error's message is never written).
  void diagnose(std::string_view subject, std::string_view code) const;
  // The same line with a text after it: "desktop core observer {subject}: {code}: {detail}", for
  // the few failures whose text is the only account of them (a refusal that discards a
  // submission, a result published whose folder could not be flushed). Control characters of
  // the text become blanks, so the line stays one line.
  void diagnose(std::string_view subject, std::string_view code, std::string_view detail) const;

 private:
  WorkerJobSender observer_jobs_;
  SchedulerSender observer_scheduler_;
  std::string base_url_;
  std::shared_ptr<AccountProvider> account_;
  std::shared_ptr<CoreEventSink> events_;
  Guarded<std::optional<ActiveProject>> state_;
  Guarded<ImportBatchMap> import_batches_;
  Guarded<std::monostate> project_creation_lock_;
  std::atomic<bool> pinned_;
  ResumeHook resume_pending_;
  std::shared_ptr<Clock> clock_;
  DiagnosticSink diagnostics_;
  ObserverStepHook observer_step_hook_;
  std::shared_ptr<LiveEdgeSet> live_edges_ = std::make_shared<LiveEdgeSet>();
  std::unique_ptr<ObserverGate> observer_gate_ = std::make_unique<ObserverGate>();
};

// Builds the core and starts the generation observer's threads (through `options`).
std::shared_ptr<DesktopCore> start_desktop_core(std::string_view base_url,
                                                std::shared_ptr<AccountProvider> account,
                                                std::shared_ptr<CoreEventSink> events, bool pinned,
                                                DesktopCoreOptions options = {});

// The answer to a core lock that a failed holder left unusable.
CoreError core_lock_poisoned();

// Hands a change notice to the core's sink on the calling thread. Call it with no lock held.
void emit_core_event(const DesktopCore& core, std::string_view project_id, std::string_view kind,
                     std::vector<std::string> node_ids);

// Re-attaches the open project's pending generations (through the generation subsystem's hook).
Result<void> resume_pending_generations(const std::shared_ptr<DesktopCore>& core);

// The common frame's messages.
CoreError no_active_project_error();
CoreError project_mismatch_error();

// Runs `work(ActiveProject&)` inside the common frame: the core state lock, the open-project
// check, the projectId check (when `project_id` is given; byte for byte) and, for writers, the
// project's lineage write gate. Returns what `work` returns (a Result).
//
// A `std::bad_alloc` escaping `work` leaves both locks usable: the project's graph cache is
// dropped (the failed write may have left it out of step) and the answer is `local_error` "out
// of memory". Any other exception poisons the locks it held and is answered as
// `core_unavailable`.
enum class Gate { kRead, kWrite };

template <class F>
auto with_active_project(DesktopCore& core, std::optional<std::string_view> project_id, Gate gate,
                         F&& work) -> std::invoke_result_t<F, ActiveProject&> {
  using Out = std::invoke_result_t<F, ActiveProject&>;
  try {
    auto state = core.state().lock();
    if (!state) return Out(std::unexpect, core_lock_poisoned());
    if (!state->has_value()) return Out(std::unexpect, no_active_project_error());
    ActiveProject& active = **state;
    if (project_id && *project_id != active.project.path) {
      return Out(std::unexpect, project_mismatch_error());
    }
    // The guards live outside the inner try: in its handler the exception is caught, so they
    // are released normally, without poisoning.
    std::optional<LineageWriteGate::Guard> held;
    if (gate == Gate::kWrite) {
      const auto& gate_ref = active.db.write_gate();
      if (!gate_ref) return Out(std::unexpect, core_lock_poisoned());
      held.emplace(gate_ref->lock());
      if (!*held) return Out(std::unexpect, core_lock_poisoned());
    }
    try {
      return std::forward<F>(work)(active);
    } catch (const std::bad_alloc&) {
      active.cache = GraphCache();
      return Out(std::unexpect, out_of_memory_error());
    }
  } catch (...) {
    return Out(std::unexpect, core_lock_poisoned());
  }
}

}  // namespace brim
