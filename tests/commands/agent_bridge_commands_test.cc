// Registering the agent bridge: Claude Desktop's configuration file (found, merged, written
// through its link, refused when it is no file), and the Codex and Claude Code CLIs run without
// a shell (XDG_DATA_HOME passed on, an earlier Claude Code registration replaced, a CLI that never
// ends killed at the time limit), against fake CLIs on PATH that record what they were given.
#include "commands/agent_bridge_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/folders.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder with fake `codex` and `claude` programs. Each writes its arguments, one per line, to
// "<name>.args" beside itself, appends them to "<name>.calls" followed by a line "=", and writes
// the SigIgn line of its own status to "<name>.sigign". With a file "hold" beside it, it first
// waits (at most 20 s) until "hold" is removed. With a file "never" beside it, it starts a
// `sleep` that holds its outputs, writes that process's id to "<name>.pid" and waits for it (600
// s). With a file "fail" beside it, it writes "x" to standard error and "y" to standard output and
// exits with 1; with a file "add-fails", `mcp add` writes "add failed at run <n>" (n counting its
// runs) to standard error and exits with 1.
//
// Otherwise `claude` keeps its registration as Claude Code does: `mcp add` fails with "MCP server
// brimvellion already exists in user config" while "claude.registered" exists, and makes it;
// `mcp remove` removes it, or fails with "No MCP server found with name: brimvellion" when it is
// missing or a file "remove-fails" is beside it.
class FakeAgentClis {
 public:
  FakeAgentClis() {
    for (const char* name : {"codex", "claude"}) {
      const fs::path program = dir_ / name;
      write_file(
          program,
          "#!/bin/sh\n"
          "here=$(dirname \"$0\"); me=$(basename \"$0\")\n"
          ": > \"$here/$me.args\"\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/$me.args\"; done\n"
          "cat \"$here/$me.args\" >> \"$here/$me.calls\"; echo = >> \"$here/$me.calls\"\n"
          "grep SigIgn /proc/$$/status > \"$here/$me.sigign\"\n"
          "i=0; while [ -e \"$here/hold\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
          "if [ -e \"$here/never\" ]; then sleep 600 & echo $! > \"$here/$me.pid\"; wait; fi\n"
          "if [ -e \"$here/fail\" ]; then printf x >&2; printf y; exit 1; fi\n"
          "if [ \"$2\" = add ] && [ -e \"$here/add-fails\" ]; then\n"
          "  echo \"add failed at run $(grep -c '^=$' \"$here/$me.calls\")\" >&2; exit 1\n"
          "fi\n"
          "[ \"$me\" = claude ] || exit 0\n"
          "registered=\"$here/claude.registered\"\n"
          "case \"$2\" in\n"
          "add)\n"
          "  if [ -e \"$registered\" ]; then\n"
          "    echo 'MCP server brimvellion already exists in user config' >&2; exit 1\n"
          "  fi\n"
          "  : > \"$registered\";;\n"
          "remove)\n"
          "  if [ ! -e \"$registered\" ] || [ -e \"$here/remove-fails\" ]; then\n"
          "    echo 'No MCP server found with name: brimvellion' >&2; exit 1\n"
          "  fi\n"
          "  rm \"$registered\";;\n"
          "esac\n");
      ::chmod(program.c_str(), 0755);
    }
  }
  const fs::path& dir() const { return dir_.path(); }
  // This folder first, then the system's programs the scripts use.
  std::string path_variable() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  // The arguments of the last run.
  std::vector<std::string> args(const std::string& name) const {
    return read_lines(dir_ / (name + ".args"));
  }
  // The arguments of every run, in order.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    std::vector<std::vector<std::string>> calls(1);
    for (auto& line : read_lines(dir_ / (name + ".calls"))) {
      if (line == "=") {
        calls.emplace_back();
      } else {
        calls.back().push_back(std::move(line));
      }
    }
    calls.pop_back();
    return calls;
  }
  bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".args")); }
  void set_failing() const { write_file(dir_ / "fail", ""); }
  void add(const std::string& file) const { write_file(dir_ / file, ""); }
  bool has(const std::string& file) const { return fs::exists(dir_ / file); }
  std::string text(const std::string& file) const { return read_file(dir_ / file); }

 private:
  TempDir dir_;
};

