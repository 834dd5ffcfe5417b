// The agent endpoint as an agent sees it: the official MCP TypeScript SDK client
// (tests/mcp/sdk_client.mjs) connects to the command runner's endpoint through the connection
// file and calls every tool. The runner signs in (so the whole binary runs through
// with-keyring.sh) and installs a Skill from the fake service first; the front-end events of the
// agent's changes show in the runner's output. Outside the wrapper the test skips, and under
// CI=true it fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "mcp_endpoint/tool_registry.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

// Passed to spawn_piped so the node script inherits this process's environment.
extern char** environ;

namespace brim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;

// False when the variable is unset; otherwise only an exact match counts.
bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set && std::string_view(set) == value;
}

// A macro rather than a function because FAIL() and GTEST_SKIP() return from the function they are
// written in, which must be the test body; do/while(0) makes it one statement.
#define REQUIRE_KEYRING_SESSION()                                                    \
  do {                                                                               \
    if (!env_is("BRIM_KEYRING_SESSION", "1")) {                                      \
      if (env_is("CI", "true")) FAIL() << "run this binary through with-keyring.sh"; \
      GTEST_SKIP() << "not inside tests/support/with-keyring.sh";                    \
    }                                                                                \
  } while (0)

// What the fake service answers to GET /v1/catalog: one capability with one provider and one enum
// parameter, which the plan below picks by capability, provider and size; the "catalog" check
// reads its version back.
constexpr std::string_view kCatalog = R"({"version":"7","capabilities":[
  {"id":"image.generate","label":"Image","output":"image","providers":[
    {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":1,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],
     "params":[{"key":"size","type":"enum","values":["1024x1024"]}]}]}]})";

// The Skill the runner installs and the plan hands the script; "list skills" expects it as the
// only one.
constexpr std::string_view kSkillKey = "mardelix/brimvellion-skills:alpha";

struct NodeRun {
  // Stays -1 when the child did not exit normally.
  int exit_code = -1;
  // The child's stdout split at newlines; text after the last newline is dropped.
  std::vector<std::string> lines;
  std::string stderr_text;
};

