// A generation request as the front-end and the agent tools hand it to the core: the capability
// and provider (and, where needed, the model) of the catalog, the graph nodes that go in under
// named input roles, and the values of the parameters and text roles.
//
// Plain values. Their JSON readers live with the front-end commands (src/commands/records.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brim {

// One input of a generation request: the node that goes in and the role it plays.
struct CoreGenerateInput {
  std::string node_id;
  std::string role;

  friend bool operator==(const CoreGenerateInput&, const CoreGenerateInput&) = default;
};

struct CoreGenerateRequest {
  std::string project_id;  // empty: the open project
  std::string capability;
  std::string provider;
  std::optional<std::string> model;  // none: the provider's only binding
  std::vector<CoreGenerateInput> inputs;
  nlohmann::json values = nlohmann::json::object();  // always an object

  friend bool operator==(const CoreGenerateRequest&, const CoreGenerateRequest&) = default;
};

}  // namespace brim
