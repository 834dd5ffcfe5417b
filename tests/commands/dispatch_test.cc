// Name matching, argument rejection texts and the runner's framing, through the command runner.
#include <gtest/gtest.h>

#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

using nlohmann::json;

struct CallCase {
  std::string line;
  std::string reply;
};

// Sends every line in one go and checks each reply, found by its id: background commands reply
// when they finish, so their replies may come in any order.
void expect_replies(const std::vector<CallCase>& cases) {
  TempDir home;
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto finished = run_lines(home.path(), lines);
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  ASSERT_EQ(finished.lines.size(), cases.size());
  std::map<std::string, std::string> by_id;
  for (const auto& line : finished.lines) by_id[json::parse(line).at("id").dump()] = line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string id = json::parse(c.reply).at("id").dump();
    ASSERT_TRUE(by_id.contains(id));
    EXPECT_EQ(by_id[id], c.reply);
  }
}

TEST(CommandNames, OnlyExactNamesOfBuiltCommandsAreKnown) {
  expect_replies({
      {R"({"id":1,"cmd":"ping"})", R"({"id":1,"ok":{"ok":true,"shell":"webkitgtk"}})"},
      // ping reads no argument, so any payload will do.
      {R"({"id":2,"cmd":"ping","args":[1,2]})", R"({"id":2,"ok":{"ok":true,"shell":"webkitgtk"}})"},
      {R"({"id":3,"cmd":"Ping"})", R"({"id":3,"error":"Command Ping not found"})"},
      {R"({"id":4,"cmd":"ping "})", R"({"id":4,"error":"Command ping  not found"})"},
      {R"({"id":5,"cmd":"core_Create_node"})",
       R"({"id":5,"error":"Command core_Create_node not found"})"},
      {R"({"id":6,"cmd":""})", R"({"id":6,"error":"Command  not found"})"},
      {R"({"id":7,"cmd":"pin"})", R"({"id":7,"error":"Command pin not found"})"},
      // Nobody signed in: the snapshot reads only the (absent) session file.
      {R"({"id":8,"cmd":"core_account_snapshot"})",
       R"({"id":8,"ok":{"mode":"local-only","userId":null,"email":null}})"},
      // A known name with one more or one less letter is unknown.
      {R"({"id":9,"cmd":"mcp_detect_claud"})",
       R"({"id":9,"error":"Command mcp_detect_claud not found"})"},
      {R"({"id":12,"cmd":"mcp_connect_codexx"})",
       R"({"id":12,"error":"Command mcp_connect_codexx not found"})"},
      // No window "main": every plug-in command is refused.
      {R"({"id":10,"cmd":"plugin:dialog|open","args":{}})",
       R"({"id":10,"error":"Command plugin:dialog|open not allowed by ACL"})"},
      {R"({"id":"x","cmd":"plugin:opener|open_url","args":{"url":"https://a.test"}})",
       R"({"id":"x","error":"Command plugin:opener|open_url not allowed by ACL"})"},
  });
}

TEST(CommandArguments, RejectionTextsNameTheKeyAndTheCommand) {
  const std::string missing_project =
      "invalid args `projectId` for command `core_create_node`: command core_create_node missing "
      "required key projectId";
  expect_replies({
      {R"({"id":1,"cmd":"core_create_node","args":{"nodeType":"text"}})",
       R"({"id":1,"error":")" + missing_project + R"("})"},
      // A snake_case key is another key: the camelCase one is missing.
      {R"({"id":2,"cmd":"core_create_node","args":{"project_id":"/p","nodeType":"text"}})",
       R"({"id":2,"error":")" + missing_project + R"("})"},
      // A payload that is not an object has no keys.
      {R"({"id":3,"cmd":"core_create_node","args":["/p","text"]})",
       R"({"id":3,"error":")" + missing_project + R"("})"},
      {R"({"id":4,"cmd":"core_create_node","args":{"projectId":null,"nodeType":"text"}})",
       R"({"id":4,"error":"invalid args `projectId` for command `core_create_node`: invalid type: null, expected a string"})"},
      {R"({"id":5,"cmd":"update_node_position","args":{"id":"n-1","x":null,"y":2}})",
       R"({"id":5,"error":"invalid args `x` for command `update_node_position`: invalid type: null, expected f64"})"},
      {R"({"id":6,"cmd":"update_node_position","args":{"id":"n-1","x":1}})",
       R"({"id":6,"error":"invalid args `y` for command `update_node_position`: command update_node_position missing required key y"})"},
      {R"({"id":7,"cmd":"update_node_position","args":{"id":"n-1","x":"1","y":2}})",
       R"({"id":7,"error":"invalid args `x` for command `update_node_position`: invalid type: string \"1\", expected f64"})"},
      // Only the first failing argument is reported.
      {R"({"id":8,"cmd":"core_delete_nodes","args":{"nodeIds":"n-1"}})",
       R"({"id":8,"error":"invalid args `projectId` for command `core_delete_nodes`: command core_delete_nodes missing required key projectId"})"},
      {R"({"id":9,"cmd":"core_delete_nodes","args":{"projectId":"/p","nodeIds":["a",3]}})",
       R"({"id":9,"error":"invalid args `nodeIds` for command `core_delete_nodes`: invalid type: integer `3`, expected a string"})"},
      {R"({"id":10,"cmd":"update_node_positions","args":{"projectId":"/p","positions":{"id":"a"}}})",
       R"({"id":10,"error":"invalid args `positions` for command `update_node_positions`: invalid type: map, expected a sequence"})"},
      {R"({"id":11,"cmd":"update_node_positions","args":{"projectId":"/p","positions":[["a",1]]}})",
       R"({"id":11,"error":"invalid args `positions` for command `update_node_positions`: invalid length 2, expected struct NodePosition with 3 elements"})"},
      {R"({"id":12,"cmd":"update_node_preview_meta","args":{"projectId":"/p","id":"a"}})",
       R"({"id":12,"error":"invalid args `patch` for command `update_node_preview_meta`: command update_node_preview_meta missing required key patch"})"},
      {R"({"id":13,"cmd":"update_node_preview_meta","args":{"projectId":"/p","id":"a","patch":null,"position":5}})",
       R"({"id":13,"error":"invalid args `position` for command `update_node_preview_meta`: invalid type: integer `5`, expected struct NodePosition"})"},
      {R"({"id":14,"cmd":"export_nodes","args":{"destDir":"/tmp/x","items":[{"id":"a","type":"text"}]}})",
       R"({"id":14,"error":"invalid args `items` for command `export_nodes`: missing field `title`"})"},
      // Background commands reject from their worker with the same form.
      {R"({"id":15,"cmd":"gallery_search","args":{}})",
       R"({"id":15,"error":"invalid args `query` for command `gallery_search`: command gallery_search missing required key query"})"},
      {R"({"id":16,"cmd":"gallery_search","args":{"query":null}})",
       R"({"id":16,"error":"invalid args `query` for command `gallery_search`: invalid type: null, expected struct GalleryQuery"})"},
      {R"({"id":17,"cmd":"gallery_search","args":{"query":{"limit":-1}}})",
       R"({"id":17,"error":"invalid args `query` for command `gallery_search`: invalid value: integer `-1`, expected u64"})"},
      {R"({"id":18,"cmd":"core_account_install","args":{}})",
       R"({"id":18,"error":"invalid args `session` for command `core_account_install`: command core_account_install missing required key session"})"},
      {R"({"id":19,"cmd":"core_account_install","args":{"session":"s"}})",
       R"({"id":19,"error":"invalid args `session` for command `core_account_install`: invalid type: string \"s\", expected struct InstalledDeviceSession"})"},
      {R"({"id":20,"cmd":"core_account_install","args":{"session":{"baseUrl":"https://api.brimvellion.com"}}})",
       R"({"id":20,"error":"invalid args `session` for command `core_account_install`: missing field `userId`"})"},
      // A complete session of another backend is refused before anything is read or written.
      {R"({"id":21,"cmd":"core_account_install","args":{"session":["https://other.example.test","u","e","d","t","a","r"]}})",
       R"({"id":21,"error":"invalid_session: device session belongs to a different backend"})"},
  });
}

