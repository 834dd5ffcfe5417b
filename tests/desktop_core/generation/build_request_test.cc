/*
 * Checks build_generation_request, which validates a CoreGenerateRequest against a capability
 * catalog, the project's asset nodes and the files under the project directory. It returns either
 * a PreparedGeneration (the chosen binding, parent node ids, local input files with MIME types,
 * and params JSON) or the error from the first check that fails. The fixture writes asset files
 * into a temporary directory and lists nodes that point at them. Each test starts from base() and
 * changes one thing. local_media_mime and json_values_equal are also tested on their own, since
 * the builder relies on them for file types and parameter matching.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop_core/generation_request/json_equality.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 512 MiB, that is 536,870,912 bytes. A file of exactly this size is accepted, and one byte more
// is refused as too large.
constexpr std::uint64_t kLimit = 536'870'912;

// A file of `size` bytes that takes no room on disk.
void make_sparse(const fs::path& path, std::uint64_t size) {
  // ftruncate extends the new file to size without writing data, so the 512 MiB test files are
  // cheap to create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A role's name, the node type it accepts, and how many inputs it needs. For example, image at
// 1..2 makes three image nodes fail with "requires 1..2 inputs, got 3".
InputSpec role(std::string name, std::string type, std::uint64_t min, std::uint64_t max) {
  return InputSpec{std::move(name), std::move(type), min, max};
}

// The allowed values apply to enum parameters; the two trailing fields are left unset.
ParamSpec param(std::string key, std::string type, std::vector<json> values = {}) {
  return ParamSpec{std::move(key), std::move(type), std::move(values), std::nullopt, std::nullopt};
}

// "acme" has two models, so a request for it must name one, while "solo" has one, so its model may
// be omitted. The size enum mixes a string, the integers 1 and 2, and a nested array, so matching
// is tested by value and by number kind.
std::vector<Capability> test_capabilities() {
  ProviderBinding pix1{
      "acme",
      "pix-1",
      "Pix 1",
      {role("prompt", "text", 1, 1), role("image", "image", 1, 2), role("style", "text", 0, 1)},
      {param("size", "enum",
             {json("1024x1024"), json(1), json(2), json::parse(R"([1, [2.5, "x"]])")}),
       param("seed", "number"), param("hd", "boolean"), param("label", "string")},
      2};
  ProviderBinding pix2{"acme", "pix-2", "Pix 2", {role("prompt", "text", 0, 1)}, {}, 1};
  ProviderBinding only{
      "solo",
      "only",
      "Only",
      {role("prompt", "text", 0, 1), role("image", "image", 0, 2), role("reference", "image", 0, 1),
       role("clip", "video", 0, 1), role("voice", "audio", 0, 1), role("mesh", "model3d", 0, 1)},
      {},
      1};
  return {Capability{"other", "Other", "text", {}},
          Capability{"image-edit", "Edit", "image", {pix1, pix2, only}}};
}

// Every node gets the same creation time, so nothing in a result depends on when a test runs.
AssetNode node(std::string id, std::string type, std::optional<std::string> file = std::nullopt,
               std::optional<std::string> content = std::nullopt) {
  AssetNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.file_path = std::move(file);
  n.content = std::move(content);
  n.created_at = "2024-05-01T09:30:00.000Z";
  return n;
}

class BuildRequestTest : public ::testing::Test {
 protected:
  // One file per case the checks tell apart: a normal file, an uppercase extension, an mp4 under
  // an image node, an empty file, a directory named like an image, a name made of raw bytes, and
  // two sparse files on either side of kLimit. The nodes refer to them by project-relative paths.
  // Some nodes point at no file, a missing file, or a path with a ".." segment.
  void SetUp() override {
    const fs::path assets = dir_.path() / "assets";
    testing::write_file(assets / "a.png", "png bytes");
    testing::write_file(assets / "b.png", "more png bytes");
    testing::write_file(assets / "c.png", "still png bytes");
    testing::write_file(assets / "UPPER.PNG", "png bytes");
    testing::write_file(assets / "clip.mp4", "mp4 bytes");
    testing::write_file(assets / "song.mp3", "mp3 bytes");
    testing::write_file(assets / "mesh.glb", "glb bytes");
    testing::write_file(assets / "empty.png", "");
    testing::write_file(assets / "\xff\xfe.png", "png bytes");
    fs::create_directories(assets / "folder.png");
    make_sparse(assets / "limit.png", kLimit);
    make_sparse(assets / "huge.png", kLimit + 1);
    nodes_ = {
        node("img", "image", "assets/a.png"),
        node("img2", "image", "assets/b.png"),
        node("img3", "image", "assets/c.png"),
        node("img-upper", "image", "assets/UPPER.PNG"),
        node("img-mp4", "image", "assets/clip.mp4"),
        node("img-empty", "image", "assets/empty.png"),
        node("img-missing", "image", "assets/gone.png"),
        node("img-nofile", "image"),
        node("img-badpath", "image", "assets/../a.png"),
        node("img-folder", "image", "assets/folder.png"),
        node("img-latin1", "image", "assets/\xff\xfe.png"),
        node("img-limit", "image", "assets/limit.png"),
        node("img-huge", "image", "assets/huge.png"),
        node("vid", "video", "assets/clip.mp4"),
        node("aud", "audio", "assets/song.mp3"),
        node("mesh", "model3d", "assets/mesh.glb"),
        node("t-prompt", "text", std::nullopt, " a cat "),
        node("t-blank", "text", std::nullopt, "  "),
    };
  }

  // The base request: edit an image with pix-1 and a prompt given directly.
  static CoreGenerateRequest base() {
    // pix-1 needs exactly one prompt and one or two images. The prompt here comes as a value, not
    // from a bound node.
    CoreGenerateRequest request;
    request.project_id = "/p";
    request.capability = "image-edit";
    request.provider = "acme";
    request.model = "pix-1";
    request.inputs = {{"img", "image"}};
    request.values = json{{"prompt", "hi"}};
    return request;
  }

  Result<PreparedGeneration> build(const CoreGenerateRequest& request) {
    return build_generation_request(request, capabilities_, nodes_, dir_.path());
  }

  testing::TempDir dir_;
  std::vector<Capability> capabilities_ = test_capabilities();
  std::vector<AssetNode> nodes_;
};

// Each row makes one change to base() and compares the whole error. The rows fix the order of
// checks: capability, provider and model, input shape, duplicates, node lookup, declared role,
// node type, text values, role counts, parameters, then files in input order.
TEST_F(BuildRequestTest, FirstFailingCheckDecides) {
  struct Case {
    std::string name;
    std::function<void(CoreGenerateRequest&)> change;
    std::string code;
    std::string message;
  };
  const std::string inv = "invalid_request";
  const std::vector<Case> cases = {
      {"unknown capability", [](auto& r) { r.capability = "nope"; }, inv,
       "unknown capability: nope"},
      {"provider with two models and none named", [](auto& r) { r.model.reset(); }, inv,
       "model is required for an ambiguous provider"},
      {"a model the provider lacks", [](auto& r) { r.model = "pix-9"; }, inv,
       "unknown provider/model for capability"},
      {"a model the only binding lacks",
       [](auto& r) {
         r.provider = "solo";
         r.model = "other";
       },
       inv, "unknown provider/model for capability"},
      {"empty role before the node is looked up",
       [](auto& r) {
         // "ghost" is no known node, but the empty role is reported first.
         r.inputs = {{"ghost", ""}};
       },
       inv, "each generation input requires nodeId and role"},
      {"empty node id",
       [](auto& r) {
         r.inputs = {{"", "image"}};
       },
       inv, "each generation input requires nodeId and role"},
      {"same node under the same role twice",
       [](auto& r) {
         // The same node under two different roles is allowed; only the same pair twice is
         // refused.
         r.inputs = {{"img", "image"}, {"img", "image"}};
       },
       inv, "duplicate generation input assignment: img as image"},
      {"unknown node",
       [](auto& r) {
         r.inputs = {{"ghost", "image"}};
       },
       inv, "unknown node id: ghost"},
      {"undeclared role",
       [](auto& r) {
         r.inputs = {{"img", "mask"}};
       },
       inv, "undeclared input role: mask"},
      {"node of another type",
       [](auto& r) {
         r.inputs = {{"vid", "image"}};
       },
       inv, "node vid is video, role image requires image"},
      {"text value differs from the bound node",
       [](auto& r) {
         // The bound node's content is " a cat ", so any other value for its role is refused.
         r.inputs = {{"img", "image"}, {"t-prompt", "prompt"}};
         r.values = json{{"prompt", "a dog"}};
       },
       inv, "text value for role prompt does not match bound node t-prompt"},
      {"trimmed text value differs from the bound node",
       [](auto& r) {
         // "a cat" is the node's content trimmed, and it is still refused, so the comparison is
         // exact.
         r.inputs = {{"img", "image"}, {"t-prompt", "prompt"}};
         r.values = json{{"prompt", "a cat"}};
       },
       inv, "text value for role prompt does not match bound node t-prompt"},
      {"required text role with neither node nor value", [](auto& r) { r.values = json::object(); },
       inv, "role prompt requires 1..1 inputs, got 0"},
      {"required text role with a blank value",
       [](auto& r) {
         // A blank value counts as no input, which gives the count error rather than a value
         // error.
         r.values = json{{"prompt", " \t"}};
       },
       inv, "role prompt requires 1..1 inputs, got 0"},
      {"required text role with a number",
       [](auto& r) {
         // A number for a required text role also counts as no input. For an optional role it is
         // reported as invalid instead, as in the "style" row.
         r.values = json{{"prompt", 5}};
       },
       inv, "role prompt requires 1..1 inputs, got 0"},
      {"too many nodes for a role",
       [](auto& r) {
         r.inputs = {{"img", "image"}, {"img2", "image"}, {"img3", "image"}};
       },
       inv, "role image requires 1..2 inputs, got 3"},
      {"bound text node with blank content",
       [](auto& r) {
         // A bound node with blank content passes the count check but fails as a missing value.
         r.inputs = {{"img", "image"}, {"t-blank", "prompt"}};
         r.values = json::object();
       },
       inv, "text value prompt is required"},
      {"optional text role with a number", [](auto& r) { r.values["style"] = 5; }, inv,
       "text value style is invalid"},
      {"unknown parameter", [](auto& r) { r.values["zzz"] = 1; }, inv, "unknown parameter: zzz"},
      {"number for a string parameter", [](auto& r) { r.values["label"] = 5; }, inv,
       "invalid value for parameter: label"},
      {"1.0 against the enum's 1", [](auto& r) { r.values["size"] = 1.0; }, inv,
       "invalid value for parameter: size"},
      {"a nested array that differs inside",
       [](auto& r) { r.values["size"] = json::parse(R"([1, [2.5, "y"]])"); }, inv,
       "invalid value for parameter: size"},
      {"a nested array with 1.0 for 1",
       [](auto& r) { r.values["size"] = json::parse(R"([1.0, [2.5, "x"]])"); }, inv,
       "invalid value for parameter: size"},
      {"two bad entries: the first key in order",
       [](auto& r) {
         // nlohmann::json keeps object keys sorted, so "hd" is checked before "seed" and is the
         // one reported.
         r.values["seed"] = "x";
         r.values["hd"] = "y";
       },
       inv, "invalid value for parameter: hd"},
      {"image node without a file",
       [](auto& r) {
         r.inputs = {{"img-nofile", "image"}};
       },
       inv, "node img-nofile has no local asset"},
      {"asset path that breaks the rules",
       [](auto& r) {
         // The ".." segment is refused by the path rules with local_error, before the file is
         // looked at.
         r.inputs = {{"img-badpath", "image"}};
       },
       "local_error", "Asset path contains an invalid segment."},
      {"deleted asset file",
       [](auto& r) {
         r.inputs = {{"img-missing", "image"}};
       },
       "asset_missing", "node img-missing asset is missing"},
      {"a folder where the file should be",
       [](auto& r) {
         // A directory exists at the path, so the error is not "missing" but "not a regular file",
         // under the same code.
         r.inputs = {{"img-folder", "image"}};
       },
       "asset_missing", "could not inspect node img-folder asset: not a regular file"},
      {"empty asset file",
       [](auto& r) {
         r.inputs = {{"img-empty", "image"}};
       },
       inv, "node img-empty local file is empty"},
      {"one byte over 512 MiB",
       [](auto& r) {
         r.inputs = {{"img-huge", "image"}};
       },
       inv, "node img-huge local file is too large"},
      {"an image node with an mp4 file",
       [](auto& r) {
         // The node type picks the family of extensions, and .mp4 is not among the image ones.
         r.inputs = {{"img-mp4", "image"}};
       },
       inv, "local media format is not supported for image input"},
      {"a model3d node",
       [](auto& r) {
         // Without a model, solo's only binding is chosen; no extension is accepted for model3d.
         r.provider = "solo";
         r.model.reset();
         r.inputs = {{"mesh", "mesh"}};
       },
       inv, "local media format is not supported for model3d input"},
      {"the earlier input's file fails first",
       [](auto& r) {
         // Both files are faulty, and only the first input's fault is reported.
         r.inputs = {{"img-empty", "image"}, {"img-missing", "image"}};
       },
       inv, "node img-empty local file is empty"},
  };
  for (const Case& c : cases) {
    CoreGenerateRequest request = base();
    c.change(request);
    EXPECT_EQ(error_of(build(request)), core_error(c.code, c.message)) << c.name;
  }
}

// File inputs keep their input order, and the text node is a parent but not a local file. The path
// is canonical, and the file name keeps its case while the MIME type comes from the uppercase
// extension. In params, values keep their keys sorted, and a number is accepted for the number
// parameter "seed".
TEST_F(BuildRequestTest, PreparesBindingParentsFilesAndParams) {
  CoreGenerateRequest request = base();
  request.inputs = {{"img-upper", "image"}, {"t-prompt", "prompt"}, {"img2", "image"}};
  request.values = json{{"size", std::int64_t{1}}, {"seed", 7.5}};
  auto prepared = build(request);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->capability.id, "image-edit");
  EXPECT_EQ(prepared->binding.model, "pix-1");
  EXPECT_EQ(prepared->parent_node_ids, (std::vector<std::string>{"img-upper", "t-prompt", "img2"}));
  ASSERT_EQ(prepared->local_inputs.size(), 2u);
  const LocalInputFile& upper = prepared->local_inputs[0];
  EXPECT_EQ(upper.role, "image");
  EXPECT_EQ(upper.path, fs::canonical(dir_.path() / "assets/UPPER.PNG"));
  EXPECT_EQ(upper.file_name, "UPPER.PNG");
  EXPECT_EQ(upper.mime_type, "image/png");
  // The text role is filled in from the bound node, untrimmed; the signed 1 matched the
  // catalog's unsigned 1.
  EXPECT_EQ(
      prepared->params.dump(),
      R"({"inputs":[{"nodeId":"img-upper","role":"image"},{"nodeId":"t-prompt","role":"prompt"},)"
      R"({"nodeId":"img2","role":"image"}],"values":{"prompt":" a cat ","seed":7.5,"size":1}})");
}

// One node under two roles is listed once among the parents but gives one local input per role, so
// four inputs come from three nodes.
TEST_F(BuildRequestTest, OneNodeUnderTwoRolesAndTheOnlyBindingWithoutModel) {
  CoreGenerateRequest request = base();
  request.provider = "solo";
  request.model.reset();
  request.inputs = {
      {"img-latin1", "image"}, {"img-latin1", "reference"}, {"vid", "clip"}, {"aud", "voice"}};
  request.values = json::object();
  auto prepared = build(request);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->binding.model, "only");
  EXPECT_EQ(prepared->parent_node_ids, (std::vector<std::string>{"img-latin1", "vid", "aud"}));
  ASSERT_EQ(prepared->local_inputs.size(), 4u);
  // A file name made of raw bytes is replaced by "asset.bin".
  EXPECT_EQ(prepared->local_inputs[0].file_name, "asset.bin");
  EXPECT_EQ(prepared->local_inputs[1].role, "reference");
  EXPECT_EQ(prepared->local_inputs[2].mime_type, "video/mp4");
  EXPECT_EQ(prepared->local_inputs[3].mime_type, "audio/mpeg");
}

// These edges must pass: a file of exactly kLimit bytes, enum values equal by value, and a text
// value identical to its node's content.
TEST_F(BuildRequestTest, AcceptedEdges) {
  struct Case {
    std::string name;
    std::function<void(CoreGenerateRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"exactly 512 MiB",
       [](auto& r) {
         r.inputs = {{"img-limit", "image"}};
       }},
      {"a nested array equal to the enum's",
       [](auto& r) { r.values["size"] = json::parse(R"([1, [2.5, "x"]])"); }},
      {"the unsigned 2", [](auto& r) { r.values["size"] = std::uint64_t{2}; }},
      {"a text value equal to the bound node",
       [](auto& r) {
         r.inputs = {{"img", "image"}, {"t-prompt", "prompt"}};
         r.values = json{{"prompt", " a cat "}};
       }},
      {"no file inputs",
       [](auto& r) {
         r.provider = "solo";
         r.model = "only";
         r.inputs = {};
       }},
  };
  for (const Case& c : cases) {
    CoreGenerateRequest request = base();
    c.change(request);
    auto prepared = build(request);
    EXPECT_TRUE(prepared) << c.name << ": " << prepared.error().message;
  }
  // Without a model and without inputs, params still carries an empty inputs array, and values
  // holds only the prompt from base().
  CoreGenerateRequest request = base();
  request.provider = "solo";
  request.model.reset();
  request.inputs = {};
  auto prepared = build(request);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->local_inputs.empty());
  EXPECT_EQ(prepared->params, json::parse(R"({"inputs":[],"values":{"prompt":"hi"}})"));
}

// Only the last extension counts, letters match in any case, and each node type accepts its own
// family. For example, .m4a gives audio/mp4, but .mp4 under audio is refused. A name that starts
// with a dot, a name without a dot, and the types model3d and text have no match.
TEST(LocalMediaMimeTest, ByExtensionWithinTheNodeTypesFamily) {
  struct Case {
    const char* file;
    const char* type;
    const char* mime;  // "" when refused
  };
  const Case cases[] = {
      {"a.png", "image", "image/png"},
      {"a.JPEG", "image", "image/jpeg"},
      {"a.jpg", "image", "image/jpeg"},
      {"a.webp", "image", "image/webp"},
      {"a.b.mov", "video", "video/quicktime"},
      {"a.webm", "video", "video/webm"},
      {"a.m4a", "audio", "audio/mp4"},
      {"a.wav", "audio", "audio/wav"},
      {"a.aac", "audio", "audio/aac"},
      {"a.ogg", "audio", "audio/ogg"},
      {"a.mp4", "audio", ""},
      {"a.gif", "image", ""},
      {".png", "image", ""},
      {"png", "image", ""},
      {"a.glb", "model3d", ""},
      {"a.png", "text", ""},
      {"a.p\xffg", "image", ""},
  };
  for (const Case& c : cases) {
    auto mime = local_media_mime(fs::path("/x") / c.file, c.type);
    // An empty expected MIME marks a row where the file is refused, so the error message is
    // checked instead.
    if (*c.mime) {
      EXPECT_EQ(mime.value_or(""), c.mime) << c.file;
    } else {
      EXPECT_EQ(error_of(mime).message,
                std::string("local media format is not supported for ") + c.type + " input")
          << c.file;
    }
  }
}

// Integers compare by value whether signed or unsigned, but -1 never equals the largest unsigned
// value. An integer never equals a float, even 1 against 1.0, while 0.0 equals -0.0. Arrays and
// objects compare element by element and key by key, with lengths and key sets required to match,
// and a string or boolean never equals a number.
TEST(JsonEqualityTest, IntegersByValueFloatsOnlyWithFloats) {
  struct Case {
    json a;
    json b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {json(std::uint64_t{1}), json(std::int64_t{1}), true},
      {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615u}), false},
      {json(std::uint64_t{1}), json(1.0), false},
      {json(1.5), json(1.5), true},
      {json(0.0), json(-0.0), true},
      {json::parse(R"([1, [2, {"a": 3}]])"), json::parse(R"([1, [2, {"a": 3}]])"), true},
      {json::parse(R"([1, [2, {"a": 3}]])"), json::parse(R"([1, [2, {"a": 3.0}]])"), false},
      {json::parse(R"({"a": 1})"), json::parse(R"({"a": 1, "b": 2})"), false},
      {json::parse(R"([1, 2])"), json::parse(R"([1])"), false},
      {json(nullptr), json(nullptr), true},
      {json("1"), json(1), false},
      {json(true), json(1), false},
  };
  // Each pair is checked in both orders, so the result must not depend on which side is signed or
  // unsigned.
  for (const Case& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace brim
