#include "desktop_core/generation/start.h"

#include "desktop_core/graph/core.h"

namespace brim {

// Replaced by the real start as it lands.
Result<nlohmann::json> create_generation(const std::shared_ptr<DesktopCore>&,
                                         CoreGenerateRequest) {
  return std::unexpected(core_error(codes::kLocalError, "generation is not available"));
}

}  // namespace brim
