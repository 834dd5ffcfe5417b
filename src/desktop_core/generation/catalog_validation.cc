/*
 * Checks the invariants a parsed catalog must keep before anyone uses it, stopping at the first
 * broken one with a catalog_unavailable error whose message names the record kind. Capability ids
 * must be unique across the catalog, provider and model pairs within one capability, and input
 * roles and param keys within one binding. Each scope gets its own set, created fresh at that
 * level.
 */
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"
#include "desktop_core/generation/catalog.h"

namespace brim {

namespace {

CoreError invalid(std::string_view message) {
  return core_error(codes::kCatalogUnavailable, message);
}

bool is_param_type(std::string_view type) {
  return type == "boolean" || type == "number" || type == "string" || type == "enum";
}

// Combines the two string hashes as first*31+second. A collision only costs lookup time, since the
// set still compares whole pairs.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const {
    const std::hash<std::string> hash;
    return hash(pair.first) * 31 + hash(pair.second);
  }
};

// The insert both records the role and detects a repeat. A count must allow at least one item and
// min may not exceed max: min 2 with max 1 fails, as does max 0. A text input may take at most
// one, so max 2 fails for it.
bool input_is_valid(const InputSpec& input, std::unordered_set<std::string>& roles) {
  if (input.role.empty() || !roles.insert(input.role).second) return false;
  if (input.max == 0 || input.min > input.max) return false;
  if (!is_node_type(input.type)) return false;
  return input.type != "text" || input.max == 1;
}

// An enum needs at least one allowed value; the values of other types are not looked at.
bool param_is_valid(const ParamSpec& param, std::unordered_set<std::string>& keys) {
  if (param.key.empty() || !keys.insert(param.key).second) return false;
  if (!is_param_type(param.type)) return false;
  return param.type != "enum" || !param.values.empty();
}

Result<void> validate_binding(
    const ProviderBinding& binding,
    std::unordered_set<std::pair<std::string, std::string>, PairHash>& pairs) {
  // Zero with a minus sign is not below zero.
  if (binding.provider.empty() || binding.model.empty() ||
      !std::isfinite(binding.credits_per_call) || binding.credits_per_call < 0 ||
      !pairs.emplace(binding.provider, binding.model).second) {
    return std::unexpected(invalid("catalog contains an invalid provider binding"));
  }
  std::unordered_set<std::string> roles;
  for (const auto& input : binding.inputs) {
    if (!input_is_valid(input, roles)) {
      return std::unexpected(invalid("catalog contains an invalid input declaration"));
    }
  }
  std::unordered_set<std::string> keys;
  for (const auto& param : binding.params) {
    if (!param_is_valid(param, keys)) {
      return std::unexpected(invalid("catalog contains an invalid parameter declaration"));
    }
  }
  return {};
}

}  // namespace

Result<void> validate_catalog(const Catalog& catalog) {
  // The version goes through is_blank_text, while capability ids below are checked only for being
  // empty.
  if (is_blank_text(catalog.version)) {
    return std::unexpected(invalid("catalog response omitted version"));
  }
  std::unordered_set<std::string> ids;
  for (const auto& capability : catalog.capabilities) {
    // Only the empty identifier is refused; one of white space passes.
    if (capability.id.empty() || !ids.insert(capability.id).second ||
        !is_node_type(capability.output)) {
      return std::unexpected(invalid("catalog contains an invalid capability"));
    }
    std::unordered_set<std::pair<std::string, std::string>, PairHash> pairs;
    for (const auto& binding : capability.providers) {
      RETURN_IF_ERROR(validate_binding(binding, pairs));
    }
  }
  return {};
}

}  // namespace brim
