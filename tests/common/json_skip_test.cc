// Passing over a value checks it exactly as reading it does (the same faults, messages and
// positions) and builds nothing, so a value of any size is passed over in constant memory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace {

// Allocations made through operator new on this thread, counted while `json_skip_counting` is set.
thread_local bool json_skip_counting = false;
// Reset just before the measured call. Because it is thread-local, allocations made by other
// threads, such as test framework threads, never reach it.
thread_local std::size_t json_skip_allocations = 0;

}  // namespace

// Out of line, so that the compiler never pairs a new expression with the free inside.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // The array form forwards here, so every `new` and `new[]` on this thread while the flag is set
  // adds exactly one.
  if (json_skip_counting) ++json_skip_allocations;
  // A zero-byte request still gets a distinct non-null block. A failing `malloc` throws
  // `std::bad_alloc`, as a replacement `operator new` must rather than returning null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwarding means array allocations are counted by the same check as single objects.
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
// Every delete form frees with `free`, matching the `malloc` above. The sized forms ignore the
// size they are given.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brim::json {
namespace {

struct JsonSkipCase {
  std::string text;
  // "ok", or the reader's message with its position.
  std::string outcome;
};

// Turns a result into "ok" or the message with its position, so reading and skipping outcomes
// compare as plain strings against `outcome`.
std::string json_skip_outcome(const JResult<void>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Every kind of value and every fault a value can have, with what reading it gives.
std::vector<JsonSkipCase> json_skip_cases() {
  // 128 levels is the deepest nesting accepted, and one more is refused. The fault is reported at
  // column 128, the last bracket consumed before the 129th.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  std::string deep_objects;
  // 129 unclosed `{"k":` openers of 5 bytes each. The fault is reported at column 640 = 128 × 5,
  // the end of the 128th opener, which is the same depth limit counted in object levels.
  for (int i = 0; i < 129; ++i) deep_objects += "{\"k\":";
  return {
      // Accepted.
      {"null", "ok"},
      {" true ", "ok"},
      {"false", "ok"},
      {"0", "ok"},
      {"-0", "ok"},
      {"12.5e-3", "ok"},
      {"18446744073709551615", "ok"},
      {"18446744073709551616", "ok"},
      {"-9223372036854775809", "ok"},
      {"1e-400", "ok"},
      {"-1e-400", "ok"},
      {"4.9e-324", "ok"},
      {"0.0000000000001e-320", "ok"},
      {"1.7976931348623157e308", "ok"},
      {"123456789e300", "ok"},
      {"0e99999999999999999999", "ok"},
      {"1e-99999999999999999999", "ok"},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")", "ok"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "ok"},
      {"[]", "ok"},
      {"{}", "ok"},
      {R"([1, [2, {"a": [], "b": {"c": "d"}}], -3.5])", "ok"},
      {R"({"a": 1, "a": [2]})", "ok"},
      {"{\"\\u00e9\\n\": \"x\"}", "ok"},
      {"[\n  1,\r\n\t2\n]", "ok"},
      {deepest, "ok"},
      // Literals and stray bytes.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"falsey", "trailing characters at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      // Strings.
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("a\q")", "invalid escape at line 1 column 4"},
      {R"("a\u12G4")", "invalid escape at line 1 column 7"},
      {R"("a\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\)", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\udbff")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\u00)", "EOF while parsing a string at line 1 column 11"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\xFF!\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xC3\"", "invalid unicode code point at line 1 column 4"},
      {"\"ab\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ok\\n\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xC3\xA9\xC3", "invalid unicode code point at line 1 column 4"},
      // Numbers.
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"0.000001e315", "number out of range at line 1 column 12"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"[1, 2e400]", "number out of range at line 1 column 9"},
      // Sequences.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      // Maps.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a\q":1})", "invalid escape at line 1 column 5"},
      {R"({"\ud800":1})", "unexpected end of hex escape at line 1 column 9"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 3"},
      {R"({"a":{"b":[1,}]}})", "expected value at line 1 column 14"},
      // Nesting past the limit.
      {too_deep, "recursion limit exceeded at line 1 column 128"},
      {deep_objects, "recursion limit exceeded at line 1 column 640"},
  };
}

