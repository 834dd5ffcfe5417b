/*
 * Decodes a tool call's arguments object into the record for that tool, driven by the field tables
 * defined at the top. decode_arguments checks that it was given an object. decode_object then
 * walks the members, and for each declared key it goes through the field's member-pointer variant
 * to the read_value overload for that member's type. Each reader either stores the value or
 * returns the message of its first problem. Missing required fields are reported only after all
 * members have been read. describe_argument formats the offending value for type messages.
 */
#include "mcp_endpoint/request/tool_args.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "mcp_endpoint/request/arg_fields.h"

namespace brim::mcp {

using FK = FieldKind;

// ---- The declarations (field order is declaration order) ----

const std::array<ArgField<GenerateInput>, 2> ArgRecord<GenerateInput>::kFields = {{
    {"node_id", FK::kText, &GenerateInput::node_id},
    {"role", FK::kText, &GenerateInput::role},
}};

// A field's kind decides only whether the field is required; the reader is picked by the member's
// type. So "values" is required here, and an absent "values" is reported as missing even though
// the member starts as an empty object.
const std::array<ArgField<GenerateArgs>, 6> ArgRecord<GenerateArgs>::kFields = {{
    {"project_id", FK::kText, &GenerateArgs::project_id},
    {"capability", FK::kText, &GenerateArgs::capability},
    {"provider", FK::kText, &GenerateArgs::provider},
    {"model", FK::kOptionalText, &GenerateArgs::model},
    {"inputs", FK::kInputList, &GenerateArgs::inputs},
    {"values", FK::kFreeObject, &GenerateArgs::values},
}};

const std::array<ArgField<ProjectGraphArgs>, 1> ArgRecord<ProjectGraphArgs>::kFields = {{
    {"project_id", FK::kText, &ProjectGraphArgs::project_id},
}};

const std::array<ArgField<CreateProjectArgs>, 2> ArgRecord<CreateProjectArgs>::kFields = {{
    {"name", FK::kText, &CreateProjectArgs::name},
    {"request_id", FK::kText, &CreateProjectArgs::request_id},
}};

const std::array<ArgField<OpenProjectArgs>, 1> ArgRecord<OpenProjectArgs>::kFields = {{
    {"project_id", FK::kText, &OpenProjectArgs::project_id},
}};

// Every field here has a default, so {} decodes to a record with no text, sort or limit and three
// empty lists.
const std::array<ArgField<SearchAssetsArgs>, 6> ArgRecord<SearchAssetsArgs>::kFields = {{
    {"text", FK::kOptionalText, &SearchAssetsArgs::text},
    {"project_ids", FK::kDefaultedTextList, &SearchAssetsArgs::project_ids},
    {"node_types", FK::kDefaultedTextList, &SearchAssetsArgs::node_types},
    {"task_states", FK::kDefaultedTextList, &SearchAssetsArgs::task_states},
    {"sort", FK::kOptionalText, &SearchAssetsArgs::sort},
    {"limit", FK::kOptionalCount, &SearchAssetsArgs::limit},
}};

const std::array<ArgField<CreateNodeArgs>, 6> ArgRecord<CreateNodeArgs>::kFields = {{
    {"project_id", FK::kText, &CreateNodeArgs::project_id},
    {"node_type", FK::kText, &CreateNodeArgs::node_type},
    {"title", FK::kOptionalText, &CreateNodeArgs::title},
    {"content", FK::kOptionalText, &CreateNodeArgs::content},
    {"x", FK::kOptionalNumber, &CreateNodeArgs::x},
    {"y", FK::kOptionalNumber, &CreateNodeArgs::y},
}};

const std::array<ArgField<ImportFileArgs>, 5> ArgRecord<ImportFileArgs>::kFields = {{
    {"project_id", FK::kText, &ImportFileArgs::project_id},
    {"source_path", FK::kText, &ImportFileArgs::source_path},
    {"title", FK::kOptionalText, &ImportFileArgs::title},
    {"x", FK::kOptionalNumber, &ImportFileArgs::x},
    {"y", FK::kOptionalNumber, &ImportFileArgs::y},
}};

const std::array<ArgField<UpdateNodeArgs>, 6> ArgRecord<UpdateNodeArgs>::kFields = {{
    {"project_id", FK::kText, &UpdateNodeArgs::project_id},
    {"node_id", FK::kText, &UpdateNodeArgs::node_id},
    {"title", FK::kOptionalText, &UpdateNodeArgs::title},
    {"content", FK::kOptionalText, &UpdateNodeArgs::content},
    {"x", FK::kOptionalNumber, &UpdateNodeArgs::x},
    {"y", FK::kOptionalNumber, &UpdateNodeArgs::y},
}};

// in_gallery is required by its kind, so the member's false default is never what an absent key
// produces.
const std::array<ArgField<SetGalleryMembershipArgs>, 3>
    ArgRecord<SetGalleryMembershipArgs>::kFields = {{
        {"project_id", FK::kText, &SetGalleryMembershipArgs::project_id},
        {"node_ids", FK::kTextList, &SetGalleryMembershipArgs::node_ids},
        {"in_gallery", FK::kFlag, &SetGalleryMembershipArgs::in_gallery},
    }};

const std::array<ArgField<DeleteNodeArgs>, 2> ArgRecord<DeleteNodeArgs>::kFields = {{
    {"project_id", FK::kText, &DeleteNodeArgs::project_id},
    {"node_id", FK::kText, &DeleteNodeArgs::node_id},
}};

// An absent node_ids leaves the list empty. A null node_ids is refused, because the list reader
// accepts only arrays.
const std::array<ArgField<ExportProjectArgs>, 2> ArgRecord<ExportProjectArgs>::kFields = {{
    {"project_id", FK::kText, &ExportProjectArgs::project_id},
    {"node_ids", FK::kDefaultedTextList, &ExportProjectArgs::node_ids},
}};

const std::array<ArgField<ReadSkillArgs>, 2> ArgRecord<ReadSkillArgs>::kFields = {{
    {"skill_key", FK::kText, &ReadSkillArgs::skill_key},
    {"path", FK::kOptionalText, &ReadSkillArgs::path},
}};

// ---- Messages ----

namespace {

// The type names of the two numeric fields, in the words the messages have always used.
constexpr std::string_view kCountTypeName = "usize";
constexpr std::string_view kNumberTypeName = "f64";

using Failure = std::optional<std::string>;  // nullopt: the value was taken

// For example, 7 sent for a string field gives "invalid type: integer `7`, expected a string".
Failure wrong_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_argument(value), expected);
}

Failure wrong_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

void append_escaped_char(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      if (c < 0x20 || c == 0x7f) {
        // The doubled braces are fmt's escape for literal braces around the hex digits.
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
}

// ---- Value readers: each takes the value of one declared key ----

Failure read_value(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, std::optional<std::string>& out) {
  // For optional texts, null counts the same as an absent key and leaves the field empty.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The unsigned test must come first: nlohmann reports non-negative integers as unsigned, and
  // is_number_integer is also true for them. Reading them as signed would mangle values above the
  // int64 range.
  if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());  // nearest, ties to even
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = v.get<double>();
  } else {
    return wrong_type(v, kNumberTypeName);
  }
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The same order as the number reader, so values up to the uint64 maximum are accepted as they
  // are.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    // A negative whole number is a wrong value, not a wrong type. For example, -1 gives "invalid
    // value: integer `-1`, expected usize".
    if (n < 0) {
      return fmt::format("invalid value: {}, expected {}", describe_argument(v), kCountTypeName);
    }
    out = static_cast<std::uint64_t>(n);
  } else {
    // A fraction or an exponent is refused even when the number is whole (10.0).
    return wrong_type(v, kCountTypeName);
  }
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    // The first non-string element ends the read. out keeps its earlier contents, because items is
    // moved in only after every element has passed.
    if (!element.is_string()) return wrong_type(element, "a string");
    items.push_back(element.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, nlohmann::json& out) {
  if (!v.is_object()) return wrong_type(v, "a map");
  // The object is copied whole, with no check of its members.
  out = v;
  return std::nullopt;
}

template <class T>
Failure decode_object(const nlohmann::json& object, T& record);

// One element of `inputs`: an object, or the positional form [node_id, role].
Failure read_input(const nlohmann::json& v, GenerateInput& out) {
  // The object form goes through decode_object with GenerateInput's own table, so its keys are
  // node_id and role.
  if (v.is_object()) return decode_object(v, out);
  if (!v.is_array()) return wrong_type(v, "struct GenerateInput");
  constexpr std::string_view kTwoElements = "struct GenerateInput with 2 elements";
  // The message depends on how far reading got. [] gives a length of 0. [7] fails on the type of
  // its first element before any length check. ["a"] gives "invalid length 1, expected struct
  // GenerateInput with 2 elements". ["a","b","c"] is refused only after both elements were read,
  // with "invalid length 3, expected fewer elements in array".
  if (v.empty()) return wrong_length(0, kTwoElements);
  if (auto failed = read_value(v[0], out.node_id)) return failed;
  if (v.size() < 2) return wrong_length(1, kTwoElements);
  if (auto failed = read_value(v[1], out.role)) return failed;
  if (v.size() > 2) return wrong_length(v.size(), "fewer elements in array");
  return std::nullopt;
}

