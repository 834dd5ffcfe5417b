/*
 * Builds one JSON Schema document per tool argument record from that record's field table in
 * arg_fields.h. Each field's kind is mapped to a property schema, and the required kinds are
 * gathered into "required". A record with an input list also gets a $defs entry for GenerateInput.
 * Each document is built on its first request, kept in a function-local static and handed out as a
 * shared pointer to const, so every caller sees the same document. The explicit instantiations at
 * the end decide which records can be asked for.
 */
#include "mcp_endpoint/request/input_schemas.h"

#include <string_view>

#include "common/fatal.h"
#include "mcp_endpoint/request/arg_fields.h"

namespace brim::mcp {

namespace {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kGenerateInputRef = "#/$defs/GenerateInput";

using SchemaJson = nlohmann::json;

// Makes a value nullable: "type" becomes [type, "null"] and "default" becomes null, overwriting
// whatever the base schema held. For example, optional_of("number", {"format":"double"}) gives
// {"default":null,"format":"double","type":["number","null"]}.
SchemaJson optional_of(std::string_view type, SchemaJson schema) {
  schema["default"] = nullptr;
  schema["type"] = SchemaJson::array({type, "null"});
  return schema;
}

SchemaJson field_schema(FieldKind kind) {
  const SchemaJson string_type = {{"type", "string"}};
  switch (kind) {
    case FieldKind::kText:
      return string_type;
    case FieldKind::kOptionalText:
      return optional_of("string", SchemaJson::object());
    case FieldKind::kOptionalNumber:
      return optional_of("number", {{"format", "double"}});
    case FieldKind::kOptionalCount:
      // The minimum of 0 matches the decoder, which refuses negative integers for counts with an
      // "invalid value" message.
      return optional_of("integer", {{"format", "uint"}, {"minimum", 0}});
    case FieldKind::kTextList:
      return {{"items", string_type}, {"type", "array"}};
    case FieldKind::kDefaultedTextList:
      // The empty default mirrors the decoder, which reads an absent list as empty. The type has
      // no "null" entry, and the decoder refuses null for these lists.
      return {{"default", SchemaJson::array()}, {"items", string_type}, {"type", "array"}};
    case FieldKind::kFlag:
      return {{"type", "boolean"}};
    case FieldKind::kFreeObject:
      return {{"additionalProperties", true}, {"type", "object"}};
    case FieldKind::kInputList:
      // The reference resolves only because build_record_schema adds the GenerateInput definition
      // to every record that has such a field.
      return {{"items", {{"$ref", kGenerateInputRef}}}, {"type", "array"}};
  }
  // Reached only for a value outside the listed kinds; an empty schema accepts any value.
  return SchemaJson::object();
}

// {"properties", "required" (when any field is required), "type": "object"} of one record.
template <class T>
SchemaJson record_body() {
  SchemaJson body = {{"type", "object"}};
  // The properties are written in place through this reference to the member that was just
  // inserted.
  SchemaJson& properties = body["properties"] = SchemaJson::object();
  SchemaJson required = SchemaJson::array();
  for (const auto& field : ArgRecord<T>::kFields) {
    properties[std::string(field.key)] = field_schema(field.kind);
    if (is_required(field.kind)) required.push_back(field.key);
  }
  // A record whose fields are all optional, such as SearchAssetsArgs, gets no "required" key at
  // all rather than an empty array.
  if (!required.empty()) body["required"] = std::move(required);
  return body;
}

template <class T>
bool uses_generate_input() {
  for (const auto& field : ArgRecord<T>::kFields) {
    if (field.kind == FieldKind::kInputList) return true;
  }
  return false;
}

template <class T>
SharedSchema build_record_schema() {
  SchemaJson document = record_body<T>();
  document["$schema"] = kDraft202012;
  // Among the declared records, only GenerateArgs has an input list, so only its document carries
  // $defs.
  if (uses_generate_input<T>()) {
    document["$defs"] = {{"GenerateInput", record_body<GenerateInput>()}};
  }
  // Only object schemas describe an arguments object; anything else is a mistake in the
  // declarations above, never something an agent can cause.
  if (!document.contains("type") || document["type"] != "object") {
    fatal_exit(std::string("tool argument record ") + std::string(ArgRecord<T>::kName) +
               " has no object schema");
  }
  return std::make_shared<const SchemaJson>(std::move(document));
}

}  // namespace

template <class T>
SharedSchema tool_input_schema() {
  // The static is initialised once, on the first call, and the language makes that initialisation
  // safe when threads race. Every later call copies the same pointer.
  static const SharedSchema schema = build_record_schema<T>();
  return schema;
}

SharedSchema empty_input_schema() {
  // Like the record schemas, this document is built once and then shared.
  static const SharedSchema schema = std::make_shared<const SchemaJson>(
      SchemaJson{{"properties", SchemaJson::object()}, {"type", "object"}});
  return schema;
}

// The template is defined only in this file, so each record a caller asks for must be instantiated
// here or linking fails.
template SharedSchema tool_input_schema<GenerateArgs>();
template SharedSchema tool_input_schema<ProjectGraphArgs>();
template SharedSchema tool_input_schema<CreateProjectArgs>();
template SharedSchema tool_input_schema<OpenProjectArgs>();
template SharedSchema tool_input_schema<SearchAssetsArgs>();
template SharedSchema tool_input_schema<CreateNodeArgs>();
template SharedSchema tool_input_schema<ImportFileArgs>();
template SharedSchema tool_input_schema<UpdateNodeArgs>();
template SharedSchema tool_input_schema<SetGalleryMembershipArgs>();
template SharedSchema tool_input_schema<DeleteNodeArgs>();
template SharedSchema tool_input_schema<ExportProjectArgs>();
template SharedSchema tool_input_schema<ReadSkillArgs>();

}  // namespace brim::mcp
