/*
 * Tests the catalog module: parse_catalog reads catalog JSON in either the object form or the
 * positional-array form into Catalog records, validate_catalog checks the rules a parsed catalog
 * must keep and reports the first broken one, serialize_catalog writes a catalog back, and
 * fetch_catalog gets one over HTTP. Parse failures are compared by their exact text, line and
 * column included, so any change to the parser's wording or positions shows up here. Fetch tests
 * script answers on FakeService instances per method and path, call fetch_catalog with only the
 * base address, then inspect the requests the fake recorded.
 */
#include "desktop_core/generation/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "support/expect.h"
#include "support/fake_service.h"
#include "support/fake_service_trickle.h"

namespace brim {
namespace {

using testing::FakeAnswer;
using testing::FakeService;

// A valid catalog in the object form, with one key of every kind.
constexpr std::string_view kCatalogText = R"({
  "version": "2024-05-01",
  "extra": {"ignored": [1, 2, {"deep": null}]},
  "capabilities": [
    {
      "id": "text-to-image",
      "label": "Text to image",
      "output": "image",
      "providers": [
        {
          "provider": "acme",
          "model": "pix-1",
          "label": "Pix",
          "creditsPerCall": 2,
          "inputs": [{"role": "prompt", "type": "text", "min": 1, "max": 1},
                     {"role": "reference", "type": "image", "min": 0, "max": 4}],
          "params": [
            {"key": "size", "type": "enum", "values": ["1024x1024", 1, 1.5, [1, [2]]],
             "unit": "px", "default": "1024x1024"},
            {"key": "seed", "type": "number", "unit": null, "default": null},
            {"key": "hd", "type": "boolean", "Unit": "ignored"}
          ]
        }
      ]
    },
    ["i2v", "", "video", []]
  ]
})";

