// The argument records of the agent tools and their decoders.
//
// A tool call's `arguments` object is decoded into the tool's record before its handler runs.
// Decoding is strict and its messages are fixed, because agents read them: keys are the exact
// snake_case names (no aliases), undeclared keys are skipped, members are visited in ascending
// byte order of their keys and the first bad value ends the decoding; only then are missing
// required fields looked for, in declaration order. Null counts as absent only for optional
// texts and numbers.
//
// Messages (the call path prefixes them with "failed to deserialize parameters: "):
//   missing field `project_id`
//   invalid type: integer `7`, expected a string
//   invalid value: integer `-1`, expected usize
//   invalid length 1, expected struct GenerateInput with 2 elements
//
// Pure functions of their input; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brim::mcp {

// A decoded record, or the one message of the first problem met.
template <class T>
using Decoded = std::expected<T, std::string>;

// One input node of a generation request. Also read in its positional form [node_id, role].
struct GenerateInput {
  std::string node_id;
  std::string role;

  friend bool operator==(const GenerateInput&, const GenerateInput&) = default;
};

// `estimate_generation` and `generate_on_node`.
struct GenerateArgs {
  std::string project_id;
  std::string capability;
  std::string provider;
  std::optional<std::string> model;
  std::vector<GenerateInput> inputs;
  nlohmann::json values = nlohmann::json::object();

  friend bool operator==(const GenerateArgs&, const GenerateArgs&) = default;
};

// `list_project_graph`.
struct ProjectGraphArgs {
  std::string project_id;

  friend bool operator==(const ProjectGraphArgs&, const ProjectGraphArgs&) = default;
};

// `create_project`.
struct CreateProjectArgs {
  std::string name;
  std::string request_id;

  friend bool operator==(const CreateProjectArgs&, const CreateProjectArgs&) = default;
};

// `open_project`.
struct OpenProjectArgs {
  std::string project_id;

  friend bool operator==(const OpenProjectArgs&, const OpenProjectArgs&) = default;
};

// `search_assets`: every field may be left out.
struct SearchAssetsArgs {
  std::optional<std::string> text;
  std::vector<std::string> project_ids;
  std::vector<std::string> node_types;
  std::vector<std::string> task_states;
  std::optional<std::string> sort;
  std::optional<std::uint64_t> limit;

  friend bool operator==(const SearchAssetsArgs&, const SearchAssetsArgs&) = default;
};

// `create_node`.
struct CreateNodeArgs {
  std::string project_id;
  std::string node_type;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<double> x;
  std::optional<double> y;

  friend bool operator==(const CreateNodeArgs&, const CreateNodeArgs&) = default;
};

// `import_file`.
struct ImportFileArgs {
  std::string project_id;
  std::string source_path;
  std::optional<std::string> title;
  std::optional<double> x;
  std::optional<double> y;

  friend bool operator==(const ImportFileArgs&, const ImportFileArgs&) = default;
};

// `update_node`.
struct UpdateNodeArgs {
  std::string project_id;
  std::string node_id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<double> x;
  std::optional<double> y;

  friend bool operator==(const UpdateNodeArgs&, const UpdateNodeArgs&) = default;
};

// `set_gallery_membership`.
struct SetGalleryMembershipArgs {
  std::string project_id;
  std::vector<std::string> node_ids;
  bool in_gallery = false;

  friend bool operator==(const SetGalleryMembershipArgs&,
                         const SetGalleryMembershipArgs&) = default;
};

// `delete_node`.
struct DeleteNodeArgs {
  std::string project_id;
  std::string node_id;

  friend bool operator==(const DeleteNodeArgs&, const DeleteNodeArgs&) = default;
};

// `export_project`: an absent `node_ids` is the empty list.
struct ExportProjectArgs {
  std::string project_id;
  std::vector<std::string> node_ids;

  friend bool operator==(const ExportProjectArgs&, const ExportProjectArgs&) = default;
};

// `read_skill`.
struct ReadSkillArgs {
  std::string skill_key;
  std::optional<std::string> path;

  friend bool operator==(const ReadSkillArgs&, const ReadSkillArgs&) = default;
};

// Decodes a call's `arguments` (an object; the call path passes {} for absent or null arguments)
// into the record `T`. Defined for the twelve records above (not for GenerateInput).
template <class T>
Decoded<T> decode_arguments(const nlohmann::json& arguments);

// How a type message names the value an agent sent: "null", "boolean `true`", "integer `-3`",
// "floating point `10.0`", "string \"a\\\"b\"" (quotes, backslashes and control characters
// escaped), "sequence", "map".
std::string describe_argument(const nlohmann::json& value);

}  // namespace brim::mcp