// A resource folder of our own with the bridge script in it; a space in its name shows that
// nothing splits the path.
class BridgeResources {
 public:
  BridgeResources() { write_file(script(), "// bridge\n"); }
  fs::path folder() const { return dir_ / "share with space"; }
  fs::path script() const { return folder() / "mcp-bridge" / "bridge.js"; }
  MsgResult<fs::path> lookup() const { return platform::shipped_bridge_script_path_in(folder()); }

 private:
  TempDir dir_;
};

// ---- Claude Desktop's configuration file -------------------------------------------------------

TEST(DetectClaudeConfig, ProposesTheFirstExistingCandidateElseTheSecond) {
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    std::string name;
    std::optional<std::string> appdata;
    std::vector<std::string> existing;  // made before the look, relative to the temp folder
    std::optional<std::string> expected;
  };
  const std::string claude = "/Claude/claude_desktop_config.json";
  const std::string claude_3p = "/Claude-3p/claude_desktop_config.json";
  const std::vector<Case> cases = {
      {"neither exists", base + "/a", {}, base + "/a" + claude},
      {"only the second exists", base + "/b", {"b" + claude}, base + "/b" + claude},
      {"both exist", base + "/c", {"c" + claude, "c" + claude_3p}, base + "/c" + claude_3p},
      // Any kind of entry counts, a folder too.
      {"a folder at the first", base + "/d", {"d" + claude_3p + "/"}, base + "/d" + claude_3p},
      // Appended as text: a trailing slash gives two in a row.
      {"trailing slash", base + "/e/", {}, base + "/e/" + claude},
      // No fall-back for a value that cannot be shown as text.
      {"APPDATA not UTF-8", base + "/\xff", {}, std::nullopt},
      // Unset: the user's configuration folder in its place.
      {"APPDATA unset", std::nullopt, {}, base + "/config" + claude},
  };
  ScopedEnv config("XDG_CONFIG_HOME", base + "/config");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : c.existing) {
      if (entry.ends_with("/")) {
        fs::create_directories(dir / entry);
      } else {
        write_file(dir / entry, "{}");
      }
    }
    ScopedEnv appdata("APPDATA", c.appdata);
    EXPECT_EQ(detect_claude_config(), c.expected);
  }
}

// The document the bridge's entry alone makes, for the script at `script`.
std::string entry_only_document(const fs::path& script) {
  return "{\n  \"mcpServers\": {\n    \"brimvellion\": {\n      \"args\": [\n        \"" +
         script.string() + "\"\n      ],\n      \"command\": \"node\"\n    }\n  }\n}";
}

