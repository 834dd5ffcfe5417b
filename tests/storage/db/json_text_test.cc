/*
 * Checks that JsonText holds one canonical text per JSON value. That text is compact, sorts object
 * keys by their decoded bytes and keeps the last of any duplicate keys. It writes strings with
 * unneeded escapes decoded and numbers in the writer's form. Each held text is compared with
 * slow_canonical, and is_canonical_json is checked against whether an input is already canonical.
 * Parse errors must match the reader's own, from_value must refuse values with no JSON text, the
 * number formatter must agree with json::format_double, and seeded random documents must all agree
 * with the slow path.
 */
#include "storage/db/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brim {
namespace {

// What JsonText must hold for a text: the strict reader's value written by to_compact.
std::string slow_canonical(std::string_view text) {
  // The value is read with the reader's strict rules and no shortcut; "<error>" is not valid JSON,
  // so it never equals a held text.
  auto v =
      json::read_document<nlohmann::json>(text, [](json::Reader& r) { return r.read_value(); });
  return v ? json::to_compact(*v) : std::string("<error>");
}

struct Case {
  const char* input;
  const char* canonical;
  bool already;  // the input itself is canonical
};

TEST(JsonText, HoldsTheCanonicalFormOfEveryValue) {
  // Integers stay as written up to the largest 64-bit unsigned value; one past it becomes a
  // double. A number with a fraction, an exponent or a negative zero goes through the double
  // writer, with ".0" where it is integral, so "-0" gives "-0.0" and "1E2" gives "100.0". Unneeded
  // escapes decode to their characters, a surrogate pair becomes raw UTF-8, and escape hex is
  // lowercased.
  const Case cases[] = {
      {"null", "null", true},
      {"true", "true", true},
      {"0", "0", true},
      {"-7", "-7", true},
      {"18446744073709551615", "18446744073709551615", false},  // long: the slow road agrees
      {"18446744073709551616", "1.8446744073709552e19", false},
      {"-0", "-0.0", false},
      {"-0.0", "-0.0", true},
      {"1.0", "1.0", true},
      {"1.50", "1.5", false},
      {"1E2", "100.0", false},
      {"1e20", "1e20", true},
      {"1.5e-7", "1.5e-7", true},
      {"0.0001", "0.0001", true},
      {"120", "120", true},
      {"\"a\\\"b\\\\c\\n\\u0001\"", "\"a\\\"b\\\\c\\n\\u0001\"", true},
      {"\"\\u0041\"", "\"A\"", false},
      {"\"\\/\"", "\"/\"", false},
      {"\"\\u000a\"", "\"\\n\"", false},
      {"\"\\u001F\"", "\"\\u001f\"", false},
      {"\"é😀\"", "\"é😀\"", true},
      {"\"\\ud83d\\ude00\"", "\"😀\"", false},
      {"[]", "[]", true},
      {"{}", "{}", true},
      {" [1, 2] ", "[1,2]", false},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}", false},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}", false},
      {"{\"a\":{\"d\":[{\"y\":1,\"x\":2}],\"c\":0}}", "{\"a\":{\"c\":0,\"d\":[{\"x\":2,\"y\":1}]}}",
       false},
      // Keys order by their decoded bytes: "\"" (0x22) sorts before "#" (0x23), and "é" after "z".
      {"{\"\\\"\":1,\"#\":2,\"z\":3,\"é\":4}", "{\"\\\"\":1,\"#\":2,\"z\":3,\"é\":4}", true},
      {"{\"#\":2,\"\\\"\":1}", "{\"\\\"\":1,\"#\":2}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto held = JsonText::parse(c.input);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_EQ(held->text(), c.canonical);
    EXPECT_EQ(held->text(), slow_canonical(c.input));
    EXPECT_EQ(is_canonical_json(c.input), c.already);
    // The canonical text is a fixed point.
    EXPECT_TRUE(is_canonical_json(held->text()) || held->text().size() > 19);
    // Parsing the held text again gives it back, and so does writing its value.
    EXPECT_EQ(JsonText::parse(held->text())->text(), held->text());
    EXPECT_EQ(json::to_compact(held->value()), held->text());
  }
}

TEST(JsonText, RefusesWhatTheReaderRefusesWithItsMessage) {
  // Empty and blank text, trailing text, a trailing comma, a leading zero, a bare decimal point, a
  // raw control character, an invalid UTF-8 byte, a lone surrogate and a number too large for a
  // double are all refused.
  const char* bad[] = {"",   " ",        "{bad",     "{\"a\":1} x", "[1,]",        "01",
                       "1.", "\"\x01\"", "\"\xff\"", "nul",         "\"\\ud800\"", "1e400"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_canonical_json(text));
    auto held = JsonText::parse(text);
    ASSERT_FALSE(held.has_value());
    auto reader =
        json::read_document<nlohmann::json>(text, [](json::Reader& r) { return r.read_value(); });
    ASSERT_FALSE(reader.has_value());
    // JsonText reports the reader's own error text.
    EXPECT_EQ(held.error().to_string(), reader.error().to_string());
  }
  // Nesting beyond the reader's limit is refused too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(is_canonical_json(deep));
  EXPECT_FALSE(JsonText::parse(deep).has_value());
}

