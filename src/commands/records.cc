/*
 * Turns argument JSON into the records the commands use. Each record has a RecordSpec: the name
 * used in type errors and an ordered field table with each field's presence. read_record_value
 * walks a value against the spec and calls the lambda with each field's index, and the lambda
 * converts and stores that field. The from_map and from_array wrappers accept only one JSON kind,
 * while the *_arg helpers and the plain readers accept both forms.
 */
#include "commands/records.h"

#include <array>

#include "commands/arg_values.h"

namespace brim::commands {

namespace {

using json::FieldSpec;
using json::Presence;
using json::RecordSpec;

// A field's position in this table is the index the request lambda switches on: 0 projectId
// through 5 values. Reordering the table without the switch puts values in the wrong fields.
constexpr std::array<FieldSpec, 6> kGenerateRequestFields = {{
    {"projectId", Presence::kRequired},
    {"capability", Presence::kRequired},
    {"provider", Presence::kRequired},
    // The array form may end before `model` (the request is then incomplete only because of the
    // two required fields after it).
    {"model", Presence::kDefaulted},
    {"inputs", Presence::kRequired},
    {"values", Presence::kRequired},
}};
// The first member is the `expecting` text that only_form puts into its invalid-type refusal.
constexpr RecordSpec kGenerateRequestSpec{"struct CoreGenerateRequest", kGenerateRequestFields};

// Index 0 is nodeId and 1 is role; the input lambda tells them apart by that alone.
constexpr std::array<FieldSpec, 2> kGenerateInputFields = {{
    {"nodeId", Presence::kRequired},
    {"role", Presence::kRequired},
}};
constexpr RecordSpec kGenerateInputSpec{"struct CoreGenerateInput", kGenerateInputFields};

// Every field of a query may be left out, in both forms.
constexpr std::array<FieldSpec, 6> kGalleryQueryFields = {{
    {"text", Presence::kDefaulted},
    {"projectIds", Presence::kDefaulted},
    {"nodeTypes", Presence::kDefaulted},
    {"taskStates", Presence::kDefaulted},
    {"sort", Presence::kDefaulted},
    {"limit", Presence::kDefaulted},
}};
constexpr RecordSpec kGalleryQuerySpec{"struct GalleryQuery", kGalleryQueryFields};

// Index 0 is the id and 1 and 2 the coordinates, matching the position lambda's test for index 1.
constexpr std::array<FieldSpec, 3> kNodePositionFields = {{
    {"id", Presence::kRequired},
    {"x", Presence::kRequired},
    {"y", Presence::kRequired},
}};
constexpr RecordSpec kNodePositionSpec{"struct NodePosition", kNodePositionFields};

// The two trailing fields are marked optional and are read with read_optional_text.
constexpr std::array<FieldSpec, 5> kExportItemFields = {{
    {"id", Presence::kRequired},
    {"type", Presence::kRequired},
    {"title", Presence::kRequired},
    {"filePath", Presence::kOptional},
    {"content", Presence::kOptional},
}};
constexpr RecordSpec kExportItemSpec{"struct ExportItem", kExportItemFields};

// Seven required text fields. Their order must match the pointer table in
// read_installed_device_session, which is indexed by the same position.
constexpr std::array<FieldSpec, 7> kInstalledSessionFields = {{
    {"baseUrl", Presence::kRequired},
    {"userId", Presence::kRequired},
    {"email", Presence::kRequired},
    {"deviceSessionId", Presence::kRequired},
    {"accessTokenExpiresAt", Presence::kRequired},
    {"accessToken", Presence::kRequired},
    {"refreshToken", Presence::kRequired},
}};
constexpr RecordSpec kInstalledSessionSpec{"struct InstalledDeviceSession",
                                           kInstalledSessionFields};

// Stores a field's converted value, or passes the conversion's failure on.
template <class T>
MsgResult<void> assign(T& field, MsgResult<T> converted) {
  if (!converted) return std::unexpected(std::move(converted).error());
  field = std::move(*converted);
  return {};
}

// Reads a record when `form_ok` says the value has the reader's form; any other kind is refused
// with the invalid-type text naming the record.
template <class T>
MsgResult<T> only_form(const nlohmann::json& value, bool form_ok, const RecordSpec& record,
                       MsgResult<T> (*read)(const nlohmann::json&)) {
  // The kind is checked before any field is read. For example, an array given to an object-only
  // wrapper is refused with invalid_type_text and the record's expecting text.
  if (!form_ok) return std::unexpected(invalid_type_text(value, record.expecting));
  return read(value);
}

}  // namespace

// Any failure inside the lambda is returned through RETURN_IF_ERROR, so a partly filled input is
// never answered.
MsgResult<CoreGenerateInput> read_core_generate_input(const nlohmann::json& value) {
  CoreGenerateInput input;
  RETURN_IF_ERROR(read_record_value(
      value, kGenerateInputSpec, [&](std::size_t i, const nlohmann::json& v) -> MsgResult<void> {
        // Any index other than 0 is taken as role, so this relies on the spec having exactly two
        // fields.
        return assign(i == 0 ? input.node_id : input.role, read_text(v));
      }));
  return input;
}

MsgResult<CoreGenerateRequest> read_core_generate_request(const nlohmann::json& value) {
  CoreGenerateRequest request;
  RETURN_IF_ERROR(read_record_value(
      value, kGenerateRequestSpec, [&](std::size_t i, const nlohmann::json& v) -> MsgResult<void> {
        switch (i) {
          case 0:
            return assign(request.project_id, read_text(v));
          case 1:
            return assign(request.capability, read_text(v));
          case 2:
            return assign(request.provider, read_text(v));
          case 3:
            // `model` is the one defaulted field, so it is read as optional text.
            return assign(request.model, read_optional_text(v));
          case 4:
            // Each input is read with read_core_generate_input, which accepts either form, not
            // with one of the form-restricted wrappers.
            return assign(request.inputs,
                          read_list<CoreGenerateInput>(v, read_core_generate_input));
          // The default branch takes index 5, `values`, read as a map.
          default:
            return assign(request.values, read_map(v));
        }
      }));
  return request;
}

// All six query fields are defaulted. The list fields use read_text_list, and `limit` is read as
// an optional unsigned 64-bit number.
MsgResult<GalleryQuery> read_gallery_query_value(const nlohmann::json& value) {
  GalleryQuery query;
  RETURN_IF_ERROR(read_record_value(value, kGalleryQuerySpec,
                                    [&](std::size_t i, const nlohmann::json& v) -> MsgResult<void> {
                                      switch (i) {
                                        case 0:
                                          return assign(query.text, read_optional_text(v));
                                        case 1:
                                          return assign(query.project_ids, read_text_list(v));
                                        case 2:
                                          return assign(query.node_types, read_text_list(v));
                                        case 3:
                                          return assign(query.task_states, read_text_list(v));
                                        case 4:
                                          return assign(query.sort, read_optional_text(v));
                                        default:
                                          return assign(query.limit, read_optional_u64(v));
                                      }
                                    }));
  return query;
}

MsgResult<NodePosition> read_node_position_value(const nlohmann::json& value) {
  NodePosition position;
  RETURN_IF_ERROR(read_record_value(
      value, kNodePositionSpec, [&](std::size_t i, const nlohmann::json& v) -> MsgResult<void> {
        if (i == 0) return assign(position.id, read_text(v));
        // Index 1 is x and any later index is y; both are read as doubles.
        return assign(i == 1 ? position.x : position.y, read_double(v));
      }));
  return position;
}

MsgResult<ExportItem> read_export_item_value(const nlohmann::json& value) {
  ExportItem item;
  RETURN_IF_ERROR(read_record_value(value, kExportItemSpec,
                                    [&](std::size_t i, const nlohmann::json& v) -> MsgResult<void> {
                                      switch (i) {
                                        case 0:
                                          return assign(item.id, read_text(v));
                                        case 1:
                                          return assign(item.type, read_text(v));
                                        case 2:
                                          return assign(item.title, read_text(v));
                                        case 3:
                                          return assign(item.file_path, read_optional_text(v));
                                        default:
                                          return assign(item.content, read_optional_text(v));
                                      }
                                    }));
  return item;
}

MsgResult<InstalledDeviceSession> read_installed_device_session(const nlohmann::json& value) {
  InstalledDeviceSession session;
  // The pointer table has one entry per spec field, in the same order, so index i stores into the
  // i-th text field.
  std::string* const fields[] = {&session.base_url,
                                 &session.user_id,
                                 &session.email,
                                 &session.device_session_id,
                                 &session.access_token_expires_at,
                                 &session.access_token,
                                 &session.refresh_token};
  RETURN_IF_ERROR(read_record_value(
      value, kInstalledSessionSpec,
      [&](std::size_t i, const nlohmann::json& v) { return assign(*fields[i], read_text(v)); }));
  return session;
}

// Object form only; an array or any other kind is refused before reading.
MsgResult<InstalledDeviceSession> deserialize_installed_device_session(
    const nlohmann::json& value) {
  return only_form(value, value.is_object(), kInstalledSessionSpec, read_installed_device_session);
}
// Array form only, with the same reader as the object form.
MsgResult<InstalledDeviceSession> installed_device_session_from_array(
    const nlohmann::json& value) {
  return only_form(value, value.is_array(), kInstalledSessionSpec, read_installed_device_session);
}

// The argument reader gets the unrestricted reader, so the named argument may be given in either
// form.
MsgResult<InstalledDeviceSession> read_installed_session_arg(const ArgReader& args,
                                                             std::string_view key) {
  return args.required<InstalledDeviceSession>(key, read_installed_device_session);
}

// This pair and the pairs after it apply the same kind check as the session wrappers to the other
// records.
MsgResult<CoreGenerateRequest> core_generate_request_from_map(const nlohmann::json& value) {
  return only_form(value, value.is_object(), kGenerateRequestSpec, read_core_generate_request);
}
MsgResult<CoreGenerateRequest> core_generate_request_from_array(const nlohmann::json& value) {
  return only_form(value, value.is_array(), kGenerateRequestSpec, read_core_generate_request);
}
MsgResult<CoreGenerateInput> core_generate_input_from_map(const nlohmann::json& value) {
  return only_form(value, value.is_object(), kGenerateInputSpec, read_core_generate_input);
}
MsgResult<CoreGenerateInput> core_generate_input_from_array(const nlohmann::json& value) {
  return only_form(value, value.is_array(), kGenerateInputSpec, read_core_generate_input);
}
MsgResult<GalleryQuery> gallery_query_from_map(const nlohmann::json& value) {
  return only_form(value, value.is_object(), kGalleryQuerySpec, read_gallery_query_value);
}
MsgResult<GalleryQuery> gallery_query_from_array(const nlohmann::json& value) {
  return only_form(value, value.is_array(), kGalleryQuerySpec, read_gallery_query_value);
}
MsgResult<NodePosition> node_position_from_map(const nlohmann::json& value) {
  return only_form(value, value.is_object(), kNodePositionSpec, read_node_position_value);
}
MsgResult<NodePosition> node_position_from_array(const nlohmann::json& value) {
  return only_form(value, value.is_array(), kNodePositionSpec, read_node_position_value);
}
MsgResult<ExportItem> export_item_from_map(const nlohmann::json& value) {
  return only_form(value, value.is_object(), kExportItemSpec, read_export_item_value);
}
MsgResult<ExportItem> export_item_from_array(const nlohmann::json& value) {
  return only_form(value, value.is_array(), kExportItemSpec, read_export_item_value);
}

// Like the session argument, the request argument is read with the reader that accepts both forms.
MsgResult<CoreGenerateRequest> deserialize_generate_request_arg(const ArgReader& args,
                                                                std::string_view key) {
  return args.required<CoreGenerateRequest>(key, read_core_generate_request);
}

// The gallery query argument is required even though every field inside it may be left out.
MsgResult<GalleryQuery> read_gallery_query_arg(const ArgReader& args, std::string_view key) {
  return args.required<GalleryQuery>(key, read_gallery_query_value);
}

}  // namespace brim::commands
