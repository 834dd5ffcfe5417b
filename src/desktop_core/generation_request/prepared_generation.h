// The check of a generation request against the model catalog and the project's graph, and what
// it yields: the binding that serves the request, the parent nodes, the local files to upload and
// the parameter document stored with the generation.
//
// Every check a request must pass before it is estimated, recorded or submitted runs here, in a
// fixed order; the first failing one decides the error. Nothing is written and no lock is taken:
// the caller decides what it holds. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop_core/credentials/service_api.h"
#include "desktop_core/generation/catalog.h"
#include "desktop_core/generation_request/generate_request.h"
#include "storage/db/graph_records.h"

namespace brim {

// A node's asset file as a submission sends it: {role, canonical path, file name, MIME type}.
using LocalInputFile = SubmissionInputFile;

// The largest local input file: 512 MiB, inclusive.
inline constexpr std::uint64_t kMaxLocalInputBytes = 536'870'912;

struct PreparedGeneration {
  Capability capability;
  ProviderBinding binding;
  std::vector<std::string> parent_node_ids;  // first occurrences, text inputs included
  std::vector<LocalInputFile> local_inputs;  // one per non-text input, in request order
  // {"inputs": [{"nodeId", "role"}...], "values": {...}}, keys in ascending order.
  nlohmann::json params;
};

// Checks `request` against the catalog's capabilities and the graph's nodes, resolving the asset
// files of non-text inputs under `project_folder`. Reads the file system; changes nothing.
Result<PreparedGeneration> build_generation_request(const CoreGenerateRequest& request,
                                                    std::span<const Capability> capabilities,
                                                    std::span<const AssetNode> nodes,
                                                    const std::filesystem::path& project_folder);

// The values of a request against the binding: text roles, declared parameters and their types.
Result<void> validate_generation_values(const ProviderBinding& binding,
                                        const nlohmann::json& values);

// The MIME type of a local input file by its extension; it must belong to the node type's family
// ("image", "video" or "audio").
Result<std::string> local_media_mime(const std::filesystem::path& path, std::string_view node_type);

}  // namespace brim
