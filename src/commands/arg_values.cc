/*
 * Turns already-parsed JSON argument values into typed results worded as the strict reader words
 * them. Strings and objects are checked by kind here, while numbers and booleans are written back
 * to compact text and read again by json::Reader, so their failure texts are the reader's own.
 * read_list and read_text_list apply one element reader in order. read_record_value walks a
 * record's object or array form against its RecordSpec and hands each present field to the
 * caller's read_field.
 */
#include "commands/arg_values.h"

#include <fmt/format.h>

#include "common/json_writer.h"

namespace brim::commands {

namespace {

// Reads a scalar with the strict reader over the value's compact text, so that the texts are
// the reader's own; the position is dropped.
template <class T, class Read>
MsgResult<T> read_with_reader(const nlohmann::json& value, Read read) {
  // The compact text of the held value, e.g. 1.5 becomes "1.5"; read_u64 over that text then fails
  // with the reader's own description, and only the message is kept.
  const std::string text = json::to_compact(value);
  json::Reader reader(text);
  auto result = read(reader);
  if (!result) return std::unexpected(std::move(result).error().message);
  return std::move(*result);
}

}  // namespace

std::string invalid_type_text(const nlohmann::json& value, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", json::describe_value(value), expecting);
}

MsgResult<std::string> read_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type_text(value, "a string"));
}

MsgResult<std::optional<std::string>> read_optional_text(const nlohmann::json& value) {
  // null is tested before the string read, so it gives none rather than an invalid-type failure.
  if (value.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, read_text(value));
  return std::optional<std::string>(std::move(text));
}

MsgResult<double> read_double(const nlohmann::json& value) {
  return read_with_reader<double>(value, [](json::Reader& r) { return r.read_f64(); });
}

MsgResult<std::optional<std::uint64_t>> read_optional_u64(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  ASSIGN_OR_RETURN(std::uint64_t n, read_with_reader<std::uint64_t>(
                                        value, [](json::Reader& r) { return r.read_u64(); }));
  return std::optional<std::uint64_t>(n);
}

MsgResult<bool> read_boolean(const nlohmann::json& value) {
  return read_with_reader<bool>(value, [](json::Reader& r) { return r.read_bool(); });
}

MsgResult<nlohmann::json> read_map(const nlohmann::json& value) {
  if (value.is_object()) return value;
  return std::unexpected(invalid_type_text(value, "a map"));
}

MsgResult<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
  return read_list<std::string>(value, read_text);
}

MsgResult<void> read_record_value(
    const nlohmann::json& value, const json::RecordSpec& record,
    const std::function<MsgResult<void>(std::size_t, const nlohmann::json&)>& read_field) {
  const std::size_t count = record.fields.size();
  if (value.is_array()) {
    const std::size_t length = value.size();
    // The first min(length, count) elements are read before the length is judged, so a bad value
    // is reported ahead of an overlong array; e.g. 5 elements for 3 fields reads 3 and then fails
    // with "invalid length 5".
    for (std::size_t i = 0; i < count && i < length; ++i) {
      RETURN_IF_ERROR(read_field(i, value[i]));
    }
    if (length > count) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    // Trailing fields may be left out only when defaulted, and the text names the first position
    // that is not; e.g. 2 elements for fields (required, required, optional, defaulted) fail with
    // "invalid length 2".
    for (std::size_t k = length; k < count; ++k) {
      if (record.fields[k].presence != json::Presence::kDefaulted) {
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} {}", k,
                                           record.expecting, count,
                                           count == 1 ? "element" : "elements"));
      }
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, record.expecting));

  std::vector<bool> seen(count, false);
  // nlohmann::json keeps an object's keys in ascending byte order, the order the bridge's
  // reader visits them in, so the first failing value is the one whose key sorts first.
  for (const auto& [key, field_value] : value.items()) {
    // Linear search over the spec; a key that matches no field leaves index at count and is
    // skipped.
    std::size_t index = count;
    for (std::size_t k = 0; k < count; ++k) {
      if (record.fields[k].key == key) {
        index = k;
        break;
      }
    }
    if (index == count) continue;
    seen[index] = true;
    // A null optional field is marked seen but not read, so the caller's default stands; a null
    // for a required or defaulted field still reaches read_field.
    if (field_value.is_null() && record.fields[index].presence == json::Presence::kOptional) {
      continue;
    }
    RETURN_IF_ERROR(read_field(index, field_value));
  }
  // Absent required fields are checked only after every present value has been read, so a failing
  // value is reported first.
  for (std::size_t k = 0; k < count; ++k) {
    if (!seen[k] && record.fields[k].presence == json::Presence::kRequired) {
      return std::unexpected(fmt::format("missing field `{}`", record.fields[k].key));
    }
  }
  return {};
}

}  // namespace brim::commands