TEST(CatalogReadTest, ReadsBothFormsWithDefaults) {
  // kCatalogText mixes both forms in one document: the first capability is an object and the
  // second is a four-element array, and the unknown top-level key "extra" is skipped whatever it
  // holds.
  auto catalog = parse_catalog(kCatalogText);
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  ASSERT_EQ(catalog->capabilities.size(), 2u);
  const Capability& image = catalog->capabilities[0];
  const ProviderBinding& binding = image.providers.at(0);
  EXPECT_EQ(binding.credits_per_call, 2.0);
  ASSERT_EQ(binding.inputs.size(), 2u);
  // An InputSpec read from an object compares equal to one built positionally as role, type, min,
  // max.
  EXPECT_EQ(binding.inputs[1], (InputSpec{"reference", "image", 0, 4}));
  ASSERT_EQ(binding.params.size(), 3u);
  const ParamSpec& size = binding.params[0];
  ASSERT_EQ(size.values.size(), 4u);
  // Enum values keep their JSON number kinds: the literal 1 stays unsigned and 1.5 stays floating,
  // so the values are not coerced to one type.
  EXPECT_TRUE(size.values[1].is_number_unsigned());
  EXPECT_TRUE(size.values[2].is_number_float());
  EXPECT_EQ(size.unit, "px");
  // A present default keeps its JSON value as written, here the string, not a conversion of it.
  EXPECT_EQ(size.default_value, nlohmann::json("1024x1024"));
  // null and a missing key both read as none; a key in another letter case is unknown.
  for (const ParamSpec* param : {&binding.params[1], &binding.params[2]}) {
    EXPECT_TRUE(param->values.empty()) << param->key;
    EXPECT_FALSE(param->unit) << param->key;
    EXPECT_FALSE(param->default_value) << param->key;
  }
  // A positional capability with an empty label and an empty provider list is read as it stands.
  EXPECT_EQ(catalog->capabilities[1], (Capability{"i2v", "", "video", {}}));

  // The positional form of every record, a ParamSpec of two elements included.
  auto positional = parse_catalog(
      R"(["v", [["c", "C", "audio", [["p", "m", "P", [["r", "audio", 1, 2]],
         [["k", "string"], ["e", "enum", [true], "u", 3]], 0.5]]]]])");
  // In the positional text the top-level array is version then capabilities, and each
  // ProviderBinding array ends with creditsPerCall (0.5 here).
  ASSERT_TRUE(positional) << positional.error().to_string();
  const ProviderBinding& b = positional->capabilities.at(0).providers.at(0);
  EXPECT_EQ(b.inputs.at(0), (InputSpec{"r", "audio", 1, 2}));
  // A two-element ParamSpec array gives key and type only; values become empty and unit and
  // default become none.
  EXPECT_EQ(b.params.at(0), (ParamSpec{"k", "string", {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(b.params.at(1),
            (ParamSpec{"e", "enum", {nlohmann::json(true)}, "u", nlohmann::json(3)}));
  // A positional ProviderBinding uses the element order provider, model, label, inputs, params,
  // creditsPerCall.
  EXPECT_EQ(b.credits_per_call, 0.5);
}

// Wraps a binding's JSON text into a whole catalog on one line.
std::string with_binding(std::string_view binding) {
  // The prefix is 83 characters, so a binding starts at column 84; the text "null" fills columns
  // 84 to 87, which is why the "a binding as null" case is reported at column 87.
  return R"({"version":"1","capabilities":[{"id":"c","label":"C","output":"image","providers":[)" +
         std::string(binding) + "]}]}";
}

// Returns depth opening brackets then depth closing ones, e.g. nested_arrays(3) is "[[[]]]", which
// adds depth levels of nesting wherever it is inserted.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(CatalogReadTest, RefusesWithTheFirstFaultAndItsPosition) {
  const std::string ok_binding =
      R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[],"creditsPerCall":1})";
  // name labels a failure, body is the whole input text, and message is the exact text
  // error().to_string() must give.
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The cases pin down strict reading: duplicate keys are refused even with equal values, key
  // names match only in their exact letter case, whole floats such as 1.0 or 1e0 are refused where
  // an unsigned integer is expected, 2^64 is read as a float and refused, a capability array with
  // an extra element is refused as trailing characters, and a position is where reading stopped,
  // not where the value started.
  const std::vector<Case> cases = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"a number", "3", "invalid type: integer `3`, expected struct Catalog at line 1 column 1"},
      {"version as a number", R"({"version": 3, "capabilities": []})",
       "invalid type: integer `3`, expected a string at line 1 column 13"},
      {"missing capabilities", "{\n  \"version\": \"1\"\n}",
       "missing field `capabilities` at line 3 column 1"},
      {"repeated key with the same value", R"({"version":"1","version":"1","capabilities":[]})",
       "duplicate field `version` at line 1 column 24"},
      {"key in another letter case", R"({"Version":"1","capabilities":[]})",
       "missing field `version` at line 1 column 33"},
      {"binding without creditsPerCall",
       with_binding(R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[]})"),
       "missing field `creditsPerCall` at line 1 column 147"},
      {"creditsPerCall as a string",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[],"creditsPerCall":"1"})"),
       "invalid type: string \"1\", expected f64 at line 1 column 167"},
      {"creditsPerCall beyond double",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[],"creditsPerCall":1e999})"),
       "number out of range at line 1 column 169"},
      {"min 1.0",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[["r","image",1.0,2]],"params":[],"creditsPerCall":1})"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 149"},
      {"min 1e0",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[["r","image",1e0,2]],"params":[],"creditsPerCall":1})"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 149"},
      {"min -1",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[["r","image",-1,2]],"params":[],"creditsPerCall":1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 148"},
      {"max beyond 64 bits",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[["r","image",0,18446744073709551616]],"params":[],"creditsPerCall":1})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 168"},
      {"values null",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[{"key":"k","type":"enum","values":null}],"creditsPerCall":1})"),
       "invalid type: null, expected a sequence at line 1 column 183"},
      {"a capability too short", R"({"version":"1","capabilities":[["i","L","image"]]})",
       "invalid length 3, expected struct Capability with 4 elements at line 1 column 48"},
      {"a capability too long", R"({"version":"1","capabilities":[["i","L","image",[],5]]})",
       "trailing characters at line 1 column 51"},
      {"a ParamSpec of one element",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[["k"]],"creditsPerCall":1})"),
       "invalid length 1, expected struct ParamSpec with 5 elements at line 1 column 150"},
      {"an InputSpec as a string",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":["r"],"params":[],"creditsPerCall":1})"),
       "invalid type: string \"r\", expected struct InputSpec at line 1 column 136"},
      {"a binding as null", with_binding("null"),
       "invalid type: null, expected struct ProviderBinding at line 1 column 87"},
      {"text after the catalog", R"({"version":"1","capabilities":[]} x)",
       "trailing characters at line 1 column 35"},
      // The default sits 7 levels down: 122 more make 129.
      {"a default that takes the catalog past 128 levels",
       with_binding(
           R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[{"key":"k","type":"string","default":)" +
           nested_arrays(122) + "}],\"creditsPerCall\":1}"),
       "recursion limit exceeded at line 1 column 303"},
  };
  // Every case must fail, and the failure must carry exactly its message, so each case checks
  // which fault is found first as well as that one is found.
  for (const Case& c : cases) {
    auto catalog = parse_catalog(c.body);
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_EQ(catalog.error().to_string(), c.message) << c.name;
  }
  // Trailing white space is allowed; so is a catalog exactly 128 levels deep.
  EXPECT_TRUE(parse_catalog(with_binding(ok_binding) + " \r\n\t"));
  // With the default seven levels down, 121 more arrays make 7 + 121 = 128 levels, which is at the
  // limit and accepted, while the 122 of the failing case make 129.
  EXPECT_TRUE(parse_catalog(with_binding(
      R"({"provider":"p","model":"m","label":"L","inputs":[],"params":[{"key":"k","type":"string","default":)" +
      nested_arrays(121) + "}],\"creditsPerCall\":1}")));
}