// Runs the SDK script with the connection file and the plan; waits at most two minutes.
NodeRun run_sdk_client(const fs::path& connection, const json& plan, const fs::path& stderr_path) {
  // The script runs under timeout with a 120-second limit so a hung client cannot stall the test;
  // argv needs mutable char*, hence these local strings, which outlive the spawn.
  std::string timeout = "/usr/bin/timeout", limit = "120", node = "node";
  std::string script = std::string(BRIM_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs";
  std::string connection_arg = connection.string(), plan_arg = plan.dump();
  char* argv[] = {timeout.data(),        limit.data(),    node.data(), script.data(),
                  connection_arg.data(), plan_arg.data(), nullptr};
  const testing::PipedChild child = testing::spawn_piped(argv, environ, &stderr_path);
  ::close(child.to_child);
  std::string out;
  char buffer[4096];
  // All output is read before waitpid so the child never blocks on a full pipe while this side
  // waits for it to exit.
  for (ssize_t n; (n = ::read(child.from_child, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(child.from_child);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  NodeRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(out.substr(start, end - start));
  }
  run.stderr_text = testing::read_file(stderr_path);
  return run;
}

TEST(SdkClient, DrivesEveryToolThroughTheOfficialClient) {
  // Sign-in needs the wrapper's keyring session, so the check comes before any set-up.
  REQUIRE_KEYRING_SESSION();
  const fs::path node_modules = fs::path(BRIM_SOURCE_DIR) / "tests/mcp/node_modules";
  if (!fs::exists(node_modules / "@modelcontextprotocol/sdk")) {
    if (env_is("CI", "true")) FAIL() << "run `npm ci` in tests/mcp (scripts/test.sh does)";
    GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp";
  }

  // The fake service answers the catalog and estimate calls, and publishes the Skill and a skill
  // catalog listing it, all before the runner starts.
  testing::FakeService fake;
  fake.script("GET", "/v1/catalog", {FakeAnswer::json(200, std::string(kCatalog))});
  fake.script("POST", "/v1/estimate",
              {FakeAnswer::json(200, R"({"estimate":12,"affordable":true})")});
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha"));
  testing::serve_skill_catalog(fake, testing::skill_catalog_of({skill}));

  testing::TempDir home;
  testing::RunnerProcess::Options options;
  // The runner gets this process's session bus and runtime directory, or nullopt for either one
  // unset here.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    options.env[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  // The API, skill web and download origins all point at the fake, so sign-in, install and
  // generation calls reach it.
  options.env["PUBLIC_BRIMVELLION_API_URL"] = fake.base_url();
  options.env["BRIMVELLION_TEST_SKILL_WEB_ORIGIN"] = fake.base_url();
  options.env["BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN"] = fake.base_url();
  options.args = {"--mcp-endpoint"};
  testing::RunnerProcess runner(home.path(), options);

  const testing::FakeServiceState state = fake.state();
  // The session handed to the runner is built from the fake service's own state, so its tokens are
  // ones the fake accepts.
  const json session = {{"baseUrl", fake.base_url()},
                        {"userId", state.user_id},
                        {"email", state.email},
                        {"deviceSessionId", state.device_session_id},
                        {"accessTokenExpiresAt", state.access_expires_at},
                        {"accessToken", state.access_token},
                        {"refreshToken", state.refresh_token}};
  const json signed_in = runner.call("core_account_install", {{"session", session}}).json();
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  // Installed after sign-in and before the script runs, since the script's skill checks read this
  // Skill.
  const json installed = runner.call("skill_install", {{"skillKey", kSkillKey}}).json();
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();

  // The file the plan's sourcePath names; the "import file" check expects it to become an image
  // node.
  const fs::path source = home / "lighthouse.png";
  testing::write_file(source, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  const json plan = {{"skillKey", kSkillKey},
                     {"sourcePath", source.string()},
                     {"capability", "image.generate"},
                     {"provider", "acme"},
                     {"values", {{"size", "1024x1024"}}}};
  // The runner writes this connection file when started with --mcp-endpoint; the script finds the
  // endpoint through it.
  const fs::path connection = home / ".local/share/com.brimvellion.desktop/mcp-connection.json";
  ASSERT_TRUE(fs::exists(connection));
  const NodeRun run = run_sdk_client(connection, plan, home / "node-stderr.txt");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  // Each output line is one JSON object labelled by "check"; a later line with the same label
  // replaces an earlier one, and an unparsable line fails the test.
  std::map<std::string, json> checks;
  for (const auto& line : run.lines) {
    json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    const std::string label = parsed.value("check", "");
    checks[label] = std::move(parsed);
  }
  // The structured content of a tool result (which must be one), and its error code.
  const auto value = [&](const std::string& label) -> json {
    const json& check = checks[label];
    EXPECT_TRUE(check.contains("result")) << label << ": " << check.dump();
    const json& result = check.value("result", json::object());
    EXPECT_EQ(result.value("content", json::array()).size(), 1u) << label;
    if (result.contains("structuredContent")) {
      // The text is the structured value (JavaScript has dropped the ".0" of whole doubles
      // from the latter).
      EXPECT_EQ(json::parse(result["content"][0].value("text", "")), result["structuredContent"])
          << label;
    }
    return result.value("structuredContent", json::object());
  };
  // A tool-level error: isError is set and the code is the structured "error" field.
  const auto error_code = [&](const std::string& label) {
    EXPECT_EQ(checks[label]["result"].value("isError", false), true) << label;
    return value(label).value("error", std::string());
  };

  const json& init = checks["initialize"];
  EXPECT_EQ(init["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["capabilities"], json::parse(R"({"tools":{}})"));
  // The instructions are checked only by their length.
  EXPECT_EQ(init["instructions"].get<std::string>().size(), 276u);

  // The published tools, deep-equal through the SDK's parsing.
  json expected_tools = json::array();
  // Built from the same router the endpoint serves, so the comparison shows the descriptors come
  // through the SDK's parsing unchanged.
  for (const auto& tool : mcp::build_tool_router().list_tool_descriptors()) {
    expected_tools.push_back(json(tool));
  }
  EXPECT_EQ(checks["tools"]["tools"], expected_tools);
  // A null cursor means every tool arrived in this one page.
  EXPECT_TRUE(checks["tools"]["nextCursor"].is_null());

  // Projects.
  EXPECT_EQ(value("no project yet"), json::parse(R"({"hasActive":false})"));
  const json created = value("create project");
  const std::string project_id = created.value("projectId", "");
  EXPECT_EQ(created["projectName"], "Agent Board");
  EXPECT_EQ(value("list projects")["projects"][0]["projectId"], project_id);
  EXPECT_EQ(value("open project"),
            (json{{"projectId", project_id}, {"projectName", "Agent Board"}}));
  // The script's project checks run in order: none open, create, list, open, an unregistered id
  // refused, and the created one still active.
  EXPECT_EQ(error_code("unregistered project"), "project_not_registered");
  EXPECT_EQ(value("active project")["projectId"], project_id);

  // Graph.
  const json text = value("create node")["node"];
  EXPECT_EQ(text["content"], "a lighthouse at dusk");
  // Positions come back as numbers equal to 10.0 and -3.0.
  EXPECT_EQ(text["posX"], 10.0);
  EXPECT_EQ(text["posY"], -3.0);
  EXPECT_EQ(error_code("bad node type"), "invalid_request");
  EXPECT_EQ(value("update node")["node"]["title"], "Prompt");
  const json imported = value("import file")["node"];
  EXPECT_EQ(imported["type"], "image");
  EXPECT_EQ(value("gallery")["nodes"].size(), 1u);
  EXPECT_EQ(value("graph")["nodes"].size(), 2u);
  const json found = value("search");
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["node"]["id"], text["id"]);
  // An out-of-range limit comes back as a message in the structured content, read through value().
  EXPECT_EQ(value("search limit")["message"], "limit must be between 1 and 500");
  EXPECT_EQ(value("export")["exported"], 2);
  // Only the imported node is deleted; the text node stays for the event check at the end.
  EXPECT_EQ(value("delete node"), (json{{"deletedNodeIds", {imported["id"]}}}));

  // Skills.
  const json skills = value("list skills")["skills"];
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["skillKey"], kSkillKey);
  const json skill_md = value("read skill");
  EXPECT_EQ(skill_md["path"], "SKILL.md");
  EXPECT_EQ(skill_md["kind"], "text");
  // Arguments that do not decode give a plain-text error result with no structured content, so the
  // whole result is compared.
  const json undecoded = checks["read skill without key"]["result"];
  EXPECT_EQ(undecoded, json::parse(R"({"content":[{"type":"text",
      "text":"failed to deserialize parameters: missing field `skill_key`"}],"isError":true})"));
  EXPECT_EQ(error_code("unknown skill"), "skill_not_installed");

  // Generation.
  EXPECT_EQ(value("catalog")["version"], "7");
  // Compared as raw text because the endpoint writes the fake's 12 as 12.0, and the structured
  // value loses that ".0" in JavaScript.
  EXPECT_EQ(checks["estimate"]["result"]["content"][0]["text"],
            R"({"affordable":true,"currency":"credits","estimate":12.0})");
  const json started = value("generate");
  EXPECT_EQ(started["submissionPending"], true);
  EXPECT_TRUE(started["taskStatus"].is_null());
  EXPECT_TRUE(checks["generate without fields"]["result"]["content"][0]["text"]
                  .get<std::string>()
                  .ends_with("missing field `project_id`"));

  // Protocol errors.
  EXPECT_EQ(checks["unknown tool"]["rpcError"], json::parse(R"({"code":-32602,
      "message":"tool not found"})"));
  EXPECT_EQ(checks["array arguments"]["rpcError"], json::parse(R"({"code":-32601,
      "message":"tools/call"})"));

  // The agent's changes reached the front-end's event channel of the runner.
  const auto after = runner.call("core_active_project");
  bool node_created = false;
  for (const auto& event : after.events) {
    // A match needs the change channel, the nodes-created kind and the text node's id in one
    // event.
    if (event.find("desktop-core-changed") != std::string::npos &&
        event.find("nodes-created") != std::string::npos &&
        event.find(text.value("id", "?")) != std::string::npos) {
      node_created = true;
    }
  }
  EXPECT_TRUE(node_created) << after.events.size() << " events";
  // The runner's own active project is the one the agent created, so the endpoint and the runner
  // share it.
  EXPECT_EQ(after.json()["ok"]["path"], project_id);
  // The runner must still exit cleanly after serving the agent.
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim
