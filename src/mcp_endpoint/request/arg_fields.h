// The declarations of the tool argument records, field by field: one table per record, from
// which both the decoder (tool_args.cc) and the published input schema (input_schemas.cc) are
// made, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_endpoint/request/tool_args.h"

namespace brim::mcp {

// What a field holds, which says how it is read and how its schema is written.
enum class FieldKind {
  kText,               // required string
  kOptionalText,       // string; null or absent: none
  kOptionalNumber,     // any number as a double; null or absent: none
  kOptionalCount,      // non-negative integer; null or absent: none
  kTextList,           // required array of strings
  kDefaultedTextList,  // array of strings; absent: empty (null is refused)
  kFlag,               // required boolean
  kFreeObject,         // required object, held whole
  kInputList,          // required array of GenerateInput
};

// A field is required unless the reader gives it a default.
constexpr bool is_required(FieldKind kind) {
  return kind == FieldKind::kText || kind == FieldKind::kTextList || kind == FieldKind::kFlag ||
         kind == FieldKind::kFreeObject || kind == FieldKind::kInputList;
}

template <class T>
struct ArgField {
  using Member =
      std::variant<std::string T::*, std::optional<std::string> T::*, std::optional<double> T::*,
                   std::optional<std::uint64_t> T::*, std::vector<std::string> T::*, bool T::*,
                   nlohmann::json T::*, std::vector<GenerateInput> T::*>;
  std::string_view key;
  FieldKind kind;
  Member member;
};

// The fields of record `T` in declaration order, and its name.
template <class T>
struct ArgRecord;

#define BRIM_ARG_RECORD(Type, count)                        \
  template <>                                               \
  struct ArgRecord<Type> {                                  \
    static constexpr std::string_view kName = #Type;        \
    static const std::array<ArgField<Type>, count> kFields; \
  }

BRIM_ARG_RECORD(GenerateInput, 2);
BRIM_ARG_RECORD(GenerateArgs, 6);
BRIM_ARG_RECORD(ProjectGraphArgs, 1);
BRIM_ARG_RECORD(CreateProjectArgs, 2);
BRIM_ARG_RECORD(OpenProjectArgs, 1);
BRIM_ARG_RECORD(SearchAssetsArgs, 6);
BRIM_ARG_RECORD(CreateNodeArgs, 6);
BRIM_ARG_RECORD(ImportFileArgs, 5);
BRIM_ARG_RECORD(UpdateNodeArgs, 6);
BRIM_ARG_RECORD(SetGalleryMembershipArgs, 3);
BRIM_ARG_RECORD(DeleteNodeArgs, 2);
BRIM_ARG_RECORD(ExportProjectArgs, 2);
BRIM_ARG_RECORD(ReadSkillArgs, 2);

#undef BRIM_ARG_RECORD

}  // namespace brim::mcp