// Builds a catalog from records; the test then breaks one field.
InputSpec input(std::string role, std::string type, std::uint64_t min, std::uint64_t max) {
  // Fills the four fields in declaration order: role, type, min, max.
  return InputSpec{std::move(role), std::move(type), min, max};
}
ParamSpec param_spec(std::string key, std::string type, std::vector<nlohmann::json> values = {}) {
  // Builds a ParamSpec with unit and default left empty, so a case only sets what its rule needs.
  return ParamSpec{std::move(key), std::move(type), std::move(values), std::nullopt, std::nullopt};
}
ProviderBinding binding(std::string provider, std::string model, double credits = 1,
                        std::vector<InputSpec> inputs = {}, std::vector<ParamSpec> params = {}) {
  // Every binding gets the label "label" and, unless given, 1 credit per call, no inputs and no
  // params, so only the field under test differs between cases.
  return ProviderBinding{std::move(provider), std::move(model),  "label",
                         std::move(inputs),   std::move(params), credits};
}
Capability capability(std::string id, std::string output, std::vector<ProviderBinding> providers) {
  // Capabilities are built with an empty label, which the valid cases show validation accepts.
  return Capability{std::move(id), "", std::move(output), std::move(providers)};
}

TEST(CatalogValidationTest, FirstBrokenRuleInDocumentOrder) {
  // All four messages are shared by many cases; a case names the level (capability, binding,
  // input, parameter) at which its rule broke.
  const std::string kCapability = "catalog contains an invalid capability";
  const std::string kBinding = "catalog contains an invalid provider binding";
  const std::string kInput = "catalog contains an invalid input declaration";
  const std::string kParam = "catalog contains an invalid parameter declaration";
  struct Case {
    std::string name;
    Catalog catalog;
    std::string message;  // "" for a valid catalog
  };
  // The valid cases show where the rules stop: an id of one space passes, the same provider and
  // model may appear under two capabilities, credits of 0 and -0.0 pass, a text input may have max
  // 1 but not 2, and a number parameter may carry values. The last two cases fix the order:
  // records are checked in document order, and within a binding its inputs before its params.
  const std::vector<Case> cases = {
      {"empty capabilities", {"1", {}}, ""},
      {"capability without bindings, binding without inputs",
       {"1", {capability("a", "image", {}), capability(" ", "text", {binding("p", "m")})}},
       ""},
      {"blank version", {"  ", {}}, "catalog response omitted version"},
      {"version of a no-break space", {"\u00a0", {}}, "catalog response omitted version"},
      {"empty id", {"1", {capability("", "image", {})}}, kCapability},
      {"repeated id",
       {"1", {capability("a", "image", {}), capability("a", "video", {})}},
       kCapability},
      {"output in capitals", {"1", {capability("a", "Image", {})}}, kCapability},
      {"empty provider", {"1", {capability("a", "image", {binding("", "m")})}}, kBinding},
      {"empty model", {"1", {capability("a", "image", {binding("p", "")})}}, kBinding},
      {"negative credits", {"1", {capability("a", "image", {binding("p", "m", -0.5)})}}, kBinding},
      {"infinite credits",
       {"1",
        {capability("a", "image", {binding("p", "m", std::numeric_limits<double>::infinity())})}},
       kBinding},
      {"NaN credits",
       {"1",
        {capability("a", "image", {binding("p", "m", std::numeric_limits<double>::quiet_NaN())})}},
       kBinding},
      {"zero and negative zero credits, one provider with two models",
       {"1", {capability("a", "image", {binding("p", "m", 0.0), binding("p", "n", -0.0)})}},
       ""},
      {"repeated provider and model",
       {"1", {capability("a", "image", {binding("p", "m"), binding("p", "m")})}},
       kBinding},
      {"same pair under two capabilities",
       {"1",
        {capability("a", "image", {binding("p", "m")}),
         capability("b", "image", {binding("p", "m")})}},
       ""},
      {"empty role",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("", "image", 0, 1)})})}},
       kInput},
      {"repeated role",
       {"1",
        {capability(
            "a", "image",
            {binding("p", "m", 1, {input("r", "image", 0, 1), input("r", "video", 0, 1)})})}},
       kInput},
      {"max 0",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("r", "image", 0, 0)})})}},
       kInput},
      {"min above max",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("r", "image", 2, 1)})})}},
       kInput},
      {"unknown input type",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("r", "mesh", 0, 1)})})}},
       kInput},
      {"text input with max 2",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("r", "text", 0, 2)})})}},
       kInput},
      {"text input with max 1",
       {"1", {capability("a", "image", {binding("p", "m", 1, {input("r", "text", 0, 1)})})}},
       ""},
      {"empty key",
       {"1", {capability("a", "image", {binding("p", "m", 1, {}, {param_spec("", "string")})})}},
       kParam},
      {"repeated key",
       {"1",
        {capability("a", "image",
                    {binding("p", "m", 1, {}, {param_spec("k", "string"), param_spec("k", "number")})})}},
       kParam},
      {"unknown type",
       {"1", {capability("a", "image", {binding("p", "m", 1, {}, {param_spec("k", "integer")})})}},
       kParam},
      {"enum without values",
       {"1", {capability("a", "image", {binding("p", "m", 1, {}, {param_spec("k", "enum")})})}},
       kParam},
      {"number with values",
       {"1", {capability("a", "image", {binding("p", "m", 1, {}, {param_spec("k", "number", {1})})})}},
       ""},
      {"a bad parameter of the first capability before a repeated id of the second",
       {"1",
        {capability("a", "image", {binding("p", "m", 1, {}, {param_spec("k", "enum")})}),
         capability("a", "image", {})}},
       kParam},
      {"a bad input before a bad parameter of the same binding",
       {"1",
        {capability("a", "image",
                    {binding("p", "m", 1, {input("r", "image", 0, 0)}, {param_spec("k", "enum")})})}},
       kInput},
  };
  for (const Case& c : cases) {
    auto valid = validate_catalog(c.catalog);
    if (c.message.empty()) {
      // An empty message marks a catalog that must validate; the error is printed only to explain
      // an unexpected failure.
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().message;
    } else {
      // Every validation failure carries the code catalog_unavailable, the same code fetch_catalog
      // gives for network and parse failures.
      EXPECT_EQ(error_of(valid), core_error("catalog_unavailable", c.message)) << c.name;
    }
  }
}