TEST(CommandArguments, ValuesThatFitReachTheCore) {
  // With no project open, a call whose arguments were all read gets the core's answer, which
  // shows that reading passed: optional keys absent or null, integers as numbers, empty texts.
  expect_replies({
      {R"({"id":1,"cmd":"core_create_node","args":{"projectId":"","nodeType":"text","x":3,"y":null}})",
       R"({"id":1,"error":"no_active_project: no project is open"})"},
      {R"({"id":2,"cmd":"update_node_preview_meta","args":{"projectId":"/p","id":"a","patch":null,"position":null}})",
       R"({"id":2,"error":"no_active_project: no project is open"})"},
      {R"({"id":3,"cmd":"update_node_positions","args":{"projectId":"/p","positions":[["a",1,-2.5],{"id":"b","x":0,"y":0,"extra":[]}]}})",
       R"({"id":3,"error":"no_active_project: no project is open"})"},
      // An empty list deletes nothing and checks nothing.
      {R"({"id":4,"cmd":"core_delete_nodes","args":{"projectId":"/p","nodeIds":[]}})",
       R"({"id":4,"ok":[]})"},
      {R"({"id":5,"cmd":"update_project_viewport","args":{"viewport":"not json"}})",
       R"({"id":5,"error":"no_active_project: no project is open"})"},
  });
}

TEST(CommandRunner, MalformedLinesGetAnErrorReplyAndTheRunnerGoesOn) {
  TempDir home;
  auto finished =
      run_lines(home.path(), {"{not json", "[1,2]", R"({"id":7,"args":{}})", R"({"id":8,"cmd":5})",
                              "", R"({"id":{"b":1,"a":[true]},"cmd":"ping"})"});
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_EQ(
      finished.lines,
      (std::vector<std::string>{
          R"({"id":null,"error":"Malformed command line: key must be a string at line 1 column 2"})",
          R"({"id":null,"error":"Malformed command line: expected a JSON object"})",
          R"({"id":7,"error":"Malformed command line: \"cmd\" must be a string"})",
          R"({"id":8,"error":"Malformed command line: \"cmd\" must be a string"})",
          // A blank line carries no call and gets no reply.
          R"({"id":{"a":[true],"b":1},"ok":{"ok":true,"shell":"webkitgtk"}})",
      }));
}

TEST(CommandRunner, QueryGraphWithoutAProjectHasItsOwnText) {
  TempDir home;
  RunnerProcess runner(home.path());
  EXPECT_EQ(runner.call("query_graph").reply, R"({"id":1,"error":"No project is open."})");
  EXPECT_EQ(runner.call("core_active_project").reply, R"({"id":2,"ok":null})");
  // Closing with nothing open still announces it, with an empty project id.
  auto closed = runner.call("close_project");
  EXPECT_EQ(closed.reply, R"({"id":3,"ok":null})");
  EXPECT_EQ(
      closed.events,
      std::vector<std::string>{
          R"({"event":"desktop-core-changed","payload":{"projectId":"","kind":"project-closed","nodeIds":[]}})"});
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim::testing
