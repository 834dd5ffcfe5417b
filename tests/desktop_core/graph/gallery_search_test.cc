/*
 * Exercises search_gallery across a fixed registry of five projects, checking which nodes count as
 * hits and their order, newest or oldest first, with ties broken by project id. It also checks the
 * limit and truncated flag, the filters, and how projects that cannot be read are listed. Before
 * each test the fixture writes nodes and edges straight into each project's lineage database, then
 * damages, removes or locks three of the projects. Later tests cover the order in which query
 * checks run, the Unicode lowercasing and trimming used for text matching, reading a query from
 * JSON, and the two JSON renderings of a page.
 */
#include "desktop_core/graph/gallery_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/gallery_text.h"
#include "storage/db/lineage_write.h"
#include "storage/project_lock.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

// Only the seconds differ between nodes and are passed as two digits, so the timestamps sort the
// same as text and as time.
AssetNode gallery_node(std::string id, std::string type, std::string second,
                       bool in_gallery = true) {
  AssetNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.created_at = "2024-05-01T09:30:" + second + ".000Z";
  n.in_gallery = in_gallery;
  return n;
}

// Every edge built here is stamped 09:00, before every node, so ordering in the tests depends only
// on node times.
AssetEdge edge_to(const std::string& child, std::optional<std::string> status,
                  std::string params = "{}") {
  AssetEdge e;
  e.id = "e-" + child;
  e.child_node_id = child;
  e.capability = "image.generate";
  e.provider = "maker";
  e.params = *JsonText::parse(params);
  e.task_status = std::move(status);
  e.created_at = "2024-05-01T09:00:00.000Z";
  return e;
}

// Flattens a page to node ids so a whole ordering can be compared in one assertion.
std::vector<std::string> hit_ids(const GallerySearchPage& page) {
  std::vector<std::string> ids;
  for (const auto& hit : page.items) ids.push_back(hit.node.id);
  return ids;
}

