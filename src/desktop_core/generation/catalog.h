// The model catalog of the maker's service: which generation capabilities exist, which provider
// and model bindings serve them, what each binding takes and what one call costs.
//
// The catalog is fetched anew for every estimate, generation start and agent `get_catalog` call;
// nothing keeps a copy. A fetched catalog is read strictly and must pass `validate_catalog`
// before any caller sees it.
//
// Plain values; every function may be called from any thread. `fetch_catalog` blocks on the
// network and so belongs on a blocking worker.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "desktop_core/credentials/service_client.h"

namespace brim {

struct InputSpec {
  std::string role;
  std::string type;  // a node type
  std::uint64_t min = 0;
  std::uint64_t max = 0;

  friend bool operator==(const InputSpec&, const InputSpec&) = default;
};

struct ParamSpec {
  std::string key;
  std::string type;                    // "boolean", "number", "string" or "enum"
  std::vector<nlohmann::json> values;  // the allowed values of an "enum"; held for the others
  std::optional<std::string> unit;
  std::optional<nlohmann::json> default_value;  // never null when present

  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

struct ProviderBinding {
  std::string provider;
  std::string model;
  std::string label;
  std::vector<InputSpec> inputs;
  std::vector<ParamSpec> params;
  double credits_per_call = 0;

  friend bool operator==(const ProviderBinding&, const ProviderBinding&) = default;
};

struct Capability {
  std::string id;
  std::string label;
  std::string output;  // the node type it produces
  std::vector<ProviderBinding> providers;

  friend bool operator==(const Capability&, const Capability&) = default;
};

struct Catalog {
  std::string version;
  std::vector<Capability> capabilities;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The largest catalog body read: 10 MiB after decompression.
inline constexpr std::uint64_t kMaxCatalogBytes = 10'485'760;

// Reads a catalog document: each record in its object or positional form, unknown keys skipped,
// a repeated key refused, nothing but white space after it. The first fault is the answer.
json::JResult<Catalog> parse_catalog(std::string_view body);

// The catalog's invariants, checked in document order; the first broken one fails with
// `catalog_unavailable` and the message of its record kind.
Result<void> validate_catalog(const Catalog& catalog);

// The catalog as a JSON value for the agents: every field present (none as null), members in
// ascending key order, `creditsPerCall` a floating-point number.
nlohmann::json serialize_catalog(const Catalog& catalog);

// GET {base_url}/v1/catalog without a credential, then reads and validates the answer, the whole
// exchange bound by `settings.request_time_limit`. Every failure is `catalog_unavailable`.
// Nothing is retried.
Result<Catalog> fetch_catalog(std::string_view base_url, const ApiSettings& settings = {});

// True for the node types of the graph: "text", "image", "video", "audio", "model3d".
bool is_node_type(std::string_view type);

}  // namespace brim