TEST(InjectClaudeConfig, MergesTheEntryIntoTheDocumentOrRejectsWithoutWriting) {
  BridgeResources resources;
  const std::string script = resources.script().string();
  const std::string entry = entry_only_document(resources.script());
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // the file afterwards
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, entry, std::nullopt},
      {"other servers and members stay, sorted; an earlier entry is replaced",
       R"({"zeta": 1, "mcpServers": {"other": {"command": "x", "env": {"KEY": "s3cret"}},
           "brimvellion": {"command": "old"}}, "alpha": [true, {}], "n": 1.5})",
       "{\n  \"alpha\": [\n    true,\n    {}\n  ],\n  \"mcpServers\": {\n    \"brimvellion\": {\n"
       "      \"args\": [\n        \"" +
           script +
           "\"\n      ],\n      \"command\": \"node\"\n"
           "    },\n    \"other\": {\n      \"command\": \"x\",\n      \"env\": {\n        "
           "\"KEY\": "
           "\"s3cret\"\n      }\n    }\n  },\n  \"n\": 1.5,\n  \"zeta\": 1\n}",
       std::nullopt},
      {"top level is an array", "[1, 2]", entry, std::nullopt},
      {"mcpServers is a string", R"({"mcpServers": "x"})", R"({"mcpServers": "x"})",
       "Could not update config: mcpServers is not an object"},
      {"not JSON", "{nope", "{nope",
       "Could not parse config JSON: key must be a string at line 1 column 2"},
      {"empty file", "", "",
       "Could not parse config JSON: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"a\": \"\xff\"}", "{\"a\": \"\xff\"}",
       "Could not read config: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path config = dir / "Claude" / "claude_desktop_config.json";
    if (c.before) write_file(config, *c.before);
    auto done = inject_claude_config(config, [&] { return resources.lookup(); });
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.failure);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(read_file(config), c.after);
    // Nothing is left beside the file.
    EXPECT_EQ(folder_names(config.parent_path()), std::vector<std::string>{config.filename()});
  }
}

TEST(InjectClaudeConfig, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  BridgeResources resources;
  TempDir dir;
  const auto lookup = [&] { return resources.lookup(); };
  const fs::path fresh = dir / "new" / "deeper" / "claude_desktop_config.json";
  ASSERT_TRUE(inject_claude_config(fresh, lookup));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const fs::path shared = dir / "shared.json";
  write_file(shared, "{}");
  ::chmod(shared.c_str(), 0640);
  ASSERT_TRUE(inject_claude_config(shared, lookup));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(InjectClaudeConfig, ALinkHasItsTargetReplacedAndOtherEntriesAreRefused) {
  BridgeResources resources;
  const auto lookup = [&] { return resources.lookup(); };
  TempDir dir;

  // A link made by the user (for example into a dotfiles folder) stays a link.
  const fs::path target = dir / "dotfiles" / "claude.json";
  write_file(target, R"({"keep": true})");
  const fs::path link = dir / "Claude" / "claude_desktop_config.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  ASSERT_TRUE(inject_claude_config(link, lookup));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_NE(read_file(target).find("\"keep\": true"), std::string::npos);
  EXPECT_NE(read_file(target).find("\"brimvellion\""), std::string::npos);
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"claude.json"});

  // A link to nothing: no file is made at the place it names.
  const fs::path dangling = dir / "dangling.json";
  fs::create_symlink(dir / "nowhere" / "x.json", dangling);
  auto refused = inject_claude_config(dangling, lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not write config: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A FIFO is neither read (that would wait for a writer) nor replaced.
  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fifo_refused = inject_claude_config(fifo, lookup);
  ASSERT_FALSE(fifo_refused);
  EXPECT_EQ(fifo_refused.error(), "Could not read config: not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A link to the FIFO, the same.
  const fs::path fifo_link = dir / "fifo-link.json";
  fs::create_symlink(fifo, fifo_link);
  EXPECT_EQ(inject_claude_config(fifo_link, lookup).error(),
            "Could not read config: not a regular file");

  const fs::path folder = dir / "folder.json";
  fs::create_directories(folder);
  EXPECT_EQ(inject_claude_config(folder, lookup).error(),
            "Could not read config: Is a directory (os error 21)");

  // A parent that is a file cannot become a folder.
  write_file(dir / "plain", "");
  EXPECT_EQ(inject_claude_config(dir / "plain" / "c.json", lookup).error(),
            "Could not create config directory: Not a directory (os error 20)");
}

TEST(InjectClaudeConfig, MissingBridgeIsReportedAfterReadingAndNothingIsWritten) {
  TempDir dir;
  TempDir empty_resources;
  const auto lookup = [&] {
    return platform::shipped_bridge_script_path_in(empty_resources.path());
  };
  const std::string missing =
      "Bundled MCP bridge not found: " + (empty_resources / "mcp-bridge/bridge.js").string();

  const fs::path absent = dir / "Claude" / "claude_desktop_config.json";
  EXPECT_EQ(inject_claude_config(absent, lookup).error(), missing);
  EXPECT_FALSE(fs::exists(absent.parent_path()));

  // Reading and parsing come first.
  const fs::path broken = dir / "broken.json";
  write_file(broken, "{");
  EXPECT_EQ(inject_claude_config(broken, lookup).error(),
            "Could not parse config JSON: EOF while parsing an object at line 1 column 1");
  const fs::path fine = dir / "fine.json";
  write_file(fine, R"({"a": 1})");
  EXPECT_EQ(inject_claude_config(fine, lookup).error(), missing);
  EXPECT_EQ(read_file(fine), R"({"a": 1})");
}

// ---- The agents' CLIs --------------------------------------------------------------------------

// The arguments of the two CLIs' runs, for the bridge at `script`.
std::vector<std::string> codex_add(const std::string& script) {
  return {"mcp", "add", "brimvellion", "--", "node", script};
}
std::vector<std::string> claude_add(const std::string& script) {
  return {"mcp", "add", "--scope", "user", "brimvellion", "--", "node", script};
}
const std::vector<std::string> kClaudeRemove = {"mcp", "remove", "--scope", "user", "brimvellion"};

TEST(RegisterWithAgentCli, RunsTheProgramWithItsArgumentsAndReportsItsFailure) {
  BridgeResources resources;
  const std::string script = resources.script().string();
  struct Case {
    std::string name;
    AgentCli cli;
    std::string program;
    bool failing;
    std::vector<std::vector<std::string>> calls;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"codex", AgentCli::kCodex, "codex", false, {codex_add(script)}, std::nullopt},
      {"claude", AgentCli::kClaudeCode, "claude", false, {claude_add(script)}, std::nullopt},
      // Standard error first, then standard output, nothing between.
      {"codex fails",
       AgentCli::kCodex,
       "codex",
       true,
       {codex_add(script)},
       "Codex MCP setup failed: xy"},
      // The remove that follows fails too: the first failure is the answer.
      {"claude fails",
       AgentCli::kClaudeCode,
       "claude",
       true,
       {claude_add(script), kClaudeRemove},
       "Claude Code MCP setup failed: xy"},
  };
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentClis clis;
    if (c.failing) clis.set_failing();
    ScopedEnv path("PATH", clis.path_variable());
    auto done = register_with_agent_cli(c.cli, resources.lookup());
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.failure);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(clis.calls(c.program), c.calls);
  }
}