// Several registered projects: Alpha (open), Beta (closed), Gamma (open in another process),
// Delta (damaged database) and Ghost (folder gone), in that registry order.
class GallerySearchTest : public CoreTest {
 protected:
  // Creation order differs from registry order, and Alpha, created last, is the project left open;
  // the unavailable list must then follow the registry, not creation.
  void SetUp() override {
    CoreTest::SetUp();
    beta_ = make_project("Beta");
    gamma_ = make_project("Gamma");
    delta_ = make_project("Delta");
    alpha_ = make_project("Alpha");

    // Alpha: a file image, a text, a generated image, and nodes that are no hits.
    AssetNode a1 = gallery_node("n-a1", "image", "03");
    // The title carries "Cat" while the file is named zebra.png, which lets a filter case show
    // that the file path is not searched.
    a1.title = "Cat on a mat";
    a1.file_path = put_asset(alpha_, "zebra.png");
    put(alpha_, a1);
    AssetNode a2 = gallery_node("n-a2", "text", "05");
    // The surrounding spaces stay in the stored content; the substring filter "Field" still finds
    // it.
    a2.content = "  field notes ";
    put(alpha_, a2);
    AssetNode a3 = gallery_node("n-a3", "image", "06", /*in_gallery=*/false);
    a3.file_path = put_asset(alpha_, "a3.png");
    put(alpha_, a3);
    AssetNode a4 = gallery_node("n-a4", "image", "07");
    a4.file_path = "assets/deleted.png";
    put(alpha_, a4);
    AssetNode a5 = gallery_node("n-a5", "image", "04");
    a5.file_path = put_asset(alpha_, "a5.png");
    // Written with prompt first; the filter case finds these params as compact JSON with sorted
    // keys, {"n":1,"prompt":"Sunset"}, matched without regard to case.
    AssetEdge e5 = edge_to("n-a5", "succeeded", R"({"prompt": "Sunset", "n": 1})");
    // The model is the only text on a5 that contains "cat", so the "CAT" filter reaching a5 shows
    // the edge model is searched.
    e5.model = "Flux-Cat";
    put_generated(alpha_, a5, e5);
    AssetNode a6 = gallery_node("n-a6", "image", "08");
    a6.file_path = put_asset(alpha_, "a6.png");
    put_generated(alpha_, a6, edge_to("n-a6", "failed"));
    // Later rows with other states must not displace the edge that counts: an older edge of a5,
    // and a second edge of a8 with the same creation time as its first.
    add_edge_row(alpha_, "e-old", "n-a5", "failed", "2024-05-01T08:00:00.000Z");
    AssetNode a8 = gallery_node("n-a8", "image", "02");
    a8.file_path = put_asset(alpha_, "a8.png");
    put_generated(alpha_, a8, edge_to("n-a8", "succeeded"));
    // Both a8 edges are stamped 09:00, yet a8 still passes the succeeded filter, so the tie does
    // not settle on the failed row.
    add_edge_row(alpha_, "e-tie", "n-a8", "failed", "2024-05-01T09:00:00.000Z");
    AssetNode a7 = gallery_node("n-a7", "text", "09");
    // Content made only of whitespace makes a7 no hit.
    a7.content = " \t ";
    put(alpha_, a7);

    // Beta: a text whose creation time equals a1's, and a video.
    AssetNode b1 = gallery_node("n-b1", "text", "03");
    b1.content = "hello";
    put(beta_, b1);
    AssetNode b2 = gallery_node("n-b2", "video", "09");
    b2.file_path = put_asset(beta_, "b2.mp4");
    put(beta_, b2);

    // Overwriting the database with 4096 bytes that are not a database, and deleting its journal
    // files, leaves Delta unreadable; it is reported as local_error.
    write_file(fs::path(delta_.path) / "lineage.db", std::string(4096, 'x'));
    fs::remove(fs::path(delta_.path) / "lineage.db-wal");
    fs::remove(fs::path(delta_.path) / "lineage.db-shm");
    // Only a path under the workspace; no folder is made, so Ghost is reported as
    // project_unavailable.
    ghost_ = (workspace() / "Ghost").string();

    // Another holder keeps Gamma's lock for the whole test, so the search reports Gamma as
    // project_owned instead of reading it.
    holder_.emplace(gamma_.path);
    ASSERT_TRUE(holder_->holding()) << holder_->report();
    // Drains the notifications that setup produced, so each test can assert that the search itself
    // emits none.
    sink_->take();
  }

  // The returned path serves as the project id, both in the registry and in search results.
  Project make_project(const std::string& name) {
    auto project = create_or_recover_project(core_, workspace(), name, std::nullopt);
    EXPECT_TRUE(project) << project.error().message;
    return *project;
  }

  // Writes a real file under assets and returns the relative path to store on the node; a node
  // whose path has no file behind it, like a4, is not a hit.
  std::string put_asset(const Project& p, const std::string& name) {
    write_file(fs::path(p.path) / "assets" / name, "bytes");
    return "assets/" + name;
  }