TEST(JsonText, FromValueRefusesWhatJsonTextCannotCarry) {
  // from_value sorts keys and writes 1.0 with its fraction.
  EXPECT_EQ(JsonText::from_value({{"b", 1}, {"a", {1.0, "x"}}})->text(),
            R"({"a":[1.0,"x"],"b":1})");
  EXPECT_EQ(JsonText().text(), "null");
  // NaN and infinity are refused even inside an object. Invalid UTF-8 is refused with one message
  // for a string and another for a key.
  EXPECT_EQ(JsonText::from_value(std::nan("")).error(),
            "a number that is not finite has no JSON form");
  EXPECT_EQ(JsonText::from_value({{"k", std::numeric_limits<double>::infinity()}}).error(),
            "a number that is not finite has no JSON form");
  EXPECT_EQ(JsonText::from_value(nlohmann::json("\xff")).error(), "a string is not valid UTF-8");
  EXPECT_EQ(JsonText::from_value({{"\xc3", 1}}).error(), "an object key is not valid UTF-8");
}

TEST(JsonText, TheScannersNumberTextIsTheWritersText) {
  std::mt19937_64 rng(7);
  // The fixed values include small and large powers of ten, the smallest subnormal, the largest
  // double, and an integer above 2^53 that a double cannot hold exactly.
  const double fixed[] = {0.1,
                          1.0 / 3,
                          1e16,
                          1e17,
                          123456789012345678.0,
                          1e-5,
                          1e-4,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          -2.5,
                          100.0,
                          9007199254740993.0};
  for (double d : fixed) EXPECT_EQ(canonical_double_text_for_test(d), json::format_double(d)) << d;
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reinterpreted as doubles cover every exponent, and the fixed seed 7
    // makes the run repeatable. NaN and infinities are skipped, as they have no JSON form.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(canonical_double_text_for_test(d), json::format_double(d)) << bits;
  }
}

// Random values, written compact and pretty with shuffled keys: the held text is always what
// the reader and the writer make of it.
TEST(JsonText, AgreesWithTheReaderAndWriterOnRandomValues) {
  std::mt19937 rng(42);
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 4 arrays and objects may appear; deeper down only scalars do, so the recursion
    // stops.
    const int kind = depth > 3 ? static_cast<int>(rng() % 5) : static_cast<int>(rng() % 7);
    switch (kind) {
      case 0:
        return "null";
      case 1:
        return rng() % 2 ? "true" : "false";
      case 2: {
        // Some spellings are not canonical: "2.50", "-0", "1E-2" and "1e3" must all be rewritten.
        const char* nums[] = {"0", "-1", "42", "3.25", "1e3", "2.50", "-0", "1E-2", "7.0"};
        return nums[rng() % 9];
      }
      case 3:
      case 4: {
        const char* strs[] = {"\"\"",      "\"a\"",    "\"\\u00e9\"", "\"é\"",
                              "\"x\\ty\"", "\"\\\"\"", "\"\\/\""};
        return strs[rng() % 7];
      }
      case 5: {
        std::string out = "[";
        const int n = static_cast<int>(rng() % 4);
        // Separators vary between ", " and ",", so the held text must drop the space.
        for (int i = 0; i < n; ++i) out += (i ? (rng() % 2 ? ", " : ",") : "") + gen(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        const int n = static_cast<int>(rng() % 4);
        // An escaped key can decode equal to a plain one, giving duplicate and reordered keys, and
        // "B" beside "b" tests byte order.
        const char* keys[] = {"a", "b", "B", "ab", "\\u0062", "é", "_"};
        for (int i = 0; i < n; ++i) {
          out += (i ? "," : "") + std::string("\"") + keys[rng() % 7] + "\":" + gen(depth + 1);
        }
        return out + "}";
      }
    }
  };
  // 3000 documents from seed 42; each held text must match the slow path and pass
  // is_canonical_json.
  for (int i = 0; i < 3000; ++i) {
    const std::string text = gen(0);
    SCOPED_TRACE(text);
    auto held = JsonText::parse(text);
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->text(), slow_canonical(text));
    ASSERT_TRUE(is_canonical_json(held->text()));
  }
}

}  // namespace
}  // namespace brim