TEST(RegisterWithAgentCli, PassesAnAbsoluteXdgDataHomeOnToTheBridge) {
  BridgeResources resources;
  const std::string script = resources.script().string();
  struct Case {
    std::string name;
    std::optional<std::string> data_home;
    std::vector<std::string> codex;
    std::vector<std::string> claude;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, codex_add(script), claude_add(script)},
      // The option's name before its value; the value whole, a space in it included.
      {"absolute",
       "/srv/data home",
       {"mcp", "add", "brimvellion", "--env", "XDG_DATA_HOME=/srv/data home", "--", "node", script},
       {"mcp", "add", "--scope", "user", "brimvellion", "-e", "XDG_DATA_HOME=/srv/data home", "--",
        "node", script}},
      // The bridge ignores these, as every XDG program does.
      {"relative", "data", codex_add(script), claude_add(script)},
      {"empty", "", codex_add(script), claude_add(script)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentClis clis;
    ScopedEnv path("PATH", clis.path_variable());
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_TRUE(register_with_agent_cli(AgentCli::kCodex, resources.lookup()));
    EXPECT_TRUE(register_with_agent_cli(AgentCli::kClaudeCode, resources.lookup()));
    EXPECT_EQ(clis.args("codex"), c.codex);
    EXPECT_EQ(clis.args("claude"), c.claude);
  }

  // The manual command Codex's start failure proposes is the same command.
  TempDir no_programs;
  ScopedEnv path("PATH", no_programs.path().string());
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(register_with_agent_cli(AgentCli::kCodex, resources.lookup()).error(),
            "Could not run Codex CLI. Install Codex or run manually: codex mcp add brimvellion "
            "--env XDG_DATA_HOME=/srv/data -- node " +
                script + "\nNo such file or directory (os error 2)");
}