TEST(CatalogWriteTest, SortedMembersEveryFieldAndWholeCreditsAsFloats) {
  auto catalog = parse_catalog(kCatalogText);
  ASSERT_TRUE(catalog);
  // The catalog parsed from kCatalogText holds both the object-form and the positional capability,
  // so the output shows how each is written.
  const nlohmann::json value = serialize_catalog(*catalog);
  const std::string text = brim::json::to_compact(value);
  // Each record is written as an object with its members in sorted order and with every field
  // present: a missing unit or default becomes null, empty values become [], creditsPerCall 2 is
  // written as 2.0, and the unknown key "extra" is gone.
  EXPECT_EQ(
      text,
      R"({"capabilities":[{"id":"text-to-image","label":"Text to image","output":"image","providers":[)"
      R"({"creditsPerCall":2.0,"inputs":[{"max":1,"min":1,"role":"prompt","type":"text"},)"
      R"({"max":4,"min":0,"role":"reference","type":"image"}],"label":"Pix","model":"pix-1","params":[)"
      R"({"default":"1024x1024","key":"size","type":"enum","unit":"px","values":["1024x1024",1,1.5,[1,[2]]]},)"
      R"({"default":null,"key":"seed","type":"number","unit":null,"values":[]},)"
      R"({"default":null,"key":"hd","type":"boolean","unit":null,"values":[]}],"provider":"acme"}]},)"
      R"({"id":"i2v","label":"","output":"video","providers":[]}],"version":"2024-05-01"})");
  // What is written reads back as the same catalog.
  auto again = parse_catalog(text);
  // Reading the written text back must succeed, which shows serialize_catalog emits only the
  // object form parse_catalog accepts.
  ASSERT_TRUE(again);
  // Equality holds because a null unit or default reads back as none, just as it was before
  // writing.
  EXPECT_EQ(*again, *catalog);
}

