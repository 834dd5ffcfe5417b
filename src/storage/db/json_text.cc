#include "storage/db/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace brim {

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of json::format_double, written into a buffer without allocating (the scanner checks
// every float of every row). A test holds the two equal.
constexpr std::size_t kDoubleTextMax = 48;

std::size_t write_double(double value, char* out) {
  char* p = out;
  if (value == 0) {
    std::memcpy(p, std::signbit(value) ? "-0.0" : "0.0", std::signbit(value) ? 4 : 3);
    return std::signbit(value) ? 4 : 3;
  }
  char sci_buf[32];
  const auto res =
      std::to_chars(sci_buf, sci_buf + sizeof sci_buf, value, std::chars_format::scientific);
  std::string_view sci(sci_buf, static_cast<std::size_t>(res.ptr - sci_buf));
  if (sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  int length = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int kk = exp10 + 1;
  const auto put = [&](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  if (length <= kk && kk <= 16) {
    put(digits, length);
    for (int i = length; i < kk; ++i) *p++ = '0';
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    put(digits, kk);
    *p++ = '.';
    put(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    put("0.", 2);
    for (int i = 0; i < -kk; ++i) *p++ = '0';
    put(digits, length);
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      put(digits + 1, length - 1);
    }
    *p++ = 'e';
    const auto e = std::to_chars(p, out + kDoubleTextMax, kk - 1);
    p = e.ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// ---- The canonical scanner ----
//
// Answers true only for text that the strict reader accepts and that to_compact writes back
// byte for byte. Anything it is unsure of (deep nesting, long integers) answers false, and
// JsonText::parse then takes the slow road through the reader and the writer, which is always
// right. So this scanner may be conservative but never generous.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : s_(text) {}

  bool run() { return value(0) && pos_ == s_.size(); }

 private:
  // Well below the reader's nesting limit, so that nothing the reader refuses passes here.
  static constexpr int kMaxDepth = 64;

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string(raw, escaped);
      }
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // [
    if (at(']')) {
      ++pos_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // {
    if (at('}')) {
      ++pos_;
      return true;
    }
    // The previous key, decoded: a view into the text when it had no escape, else a copy.
    std::string_view previous;
    std::string previous_storage;
    std::string decoded_storage;
    bool first = true;
    while (true) {
      if (!at('"')) return false;
      std::string_view raw;
      bool escaped = false;
      if (!string(raw, escaped)) return false;
      std::string_view key = raw;
      if (escaped) {
        decoded_storage = decode(raw);
        key = decoded_storage;
      }
      // Strictly ascending: a repeated key is not canonical (the reader keeps the last one).
      if (!first && !(previous < key)) return false;
      if (escaped) {
        previous_storage.swap(decoded_storage);
        previous = previous_storage;
      } else {
        previous = key;
      }
      first = false;
      if (!at(':')) return false;
      ++pos_;
      if (!value(depth)) return false;
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // A string whose escapes are exactly those append_quoted writes. `raw` is the text between the
  // quotes; `escaped` tells whether it holds any escape.
  bool string(std::string_view& raw, bool& escaped) {
    ++pos_;  // "
    const std::size_t start = pos_;
    bool ascii = true;
    while (true) {
      skip_plain_ascii();
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c == '\\') {
        escaped = true;
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            pos_ += 2;
            continue;
          case 'u': {
            // Only \u00XX with lower-case hex for a control character that has no short escape.
            if (pos_ + 6 > s_.size()) return false;
            const std::string_view hex = s_.substr(pos_ + 2, 4);
            if (hex[0] != '0' || hex[1] != '0') return false;
            const auto hexval = [](char h) {
              if (h >= '0' && h <= '9') return h - '0';
              if (h >= 'a' && h <= 'f') return h - 'a' + 10;
              return -1;
            };
            const int hi = hexval(hex[2]);
            const int lo = hexval(hex[3]);
            if (hi < 0 || hi > 1 || lo < 0) return false;
            const int cp = hi * 16 + lo;
            if (cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') return false;
            pos_ += 6;
            continue;
          }
          default:
            return false;
        }
      }
      ++pos_;
    }
    raw = s_.substr(start, pos_ - start);
    ++pos_;  // "
    // Escapes are ASCII, so checking the raw bytes checks the decoded text.
    return ascii || is_valid_utf8(raw);
  }

  // Skips, eight bytes at a time, bytes that need no look inside a string: printable ASCII other
  // than the quotation mark and the backslash.
  void skip_plain_ascii() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (pos_ + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + pos_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      // A byte is flagged when it is zero in `quote` or `backslash`, below 0x20, or >= 0x80.
      const std::uint64_t flagged = ((quote - kOnes) & ~quote) |
                                    ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) |
                                    w;
      if (flagged & kHighs) return;
      pos_ += 8;
    }
  }

  static std::string decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      const char e = raw[++i];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const auto hexval = [](char h) { return h <= '9' ? h - '0' : h - 'a' + 10; };
          out.push_back(static_cast<char>(hexval(raw[i + 3]) * 16 + hexval(raw[i + 4])));
          i += 4;
          break;
        }
        default:
          out.push_back(e);  // " or backslash
      }
    }
    return out;
  }

  bool number() {
    const std::size_t start = pos_;
    const bool negative = at('-');
    if (negative) ++pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return false;
    } else {
      while (digit()) ++pos_;
    }
    const std::size_t int_digits = pos_ - start - (negative ? 1 : 0);
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (!is_float) {
      // The reader keeps integers that fit 64 bits as integers and the writer prints them back
      // unchanged; "-0" becomes the float -0.0. Long integers go the slow road.
      if (negative) return int_digits <= 18 && lit != "-0";
      return int_digits <= 19;
    }
    double v = 0;
    const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || !std::isfinite(v)) return false;
    char buf[kDoubleTextMax];
    return std::string_view(buf, write_double(v, buf)) == lit;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string_view trim_ws(std::string_view text) {
  while (!text.empty() && is_json_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_ws(text.back())) text.remove_suffix(1);
  return text;
}

