/*
 * Reads the model catalog from JSON text into plain structs and writes it back as a JSON value for
 * the agents. Each record kind has a FieldSpec list naming its keys. The reader calls one callback
 * per field with that field's position in the list, and the callback's switch stores it in the
 * matching struct member. Nested lists go through the next reader down: catalog, capability,
 * binding, then input or param. Serialising walks the same tree the other way and writes every
 * field, absent optionals as null. Parsing checks shape only; validate_catalog judges the values.
 */
#include "desktop_core/generation/catalog.h"

#include <array>
#include <utility>

#include "common/record_fields.h"

namespace brim {

using json::FieldSpec;
using json::JResult;
using json::Presence;
using json::read_into;
using json::read_list_into;
using json::Reader;
using json::RecordSpec;

namespace {

// The order of each list is the contract with the callbacks below: a key's index here is the case
// that stores it. Reordering or inserting a key without changing the matching switch sends values
// into the wrong members.
constexpr auto kCatalogFields = std::to_array<FieldSpec>({
    {"version", Presence::kRequired},
    {"capabilities", Presence::kRequired},
});
constexpr auto kCapabilityFields = std::to_array<FieldSpec>({
    {"id", Presence::kRequired},
    {"label", Presence::kRequired},
    {"output", Presence::kRequired},
    {"providers", Presence::kRequired},
});
constexpr auto kBindingFields = std::to_array<FieldSpec>({
    {"provider", Presence::kRequired},
    {"model", Presence::kRequired},
    {"label", Presence::kRequired},
    {"inputs", Presence::kRequired},
    {"params", Presence::kRequired},
    {"creditsPerCall", Presence::kRequired},
});
constexpr auto kInputFields = std::to_array<FieldSpec>({
    {"role", Presence::kRequired},
    {"type", Presence::kRequired},
    {"min", Presence::kRequired},
    {"max", Presence::kRequired},
});
// The reader hands a null of a defaulted key to the field reader: `values` refuses it, `unit` and
// `default` take it as none.
constexpr auto kParamFields = std::to_array<FieldSpec>({
    {"key", Presence::kRequired},
    {"type", Presence::kRequired},
    {"values", Presence::kDefaulted},
    {"unit", Presence::kDefaulted},
    {"default", Presence::kDefaulted},
});

const RecordSpec kCatalogSpec{"struct Catalog", kCatalogFields};
const RecordSpec kCapabilitySpec{"struct Capability", kCapabilityFields};
const RecordSpec kBindingSpec{"struct ProviderBinding", kBindingFields};
const RecordSpec kInputSpec{"struct InputSpec", kInputFields};
const RecordSpec kParamSpec{"struct ParamSpec", kParamFields};

// Every key of an input is required, so the callback sees indexes 0 to 3, and the default case
// takes the last one, max.
JResult<InputSpec> read_input(Reader& reader) {
  InputSpec input;
  auto r = reader.read_record(kInputSpec, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, input.role);
      case 1:
        return read_into(in, input.type);
      case 2:
        return read_into(in, input.min);
      default:
        return read_into(in, input.max);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return input;
}

JResult<ParamSpec> read_param(Reader& reader) {
  ParamSpec param;
  auto r = reader.read_record(kParamSpec, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, param.key);
      case 1:
        return read_into(in, param.type);
      case 2:
        // Each allowed value is read whole with read_value, so any JSON value may appear in the
        // list. Per the note on kParamFields, a null in place of the list is refused rather than
        // taken as empty.
        return read_list_into(in, "a sequence", param.values,
                              [](Reader& e) { return e.read_value(); });
      case 3:
        return read_into(in, param.unit);
      // The default is read as a raw value so that a JSON null can be told apart. Null becomes no
      // default, which keeps the rule that a present default is never null. A param starts with
      // none, so "default": null leaves it empty.
      default: {
        auto value = in.read_value();
        if (!value) return std::unexpected(std::move(value).error());
        if (value->is_null()) {
          param.default_value.reset();
        } else {
          param.default_value = std::move(*value);
        }
        return {};
      }
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return param;
}

// Inputs and params are lists of records, each element read by read_input or read_param.
JResult<ProviderBinding> read_binding(Reader& reader) {
  ProviderBinding binding;
  auto r = reader.read_record(kBindingSpec, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, binding.provider);
      case 1:
        return read_into(in, binding.model);
      case 2:
        return read_into(in, binding.label);
      case 3:
        return read_list_into(in, "a sequence", binding.inputs, read_input);
      case 4:
        return read_list_into(in, "a sequence", binding.params, read_param);
      default:
        return read_into(in, binding.credits_per_call);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return binding;
}

JResult<Capability> read_capability(Reader& reader) {
  Capability capability;
  auto r = reader.read_record(kCapabilitySpec, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, capability.id);
      case 1:
        return read_into(in, capability.label);
      case 2:
        return read_into(in, capability.output);
      default:
        return read_list_into(in, "a sequence", capability.providers, read_binding);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return capability;
}

// The root record has only two keys, so index 0 is version and any other index is the capabilities
// list.
JResult<Catalog> read_catalog(Reader& reader) {
  Catalog catalog;
  auto r = reader.read_record(kCatalogSpec, [&](std::size_t index, Reader& in) -> JResult<void> {
    if (index == 0) return read_into(in, catalog.version);
    return read_list_into(in, "a sequence", catalog.capabilities, read_capability);
  });
  if (!r) return std::unexpected(std::move(r).error());
  return catalog;
}

// nlohmann::json objects keep their keys sorted, so every value built here comes out in ascending
// key order whatever the insertion order.
nlohmann::json input_value(const InputSpec& input) {
  nlohmann::json value = nlohmann::json::object();
  value["role"] = input.role;
  value["type"] = input.type;
  value["min"] = input.min;
  value["max"] = input.max;
  return value;
}

// Every key is written: values as an empty array when there are none, and a missing unit or
// default as null. Per the note on kParamFields, parse_catalog reads those nulls back as none.
nlohmann::json param_value(const ParamSpec& param) {
  nlohmann::json value = nlohmann::json::object();
  value["key"] = param.key;
  value["type"] = param.type;
  value["values"] = nlohmann::json::array();
  for (const auto& allowed : param.values) value["values"].push_back(allowed);
  value["unit"] = param.unit ? nlohmann::json(*param.unit) : nlohmann::json(nullptr);
  value["default"] = param.default_value ? *param.default_value : nlohmann::json(nullptr);
  return value;
}

nlohmann::json binding_value(const ProviderBinding& binding) {
  nlohmann::json value = nlohmann::json::object();
  value["provider"] = binding.provider;
  value["model"] = binding.model;
  value["label"] = binding.label;
  value["inputs"] = nlohmann::json::array();
  for (const auto& input : binding.inputs) value["inputs"].push_back(input_value(input));
  value["params"] = nlohmann::json::array();
  for (const auto& param : binding.params) value["params"].push_back(param_value(param));
  // A double, so that a whole number is written as 2.0.
  value["creditsPerCall"] = nlohmann::json(static_cast<double>(binding.credits_per_call));
  return value;
}

}  // namespace

// An exact, case-sensitive match against five names; validation uses it for capability outputs and
// input types alike.
bool is_node_type(std::string_view type) {
  return type == "text" || type == "image" || type == "video" || type == "audio" ||
         type == "model3d";
}

// The whole document is read in one call, with read_catalog as its root reader.
JResult<Catalog> parse_catalog(std::string_view body) {
  return json::read_document<Catalog>(body, read_catalog);
}

// Capabilities and bindings keep their catalog order because they sit in arrays; only the members
// inside each object are sorted.
nlohmann::json serialize_catalog(const Catalog& catalog) {
  nlohmann::json value = nlohmann::json::object();
  value["version"] = catalog.version;
  value["capabilities"] = nlohmann::json::array();
  for (const auto& capability : catalog.capabilities) {
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = capability.id;
    entry["label"] = capability.label;
    entry["output"] = capability.output;
    entry["providers"] = nlohmann::json::array();
    for (const auto& binding : capability.providers) {
      entry["providers"].push_back(binding_value(binding));
    }
    value["capabilities"].push_back(std::move(entry));
  }
  return value;
}

}  // namespace brim
