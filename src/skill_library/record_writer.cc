/*
 * Builds JSON text in place by tracking two things: for each open container, whether it has items
 * yet, and whether a key is waiting for its value. Every value call first runs before_value, which
 * writes the comma and, when pretty, the line break and indent.
 */
#include "skill_library/record_writer.h"

#include "common/json_writer.h"

namespace brim {

template <bool kPretty>
void JsonTextWriter<kPretty>::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * (static_cast<std::size_t>(base_depth_) + depth), ' ');
}

template <bool kPretty>
void JsonTextWriter<kPretty>::before_value() {
  if (after_key_) {
    // The value stands on its key's line.
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if constexpr (kPretty) newline(has_items_.size());
}

template <bool kPretty>
void JsonTextWriter<kPretty>::key(std::string_view name) {
  before_value();
  json::append_quoted(out_, name);
  out_ += kPretty ? ": " : ":";
  after_key_ = true;
}

template <bool kPretty>
void JsonTextWriter<kPretty>::string(std::string_view text) {
  before_value();
  json::append_quoted(out_, text);
}

template <bool kPretty>
void JsonTextWriter<kPretty>::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

template <bool kPretty>
void JsonTextWriter<kPretty>::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

// A pretty object with one member comes out as "{", a newline with two spaces, "\"a\": 1", a
// newline, then "}"; an empty container closes on its opening line as "{}".
template <bool kPretty>
void JsonTextWriter<kPretty>::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if constexpr (kPretty) {
    if (had_items) newline(has_items_.size());
  }
  out_.push_back(bracket);
}

template class JsonTextWriter<false>;
template class JsonTextWriter<true>;

}  // namespace brim
