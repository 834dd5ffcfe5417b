// Reading front-end argument values that the bridge has already parsed.
//
// The texts are the strict reader's (common/json_reader.h) without a position: a value carries
// no line or column. Scalars are read by the strict reader itself, so their descriptions match
// the readers of documents and agent arguments word for word; records and lists are walked here
// over the held value, which sees an object's keys in ascending byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"

namespace brim::commands {

// "invalid type: {found}, expected {expecting}", with {found} describing `value`.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expecting);

// A JSON string, taken unchanged.
MsgResult<std::string> read_text(const nlohmann::json& value);
// null gives none; otherwise a JSON string.
MsgResult<std::optional<std::string>> read_optional_text(const nlohmann::json& value);
// Any JSON number, as the nearest double.
MsgResult<double> read_double(const nlohmann::json& value);
// null gives none; otherwise a non-negative integer written without fraction or exponent.
MsgResult<std::optional<std::uint64_t>> read_optional_u64(const nlohmann::json& value);
// true or false.
MsgResult<bool> read_boolean(const nlohmann::json& value);
// A JSON object, held whole.
MsgResult<nlohmann::json> read_map(const nlohmann::json& value);

// A JSON array whose elements are read in order by `read_element`; the first failing element
// ends the reading with its own text.
template <class T>
MsgResult<std::vector<T>> read_list(
    const nlohmann::json& value,
    const std::function<MsgResult<T>(const nlohmann::json&)>& read_element) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

MsgResult<std::vector<std::string>> read_text_list(const nlohmann::json& value);

// Reads a record from its object form (fields by key, other keys skipped) or its array form
// (fields by position in declaration order). `read_field(index, value)` reads one field's value
// and keeps it; a field that is left out is not read, so the caller's defaults stand.
//
// Presence, as the strict reader knows it:
//   kRequired:  must be there in both forms; null goes to `read_field`.
//   kOptional:  absent or null in the object form is none; in the array form the element must be
//               there (null goes to `read_field`).
//   kDefaulted: may be absent in both forms (the array may end before it); null goes to
//               `read_field`, which decides.
//
// Failures, in reading order: the first value that fails, then the first absent required field
// ("missing field `key`"). An array that ends early fails with "invalid length {n}, expected
// {record} with {count} elements", {n} being the position of the first field that may not be left
// out; one with elements left over fails with "invalid length {n}, expected fewer elements in
// array". Any other kind fails with the invalid-type text naming the record.
MsgResult<void> read_record_value(
    const nlohmann::json& value, const json::RecordSpec& record,
    const std::function<MsgResult<void>(std::size_t, const nlohmann::json&)>& read_field);

}  // namespace brim::commands