// Checks that a value has a JSON text that reads back the same.
MsgResult<void> check_writable(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) {
        return std::unexpected(std::string("a number that is not finite has no JSON form"));
      }
      return {};
    case nlohmann::json::value_t::string:
      if (!is_valid_utf8(v.get_ref<const std::string&>())) {
        return std::unexpected(std::string("a string is not valid UTF-8"));
      }
      return {};
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return std::unexpected(std::string("a binary value has no JSON form"));
    case nlohmann::json::value_t::array:
      for (const auto& item : v) RETURN_IF_ERROR(check_writable(item));
      return {};
    case nlohmann::json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!is_valid_utf8(it.key())) {
          return std::unexpected(std::string("an object key is not valid UTF-8"));
        }
        RETURN_IF_ERROR(check_writable(it.value()));
      }
      return {};
    default:
      return {};
  }
}

nlohmann::ordered_json to_ordered(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& item : v) out.push_back(to_ordered(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    default:
      return nullptr;
  }
}

}  // namespace

bool is_canonical_json(std::string_view text) { return CanonicalScanner(text).run(); }

std::string canonical_double_text_for_test(double value) {
  char buf[kDoubleTextMax];
  return std::string(buf, write_double(value, buf));
}

MsgResult<JsonText> JsonText::from_value(const nlohmann::json& value) {
  RETURN_IF_ERROR(check_writable(value));
  return JsonText(json::to_compact(value));
}

json::JResult<JsonText> JsonText::parse(std::string_view text) {
  const std::string_view trimmed = trim_ws(text);
  if (!trimmed.empty() && is_canonical_json(trimmed)) return JsonText(std::string(trimmed));
  auto value =
      json::read_document<nlohmann::json>(text, [](json::Reader& r) { return r.read_value(); });
  if (!value) return std::unexpected(std::move(value).error());
  return JsonText(json::to_compact(*value));
}

nlohmann::json JsonText::value() const {
  auto value =
      json::read_document<nlohmann::json>(text_, [](json::Reader& r) { return r.read_value(); });
  // The text was validated when this JsonText was made; a failure here cannot happen.
  return value ? std::move(*value) : nlohmann::json();
}

nlohmann::ordered_json JsonText::ordered_value() const { return to_ordered(value()); }

}  // namespace brim