Failure read_value(const nlohmann::json& v, std::vector<GenerateInput>& out) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  // The items are sized up front so that each element is decoded in place. A failure returns
  // before out is touched.
  std::vector<GenerateInput> items(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto failed = read_input(v[i], items[i])) return failed;
  }
  out = std::move(items);
  return std::nullopt;
}

// Members in ascending byte order of their keys (the order of the held object); undeclared keys
// skipped; the first bad value answers; then the first missing required field.
template <class T>
Failure decode_object(const nlohmann::json& object, T& record) {
  const auto& fields = ArgRecord<T>::kFields;
  // One flag per declared field, sized at compile time from the length of the table.
  std::array<bool, std::tuple_size_v<std::decay_t<decltype(fields)>>> present{};
  // nlohmann::json holds object members sorted by key, so they are visited in ascending byte order
  // and not in the order the agent sent them.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // The variant holds a pointer to a member. record.*member names that field, and overload
      // resolution picks the read_value for its type.
      Failure failed = std::visit([&](auto member) { return read_value(value, record.*member); },
                                  fields[i].member);
      if (failed) return failed;
      // Marked only after a successful read. An optional field set to null still counts as
      // present, which matters only for required fields.
      present[i] = true;
      break;
    }
  }
  // Runs only after every member passed, so {"project_id":7} for DeleteNodeArgs reports the wrong
  // type rather than the missing node_id.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!present[i] && is_required(fields[i].kind)) {
      return fmt::format("missing field `{}`", fields[i].key);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string describe_argument(const nlohmann::json& value) {
  // Values other than strings are described by the shared JSON helper. Strings get the escaping
  // below.
  if (!value.is_string()) return brim::json::describe_value(value);
  const auto& text = value.get_ref<const std::string&>();
  std::string out = "string \"";
  // The cast keeps bytes of 0x80 and above from turning negative before append_escaped_char
  // compares them.
  for (char c : text) append_escaped_char(out, static_cast<unsigned char>(c));
  out.push_back('"');
  return out;
}

template <class T>
Decoded<T> decode_arguments(const nlohmann::json& arguments) {
  T record;
  if (!arguments.is_object()) {
    // The call path only ever hands over objects; anything else is refused as a whole.
    return std::unexpected(*wrong_type(arguments, fmt::format("struct {}", ArgRecord<T>::kName)));
  }
  // On failure the partly filled record is discarded, and only the message goes back.
  if (auto failed = decode_object(arguments, record)) return std::unexpected(std::move(*failed));
  return record;
}

// The template is defined only in this file, so each record a caller decodes must be instantiated
// here. GenerateInput is decoded only as part of GenerateArgs.
template Decoded<GenerateArgs> decode_arguments<GenerateArgs>(const nlohmann::json&);
template Decoded<ProjectGraphArgs> decode_arguments<ProjectGraphArgs>(const nlohmann::json&);
template Decoded<CreateProjectArgs> decode_arguments<CreateProjectArgs>(const nlohmann::json&);
template Decoded<OpenProjectArgs> decode_arguments<OpenProjectArgs>(const nlohmann::json&);
template Decoded<SearchAssetsArgs> decode_arguments<SearchAssetsArgs>(const nlohmann::json&);
template Decoded<CreateNodeArgs> decode_arguments<CreateNodeArgs>(const nlohmann::json&);
template Decoded<ImportFileArgs> decode_arguments<ImportFileArgs>(const nlohmann::json&);
template Decoded<UpdateNodeArgs> decode_arguments<UpdateNodeArgs>(const nlohmann::json&);
template Decoded<SetGalleryMembershipArgs> decode_arguments<SetGalleryMembershipArgs>(
    const nlohmann::json&);
template Decoded<DeleteNodeArgs> decode_arguments<DeleteNodeArgs>(const nlohmann::json&);
template Decoded<ExportProjectArgs> decode_arguments<ExportProjectArgs>(const nlohmann::json&);
template Decoded<ReadSkillArgs> decode_arguments<ReadSkillArgs>(const nlohmann::json&);

}  // namespace brim::mcp
