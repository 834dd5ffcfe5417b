// The JSON forms of the Gallery search: the request reader and the two forms of the page.
#include <array>
#include <exception>

#include "common/json_writer.h"
#include "desktop_core/graph/gallery_search.h"

namespace brim {

namespace {

// The position in this table is the field index that read_gallery_query switches on: 0 text, 1
// projectIds, 2 nodeTypes, 3 taskStates, 4 sort, 5 limit. Reordering it without the switch would
// store values in the wrong members. Every field is defaulted, so a key left out keeps the
// member's default, an empty list or an absent optional.
constexpr std::array<json::FieldSpec, 6> kGalleryQueryFields = {{
    {"text", json::Presence::kDefaulted},
    {"projectIds", json::Presence::kDefaulted},
    {"nodeTypes", json::Presence::kDefaulted},
    {"taskStates", json::Presence::kDefaulted},
    {"sort", json::Presence::kDefaulted},
    {"limit", json::Presence::kDefaulted},
}};

// Elements are appended in the order given, and duplicates are kept. The first element that is not
// a string ends the read with its fault, and the strings read before it stay in `out`.
json::JResult<void> read_texts(json::Reader& reader, std::vector<std::string>& out) {
  return reader.read_sequence("a sequence", [&](json::Reader& element) -> json::JResult<void> {
    auto text = element.read_string();
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
    return {};
  });
}

json::JResult<void> read_optional_text(json::Reader& reader, std::optional<std::string>& out) {
  auto text = reader.read_optional_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

// A JSON null clears the limit, so "limit": null reads like a missing key. Anything else must be
// an unsigned 64-bit integer. The value is stored as read; nothing here compares it with
// kGalleryMaxLimit.
json::JResult<void> read_optional_limit(json::Reader& reader, std::optional<std::uint64_t>& out) {
  if (reader.peek() == 'n') {
    auto null = reader.read_value();  // checks that it really is null
    if (!null) return std::unexpected(null.error());
    out.reset();
    return {};
  }
  auto limit = reader.read_u64();
  if (!limit) return std::unexpected(limit.error());
  out = *limit;
  return {};
}

// Writes one JSON object straight into a shared string. The constructor writes the opening brace,
// every key after the first is preceded by a comma, and close must be called exactly once. Keys
// are appended without escaping, so only literal key names are passed in. key() alone lets the
// caller append a prepared value, as the node and edge records are.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::append_quoted(out_, v);
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

json::JResult<GalleryQuery> read_gallery_query(json::Reader& reader) {
  GalleryQuery query;
  auto read =
      reader.read_record({"struct GalleryQuery", kGalleryQueryFields},
                         [&](std::size_t field, json::Reader& value) -> json::JResult<void> {
                           switch (field) {
                             case 0:
                               return read_optional_text(value, query.text);
                             case 1:
                               return read_texts(value, query.project_ids);
                             case 2:
                               return read_texts(value, query.node_types);
                             case 3:
                               return read_texts(value, query.task_states);
                             case 4:
                               return read_optional_text(value, query.sort);
                             // The only index left is 5, limit.
                             default:
                               return read_optional_limit(value, query.limit);
                           }
                         });
  // A fault from the record reader or from any field reader discards the partly filled query.
  if (!read) return std::unexpected(read.error());
  return query;
}

json::JResult<GalleryQuery> parse_gallery_query(std::string_view text) {
  return json::read_document<GalleryQuery>(text, read_gallery_query);
}

std::string gallery_page_json(const GallerySearchPage& page) {
  std::string out;
  // This is only a size estimate of about 700 bytes per hit; the string grows past it when needed.
  out.reserve(128 + 700 * page.items.size());
  out += "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    const GallerySearchHit& hit = page.items[i];
    if (i > 0) out.push_back(',');
    ObjectText w(out);
    w.text("projectId", hit.project_id);
    w.text("projectName", hit.project_name);
    w.key("node");
    append_frontend_json(out, hit.node);
    // A hit without an edge leaves the incomingEdge key out entirely instead of writing null.
    if (hit.incoming_edge) {
      w.key("incomingEdge");
      append_frontend_json(out, *hit.incoming_edge);
    }
    w.close();
  }
  out += "],\"unavailableProjects\":[";
  for (std::size_t i = 0; i < page.unavailable_projects.size(); ++i) {
    const UnavailableProject& entry = page.unavailable_projects[i];
    if (i > 0) out.push_back(',');
    ObjectText w(out);
    w.text("projectId", entry.project_id);
    w.text("projectName", entry.project_name);
    w.text("code", entry.code);
    w.text("message", entry.message);
    w.close();
  }
  out += "],\"truncated\":";
  out += page.truncated ? "true" : "false";
  out.push_back('}');
  return out;
}

Result<void> search_hit_node_to_value(nlohmann::json& object, const AssetNode& node) {
  try {
    object["node"] = to_agent_value(node);
  } catch (const std::exception& e) {
    return std::unexpected(core_error(codes::kLocalError, e.what()));
  }
  return {};
}

Result<nlohmann::json> gallery_hit_to_agent_value(const GallerySearchHit& hit) {
  // nlohmann::json objects keep their keys in a std::map by default. That, not insertion order, is
  // what gives the agent form its ascending key order at every depth.
  nlohmann::json out = nlohmann::json::object();
  out["projectId"] = hit.project_id;
  out["projectName"] = hit.project_name;
  RETURN_IF_ERROR(search_hit_node_to_value(out, hit.node));
  if (hit.incoming_edge) {
    try {
      out["incomingEdge"] = to_agent_value(*hit.incoming_edge);
    } catch (const std::exception& e) {
      return std::unexpected(core_error(codes::kLocalError, e.what()));
    }
  }
  return out;
}

Result<nlohmann::json> gallery_page_to_agent_value(const GallerySearchPage& page) {
  nlohmann::json items = nlohmann::json::array();
  for (const GallerySearchHit& hit : page.items) {
    // If any hit fails to convert, the whole page fails; a partial list is never returned.
    ASSIGN_OR_RETURN(nlohmann::json value, gallery_hit_to_agent_value(hit));
    items.push_back(std::move(value));
  }
  nlohmann::json unavailable = nlohmann::json::array();
  for (const UnavailableProject& entry : page.unavailable_projects) {
    unavailable.push_back(nlohmann::json{{"projectId", entry.project_id},
                                         {"projectName", entry.project_name},
                                         {"code", entry.code},
                                         {"message", entry.message}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["items"] = std::move(items);
  out["unavailableProjects"] = std::move(unavailable);
  out["truncated"] = page.truncated;
  return out;
}

}  // namespace brim
