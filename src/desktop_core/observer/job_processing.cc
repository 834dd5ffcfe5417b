#include "desktop_core/graph/core.h"
#include "desktop_core/observer/generation_job.h"

namespace brim {

// Until the steps are in place a job is dropped with its diagnostic line.
void process_observer_job(const std::shared_ptr<DesktopCore>& core, GenerationJob job) {
  core->diagnose(job.edge.id, codes::kLocalError);
}

}  // namespace brim
