/*
 * Validates a front-end generation request against the model catalog and the project's graph, in a
 * fixed order of steps. The steps pick the capability, pick the provider binding, match each input
 * node to a declared role, count the inputs per role, validate the values, and only then touch the
 * file system to resolve and inspect each non-text input's asset. The result is a
 * PreparedGeneration that owns copies of the capability and binding, the parent node ids, the
 * files to upload, and a params document of inputs and values. validate_generation_values and
 * local_media_mime are also public, so the same value and MIME rules apply outside a full build.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/utf8.h"
#include "desktop_core/generation_request/json_equality.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "platform/file_info.h"
#include "platform/upload_file.h"
#include "storage/assets.h"

namespace brim {

namespace {

// A role is textual only when its declared type is exactly "text"; every other type takes a file.
bool is_text_role(const InputSpec& spec) { return spec.type == "text"; }

// Returns the first spec with that role name; any later spec with the same name is never
// consulted.
const InputSpec* find_role(const ProviderBinding& binding, std::string_view role) {
  for (const auto& spec : binding.inputs) {
    if (spec.role == role) return &spec;
  }
  return nullptr;
}

// A missing member or a non-string counts the same as blank text.
bool is_non_blank_string(const nlohmann::json* value) {
  return value && value->is_string() && !is_blank_text(value->get_ref<const std::string&>());
}

const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Counts every binding that matches instead of stopping at the first, so that an ambiguous request
// is refused. With two bindings for one provider and no model given, matches is 2 and the model is
// required. With a model given, two bindings of the same provider and model are refused the same
// way.
Result<const ProviderBinding*> choose_binding(const Capability& capability,
                                              const CoreGenerateRequest& request) {
  const ProviderBinding* chosen = nullptr;
  std::size_t matches = 0;
  for (const auto& binding : capability.providers) {
    if (binding.provider != request.provider) continue;
    if (request.model && binding.model != *request.model) continue;
    if (matches++ == 0) chosen = &binding;
  }
  if (matches == 0)
    return std::unexpected(invalid_request("unknown provider/model for capability"));
  if (matches > 1) {
    return std::unexpected(invalid_request("model is required for an ambiguous provider"));
  }
  return chosen;
}

// "number" accepts both integers and floats. Enum members are compared with json_values_equal, so
// an allowed 1 does not accept 1.0. A spec of any other type accepts no value at all.
bool value_suits(const ParamSpec& spec, const nlohmann::json& value) {
  if (spec.type == "boolean") return value.is_boolean();
  if (spec.type == "number") return value.is_number();
  if (spec.type == "string") return value.is_string();
  if (spec.type == "enum") {
    for (const auto& allowed : spec.values) {
      if (json_values_equal(allowed, value)) return true;
    }
  }
  return false;
}

// The size of a resolved asset file. Its canonical path holds no link, so one found now means
// the file was swapped since it was resolved.
std::expected<std::uint64_t, std::string> asset_file_size(const std::filesystem::path& path) {
  // Size and type are read from the opened descriptor with fstat, so they describe the file
  // actually opened and not whatever sits at the path later.
  auto fd = platform::open_no_follow(path, O_RDONLY);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // A directory, device or pipe at the path is refused before its size is used.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(platform::kNotRegularFileMessage));
  return static_cast<std::uint64_t>(st.st_size);
}

// Error kinds differ by cause. No file path or a bad size is invalid_request. A resolver failure
// is a local error. An unresolved or uninspectable asset is kAssetMissing. A size of exactly
// kMaxLocalInputBytes is still accepted.
Result<LocalInputFile> local_input(const AssetNode& node, const std::string& role,
                                   const std::filesystem::path& project_folder) {
  if (!node.file_path) {
    return std::unexpected(invalid_request(fmt::format("node {} has no local asset", node.id)));
  }
  auto resolved = resolve_project_asset(project_folder, *node.file_path);
  if (!resolved) return std::unexpected(as_local_error(std::move(resolved).error()));
  if (!*resolved) {
    return std::unexpected(core_error_formatted(codes::kAssetMissing,
                                                fmt::format("node {} asset is missing", node.id)));
  }
  const std::filesystem::path& path = **resolved;
  std::string file_name = path.filename().native();
  // Only the reported file name is replaced; the upload still reads the real path.
  if (!is_valid_utf8(file_name)) file_name = "asset.bin";

  auto size = asset_file_size(path);
  if (!size) {
    return std::unexpected(core_error_formatted(
        codes::kAssetMissing,
        fmt::format("could not inspect node {} asset: {}", node.id, size.error())));
  }
  if (*size == 0) {
    return std::unexpected(invalid_request(fmt::format("node {} local file is empty", node.id)));
  }
  if (*size > kMaxLocalInputBytes) {
    return std::unexpected(
        invalid_request(fmt::format("node {} local file is too large", node.id)));
  }
  // The MIME type is checked last, so an empty or oversized file is reported before an unsupported
  // extension.
  ASSIGN_OR_RETURN(std::string mime, local_media_mime(path, node.type));
  return LocalInputFile{role, path, std::move(file_name), std::move(mime)};
}

}  // namespace

// The lookup lowercases ASCII letters in the extension: "photo.JPG" on an image node gives
// "image/jpeg". An extension that is known but belongs to another family, such as "clip.mp4" on an
// image node, is refused the same way as an unknown one.
Result<std::string> local_media_mime(const std::filesystem::path& path,
                                     std::string_view node_type) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},     {"mp4", "video/mp4"},  {"webm", "video/webm"},
      {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},       {"aac", "audio/aac"},  {"ogg", "audio/ogg"},
  };
  auto unsupported = [&] {
    return std::unexpected(invalid_request(
        fmt::format("local media format is not supported for {} input", node_type)));
  };
  // Any node type other than these three, text included, has no supported format.
  if (node_type != "image" && node_type != "video" && node_type != "audio") return unsupported();
  std::optional<std::string> extension = file_name_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return unsupported();
  for (char& c : *extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, mime] : kTable) {
    if (ext != *extension) continue;
    // The MIME type must begin with the node type followed by '/', so "video/mp4" suits only a
    // "video" node.
    if (mime.size() <= node_type.size() || !mime.starts_with(node_type) ||
        mime[node_type.size()] != '/') {
      return unsupported();
    }
    return std::string(mime);
  }
  return unsupported();
}

// Every key must be either a text role or a declared parameter. A key named after a file role is
// therefore looked up among the parameters and is unknown unless a parameter shares its name. A
// non-object skips the key loop but still fails any required text role.
Result<void> validate_generation_values(const ProviderBinding& binding,
                                        const nlohmann::json& values) {
  if (values.is_object()) {
    // nlohmann keeps object members in ascending byte order of the key.
    for (auto it = values.begin(); it != values.end(); ++it) {
      const std::string& key = it.key();
      const nlohmann::json& value = it.value();
      const InputSpec* role = find_role(binding, key);
      if (role && is_text_role(*role)) {
        // An optional text role (min 0) may be blank, but it must still be a string.
        const bool ok = value.is_string() &&
                        (role->min == 0 || !is_blank_text(value.get_ref<const std::string&>()));
        if (!ok)
          return std::unexpected(invalid_request(fmt::format("text value {} is invalid", key)));
        continue;
      }
      const ParamSpec* spec = nullptr;
      for (const auto& param : binding.params) {
        if (param.key == key) {
          spec = &param;
          break;
        }
      }
      if (!spec) return std::unexpected(invalid_request(fmt::format("unknown parameter: {}", key)));
      if (!value_suits(*spec, value)) {
        return std::unexpected(
            invalid_request(fmt::format("invalid value for parameter: {}", key)));
      }
    }
  }
  // Required text roles are checked after every key, so an unknown parameter is reported before a
  // missing prompt.
  for (const auto& spec : binding.inputs) {
    if (!is_text_role(spec) || spec.min == 0) continue;
    const nlohmann::json* value = values.is_object() ? member(values, spec.role) : nullptr;
    if (!is_non_blank_string(value)) {
      return std::unexpected(invalid_request(fmt::format("text value {} is required", spec.role)));
    }
  }
  return {};
}

Result<PreparedGeneration> build_generation_request(const CoreGenerateRequest& request,
                                                    std::span<const Capability> capabilities,
                                                    std::span<const AssetNode> nodes,
                                                    const std::filesystem::path& project_folder) {
  // 1. The capability.
  const Capability* capability = nullptr;
  for (const auto& candidate : capabilities) {
    if (candidate.id == request.capability) {
      capability = &candidate;
      break;
    }
  }
  if (!capability) {
    return std::unexpected(
        invalid_request(fmt::format("unknown capability: {}", request.capability)));
  }
  // 2. The binding.
  ASSIGN_OR_RETURN(const ProviderBinding* binding, choose_binding(*capability, request));

  // 3. The inputs, each checked whole before the next.
  std::unordered_map<std::string_view, const AssetNode*> by_id;
  by_id.reserve(nodes.size());
  // Keys point into the nodes' own ids, which outlive the map. When two nodes share an id, emplace
  // keeps the first.
  for (const auto& node : nodes) by_id.emplace(node.id, &node);
  // A non-object values document is replaced by an empty object, so later member lookups and
  // insertions always act on an object.
  nlohmann::json values = request.values.is_object() ? request.values : nlohmann::json::object();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<const AssetNode*> input_nodes;
  input_nodes.reserve(request.inputs.size());
  for (const auto& input : request.inputs) {
    if (input.node_id.empty() || input.role.empty()) {
      return std::unexpected(invalid_request("each generation input requires nodeId and role"));
    }
    // The key is the pair, so one node may fill two different roles, but the same node under the
    // same role twice is refused.
    if (!seen.emplace(input.node_id, input.role).second) {
      return std::unexpected(invalid_request(fmt::format(
          "duplicate generation input assignment: {} as {}", input.node_id, input.role)));
    }
    auto found = by_id.find(input.node_id);
    if (found == by_id.end()) {
      return std::unexpected(invalid_request(fmt::format("unknown node id: {}", input.node_id)));
    }
    const AssetNode& node = *found->second;
    const InputSpec* spec = find_role(*binding, input.role);
    if (!spec) {
      return std::unexpected(invalid_request(fmt::format("undeclared input role: {}", input.role)));
    }
    if (node.type != spec->type) {
      return std::unexpected(invalid_request(fmt::format(
          "node {} is {}, role {} requires {}", node.id, node.type, input.role, spec->type)));
    }
    if (is_text_role(*spec)) {
      // A node without content is read as an empty text.
      const std::string text = node.content.value_or(std::string());
      if (const nlohmann::json* given = member(values, input.role)) {
        // An explicit value must match the bound node's text exactly. For example, "a cat "
        // against the node's "a cat" is refused.
        if (!given->is_string() || given->get_ref<const std::string&>() != text) {
          return std::unexpected(invalid_request(fmt::format(
              "text value for role {} does not match bound node {}", input.role, node.id)));
        }
      } else if (!is_blank_text(text)) {
        // A blank node text is not copied, so a required role still fails its count or its value
        // check unless a value is given.
        values[input.role] = text;  // as it stands, not trimmed
      }
    }
    // Kept index for index with request.inputs, which step 6 relies on.
    input_nodes.push_back(&node);
  }

  // 4. The number of nodes each role takes.
  for (const auto& spec : binding->inputs) {
    std::uint64_t count = 0;
    for (const auto& input : request.inputs) {
      // Roles absent from the binding were already refused in step 3, so every input is counted
      // under exactly one spec.
      if (input.role == spec.role) ++count;
    }
    // A text given directly counts as one input.
    if (is_text_role(spec) && count == 0 && is_non_blank_string(member(values, spec.role))) {
      // A text role bound to a node is counted by its inputs; the direct value adds nothing on top
      // of them.
      count = 1;
    }
    // For example, a role declared 1..1 with two nodes assigned reports "requires 1..1 inputs, got
    // 2".
    if (count < spec.min || count > spec.max) {
      return std::unexpected(invalid_request(fmt::format("role {} requires {}..{} inputs, got {}",
                                                         spec.role, spec.min, spec.max, count)));
    }
  }

  // 5. The values.
  RETURN_IF_ERROR(validate_generation_values(*binding, values));

  // 6. The local files, in request order.
  std::vector<LocalInputFile> local_inputs;
  // The file system is read only here, after every other check has passed. A failing file stops
  // the build, and no partial list is returned.
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    const AssetNode& node = *input_nodes[i];
    if (node.type == "text") continue;
    ASSIGN_OR_RETURN(LocalInputFile file,
                     local_input(node, request.inputs[i].role, project_folder));
    local_inputs.push_back(std::move(file));
  }

  // 7. The result.
  PreparedGeneration prepared;
  std::set<std::string_view> parents;
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& input : request.inputs) {
    // A node used under two roles appears once among the parents but twice in "inputs".
    if (parents.insert(input.node_id).second) prepared.parent_node_ids.push_back(input.node_id);
    nlohmann::json entry = nlohmann::json::object();
    entry["nodeId"] = input.node_id;
    entry["role"] = input.role;
    inputs.push_back(std::move(entry));
  }
  // The capability and binding are copied, so the result does not point into the caller's catalog
  // span.
  prepared.capability = *capability;
  prepared.binding = *binding;
  prepared.local_inputs = std::move(local_inputs);
  prepared.params = nlohmann::json::object();
  prepared.params["inputs"] = std::move(inputs);
  prepared.params["values"] = std::move(values);
  return prepared;
}

}  // namespace brim
