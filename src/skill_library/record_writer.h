// Streaming JSON text writers for the Skill records, in the two text forms the library writes:
// compact (no white space) and indented (two spaces per level, starting at a given depth).
//
// A record writer appends at the writer's current position, so a record can be placed inside a
// larger document (an installed entry inside `installed.json`, a skill inside the catalog reply)
// without building a JSON tree first. Commas, line breaks and indentation are the writer's job;
// an empty array or object comes out as its two brackets on the line of its key.
//
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brim {

template <bool kPretty>
class JsonTextWriter {
 public:
  // `depth`: the indentation level of the line on which the first value starts.
  explicit JsonTextWriter(int depth = 0) : base_depth_(depth) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member's key; its value follows with the next call.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline(std::size_t depth);

  std::string out_;
  int base_depth_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

using CompactWriter = JsonTextWriter<false>;
using PrettyWriter = JsonTextWriter<true>;

extern template class JsonTextWriter<false>;
extern template class JsonTextWriter<true>;

}  // namespace brim
