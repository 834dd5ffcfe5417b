// A whole session through the command runner, as the front-end drives it: project, nodes,
// canvas, export, Gallery and import batch, then close. Replies and events are compared as the
// exact lines the runner writes; only ids, times and grid positions come from the replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/runner_client.h"
#include "common/json_writer.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives one runner through a whole front-end session and compares each reply and event line as
// exact text. jstr quotes a string with the runner's own JSON writer, and changed, ok and error
// build event and reply lines the way the runner writes them. node_text rebuilds a node's expected
// JSON; it takes the generated id, creation time and position from the reply after checking their
// form. The calls must keep their order, since reply ids count up from 1 and later calls use node
// ids and the project path taken from earlier replies.
std::string jstr(std::string_view text) {
  std::string out;
  brim::json::append_quoted(out, text);
  return out;
}

std::string changed(std::string_view project, std::string_view kind,
                    const std::vector<std::string>& ids) {
  std::string list;
  // Each id is quoted and the ids are joined with commas, so an empty list gives "nodeIds":[].
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + jstr(id);
  // In fmt, doubled braces print as literal braces, which leaves the {} slots for project, kind
  // and list.
  return fmt::format(
      R"({{"event":"desktop-core-changed","payload":{{"projectId":{},"kind":"{}","nodeIds":[{}]}}}})",
      jstr(project), kind, list);
}

std::string ok(int id, std::string_view value) {
  // value is inserted as raw JSON text, while error quotes its text through jstr.
  return fmt::format(R"({{"id":{},"ok":{}}})", id, value);
}
std::string error(int id, std::string_view text) {
  return fmt::format(R"({{"id":{},"error":{}}})", id, jstr(text));
}

// The front-end form of a node whose id, time and position are taken from `reply_node` (checked
// for their form), and whose other fields are the expected ones.
struct NodeFields {
  std::string type;
  // Set only for text nodes. When it is unset, the content key is left out entirely.
  std::optional<std::string> content;
  bool file = false;  // filePath "assets/{id}.{ext}" (and for images previewMeta.thumbPath)
  std::string extension;
  std::string title;
  // fmt prints a bool as true or false, which is the JSON spelling.
  bool in_gallery = false;
};

NodeFields text_fields(std::string content, std::string title) {
  NodeFields f;
  f.type = "text";
  f.content = std::move(content);
  f.title = std::move(title);
  return f;
}

// in_gallery defaults to false, as for nodes from a plain create or import. The batch import and
// membership cases pass true.
NodeFields file_fields(std::string type, std::string extension, std::string title,
                       bool in_gallery = false) {
  NodeFields f;
  f.type = std::move(type);
  f.file = true;
  f.extension = std::move(extension);
  f.title = std::move(title);
  f.in_gallery = in_gallery;
  return f;
}

std::string node_text(const json& reply_node, const NodeFields& f) {
  const std::string id = reply_node.at("id");
  // The id must be n- followed by a UUID of version 4 form in lower-case hex.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("n-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const std::string created = reply_node.at("createdAt");
  // The time must be UTC with zero milliseconds and a Z suffix.
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")))
      << created;
  // Keys are appended in the runner's order, because the comparison is on text and not on parsed
  // JSON.
  std::string out = fmt::format(R"({{"id":"{}","type":"{}")", id, f.type);
  if (f.content) out += ",\"content\":" + jstr(*f.content);
  if (f.file) {
    const std::string path = fmt::format("assets/{}.{}", id, f.extension);
    out += ",\"filePath\":" + jstr(path);
    // Only images get previewMeta, and its thumbPath is the asset file itself.
    if (f.type == "image") out += R"(,"previewMeta":{"thumbPath":)" + jstr(path) + "}";
  }
  // Positions go through the runner's own number formatter, so they print exactly as the runner
  // prints them.
  out += fmt::format(R"(,"title":{},"createdAt":"{}","posX":{},"posY":{},"inGallery":{}}})",
                     jstr(f.title), created, brim::json::format_double(reply_node.at("posX")),
                     brim::json::format_double(reply_node.at("posY")), f.in_gallery);
  return out;
}

