/*
 * Turns held JSON values into text. `write_value` walks a value recursively, sending strings
 * through `append_quoted` and doubles through `format_double`. `render` runs that walk for all
 * four public functions, with indent 0 for compact text and 2 for pretty text. One template serves
 * both `nlohmann::json` and `ordered_json`, so members come out in the order the container
 * iterates them.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brim::json {

// Only the quotation mark, the backslash and bytes below 0x20 are escaped. Bytes from 0x7F up,
// including every byte of UTF-8 text, are copied unchanged.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string format_double(double value) {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return "null";
  // Zero is handled before `to_chars` so that its sign survives: -0.0 stays "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // The exponent's text is parsed with any leading '+' skipped, because `from_chars` accepts '-'
  // but not '+': "e+02" gives 2 and "e-07" gives -7.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  // `kk` counts the digits before the decimal point. For 1.25 ("1.25e+00") kk is 1 and length is
  // 3, which gives "1.25".
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  // A whole number of up to 16 digits is padded with zeros and gets ".0". For 120 ("1.2e+02"),
  // digits are "12" and kk is 3, so the result is "120.0". 1e16 has kk 17 and falls through to the
  // exponent form.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  const auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded values and binary values have no JSON text form, so both come out as null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += format_double(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers are written as [] or {} with no line break, even in pretty output.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        // In pretty output each element starts a new line indented by `indent * (depth + 1)`
        // spaces, and the closing bracket returns to the depth of its container.
        if (indent) newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        append_quoted(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

template <class J>
std::string render(const J& v, int indent) {
  std::string out;
  out.reserve(128);
  write_value(out, v, indent, 0);
  return out;
}

}  // namespace

std::string to_compact(const nlohmann::json& v) { return render(v, 0); }
std::string to_compact(const nlohmann::ordered_json& v) { return render(v, 0); }
std::string to_pretty(const nlohmann::json& v) { return render(v, 2); }
std::string to_pretty(const nlohmann::ordered_json& v) { return render(v, 2); }

}  // namespace brim::json
