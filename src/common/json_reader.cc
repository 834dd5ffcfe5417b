/*
 * Reads JSON text held in `text_` with a byte cursor `pos_`, one typed value at a time: strings,
 * booleans, integers, doubles, whole values as nlohmann::json, raw string views, objects,
 * sequences and records described by a RecordSpec. Every read first skips whitespace through
 * `peek()`, then consumes exactly one value or stops at the first fault with a JsonError whose
 * line and column come from where `pos_` stands. When a typed read finds a value of another type,
 * it still consumes that value through `read_unexpected` so the message can describe it. Objects,
 * sequences and list-form records count nesting through `enter`, which fails past `kMaxDepth`
 * levels.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace brim::json {

namespace {

// Nesting limit checked by `enter`: depth 128 passes and the 129th nested container fails.
constexpr int kMaxDepth = 128;

// Only these four bytes are skipped, so a form feed or any other byte reaches the value parser and
// fails there.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Phrase used in type and value errors, for example "integer `-3`" for a kSigned number holding
// -3.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::kSigned: return fmt::format("integer `{}`", n.i);
    case Number::Kind::kFloat: return fmt::format("floating point `{}`", format_double(n.f));
  }
  return {};
}

std::string describe_string(std::string_view s) { return fmt::format("string \"{}\"", s); }

// Whether the magnitude of a number literal is at least one. from_chars refuses a literal whose
// nearest double is zero or infinite, and this tells the two apart without copying the literal
// (it may be any length): the value is 0.d... times ten to the power of `scale` plus the
// exponent, d the first digit that is not zero.
bool at_least_one(std::string_view literal) {
  // Traced on "0.001e-400": the integer part "0" is all zeros, so scale stays 0; the fraction's
  // two leading zeros make it -2 before the digit 1 marks it significant; the exponent is 400 with
  // a minus sign, and -2 - 400 < 1 gives false, so the caller reads zero. On "1e400": scale 1 plus
  // 400 gives true, which is an overflow.
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  auto is_digit = [&] { return i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; };
  bool significant = false;
  std::int64_t scale = 0;
  for (; is_digit(); ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++scale;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; is_digit(); ++i) {
      if (significant) continue;
      if (literal[i] == '0') {
        --scale;
      } else {
        significant = true;
      }
    }
  }
  // A literal of zeros only has no significant digit and so no magnitude.
  if (!significant) return false;
  // Past 10^15 an exponent decides alone: no literal has that many digits.
  constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i++] == '-';
    }
    // Clamping keeps `exponent * 10` far below the int64 limit however many exponent digits
    // follow.
    for (; is_digit(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), kExponentCap);
  }
  // `scale` counts significant integer digits or, when negative, zeros after the point; adding the
  // signed exponent gives the power of ten of the leading 0.d form.
  return scale + (negative ? -exponent : exponent) >= 1;
}

}  // namespace

// Renders as "<message> at line <line> column <column>".
std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Describes an already parsed value in the same words `read_unexpected` uses for raw text, so
// messages read alike either way.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case nlohmann::json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    // Every type not listed, objects included, is described as "map".
    default: return "map";
  }
}

JsonError Reader::error(std::string message) const {
  JsonError e{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = pos_ - line_start;
  return e;
}

JsonError Reader::invalid_type(std::string_view found, std::string_view expecting) const {
  return error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

JsonError Reader::invalid_value(std::string_view found, std::string_view expecting) const {
  return error(fmt::format("invalid value: {}, expected {}", found, expecting));
}

// Skipping whitespace moves `pos_` for good; only the returned byte is left unconsumed.
std::optional<char> Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Called after the top-level value: any non-whitespace byte left fails, and stepping past it makes
// the column point at it.
JResult<void> Reader::finish() {
  if (peek()) {
    ++pos_;
    return std::unexpected(error("trailing characters"));
  }
  return {};
}

// Incremented before the check, so a failed `enter` still leaves `depth_` raised.
JResult<void> Reader::enter() {
  if (++depth_ > kMaxDepth) {
    return std::unexpected(error("recursion limit exceeded"));
  }
  return {};
}

// The caller has already consumed the first letter; on a mismatch `pos_` stands past the wrong
// byte so the column names it, and text that ends early is an EOF error.
JResult<void> Reader::expect_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != c) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Expects the opening quote to be consumed already; answers the decoded content.
JResult<std::string> Reader::parse_string_body() {
  std::string out;
  if (auto r = scan_string_body(&out); !r) return std::unexpected(r.error());
  return out;
}

// Each round copies one run of plain bytes, then handles the byte that ended it: a quote ends the
// string, a backslash starts an escape, and a raw control byte or the text's end fails. A null
// `out` only checks the string, which is how skipping and unkept keys use it.
JResult<void> Reader::scan_string_body(std::string* out) {
  while (true) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    const std::string_view chunk = text_.substr(start, pos_ - start);
    // Each run is checked as UTF-8 on its own; escapes are decoded separately and appended already
    // encoded.
    if (!is_valid_utf8(chunk)) {
      // Point at the first byte that breaks the encoding.
      std::size_t ok = 0;
      // Walks valid characters by trying prefixes of 1 to 4 bytes; the first position where no
      // prefix is valid is the bad byte. For chunk "a\xFFb", "a" passes, nothing starting at \xFF
      // passes, and `pos_` becomes start + 2 so the column points at \xFF.
      while (ok < chunk.size()) {
        std::size_t n = 1;
        while (n <= 4 && ok + n <= chunk.size() && !is_valid_utf8(chunk.substr(ok, n))) ++n;
        if (n > 4 || ok + n > chunk.size()) break;
        ok += n;
      }
      pos_ = start + ok + 1;
      return std::unexpected(error("invalid unicode code point"));
    }
    if (out) out->append(chunk);
    // The run reached the end of the text with no closing quote.
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': {
        // The two tables run in parallel: the escape's index in `kFrom` picks its decoded byte in
        // `kTo`, so 'n' at index 5 gives '\n'.
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        if (out) out->push_back(kTo[kFrom.find(esc)]);
        break;
      }
      case 'u': {
        // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
        auto hex4 = [&]() -> JResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            const char h = text_[pos_++];
            int d;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else return std::unexpected(error("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t cp = *first;
        // A low surrogate may only come second in a pair, so one standing first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ < text_.size()) ++pos_;
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        if (out) utf8_append(*out, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// Called with the cursor on '-' or a digit. Scans the JSON number grammar: an optional minus, then
// either a single 0 or a run of digits, then an optional fraction and exponent, each needing at
// least one digit.
JResult<Number> Reader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit_at(pos_)) {
    if (pos_ < text_.size()) ++pos_;
    return std::unexpected(error(pos_ >= text_.size() && !negative ? "EOF while parsing a value"
                                                                   : "invalid number"));
  }
  // A leading zero may not be followed by another digit, so "01" fails with the cursor past the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  Number n;
  // Integers without fraction or exponent become kUnsigned, or kSigned when negative. A literal
  // too large for either type falls through to the double path, so 18446744073709551616 reads as a
  // float.
  if (!is_float) {
    if (!negative) {
      auto r = std::from_chars(literal.data(), literal.data() + literal.size(), n.u);
      if (r.ec == std::errc()) {
        n.kind = Number::Kind::kUnsigned;
        return n;
      }
    } else {
      auto r = std::from_chars(literal.data(), literal.data() + literal.size(), n.i);
      if (r.ec == std::errc()) {
        // "-0" becomes the double -0.0 so its sign survives; as a result every kSigned value is
        // below zero.
        if (n.i == 0) {
          n.kind = Number::Kind::kFloat;
          n.f = -0.0;
        } else {
          n.kind = Number::Kind::kSigned;
        }
        return n;
      }
    }
  }
  n.kind = Number::Kind::kFloat;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
  // from_chars reports both overflow and underflow as out of range, and at_least_one tells them
  // apart: "1e-400" becomes 0.0 or -0.0, while "1e400" fails.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    if (at_least_one(literal)) return std::unexpected(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(n.f)) {
    return std::unexpected(error("number out of range"));
  }
  return n;
}

// Reads the value found where another type was expected and answers its description for
// `invalid_type`. Literals, strings and numbers are consumed in full, so a malformed one reports
// its own parse error instead. For `[` and `{` nothing is consumed: the error stands at the
// bracket.
JResult<std::string> Reader::read_unexpected() {
  auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = expect_ident("ull"); !r) return std::unexpected(r.error());
      return std::string("null");
    case 't':
      ++pos_;
      if (auto r = expect_ident("rue"); !r) return std::unexpected(r.error());
      return std::string("boolean `true`");
    case 'f':
      ++pos_;
      if (auto r = expect_ident("alse"); !r) return std::unexpected(r.error());
      return std::string("boolean `false`");
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return describe_string(*s);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return describe_number(*n);
      }
      ++pos_;
      return std::unexpected(error("expected value"));
  }
}

// A missing value arrives as nullopt, which does not equal '"', so `read_unexpected` reports it as
// EOF.
JResult<std::string> Reader::read_string(std::string_view expecting) {
  auto c = peek();
  if (c == '"') {
    ++pos_;
    return parse_string_body();
  }
  auto found = read_unexpected();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(invalid_type(*found, expecting));
}

// null answers an empty optional; anything else must be a string. A word starting with 'n' that is
// not null fails as "expected ident".
JResult<std::optional<std::string>> Reader::read_optional_string(std::string_view expecting) {
  if (peek() == 'n') {
    ++pos_;
    if (auto r = expect_ident("ull"); !r) return std::unexpected(r.error());
    return std::optional<std::string>();
  }
  auto s = read_string(expecting);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

JResult<bool> Reader::read_bool() {
  auto c = peek();
  if (c == 't' || c == 'f') {
    ++pos_;
    if (auto r = expect_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return *c == 't';
  }
  auto found = read_unexpected();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(invalid_type(*found, "a boolean"));
}

namespace {

// kFloat is refused as a wrong type, so 1.0 and 1e3 are not integers here. A kUnsigned above the
// target's maximum, such as 4294967296 for u32, is a wrong value, and so is any kSigned for an
// unsigned target, since the signed branch is compiled only for signed `Int`.
template <class Int>
JResult<Int> integer_from(Reader& r, const Number& n, std::string_view expecting) {
  if (n.kind == Number::Kind::kFloat) {
    return std::unexpected(r.invalid_type(describe_number(n), expecting));
  }
  if (n.kind == Number::Kind::kUnsigned) {
    if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return static_cast<Int>(n.u);
    }
  } else if constexpr (std::is_signed_v<Int>) {
    if (n.i >= std::numeric_limits<Int>::min()) return static_cast<Int>(n.i);
  }
  return std::unexpected(r.invalid_value(describe_number(n), expecting));
}

}  // namespace

// `#name` turns the suffix into the expected-type text, so a failed `read_u32` says "expected
// u32".
#define BRIM_READ_INTEGER(Type, name)                                   \
  JResult<Type> Reader::read_##name() {                                 \
    auto c = peek();                                                    \
    if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {                 \
      auto n = parse_number();                                          \
      if (!n) return std::unexpected(n.error());                        \
      return integer_from<Type>(*this, *n, #name);                      \
    }                                                                   \
    auto found = read_unexpected();                                     \
    if (!found) return std::unexpected(found.error());                  \
    return std::unexpected(invalid_type(*found, #name));                \
  }

BRIM_READ_INTEGER(std::uint32_t, u32)
BRIM_READ_INTEGER(std::uint64_t, u64)
BRIM_READ_INTEGER(std::int64_t, i64)
#undef BRIM_READ_INTEGER

JResult<double> Reader::read_f64() {
  auto c = peek();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    // Integers are widened to double; a u64 above 2^53 may round to the nearest double.
    switch (n->kind) {
      case Number::Kind::kUnsigned: return static_cast<double>(n->u);
      case Number::Kind::kSigned: return static_cast<double>(n->i);
      case Number::Kind::kFloat: return n->f;
    }
  }
  auto found = read_unexpected();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(invalid_type(*found, "f64"));
}

namespace {

// Key check that accepts every key, for readers with no rule on keys.
constexpr auto kAnyKey = [](const std::string&) -> JResult<void> { return {}; };

}  // namespace

// The members of an object whose `{` was peeked: `on_key` is called with each key as soon as it
// is read (before its `:`), so that a key refused for itself is reported at the key; then
// `on_member`, the reader standing before the value, reads that value.
template <class K, class F>
JResult<void> Reader::read_object_members(bool keep_keys, K&& on_key, F&& on_member) {
  // Expects the caller to have peeked the `{`; this consumes it. Keys are decoded only when
  // `keep_keys` is set, so otherwise `on_key` and `on_member` get an empty string.
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++pos_;
  bool first = true;
  while (true) {
    auto next = peek();
    if (!next) return std::unexpected(error("EOF while parsing an object"));
    if (*next == '}') {
      ++pos_;
      break;
    }
    // After the first member each one must be preceded by a comma, and a comma followed directly
    // by `}` is a trailing comma.
    if (!first) {
      if (*next != ',') {
        ++pos_;
        return std::unexpected(error("expected `,` or `}`"));
      }
      ++pos_;
      next = peek();
      if (!next) return std::unexpected(error("EOF while parsing a value"));
      if (*next == '}') {
        ++pos_;
        return std::unexpected(error("trailing comma"));
      }
    }
    first = false;
    if (*next != '"') {
      ++pos_;
      return std::unexpected(error("key must be a string"));
    }
    ++pos_;
    std::string key;
    if (auto r = scan_string_body(keep_keys ? &key : nullptr); !r) return r;
    if (auto r = on_key(key); !r) return r;
    auto colon = peek();
    if (!colon) return std::unexpected(error("EOF while parsing an object"));
    if (*colon != ':') {
      ++pos_;
      return std::unexpected(error("expected `:`"));
    }
    ++pos_;
    if (auto r = on_member(std::move(key)); !r) return r;
  }
  // Depth goes back down only after the closing brace; an error answer returns without `leave`.
  leave();
  return {};
}

// The elements of a sequence whose `[` was peeked: `on_element` reads each.
template <class F>
JResult<void> Reader::read_sequence_elements(F&& on_element) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++pos_;
  bool first = true;
  while (true) {
    auto next = peek();
    if (!next) return std::unexpected(error("EOF while parsing a list"));
    if (*next == ']') {
      ++pos_;
      break;
    }
    if (!first) {
      if (*next != ',') {
        ++pos_;
        return std::unexpected(error("expected `,` or `]`"));
      }
      ++pos_;
      next = peek();
      if (!next) return std::unexpected(error("EOF while parsing a value"));
      if (*next == ']') {
        ++pos_;
        return std::unexpected(error("trailing comma"));
      }
    }
    first = false;
    if (auto r = on_element(); !r) return r;
  }
  leave();
  return {};
}

// With `out` null the value is only checked and skipped; otherwise it is built into `*out`,
// containers filled element by element through recursion. Each nested container passes through
// `enter`, so the depth limit bounds the recursion.
JResult<void> Reader::scan_value(nlohmann::json* out) {
  auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = expect_ident("ull"); !r) return r;
      if (out) *out = nullptr;
      return {};
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      if (out) *out = *b;
      return {};
    }
    case '"': {
      ++pos_;
      if (!out) return scan_string_body(nullptr);
      std::string s;
      if (auto r = scan_string_body(&s); !r) return r;
      *out = std::move(s);
      return {};
    }
    case '[':
      if (out) *out = nlohmann::json::array();
      return read_sequence_elements([&]() -> JResult<void> {
        if (!out) return scan_value(nullptr);
        nlohmann::json item;
        if (auto r = scan_value(&item); !r) return r;
        out->push_back(std::move(item));
        return {};
      });
    case '{':
      // A key that appears twice keeps its later value, since operator[] assigns over the earlier
      // one.
      if (out) *out = nlohmann::json::object();
      return read_object_members(out != nullptr, kAnyKey, [&](std::string key) -> JResult<void> {
        if (!out) return scan_value(nullptr);
        nlohmann::json value;
        if (auto r = scan_value(&value); !r) return r;
        (*out)[std::move(key)] = std::move(value);
        return {};
      });
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (!out) return {};
        // Number kinds map onto nlohmann's unsigned, integer and float types, so "-0" is stored as
        // the float -0.0.
        switch (n->kind) {
          case Number::Kind::kUnsigned: *out = n->u; break;
          case Number::Kind::kSigned: *out = n->i; break;
          case Number::Kind::kFloat: *out = n->f; break;
        }
        return {};
      }
      ++pos_;
      return std::unexpected(error("expected value"));
  }
}

JResult<nlohmann::json> Reader::read_value() {
  nlohmann::json value;
  if (auto r = scan_value(&value); !r) return std::unexpected(r.error());
  return value;
}

JResult<void> Reader::skip_value() { return scan_value(nullptr); }

JResult<std::string_view> Reader::read_raw_string(std::string_view expecting) {
  if (peek() != '"') {
    auto found = read_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(invalid_type(*found, expecting));
  }
  ++pos_;
  const std::size_t begin = pos_;
  while (true) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) {
      return std::unexpected(error("invalid unicode code point"));
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_++];
    if (c == '"') return text_.substr(begin, pos_ - 1 - begin);
    if (c != '\\') {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char esc = text_[pos_++];
    if (esc == 'u') {
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        if (!std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
          return std::unexpected(error("invalid escape"));
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(esc) == std::string_view::npos) {
      return std::unexpected(error("invalid escape"));
    }
  }
}

// Keys are always kept. `read_member` gets the reader standing before the value and must consume
// exactly that one value.
JResult<void> Reader::read_members(
    std::string_view expecting,
    const std::function<JResult<void>(const std::string& key, Reader&)>& read_member) {
  if (peek() != '{') {
    auto found = read_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(invalid_type(*found, expecting));
  }
  return read_object_members(
      true, kAnyKey, [&](std::string key) -> JResult<void> { return read_member(key, *this); });
}

JResult<void> Reader::read_sequence(std::string_view expecting,
                                    const std::function<JResult<void>(Reader&)>& read_element) {
  auto c = peek();
  if (c != '[') {
    auto found = read_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(invalid_type(*found, expecting));
  }
  return read_sequence_elements([&] { return read_element(*this); });
}

// Reads a record in one of two forms. In list form fields are matched by position, and trailing
// kDefaulted fields may be left out. In object form they are matched by key: unknown keys are
// skipped, a repeated known key fails at the key, and a missing kRequired field fails after the
// closing brace.
JResult<void> Reader::read_record(
    const RecordSpec& record, const std::function<JResult<void>(std::size_t, Reader&)>& read_field) {
  auto c = peek();
  const std::size_t count = record.fields.size();
  if (c == '[') {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    ++pos_;
    std::size_t index = 0;
    // Reads at most `count` elements; on a `]` the loop breaks with the cursor still on it.
    for (; index < count; ++index) {
      auto next = peek();
      if (!next) return std::unexpected(error("EOF while parsing a list"));
      if (*next == ']') break;
      if (index > 0) {
        if (*next != ',') {
          ++pos_;
          return std::unexpected(error("expected `,` or `]`"));
        }
        ++pos_;
        next = peek();
        if (!next) return std::unexpected(error("EOF while parsing a value"));
        if (*next == ']') {
          ++pos_;
          return std::unexpected(error("trailing comma"));
        }
      }
      if (auto r = read_field(index, *this); !r) return r;
    }
    // With fields left over, every one of them must be kDefaulted. A three-field record given [1]
    // whose second field is required fails with "invalid length 1, expected ... with 3 elements".
    if (index < count) {
      // The list ended early: only trailing defaulted fields may be left out.
      for (std::size_t k = index; k < count; ++k) {
        if (record.fields[k].presence != Presence::kDefaulted) {
          ++pos_;  // the closing bracket
          return std::unexpected(error(fmt::format("invalid length {}, expected {} with {} {}",
                                                   index, record.expecting, count,
                                                   count == 1 ? "element" : "elements")));
        }
      }
      ++pos_;
      leave();
      return {};
    }
    // Once all `count` fields are read, only `]` may follow; a further element is "trailing
    // characters", and a comma followed by `]` is "trailing comma".
    auto end = peek();
    if (!end) return std::unexpected(error("EOF while parsing a list"));
    if (*end == ']') {
      ++pos_;
      leave();
      return {};
    }
    ++pos_;
    if (*end == ',') {
      if (peek() == ']') {
        ++pos_;
        return std::unexpected(error("trailing comma"));
      }
    }
    return std::unexpected(error("trailing characters"));
  }
  if (c != '{') {
    auto found = read_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(invalid_type(*found, record.expecting));
  }
  // `index` is shared by the two callbacks: `on_key` sets it for each key, and the member callback
  // then reads that field. This works because `read_object_members` calls both for one member
  // before reading the next.
  std::vector<bool> seen(count, false);
  std::size_t index = count;  // the field of the member being read; `count` for an unknown key
  auto members = read_object_members(
      true,
      [&](const std::string& key) -> JResult<void> {
        index = count;
        for (std::size_t k = 0; k < count; ++k) {
          if (record.fields[k].key == key) {
            index = k;
            break;
          }
        }
        if (index < count && seen[index]) {
          return std::unexpected(error(fmt::format("duplicate field `{}`", key)));
        }
        return {};
      },
      [&](std::string) -> JResult<void> {
        if (index == count) return skip_value();
        seen[index] = true;
        // A null is taken as the field left out only for fields that are not kRequired. A
        // kOptional field is then done, though `seen` still records it.
        if (record.fields[index].presence != Presence::kRequired && peek() == 'n') {
          // null stands for a field left out
          ++pos_;
          if (auto r = expect_ident("ull"); !r) return std::unexpected(r.error());
          if (record.fields[index].presence == Presence::kOptional) return {};
          // Going back four bytes puts the cursor on the 'n' again, since `peek` left it there and
          // `++pos_` plus "ull" moved it four, so `read_field` reads the null itself.
          pos_ -= 4;  // a defaulted field reads null as its own value
        }
        return read_field(index, *this);
      });
  if (!members) return members;
  for (std::size_t k = 0; k < count; ++k) {
    if (!seen[k] && record.fields[k].presence == Presence::kRequired) {
      return std::unexpected(error(fmt::format("missing field `{}`", record.fields[k].key)));
    }
  }
  return {};
}

}  // namespace brim::json