// Reading a value and passing over it meet the same faults at the same places, alone and as
// the value of a record's unknown member (whose reader goes on after it).
TEST(JsonSkip, PassingOverAValueChecksWhatReadingItChecks) {
  // A single required field "name", so the "other" member the test adds before it is unknown and
  // must be passed over by `read_record`.
  constexpr std::array<FieldSpec, 1> kFields = {{{"name", Presence::kRequired}}};
  for (const JsonSkipCase& c : json_skip_cases()) {
    SCOPED_TRACE(c.text);
    Reader reading(c.text);
    // When `read_value` fails, its own error is the outcome. Otherwise `finish` decides, which is
    // where text after the value gives "trailing characters".
    auto value = reading.read_value();
    const std::string read_outcome =
        json_skip_outcome(value ? reading.finish() : JResult<void>(std::unexpected(value.error())));
    EXPECT_EQ(read_outcome, c.outcome);

    Reader skipping(c.text);
    // `skip_value` must produce the same outcome string as `read_value` for every case, both
    // successes and failures, message and column alike.
    auto skipped = skipping.skip_value();
    EXPECT_EQ(json_skip_outcome(skipped ? skipping.finish() : skipped), c.outcome);

    // As an unknown member, then the record goes on: the reader stands where reading left it.
    const std::string record = R"({"other": )" + c.text + R"(, "name": "n"})";
    Reader whole(record);
    auto whole_value = whole.read_value();
    const std::string whole_outcome = json_skip_outcome(
        whole_value ? whole.finish() : JResult<void>(std::unexpected(whole_value.error())));
    std::string name;
    // `read_record` skips "other" internally. Its outcome must equal that of reading the whole
    // record as a plain value, so a fault inside a skipped member is reported exactly as reading
    // would report it.
    auto read = read_document<std::string>(record, [&](Reader& r) -> JResult<std::string> {
      auto members = r.read_record({"struct Named", kFields}, [&](std::size_t, Reader& field) {
        auto s = field.read_string();
        if (!s) return JResult<void>(std::unexpected(s.error()));
        name = *s;
        return JResult<void>();
      });
      if (!members) return std::unexpected(members.error());
      return name;
    });
    EXPECT_EQ(read ? std::string("ok") : read.error().to_string(), whole_outcome);
    // For valid cases "name" must still read as "n", which shows the reader stood just past the
    // skipped value and carried on with the record.
    if (read) {
      EXPECT_EQ(*read, "n");
    }
  }
}

// Numbers out of range either way: too small reads as the nearest double, too large is refused.
TEST(JsonSkip, NumbersBeyondTheDoublesReadAsZeroOrAreRefused) {
  struct Case {
    const char* text;
    double value;
  };
  // 2.4703282292062328e-324 is just over half the smallest subnormal and rounds up to it, while
  // ...327e-324 is just under and rounds to zero. Tiny values are never refused, and only the
  // large end is out of range.
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"2.4703282292062327e-324", 0.0},
      {"1000000000000000000000000000000e-340", 1e-310},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    auto v = r.read_f64();
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.value);
    // `EXPECT_EQ` treats 0.0 and -0.0 as equal, so this check is what proves "-1e-400" reads as
    // negative zero.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value));
  }
}

// Nothing is built: no value, no string, no key, whatever the size of what is passed over.
TEST(JsonSkip, PassingOverAValueAllocatesNothing) {
  // The text holds a 1 MiB string, a 64 KiB key, 100 nested arrays and 10000 small objects with
  // escapes and UTF-8. Building any of these would allocate, so a zero count means nothing was
  // built.
  std::string text = R"({"key": [0, -1.5e3, 1e-400, true, null, "a\"\u00e9\ud83d\ude00\n",)";
  text += "\"" + std::string(1 << 20, 'x') + "\", {\"" + std::string(1 << 16, 'k') + "\": ";
  text += std::string(100, '[') + std::string(100, ']') + "}";
  for (int i = 0; i < 10000; ++i) text += ", {\"a\": [0, 0, \"\xC3\xA9\"]}";
  text += "]}";
  Reader reader(text);
  // Counting is switched on only around `skip_value`, so building the text and constructing the
  // `Reader` are not counted.
  json_skip_allocations = 0;
  json_skip_counting = true;
  auto skipped = reader.skip_value();
  json_skip_counting = false;
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  // Confirms the skip consumed the whole document, so the zero count covers every byte of the
  // text.
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(json_skip_allocations, 0u);
}

}  // namespace
}  // namespace brim::json
