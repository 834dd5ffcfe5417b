#include "desktop_core/graph/core.h"

namespace brim {

DesktopCore::DesktopCore(WorkerJobSender jobs, SchedulerSender scheduler, std::string base_url,
                         std::shared_ptr<AccountProvider> account,
                         std::shared_ptr<CoreEventSink> events, bool pinned,
                         ResumeHook resume_pending, std::shared_ptr<Clock> clock,
                         DiagnosticSink diagnostics)
    : observer_jobs_(std::move(jobs)),
      observer_scheduler_(std::move(scheduler)),
      base_url_(std::move(base_url)),
      account_(std::move(account)),
      events_(std::move(events)),
      state_(std::nullopt),
      pinned_(pinned),
      resume_pending_(std::move(resume_pending)),
      clock_(std::move(clock)),
      diagnostics_(std::move(diagnostics)) {}

// One fwrite carries both the text and its line end, and the flush sends them out at once rather
// than leaving them buffered.
void write_diagnostic_to_stderr(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void DesktopCore::diagnose(std::string_view subject, std::string_view code) const {
  try {
    std::string line = "desktop core observer ";
    line.append(subject).append(": ").append(code);
    diagnostics_(line);
  } catch (...) {
    // A diagnostic must never end the operation that reports it.
  }
}

void DesktopCore::diagnose(std::string_view subject, std::string_view code,
                           std::string_view detail) const {
  try {
    std::string line = "desktop core observer ";
    line.append(subject).append(": ").append(code).append(": ");
    for (std::size_t i = 0; i < detail.size(); ++i) {
      const auto byte = static_cast<unsigned char>(detail[i]);
      // Bytes below 0x20 and 0x7F become blanks. A two-byte UTF-8 C1 control (0xC2 then 0x80 to
      // 0x9F) becomes one blank, and both of its bytes are consumed. So "a\tb" gives "a b", and
      // 0xC2 0x85 gives one blank, while 0xC2 0xA9 passes through unchanged.
      if (byte < 0x20 || byte == 0x7F) {
        line.push_back(' ');
      } else if (byte == 0xC2 && i + 1 < detail.size() &&
                 static_cast<unsigned char>(detail[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(detail[i + 1]) <= 0x9F) {
        line.push_back(' ');  // a C1 control character, U+0080 to U+009F
        ++i;
      } else {
        line.push_back(detail[i]);
      }
    }
    diagnostics_(line);
  } catch (...) {
    // A diagnostic must never end the operation that reports it.
  }
}

std::shared_ptr<DesktopCore> start_desktop_core(std::string_view base_url,
                                                std::shared_ptr<AccountProvider> account,
                                                std::shared_ptr<CoreEventSink> events, bool pinned,
                                                DesktopCoreOptions options) {
  auto [jobs, job_receiver] = make_channel<WorkerJob>();
  auto [scheduler, scheduler_receiver] = make_channel<DelayedJob>();
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto core = std::make_shared<DesktopCore>(
      std::move(jobs), std::move(scheduler), std::string(base_url), std::move(account),
      std::move(events), pinned, std::move(options.resume_pending),
      options.clock ? std::move(options.clock) : system_clock(),
      options.diagnostics ? std::move(options.diagnostics) : DiagnosticSink(write_diagnostic_to_stderr));
  // The hook is set before the spawner runs, so the observer's threads never see it change.
  core->set_observer_step_hook(std::move(options.observer_step_hook));
  // Without a spawner, no threads start, and the receivers are destroyed when this function
  // returns.
  if (options.spawn_observer) {
    options.spawn_observer(core, std::move(job_receiver), std::move(scheduler_receiver));
  }
  return core;
}

CoreError core_lock_poisoned() { return core_error(codes::kCoreUnavailable, kPoisonedLockMessage); }

CoreError no_active_project_error() {
  return core_error(codes::kNoActiveProject, "no project is open");
}

CoreError project_mismatch_error() {
  return core_error(codes::kProjectMismatch, "projectId must match the active project");
}

void emit_core_event(const DesktopCore& core, std::string_view project_id, std::string_view kind,
                     std::vector<std::string> node_ids) {
  // With no sink, the notice is dropped.
  if (!core.events()) return;
  try {
    core.events()->emit(
        DesktopCoreChange{std::string(project_id), std::string(kind), std::move(node_ids)});
  } catch (...) {
    // A notice that cannot be delivered is lost; the operation stands.
  }
}

Result<void> resume_pending_generations(const std::shared_ptr<DesktopCore>& core) {
  // A hook's answer is returned as is; without a hook, resuming fails only when no project is
  // open.
  if (core->resume_hook()) return core->resume_hook()(core);
  return core->state().with_locked([](std::optional<ActiveProject>& active) -> Result<void> {
    if (!active) return std::unexpected(no_active_project_error());
    return {};
  });
}

}  // namespace brim
