// The strict JSON reader behind every record the system reads: documents, registry entries,
// command arguments, catalogs, sessions, tool arguments.
//
// It reads in one pass, so the first fault in reading order is the one reported, and every
// message ends with " at line L column C": L counts from 1, C counts the bytes of that line up to
// and including the last byte read when the fault was found (0 right after a newline).
//
// A record is read in its object form ({"key": value}, unknown keys ignored, a known key twice
// refused) or its positional form ([v1, v2, ...], fields by declaration order). Values that are
// the wrong kind give the reader's texts:
//   invalid type: string "x", expected struct Project
//   invalid value: integer `-1`, expected u32
//   invalid length 4, expected struct CoreGenerateRequest with 6 elements
//   missing field `name`
//   duplicate field `path`
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace brim::json {

struct JsonError {
  std::string message;  // without the position
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C"
  std::string to_string() const;
};

template <class T>
using JResult = std::expected<T, JsonError>;

struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a field of a record may be left out.
enum class Presence {
  kRequired,  // must be present in both forms
  kOptional,  // may be missing (or null) in the object form; required by position
  kDefaulted  // may be missing in both forms; the positional form may end before it
};

struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::kRequired;
};

// What a record is called in the reader's messages ("struct Project") and its fields in
// declaration order.
struct RecordSpec {
  std::string_view expecting;
  std::span<const FieldSpec> fields;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next byte after white space, not read; nullopt at the end of the input.
  std::optional<char> peek();

  // After the top-level value: only white space may follow.
  JResult<void> finish();

  // A fault at the current position.
  JsonError error(std::string message) const;
  JsonError invalid_type(std::string_view found, std::string_view expecting) const;
  JsonError invalid_value(std::string_view found, std::string_view expecting) const;

  // Typed values. `expecting` is the name used in a type message.
  JResult<std::string> read_string(std::string_view expecting = "a string");
  JResult<std::optional<std::string>> read_optional_string(std::string_view expecting = "a string");
  JResult<bool> read_bool();
  JResult<std::uint32_t> read_u32();
  JResult<std::uint64_t> read_u64();
  JResult<std::int64_t> read_i64();
  JResult<double> read_f64();
  // Any JSON value. Objects keep the last of repeated keys.
  JResult<nlohmann::json> read_value();
  // Passes over a value, checking it exactly as read_value does (the same faults at the same
  // positions) while building nothing: no value, no string, no key is made, so a value of any
  // size is passed over in constant memory.
  JResult<void> skip_value();

  // A string's text as it stands between its quotes, its escapes left as they are: a view into
  // the input, nothing copied (for a string too large to copy, whose few escapes the caller
  // reads itself). Its syntax is checked as read_string checks it.
  JResult<std::string_view> read_raw_string(std::string_view expecting = "a string");

  // An object: `read_member` is called once per member, with its key, to read its value.
  JResult<void> read_members(
      std::string_view expecting,
      const std::function<JResult<void>(const std::string& key, Reader&)>& read_member);

  // A sequence: `read_element` is called once per element.
  JResult<void> read_sequence(std::string_view expecting,
                              const std::function<JResult<void>(Reader&)>& read_element);

  // A record in object or positional form. `read_field(index)` reads the value of field `index`.
  // A field that is left out is not read; the caller's defaults stand.
  JResult<void> read_record(const RecordSpec& record,
                            const std::function<JResult<void>(std::size_t, Reader&)>& read_field);

  // Reads the next value and describes it for a type message ("string \"x\"", "integer `5`",
  // "map"). Scalars are read; arrays and objects are only looked at.
  JResult<std::string> read_unexpected();

 private:
  // A string after its opening quote: checked, and its text appended to `out` unless null.
  JResult<void> scan_string_body(std::string* out);
  JResult<std::string> parse_string_body();  // after the opening quote
  JResult<Number> parse_number();
  JResult<void> expect_ident(std::string_view rest);  // after its first letter
  // Any value, built into `out`, or only checked when `out` is null.
  JResult<void> scan_value(nlohmann::json* out);
  // The loops over an object's members and a sequence's elements, after the opening bracket was
  // peeked (defined in the .cc, their only user). Keys are read into the string handed to
  // `on_key` and `on_member` when `keep_keys` is set; otherwise they are only checked and the
  // string stays empty.
  template <class K, class F>
  JResult<void> read_object_members(bool keep_keys, K&& on_key, F&& on_member);
  template <class F>
  JResult<void> read_sequence_elements(F&& on_element);
  JResult<void> enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Reads a whole document with `read` and checks that nothing but white space follows.
template <class T>
JResult<T> read_document(std::string_view text, const std::function<JResult<T>(Reader&)>& read) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

// Describes an already held value the way a type message names it.
std::string describe_value(const nlohmann::json& value);

}  // namespace brim::json
