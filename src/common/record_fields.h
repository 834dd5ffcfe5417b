// Field readers shared by the record readers of stored and fetched documents: each reads one value
// at the reader's position into a field, so a record reader is a switch over its field indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_reader.h"

namespace brim::json {

inline JResult<void> read_into(Reader& reader, std::string& out) {
  auto value = reader.read_string();
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

inline JResult<void> read_into(Reader& reader, std::uint64_t& out) {
  auto value = reader.read_u64();
  if (!value) return std::unexpected(std::move(value).error());
  out = *value;
  return {};
}

inline JResult<void> read_into(Reader& reader, double& out) {
  auto value = reader.read_f64();
  if (!value) return std::unexpected(std::move(value).error());
  out = *value;
  return {};
}

// A string or null.
inline JResult<void> read_into(Reader& reader, std::optional<std::string>& out) {
  auto value = reader.read_optional_string();
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

inline JResult<void> read_into(Reader& reader, std::uint32_t& out) {
  auto value = reader.read_u32();
  if (!value) return std::unexpected(std::move(value).error());
  out = *value;
  return {};
}

// Stores what `deserialize(reader)` reads (a record reader).
template <class T, class Read>
JResult<void> read_record_into(Reader& reader, T& out, Read&& deserialize) {
  auto value = std::forward<Read>(deserialize)(reader);
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

// A JSON array whose elements `deserialize` reads; null is no list.
template <class T, class Read>
JResult<void> read_list_into(Reader& reader, std::string_view expecting, std::vector<T>& out,
                             Read&& deserialize) {
  std::vector<T> items;
  auto done = reader.read_sequence(expecting, [&](Reader& r) -> JResult<void> {
    auto item = deserialize(r);
    if (!item) return std::unexpected(std::move(item).error());
    items.push_back(std::move(*item));
    return {};
  });
  if (!done) return done;
  out = std::move(items);
  return {};
}

}  // namespace brim::json