TEST(RegisterWithAgentCli, ClaudeCodeReplacesAnEarlierRegistration) {
  BridgeResources resources;
  const std::string script = resources.script().string();
  const std::string prefix = "Claude Code MCP setup failed: ";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // beside the fake before the run
    std::vector<std::vector<std::string>> calls;
    std::optional<std::string> failure;
    bool registered;  // afterwards
  };
  const std::vector<Case> cases = {
      {"first time", {}, {claude_add(script)}, std::nullopt, true},
      {"registered before",
       {"claude.registered"},
       {claude_add(script), kClaudeRemove, claude_add(script)},
       std::nullopt,
       true},
      // The remove fails: the add's own failure is the answer.
      {"remove fails",
       {"claude.registered", "remove-fails"},
       {claude_add(script), kClaudeRemove},
       prefix + "MCP server brimvellion already exists in user config\n",
       true},
      // The remove succeeds: the second add's result is the answer.
      {"second add fails",
       {"claude.registered", "add-fails"},
       {claude_add(script), kClaudeRemove, claude_add(script)},
       prefix + "add failed at run 3\n",
       false},
  };
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentClis clis;
    for (const auto& file : c.files) clis.add(file);
    ScopedEnv path("PATH", clis.path_variable());
    auto done = register_with_agent_cli(AgentCli::kClaudeCode, resources.lookup());
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.failure);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(clis.calls("claude"), c.calls);
    EXPECT_EQ(clis.has("claude.registered"), c.registered);
  }
}

// Shortens the CLIs' time limit for one test.
class ScopedAgentCliTimeLimit {
 public:
  explicit ScopedAgentCliTimeLimit(std::chrono::milliseconds limit)
      : previous_(set_agent_cli_time_limit_for_tests(limit)) {}
  ~ScopedAgentCliTimeLimit() { set_agent_cli_time_limit_for_tests(previous_); }

 private:
  std::chrono::milliseconds previous_;
};

TEST(RegisterWithAgentCli, ACliThatNeverEndsIsKilledWithEverythingItStartedAtTheTimeLimit) {
  BridgeResources resources;
  const std::string script = resources.script().string();
  EXPECT_EQ(agent_cli_time_limit(), std::chrono::seconds(60));
  // Long enough for the fake to write its pid on a busy machine (it runs a few programs first).
  ScopedAgentCliTimeLimit limit(std::chrono::milliseconds(1500));
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  struct Case {
    AgentCli cli;
    std::string program;
    std::vector<std::string> args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {AgentCli::kCodex, "codex", codex_add(script),
       "Codex MCP setup failed: codex did not finish within 1.5 s"},
      // No remove follows a registration that ran out of time.
      {AgentCli::kClaudeCode, "claude", claude_add(script),
       "Claude Code MCP setup failed: claude did not finish within 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    FakeAgentClis clis;
    clis.add("never");
    ScopedEnv path("PATH", clis.path_variable());
    auto done = register_with_agent_cli(c.cli, resources.lookup());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.failure);
    EXPECT_EQ(clis.calls(c.program), std::vector<std::vector<std::string>>{c.args});
    // The `sleep` the fake started went with it.
    const std::string pid = clis.text(c.program + ".pid");
    ASSERT_FALSE(pid.empty());
    const fs::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      const std::string text = read_file(stat);
      gone = text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the fake's sleep still runs";
  }
}