TEST(CommandSession, ScriptedSessionRepliesAndEventsAreExact) {
  TempDir home;
  write_file(home.path() / "in" / "photo.png", "PNG bytes");
  write_file(home.path() / "batch" / "a.png", "first");
  write_file(home.path() / "batch" / "b.mp3", "second");
  write_file(home.path() / "batch" / "notes.txt", "skipped by the preview");
  fs::create_directories(home.path() / "other");
  // One runner keeps its state across the calls below, and reply ids run from 1 to 23 in call
  // order.
  RunnerProcess runner(home.path());

  // Create a project: it is opened, announced, and remembered.
  auto created = runner.call("create_project",
                             {{"parentDir", (home.path() / "work").string()}, {"name", "Atlas"}});
  const json project = created.json().at("ok");
  // The reply's path is canonical, so the expected path is resolved the same way.
  const std::string P = fs::canonical(home.path() / "work" / "Atlas").string();
  EXPECT_EQ(
      created.reply,
      ok(1,
         fmt::format(
             R"({{"path":{},"name":"Atlas","createdAt":"{}","updatedAt":"{}","schemaVersion":1}})",
             jstr(P), std::string(project.at("createdAt")), std::string(project.at("updatedAt")))));
  // Creating a project also opens it, so the reply comes with a project-opened event.
  EXPECT_EQ(created.events, std::vector<std::string>{changed(P, "project-opened", {})});
  auto listed = runner.call("list_projects");
  EXPECT_EQ(listed.reply,
            ok(2, fmt::format(R"([{{"path":{},"name":"Atlas","lastOpened":"{}"}}])", jstr(P),
                              std::string(listed.json().at("ok")[0].at("lastOpened")))));

  // Nodes: a text node at a given place, an imported image on the grid.
  auto text = runner.call("core_create_node", {{"projectId", P},
                                               {"nodeType", "text"},
                                               {"title", "Note"},
                                               {"content", "hello"},
                                               {"x", 10},
                                               {"y", 20.5}});
  const json text_node = text.json().at("ok");
  const std::string n1 = text_node.at("id");
  EXPECT_EQ(text.reply, ok(3, node_text(text_node, text_fields("hello", "Note"))));
  // x is sent as the integer 10 and comes back as the double 10.0 in posX.
  EXPECT_EQ(text_node.at("posX"), 10.0);
  EXPECT_EQ(text.events, std::vector<std::string>{changed(P, "nodes-created", {n1})});

  auto imported =
      runner.call("core_import_file",
                  {{"projectId", P}, {"sourcePath", (home.path() / "in/photo.png").string()}});
  const json image_node = imported.json().at("ok");
  const std::string n2 = image_node.at("id");
  // An imported file takes its source name as title and is stored under assets with the node id as
  // file name.
  EXPECT_EQ(imported.reply, ok(4, node_text(image_node, file_fields("image", "png", "photo.png"))));
  EXPECT_EQ(imported.events, std::vector<std::string>{changed(P, "nodes-created", {n2})});

  // Move and update: the reply is null, the notice carries the node.
  auto moved = runner.call("update_node_position", {{"id", n1}, {"x", 5}, {"y", -6.25}});
  // Updates answer null, and the change is reported only through the nodes-updated event.
  EXPECT_EQ(moved.reply, ok(5, "null"));
  EXPECT_EQ(moved.events, std::vector<std::string>{changed(P, "nodes-updated", {n1})});
  auto renamed = runner.call("update_node_fields", {{"id", n1}, {"title", "Renamed"}});
  EXPECT_EQ(renamed.reply, ok(6, "null"));
  EXPECT_EQ(renamed.events, std::vector<std::string>{changed(P, "nodes-updated", {n1})});
  auto unknown = runner.call("update_node_fields", {{"id", "n-missing"}});
  // An unknown node gives an error and no event.
  EXPECT_EQ(unknown.reply, error(7, "local_error: Node not found: n-missing"));
  EXPECT_TRUE(unknown.events.empty());

  auto graph = runner.call("query_graph");
  // The expected text reuses the first reply with the new position and title, since query_graph
  // returns the current state.
  json moved_node = text_node;
  moved_node["posX"] = 5.0;
  moved_node["posY"] = -6.25;
  const std::string n1_text = node_text(moved_node, text_fields("hello", "Renamed"));
  const std::string n2_text = node_text(image_node, file_fields("image", "png", "photo.png"));
  EXPECT_EQ(graph.reply, ok(8, fmt::format(R"({{"nodes":[{},{}],"edges":[]}})", n1_text, n2_text)));

  // Export: two files written, a blank text skipped.
  auto exported = runner.call(
      "export_nodes",
      {{"destDir", (home.path() / "out").string()},
       {"items",
        json::array({{{"id", n1}, {"type", "text"}, {"title", "Renamed"}, {"content", "hello"}},
                     json::array({n2, "image", "photo", image_node.at("filePath"), nullptr}),
                     {{"id", "n-x"}, {"type", "text"}, {"title", "Blank"}, {"content", "  "}}})}});
  // The third item's content is only spaces, so it is skipped, and the other two write one file
  // each, which the folder count checks. The image item is given in array form.
  EXPECT_EQ(exported.reply, ok(9, R"({"exported":2,"skipped":1})"));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "out"), fs::directory_iterator{}),
            2);

  // Gallery: membership, then a search that finds it.
  auto bad_flag = runner.call("core_set_gallery_membership",
                              {{"projectId", P}, {"nodeIds", {n2}}, {"inGallery", "true"}});
  // inGallery must be a JSON boolean. The string "true" fails before any change, and the call
  // still uses up id 10.
  EXPECT_EQ(
      bad_flag.reply,
      error(
          10,
          R"(invalid args `inGallery` for command `core_set_gallery_membership`: invalid type: string "true", expected a boolean)"));
  auto member = runner.call("core_set_gallery_membership",
                            {{"projectId", P}, {"nodeIds", {n2}}, {"inGallery", true}});
  const std::string n2_gallery =
      node_text(image_node, file_fields("image", "png", "photo.png", true));
  // The reply lists the updated nodes with inGallery now true.
  EXPECT_EQ(member.reply, ok(11, "[" + n2_gallery + "]"));
  EXPECT_EQ(member.events, std::vector<std::string>{changed(P, "nodes-updated", {n2})});
  // An empty query object leaves every field out, and the search finds the one gallery node.
  auto search = runner.call("gallery_search", {{"query", json::object()}});
  EXPECT_EQ(
      search.reply,
      ok(12,
         fmt::format(
             R"({{"items":[{{"projectId":{},"projectName":"Atlas","node":{}}}],"unavailableProjects":[],"truncated":false}})",
             jstr(P), n2_gallery)));
  EXPECT_TRUE(search.events.empty());

  // Import: the preview, then a batch with its progress events before its reply.
  const std::string a = fs::canonical(home.path() / "batch/a.png").string();
  const std::string b = fs::canonical(home.path() / "batch/b.mp3").string();
  const std::string roots = (home.path() / "batch").string();
  auto preview = runner.call("gallery_import_preview",
                             {{"roots", {roots}}, {"nodeTypes", {"image", "audio"}}});
  // notes.txt is neither image nor audio, so it is skipped. totalBytes 11 is the 5 bytes of
  // "first" plus the 6 of "second".
  EXPECT_EQ(
      preview.reply,
      ok(13,
         fmt::format(
             R"({{"acceptedCount":2,"skippedCount":1,"totalBytes":11,"files":[{{"sourcePath":{},"nodeType":"image","bytes":5}},{{"sourcePath":{},"nodeType":"audio","bytes":6}}]}})",
             jstr(a), jstr(b))));
  // A fixed UUID lets the batch id be matched in the reply and events, and used again for the
  // cancel below.
  const std::string batch_id = "8e0c6a1e-3f52-4b8e-9a4c-2d1f7b6e5a90";
  auto batch = runner.call("gallery_import_batch", {{"batchId", batch_id},
                                                    {"projectId", P},
                                                    {"roots", {roots}},
                                                    {"nodeTypes", {"image", "audio"}}});
  const json result = batch.json().at("ok");
  ASSERT_EQ(result.at("importedNodes").size(), 2u) << batch.reply;
  const json& n3 = result["importedNodes"][0];
  const json& n4 = result["importedNodes"][1];
  EXPECT_EQ(
      batch.reply,
      ok(14,
         fmt::format(
             R"({{"batchId":"{}","importedNodes":[{},{}],"skippedCount":1,"failures":[],"cancelled":false}})",
             batch_id, node_text(n3, file_fields("image", "png", "a.png", true)),
             node_text(n4, file_fields("audio", "mp3", "b.mp3", true)))));
  // Builds one progress event, and currentPath appears only once a file has been handled.
  const auto progress = [&](int completed, int imported, std::optional<std::string> current) {
    return fmt::format(
        R"({{"event":"gallery-import-progress","payload":{{"batchId":"{}","completed":{},"total":2,"imported":{},"failed":0,"cancelled":false{}}}}})",
        batch_id, completed, imported, current ? ",\"currentPath\":" + jstr(*current) : "");
  };
  // The events come in this order: a start at 0 of 2, one event per file with its path, then one
  // nodes-created for both new nodes.
  EXPECT_EQ(batch.events, (std::vector<std::string>{
                              progress(0, 0, std::nullopt), progress(1, 1, a), progress(2, 2, b),
                              changed(P, "nodes-created", {n3.at("id"), n4.at("id")})}));

  // An unregistered project is refused before the batch id is looked at; nothing is sent.
  auto unregistered =
      runner.call("gallery_import_batch", {{"batchId", "not-a-uuid"},
                                           {"projectId", (home.path() / "other").string()},
                                           {"roots", {roots}},
                                           {"nodeTypes", {"image", "audio"}}});
  // The folder exists but is not registered, so the call fails on the project even though the
  // batch id is not a UUID.
  EXPECT_EQ(unregistered.reply, error(15, "Project is not in the local Brimvellion registry."));
  EXPECT_TRUE(unregistered.events.empty());
  // The batch has finished and so can no longer be cancelled, giving false. cancel takes only a
  // batch id, so a non-UUID id is refused.
  EXPECT_EQ(runner.call("gallery_cancel_import", {{"batchId", batch_id}}).reply, ok(16, "false"));
  EXPECT_EQ(runner.call("gallery_cancel_import", {{"batchId", "nope"}}).reply,
            error(17, "invalid_request: batchId must be a UUID"));

  // Assets of the project, through the registry and through the open project.
  const std::string photo =
      fs::canonical(home.path() / "work/Atlas" / std::string(image_node.at("filePath"))).string();
  EXPECT_EQ(runner
                .call("gallery_resolve_asset_path",
                      {{"projectId", P}, {"relativePath", image_node.at("filePath")}})
                .reply,
            ok(18, jstr(photo)));
  // resolve_asset_path works on the open project, so it takes no projectId.
  EXPECT_EQ(runner.call("resolve_asset_path", {{"relativePath", "assets/missing.png"}}).reply,
            error(19, "asset_missing: asset file does not exist: assets/missing.png"));

  // Delete, viewport, close.
  auto deleted = runner.call("core_delete_node", {{"projectId", P}, {"nodeId", n1}});
  // Deleting answers with the list of removed ids.
  EXPECT_EQ(deleted.reply, ok(20, "[" + jstr(n1) + "]"));
  EXPECT_EQ(deleted.events, std::vector<std::string>{changed(P, "nodes-deleted", {n1})});
  // The viewport is passed as a JSON string, not as an object.
  auto viewport = runner.call("update_project_viewport", {{"viewport", R"({"zoom":2})"}});
  EXPECT_EQ(viewport.reply, ok(21, "null"));
  EXPECT_EQ(viewport.events, std::vector<std::string>{changed(P, "viewport-updated", {})});
  auto closed = runner.call("close_project");
  EXPECT_EQ(closed.reply, ok(22, "null"));
  EXPECT_EQ(closed.events, std::vector<std::string>{changed(P, "project-closed", {})});
  // After close, a graph query fails because no project is open.
  EXPECT_EQ(runner.call("query_graph").reply, error(23, "No project is open."));

  auto finished = runner.finish();
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  // After every reply has been read, finish() finds no stray lines and nothing on stderr.
  EXPECT_TRUE(finished.lines.empty());
  EXPECT_EQ(finished.stderr_text, "");
}

TEST(CommandSession, ReplyingWaitsForBackgroundCallsAtTheEndOfInput) {
  // Every call is written before any reply is read: the runner answers them all, background
  // ones included, before it exits.
  TempDir home;
  std::vector<std::string> lines;
  // Eight searches with ids 0 to 7, then a ping whose id is a string.
  for (int i = 0; i < 8; ++i) {
    lines.push_back(
        fmt::format(R"({{"id":{},"cmd":"gallery_search","args":{{"query":{{"limit":1}}}}}})", i));
  }
  lines.push_back(R"({"id":"last","cmd":"ping"})");
  // run_lines writes every line before reading any output, so the runner reaches the end of its
  // input while background calls may still be running.
  auto finished = run_lines(home.path(), lines);
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  // One reply per call, so no background reply is lost when input ends.
  ASSERT_EQ(finished.lines.size(), lines.size());
  // Replies are compared as a set because background calls may finish in any order.
  std::set<std::string> replies(finished.lines.begin(), finished.lines.end());
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(
        replies.contains(ok(i, R"({"items":[],"unavailableProjects":[],"truncated":false})")))
        << i;
  }
}

}  // namespace
}  // namespace brim::testing
