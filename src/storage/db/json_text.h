// A JSON value held as its canonical text: the compact form of brim::json::to_compact, with the
// keys of every object in ascending byte order at every depth.
//
// The lineage database keeps `preview_meta` and `params` in exactly this form, so a
// value read back and written again gives the same bytes. Holding the text instead of a tree lets
// the graph reader validate a column in one pass and keep it as it is; the tree is built only
// when a caller asks for `value()`.
//
// Plain value type; copies share nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace brim {

class JsonText {
 public:
  // JSON null.
  JsonText() : text_("null") {}

  // The canonical text of a value. Fails for what JSON text cannot carry: a number that is not
  // finite, a string or key that is not valid UTF-8, a binary value.
  static MsgResult<JsonText> from_value(const nlohmann::json& value);

  // Reads exactly one JSON value, white space allowed around it, with the strict reader's rules
  // and messages (a repeated key keeps its last value), and holds it in canonical form.
  static json::JResult<JsonText> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // The value as a tree (keys in ascending byte order).
  nlohmann::json value() const;
  // The value as a tree whose objects keep the canonical (ascending) order, for record writers
  // built on nlohmann::ordered_json.
  nlohmann::ordered_json ordered_value() const;

  bool is_null() const { return text_ == "null"; }
  bool is_object() const { return text_.front() == '{'; }

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// True when `text` is already canonical: what JsonText::parse would hold for it, byte for byte.
// Exposed for tests; false is also the answer for text that is not JSON at all.
bool is_canonical_json(std::string_view text);

// The scanner's allocation-free copy of json::format_double, exposed so a test holds them equal.
std::string canonical_double_text_for_test(double value);

}  // namespace brim