TEST(RegisterWithAgentCli, MissingProgramOrBridgeStartsNothing) {
  BridgeResources resources;
  TempDir no_programs;
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv path("PATH", no_programs.path().string());
    EXPECT_EQ(register_with_agent_cli(AgentCli::kCodex, resources.lookup()).error(),
              "Could not run Codex CLI. Install Codex or run manually: codex mcp add brimvellion "
              "-- node " +
                  resources.script().string() + "\nNo such file or directory (os error 2)");
    EXPECT_EQ(register_with_agent_cli(AgentCli::kClaudeCode, resources.lookup()).error(),
              "Could not run Claude Code CLI. Install Claude Code or use the setup docs.\n"
              "No such file or directory (os error 2)");
  }
  FakeAgentClis clis;
  ScopedEnv path("PATH", clis.path_variable());
  TempDir empty_resources;
  const auto missing = platform::shipped_bridge_script_path_in(empty_resources.path());
  const std::string text =
      "Bundled MCP bridge not found: " + (empty_resources / "mcp-bridge/bridge.js").string();
  EXPECT_EQ(register_with_agent_cli(AgentCli::kCodex, missing).error(), text);
  EXPECT_EQ(register_with_agent_cli(AgentCli::kClaudeCode, missing).error(), text);
  EXPECT_FALSE(clis.ran("codex"));
  EXPECT_FALSE(clis.ran("claude"));
}

// ---- Through the command runner ----------------------------------------------------------------

// The bridge script the build copied next to the runner.
fs::path shipped_bridge() {
  return fs::weakly_canonical(fs::path(BRIM_BIN_DIR) / ".." / "share" / "brimvellion" /
                              "mcp-bridge" / "bridge.js");
}

TEST(AgentBridgeCommands, RunnerAnswersTheFourCommands) {
  TempDir home;
  FakeAgentClis clis;
  const fs::path appdata = home / "appdata";
  testing::RunnerProcess runner(
      home.path(),
      {.env = {{"PATH", clis.path_variable()}, {"APPDATA", appdata.string()}}, .args = {}});

  const std::string config = appdata.string() + "/Claude/claude_desktop_config.json";
  EXPECT_EQ(runner.call("mcp_detect_claude").reply, R"({"id":1,"ok":")" + config + R"("})");
  EXPECT_EQ(runner.call("mcp_inject_claude", {{"configPath", config}}).reply,
            R"({"id":2,"ok":null})");
  EXPECT_EQ(read_file(config), entry_only_document(shipped_bridge()));
  EXPECT_EQ(runner.call("mcp_inject_claude", {{"config_path", config}}).reply,
            R"({"id":3,"error":"invalid args `configPath` for command `mcp_inject_claude`: )"
            R"(command mcp_inject_claude missing required key configPath"})");

  // The CLI runs on a worker: while it waits, the runner answers other calls.
  write_file(clis.dir() / "hold", "");
  runner.send_line(R"({"id":"codex","cmd":"mcp_connect_codex"})");
  EXPECT_EQ(runner.call("ping").reply, R"({"id":4,"ok":{"ok":true,"shell":"webkitgtk"}})");
  fs::remove(clis.dir() / "hold");
  EXPECT_EQ(runner.read_until_reply("codex").reply, R"({"id":"codex","ok":null})");
  EXPECT_EQ(clis.args("codex"),
            (std::vector<std::string>{"mcp", "add", "brimvellion", "--env",
                                      "XDG_DATA_HOME=" + (home / ".local/share").string(), "--",
                                      "node", shipped_bridge().string()}));
  // The runner ignores SIGPIPE; the CLI starts with every signal at its default.
  const std::string ignored = read_file(clis.dir() / "codex.sigign");
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;

  clis.set_failing();
  EXPECT_EQ(runner.call("mcp_connect_claude_code").reply,
            R"({"id":5,"error":"Claude Code MCP setup failed: xy"})");
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim::commands
