// The input schemas (JSON Schema draft 2020-12) that `tools/list` publishes for the tools.
//
// Each document is made once per process from the record's declaration (arg_fields.h) and shared
// read-only by every session's router; object members come in ascending byte order of their keys
// (the held `nlohmann::json` order), "required" lists the required keys in declaration order.
// Thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

namespace brim::mcp {

using SharedSchema = std::shared_ptr<const nlohmann::json>;

// The published document of argument record `T` (one of the twelve records of tool_args.h).
template <class T>
SharedSchema tool_input_schema();

// {"properties":{},"type":"object"}: the document of the four tools without arguments.
SharedSchema empty_input_schema();

}  // namespace brim::mcp