  // Each helper opens its own lineage connection per call, so writes go straight to the project
  // database rather than through the core.
  void put(const Project& p, const AssetNode& node) {
    auto db = open_lineage_db(p.path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(upsert_node(*db, node));
  }

  // insert_generation stores the node together with the edge that produced it; that edge is what
  // gives a node an incoming edge and a task state.
  void put_generated(const Project& p, const AssetNode& node, const AssetEdge& edge) {
    auto db = open_lineage_db(p.path);
    ASSERT_TRUE(db) << db.error();
    auto stored = insert_generation(*db, node, edge);
    ASSERT_TRUE(stored) << stored.error();
  }

  // Raw SQL lets an extra edge row with a chosen id, state and creation time sit beside the edge a
  // child already has.
  void add_edge_row(const Project& p, const std::string& id, const std::string& child,
                    const std::string& status, const std::string& created_at) {
    auto db = open_lineage_db(p.path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->database().execute_batch(
        "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, params, "
        "task_status, created_at) VALUES ('" +
        id + "', '[]', '" + child + "', 'image.generate', 'maker', '{}', '" + status + "', '" +
        created_at + "')"));
  }

  // This order, Alpha, Beta, Gamma, Delta, Ghost, fixes the order of unavailable_projects, and
  // names are taken from here.
  std::vector<RecentEntry> registry() const {
    return {{alpha_.path, "Alpha", ""},
            {beta_.path, "Beta", ""},
            {gamma_.path, "Gamma", ""},
            {delta_.path, "Delta", ""},
            {ghost_, "Ghost", ""}};
  }

  Result<GallerySearchPage> search(GalleryQuery query) {
    return search_gallery(*core_, registry(), std::move(query));
  }

  Project alpha_, beta_, gamma_, delta_;
  std::string ghost_;
  std::optional<ForeignLockHolder> holder_;
};

TEST_F(GallerySearchTest, EveryRegisteredProjectNewestFirstWithTheUnreadableOnesListed) {
  // An empty query applies no filter and sorts newest first, giving all six hits.
  auto page = search({});
  ASSERT_TRUE(page) << page.error().message;
  // a1 and b1 share a creation time: the greater project id (Beta) comes first when newest.
  EXPECT_EQ(hit_ids(*page),
            (std::vector<std::string>{"n-b2", "n-a2", "n-a5", "n-b1", "n-a1", "n-a8"}));
  EXPECT_FALSE(page->truncated);
  ASSERT_EQ(page->unavailable_projects.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> unavailable = {
      {gamma_.path, "project_owned"},
      {delta_.path, "local_error"},
      {ghost_, "project_unavailable"}};
  for (std::size_t i = 0; i < unavailable.size(); ++i) {
    SCOPED_TRACE(unavailable[i].first);
    EXPECT_EQ(page->unavailable_projects[i].project_id, unavailable[i].first);
    EXPECT_EQ(page->unavailable_projects[i].code, unavailable[i].second);
    EXPECT_FALSE(page->unavailable_projects[i].message.empty());
  }
  // Ghost's name comes from its registry entry, since it has no folder.
  EXPECT_EQ(page->unavailable_projects[2].project_name, "Ghost");

  // Index 2 is a5 in newest order; its incoming edge is the succeeded e-n-a5, not the older failed
  // e-old.
  const GallerySearchHit& generated = page->items[2];
  EXPECT_EQ(generated.project_id, alpha_.path);
  EXPECT_EQ(generated.project_name, "Alpha");
  ASSERT_TRUE(generated.incoming_edge);
  EXPECT_EQ(generated.incoming_edge->id, "e-n-a5");
  // b2 was stored without an edge, so its hit carries none.
  EXPECT_FALSE(page->items[0].incoming_edge);

  // The open project was read through its own database, and Beta's lock is free again.
  EXPECT_TRUE(acquire_project_lock(beta_.path, HoldKind::kOwner));
  // The search writes nothing, so it emits no change notifications.
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(GallerySearchTest, OrderLimitAndTruncation) {
  struct Case {
    const char* label;
    std::optional<std::string> sort;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> ids;
    bool truncated;
  };
  // With sort absent the order is newest. In oldest order the a1/b1 tie flips, and Alpha, the
  // smaller project id, comes first.
  const Case cases[] = {
      {"oldest", "oldest", std::nullopt, {"n-a8", "n-a1", "n-b1", "n-a5", "n-a2", "n-b2"}, false},
      {"exactly the limit", "newest", 6, {"n-b2", "n-a2", "n-a5", "n-b1", "n-a1", "n-a8"}, false},
      {"one over: the last is dropped",
       std::nullopt,
       5,
       {"n-b2", "n-a2", "n-a5", "n-b1", "n-a1"},
       true},
      {"oldest, cut", "oldest", 2, {"n-a8", "n-a1"}, true},
      {"limit 1", std::nullopt, 1, {"n-b2"}, true},
  };
  // A limit equal to the hit count, 6, returns everything without truncation; a limit of 5 keeps
  // the first five in sort order and sets truncated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GalleryQuery query;
    query.sort = c.sort;
    query.limit = c.limit;
    auto page = search(query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(hit_ids(*page), c.ids);
    EXPECT_EQ(page->truncated, c.truncated);
    EXPECT_EQ(page->unavailable_projects.size(), 3u);  // never limited
  }
}

TEST_F(GallerySearchTest, Filters) {
  // The same folder spelled with a trailing /./ and reached through a symlink must both resolve to
  // Beta's registry entry, so scope matches by folder, not by raw string.
  const std::string beta_spelled_otherwise = beta_.path + "/./";
  const fs::path beta_link = workspace() / "beta-link";
  fs::create_symlink(beta_.path, beta_link);
  struct Case {
    const char* label;
    GalleryQuery query;
    std::vector<std::string> ids;
    std::vector<std::string> unavailable;
  };
  auto text = [](std::string t) {
    GalleryQuery q;
    q.text = std::move(t);
    return q;
  };
  auto types = [](std::vector<std::string> t) {
    GalleryQuery q;
    q.node_types = std::move(t);
    return q;
  };
  auto states = [](std::vector<std::string> s) {
    GalleryQuery q;
    q.task_states = std::move(s);
    return q;
  };
  auto scope = [](std::vector<std::string> ids) {
    GalleryQuery q;
    q.project_ids = std::move(ids);
    return q;
  };
  // With no scope, every unreadable project is listed; a scope that leaves them out lists none.
  const std::vector<std::string> all_unavailable = {gamma_.path, delta_.path, ghost_};
  // Query text is trimmed and fully lowercased, then matched as a substring of the title, content,
  // node id, project name, edge model and edge params rendered as compact sorted JSON. "  CAT "
  // hits a1 by its title and a5 by its model Flux-Cat.
  const Case cases[] = {
      {"blank text is no filter",
       text(" \t "),
       {"n-b2", "n-a2", "n-a5", "n-b1", "n-a1", "n-a8"},
       all_unavailable},
      {"title, any case, trimmed", text("  CAT "), {"n-a5", "n-a1"}, all_unavailable},
      {"content", text("Field"), {"n-a2"}, all_unavailable},
      {"file path is not searched", text("zebra"), {}, all_unavailable},
      {"project name", text("beta"), {"n-b2", "n-b1"}, all_unavailable},
      {"node id", text("N-A2"), {"n-a2"}, all_unavailable},
      {"edge params as compact sorted JSON",
       text(R"({"n":1,"prompt":"sun)"),
       {"n-a5"},
       all_unavailable},
      {"node types", types({"text", "video"}), {"n-b2", "n-a2", "n-b1"}, all_unavailable},
      {"local only", states({"local"}), {"n-b2", "n-a2", "n-b1", "n-a1"}, all_unavailable},
      {"succeeded in capitals", states({"SUCCEEDED"}), {"n-a5", "n-a8"}, all_unavailable},
      {"another spelling of a folder", scope({beta_spelled_otherwise}), {"n-b2", "n-b1"}, {}},
      {"a link to a folder", scope({beta_link.string()}), {"n-b2", "n-b1"}, {}},
      {"a gone folder in scope is reported", scope({ghost_}), {}, {ghost_}},
      {"an unregistered folder is ignored", scope({"/nowhere/at/all"}), {}, {}},
  };
  // "local" picks nodes with no incoming edge (b2, a2, b1, a1), and states are accepted in any
  // case. An unregistered folder in scope matches nothing and is not reported, while a registered
  // but missing one is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto page = search(c.query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(hit_ids(*page), c.ids);
    std::vector<std::string> unavailable;
    for (const auto& u : page->unavailable_projects) unavailable.push_back(u.project_id);
    EXPECT_EQ(unavailable, c.unavailable);
  }
}

TEST_F(GallerySearchTest, ProjectsClosedOrSwitchedAreReadFromTheirFolders) {
  // Nothing open: Alpha is read under its own lock like the others.
  ASSERT_TRUE(close_active_project(*core_));
  auto closed = search({});
  ASSERT_TRUE(closed) << closed.error().message;
  // Six hits, the same count as with Alpha open.
  EXPECT_EQ(closed->items.size(), 6u);
  // Beta open: still all five hits, and Alpha's lock is free afterwards.
  ASSERT_TRUE(open_project_at(core_, beta_.path));
  auto switched = search({});
  ASSERT_TRUE(switched) << switched.error().message;
  // Equal item lists show the result does not depend on which project, if any, is open.
  EXPECT_EQ(switched->items, closed->items);
  // Alpha's lock is free, so the search released it after reading Alpha from its folder.
  EXPECT_TRUE(acquire_project_lock(alpha_.path, HoldKind::kOwner));
}

TEST_F(GallerySearchTest, InvalidQueriesReadNoProject) {
  struct Case {
    const char* label;
    GalleryQuery query;
    const char* message;
  };
  auto q = [](std::vector<std::string> types, std::optional<std::string> sort,
              std::optional<std::uint64_t> limit, std::vector<std::string> states) {
    GalleryQuery query;
    query.node_types = std::move(types);
    query.sort = std::move(sort);
    query.limit = limit;
    query.task_states = std::move(states);
    return query;
  };
  const char* kType = "nodeType must be text, image, video, audio, or model3d";
  const char* kSort = "sort must be newest or oldest";
  const char* kLimit = "limit must be between 1 and 500";
  const char* kStates = "taskStates may contain only local or succeeded";
  // Checks run in a fixed order, type, then sort, then limit, then states, and only the first
  // failure is reported, as the last three cases show. Type and sort must match exactly, including
  // case.
  const Case cases[] = {
      {"type with a capital", q({"Image"}, std::nullopt, std::nullopt, {}), kType},
      {"sort with a capital", q({}, "Newest", std::nullopt, {}), kSort},
      {"limit 0", q({}, std::nullopt, 0, {}), kLimit},
      {"limit 501", q({}, std::nullopt, 501, {}), kLimit},
      {"unknown state", q({}, std::nullopt, std::nullopt, {"queued"}), kStates},
      {"all wrong: type first", q({"img"}, "new", 0, {"x"}), kType},
      {"then sort", q({"image"}, "new", 0, {"x"}), kSort},
      {"then limit", q({"image"}, "oldest", 9000, {"x"}), kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto page = search(c.query);
    ASSERT_FALSE(page);
    // The query is refused as invalid_request before any project is read.
    EXPECT_EQ(page.error(), core_error("invalid_request", c.message));
  }
  // Both ends of the range, 1 and 500, are accepted.
  for (std::uint64_t limit : {1u, 500u}) {
    GalleryQuery query;
    query.limit = limit;
    EXPECT_TRUE(search(query)) << limit;
  }
}

TEST_F(GallerySearchTest, UnusableCoreLockFailsTheSearch) {
  // With the core state lock poisoned, the whole search fails as core_unavailable instead of
  // returning a partial page.
  core_->state().poison();
  auto page = search({});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), core_error("core_unavailable", "desktop core state lock is poisoned"));
}

// Starts its own core with no projects; an empty registry is not an error.
TEST(GallerySearchEmpty, EmptyRegistryGivesAnEmptyPage) {
  FakeHome home;
  DesktopCoreOptions options;
  options.spawn_observer = nullptr;
  auto core = start_desktop_core("https://api.example.test", nullptr,
                                 std::make_shared<RecordingSink>(), false, options);
  auto page = search_gallery(*core, {}, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(gallery_page_json(*page), R"({"items":[],"unavailableProjects":[],"truncated":false})");
}

TEST(GalleryText, FullLowercaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  // lowercase_full applies full Unicode case mapping: one capital may expand to more characters,
  // sigma depends on its position in the word, and invalid UTF-8 bytes become U+FFFD.
  const Case cases[] = {
      {"Cat ON a MAT", "cat on a mat"},
      {"İSTANBUL", "i\u0307stanbul"},  // one capital becomes two characters
      {"ΣΟΦΟΣ", "σοφος"},              // a final sigma by its context
      {"Straße ẞ", "straße ß"},
      {"K\u212A", "kk"},  // the Kelvin sign
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowercase_full(c.in), c.out);
  }
  // Trimming strips Unicode whitespace such as U+3000 and no-break space at both ends but keeps
  // the inner space.
  EXPECT_EQ(trim_unicode_whitespace("\u3000 x y\u00a0\n"), "x y");
}

TEST(GalleryQueryReader, ReadsAnySubsetOfKeys) {
  auto all = parse_gallery_query(
      R"({"text":"cat","projectIds":["/p"],"nodeTypes":["image"],"taskStates":["local"],)"
      R"("sort":"oldest","limit":7})");
  ASSERT_TRUE(all) << all.error().to_string();
  // The aggregate fields run in the order text, projectIds, nodeTypes, taskStates, sort, limit.
  EXPECT_EQ(*all, (GalleryQuery{"cat", {"/p"}, {"image"}, {"local"}, "oldest", 7}));
  // null for text, sort or limit reads as absent, and an unknown key is ignored.
  auto nulls = parse_gallery_query(R"({"text":null,"sort":null,"limit":null,"other":1})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, GalleryQuery{});

  struct Case {
    const char* text;
    const char* message;
  };
  // Refused: a value that is not an object, a negative limit, null for a list field, and a
  // repeated key; each message gives line and column.
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct GalleryQuery at line 1 column 3"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"nodeTypes":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"sort":"a","sort":"b"})", "duplicate field `sort` at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_gallery_query(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.message);
  }
}

TEST(GalleryPageJson, FrontEndKeepsFieldOrderAgentSortsKeys) {
  GallerySearchPage page;
  AssetNode node = gallery_node("n-1", "text", "01");
  node.content = "hi";
  AssetEdge edge = edge_to("n-1", "succeeded", R"({"b":1,"a":2})");
  page.items.push_back({"/p", "P", node, edge});
  page.items.push_back({"/p", "P", node, std::nullopt});
  page.unavailable_projects.push_back({"/q", "Q", "project_owned", "busy"});
  page.truncated = true;

  const std::string node_text =
      R"({"id":"n-1","type":"text","content":"hi","createdAt":"2024-05-01T09:30:01.000Z",)"
      R"("inGallery":true})";
  const std::string edge_text =
      R"({"id":"e-n-1","parentNodeIds":[],"childNodeId":"n-1","capability":"image.generate",)"
      R"("provider":"maker","params":{"a":2,"b":1},"taskStatus":"succeeded",)"
      R"("createdAt":"2024-05-01T09:00:00.000Z"})";
  // The front-end JSON keeps the declared field order and omits absent fields: unset node fields
  // such as title do not appear, and the second item has no incomingEdge. Params come out
  // key-sorted, {"a":2,"b":1}, though written as {"b":1,"a":2}.
  EXPECT_EQ(gallery_page_json(page),
            R"({"items":[{"projectId":"/p","projectName":"P","node":)" + node_text +
                R"(,"incomingEdge":)" + edge_text + R"(},{"projectId":"/p","projectName":"P",)" +
                R"("node":)" + node_text + R"(}],"unavailableProjects":[{"projectId":"/q",)" +
                R"("projectName":"Q","code":"project_owned","message":"busy"}],"truncated":true})");

  // The agent value sorts keys at every level, so projectId follows node and truncated comes
  // before unavailableProjects.
  auto agent = gallery_page_to_agent_value(page);
  ASSERT_TRUE(agent);
  EXPECT_EQ(
      agent->dump(),
      R"({"items":[{"incomingEdge":{"capability":"image.generate","childNodeId":"n-1",)"
      R"("createdAt":"2024-05-01T09:00:00.000Z","id":"e-n-1","params":{"a":2,"b":1},)"
      R"("parentNodeIds":[],"provider":"maker","taskStatus":"succeeded"},"node":{"content":"hi",)"
      R"("createdAt":"2024-05-01T09:30:01.000Z","id":"n-1","inGallery":true,"type":"text"},)"
      R"("projectId":"/p","projectName":"P"},{"node":{"content":"hi",)"
      R"("createdAt":"2024-05-01T09:30:01.000Z","id":"n-1","inGallery":true,"type":"text"},)"
      R"("projectId":"/p","projectName":"P"}],"truncated":true,"unavailableProjects":[{)"
      R"("code":"project_owned","message":"busy","projectId":"/q","projectName":"Q"}]})");
}

}  // namespace
}  // namespace brim::testing