std::string valid_catalog_body() {
  // The smallest catalog used by the fetch tests: version "7" with one capability and no
  // providers, so it both parses and validates.
  return R"({"version":"7","capabilities":[{"id":"c","label":"C","output":"image","providers":[]}]})";
}

TEST(CatalogFetchTest, FetchesWithoutCredentialAndReadsTheAnswer) {
  FakeService fake;
  FakeAnswer answer = FakeAnswer::json(200, valid_catalog_body());
  // The answer is sent gzip-compressed, so the success shows fetch_catalog decodes it before
  // parsing.
  answer.gzip = true;
  fake.script("GET", "/v1/catalog", {answer});
  // Only the base address is given; fetch_catalog appends the /v1/catalog path itself.
  auto catalog = fetch_catalog(fake.base_url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->version, "7");
  const auto requests = fake.requests_to("/v1/catalog");
  ASSERT_EQ(requests.size(), 1u);
  // The request asks for JSON, offers gzip, and sends no Authorization header, so the catalog is
  // fetched without any credential.
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST(CatalogFetchTest, FollowsRedirectsToAnotherPlace) {
  FakeService fake;
  FakeService cdn;
  cdn.script("GET", "/catalog.json", {FakeAnswer::json(200, valid_catalog_body())});
  // The service answers 302 pointing at a second fake service, standing in for another host.
  fake.script("GET", "/v1/catalog", {FakeAnswer::redirect(302, cdn.base_url() + "/catalog.json")});
  auto catalog = fetch_catalog(fake.base_url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->version, "7");
  // The request to the redirect target carries no Authorization header either.
  EXPECT_FALSE(cdn.requests_to("/catalog.json").at(0).header("Authorization"));

  // An error status after a redirect names both addresses.
  cdn.script("GET", "/catalog.json", {FakeAnswer::error(404, "not_found", "gone")});
  // The message has the form final address, ": status code N", then the first address in
  // parentheses, so both hops can be seen.
  EXPECT_EQ(error_of(fetch_catalog(fake.base_url())),
            core_error("catalog_unavailable",
                       cdn.base_url() + "/catalog.json: status code 404 (redirected from " +
                           fake.base_url() + "/v1/catalog)"));
}

TEST(CatalogFetchTest, TheWholeRequestHasATimeLimit) {
  using namespace std::chrono_literals;
  using testing::FakeTrickleServer;
  using Clock = std::chrono::steady_clock;
  // One server keeps sending interim responses every 100 ms and never a final one; the other sends
  // the catalog body slowly in 100 ms steps.
  FakeTrickleServer interim({FakeTrickleServer::Mode::kInterimForever, 100ms});
  FakeTrickleServer drip({FakeTrickleServer::Mode::kDrip, 100ms, valid_catalog_body()});
  ApiSettings settings;
  // request_time_limit is set to one second for both servers.
  settings.request_time_limit = 1s;
  for (const FakeTrickleServer* server : {&interim, &drip}) {
    const Clock::time_point start = Clock::now();
    auto catalog = fetch_catalog(server->base_url(), settings);
    EXPECT_EQ(error_of(catalog).code, "catalog_unavailable");
    // The ten-second bound is far above the one-second limit, so it only catches a fetch left
    // waiting on a server that keeps the connection alive, without depending on exact timing.
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(CatalogFetchTest, EveryFailureIsCatalogUnavailable) {
  FakeService fake;
  const std::string address = fake.base_url() + "/v1/catalog";

  // The error body is ignored; a failing status gives only the address and the status code.
  fake.script("GET", "/v1/catalog", {FakeAnswer::error(404, "x", "the body plays no part")});
  EXPECT_EQ(error_of(fetch_catalog(fake.base_url())),
            core_error("catalog_unavailable", address + ": status code 404"));

  // An empty 200 body fails parsing, and the parse message is prefixed with "invalid catalog
  // response: ".
  fake.script("GET", "/v1/catalog", {FakeAnswer::json(200, "")});
  EXPECT_EQ(error_of(fetch_catalog(fake.base_url())),
            core_error("catalog_unavailable",
                       "invalid catalog response: EOF while parsing a value at line 1 column 0"));

  // A parsed catalog that fails validation keeps the validation message with no prefix.
  fake.script("GET", "/v1/catalog",
              {FakeAnswer::json(200, R"({"version":"  ","capabilities":[]})")});
  EXPECT_EQ(error_of(fetch_catalog(fake.base_url())),
            core_error("catalog_unavailable", "catalog response omitted version"));

  // Bytes that are not UTF-8 are read as U+FFFD.
  fake.script("GET", "/v1/catalog",
              {FakeAnswer::json(200, "{\"version\":\"\xff\",\"capabilities\":[]}")});
  auto replaced = fetch_catalog(fake.base_url());
  ASSERT_TRUE(replaced) << replaced.error().message;
  // The replaced byte reads back as the three-byte UTF-8 form of U+FFFD, so the catalog still
  // parses and validates.
  EXPECT_EQ(replaced->version, "\xef\xbf\xbd");

  // A closed port: the client's own description.
  const std::string closed = "http://127.0.0.1:1";
  // Only the code and a non-empty message are checked, since the text comes from the HTTP client
  // and the operating system.
  const CoreError refused = error_of(fetch_catalog(closed));
  EXPECT_EQ(refused.code, "catalog_unavailable");
  EXPECT_FALSE(refused.message.empty());
}

TEST(CatalogFetchTest, BodyOfTenMebibytesIsReadOneMoreIsNot) {
  FakeService fake;
  // A catalog padded with white space to exactly the limit, then one byte more.
  std::string body = valid_catalog_body();
  // Padding with spaces keeps the body valid JSON, because trailing white space is allowed, while
  // making it exactly kMaxCatalogBytes long.
  body.resize(kMaxCatalogBytes, ' ');
  fake.script("GET", "/v1/catalog", {FakeAnswer::json(200, body)});
  auto exact = fetch_catalog(fake.base_url());
  EXPECT_TRUE(exact) << exact.error().message;

  // One byte more than kMaxCatalogBytes must fail with catalog_unavailable although the text is
  // still a valid catalog.
  body.push_back(' ');
  fake.script("GET", "/v1/catalog", {FakeAnswer::json(200, body)});
  EXPECT_EQ(error_of(fetch_catalog(fake.base_url())).code, "catalog_unavailable");
}

}  // namespace
}  // namespace brim
