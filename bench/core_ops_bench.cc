// The desktop core's user-interface-thread operations on a large project: creating a node,
// updating its fields, moving it, deleting a leaf, and deleting a chain of 10,000 descendants,
// in a project of 100,000 nodes. The database lives on the machine's disk with the normal
// settings; nodes have no asset files.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <fmt/format.h>

#include "desktop_core/graph/core.h"
#include "desktop_core/graph/deletion.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/projects.h"
#include "desktop_core/graph/updates.h"

namespace {

namespace fs = std::filesystem;
using namespace brim;

// Sizes the project for BM_DeleteChain: the fixture writes kNodes - kChain - 1 = 89,999 bulk
// nodes, so while a chain exists the project holds 89,999 + 1 root + 10,000 chain nodes = 100,000.
constexpr int kNodes = 100000;
constexpr int kChain = 10000;

// Writes `count` origin nodes (or a chain, each generated from the one before, hanging off
// `chain_root`) through a connection of its own, in one transaction.
void insert_nodes(const fs::path& db_path, const std::string& prefix, int count,
                  const std::string& chain_root) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  // BEGIN and COMMIT go through bench::exec, so a transaction that cannot start or commit aborts
  // the program; one transaction keeps all the rows to a single commit.
  bench::exec(db, "BEGIN");
  sqlite3_stmt* node = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO node (id, type, content, file_path, preview_meta, title, "
                     "created_at, pos_x, pos_y, in_gallery) VALUES (?1, 'image', NULL, ?2, ?3, ?4, "
                     "'2024-05-01T09:30:00.000Z', ?5, ?6, 0)",
                     -1, &node, nullptr);
  // The edge statement is prepared on every call but stepped only when chain_root is non-empty.
  sqlite3_stmt* edge = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, "
                     "model, params, task_status, created_at) VALUES (?1, ?2, ?3, 'image.edit', "
                     "'openai', 'gpt-image-1', '{\"prompt\":\"a red fox\",\"size\":\"1024x1024\"}', "
                     "'succeeded', '2024-05-01T09:30:00.000Z')",
                     -1, &edge, nullptr);
  // `parent` starts at the chain root and then advances to each new id, so the edge of row i names
  // row i-1 (the root for i = 0) as its single parent, making a straight line `count` nodes deep.
  std::string parent = chain_root;
  for (int i = 0; i < count; ++i) {
    // Ids are zero-padded to eight digits: prefix "n-bulk" and i = 42 give "n-bulk-00000042", the
    // node BM_UpdateFields targets.
    const std::string id = fmt::format("{}-{:08}", prefix, i);
    const std::string meta = fmt::format(R"({{"height":768,"thumbPath":"assets/{}.png","width":1024}})", id);
    const std::string title = fmt::format("Image {}", i);
    sqlite3_bind_text(node, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(node, 2);
    sqlite3_bind_text(node, 3, meta.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    // Nodes are laid out 300 to a row, 280 apart horizontally and 190 apart vertically from (5000,
    // 5000): i = 301 lands at (5280, 5190).
    sqlite3_bind_double(node, 5, 5000.0 + (i % 300) * 280.0);
    sqlite3_bind_double(node, 6, 5000.0 + (i / 300) * 190.0);
    sqlite3_step(node);
    // SQLITE_TRANSIENT made SQLite copy each bound string, so the locals can go out of scope; the
    // reset lets the same statement run again with new bindings.
    sqlite3_reset(node);
    if (!chain_root.empty()) {
      const std::string edge_id = "e-" + id;
      const std::string parents = fmt::format(R"(["{}"])", parent);
      sqlite3_bind_text(edge, 1, edge_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 2, parents.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(edge);
      sqlite3_reset(edge);
      parent = id;
    }
  }
  sqlite3_finalize(node);
  sqlite3_finalize(edge);
  bench::exec(db, "COMMIT");
  sqlite3_close(db);
}

// One temporary root, one core and one project, shared by every benchmark in the process through
// fixture().
struct Fixture {
  std::string root;
  std::shared_ptr<DesktopCore> core;
  Project project;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
    char tmpl[] = "/var/tmp/brim-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    core = bench::headless_core();
    project = *create_or_recover_project(core, fs::path(root) / "work", "Bench", std::nullopt);
    // The bulk rows go straight into the project's lineage.db through a separate connection,
    // bypassing the core; warm() then has the core read them.
    insert_nodes(fs::path(project.path) / "lineage.db", "n-bulk", kNodes - kChain - 1, "");
    warm();
  }
  ~Fixture() {
    // Drops the fixture's reference to the core before the folder it works in is removed.
    core.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Lets the core read the graph once, outside the timed part.
  void warm() {
    // No node has this id, so the call deletes nothing and its result is discarded.
    const std::vector<std::string> unknown = {"n-none"};
    (void)delete_nodes_with_descendants(*core, project.path, unknown);
  }
};

// A function-local static: built on first use, once per process, and destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CreateNode(benchmark::State& state) {
  auto& f = fixture();
  // Ids of every node created in the timed loop, deleted afterwards.
  std::vector<std::string> made;
  for (auto _ : state) {
    auto node = create_origin_node(*f.core, f.project.path, "text", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
    if (!node) state.SkipWithError(node.error().message.c_str());
    made.push_back(node->id);
  }
  // Cleaning up after the timed loop keeps the grid as the other benchmarks expect it.
  (void)delete_nodes_with_descendants(*f.core, f.project.path, made);
}

void BM_UpdateFields(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    // Each iteration sends a different title, "Title 0", "Title 1", and so on, so every call
    // carries a new value.
    auto node = apply_node_update(*f.core, std::nullopt, "n-bulk-00000042",
                                  std::string(fmt::format("Title {}", i++)), std::nullopt,
                                  std::nullopt, std::nullopt);
    if (!node) state.SkipWithError(node.error().message.c_str());
  }
}

void BM_UpdatePosition(benchmark::State& state) {
  auto& f = fixture();
  double x = 0;
  for (auto _ : state) {
    // The same x is used for both coordinates and grows by one after each call, so the node moves
    // to (0,0), (1,1), and so on; this node is a different one from BM_UpdateFields'.
    auto node = apply_node_update(*f.core, std::nullopt, "n-bulk-00000043", std::nullopt,
                                  std::nullopt, x, x);
    x += 1;
    if (!node) state.SkipWithError(node.error().message.c_str());
  }
}

void BM_DeleteLeaf(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Creating the leaf is left out of the timing; only the delete is measured.
    state.PauseTiming();
    auto node = create_origin_node(*f.core, f.project.path, "text", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
    state.ResumeTiming();
    auto deleted = delete_node_with_descendants(*f.core, f.project.path, node->id);
    // A freshly created origin node has no descendants, so exactly one id should come back.
    if (!deleted || deleted->size() != 1) state.SkipWithError("delete failed");
  }
}

void BM_DeleteChain(benchmark::State& state) {
  auto& f = fixture();
  // Gives each round's chain its own id prefix, "n-chain0", "n-chain1", and so on.
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto root = create_origin_node(*f.core, f.project.path, "image", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
    insert_nodes(fs::path(f.project.path) / "lineage.db", fmt::format("n-chain{}", round++),
                 kChain, root->id);
    // The chain was written behind the core's back, so the core reads the graph again here, before
    // timing resumes.
    f.warm();
    state.ResumeTiming();
    auto deleted = delete_node_with_descendants(*f.core, f.project.path, root->id);
    // 10,001 ids are expected: the root plus every node of the chain.
    if (!deleted || deleted->size() != kChain + 1) state.SkipWithError("chain delete failed");
  }
}

BENCHMARK(BM_CreateNode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_UpdateFields)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_UpdatePosition)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_DeleteLeaf)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
// Fixed at 3 iterations × 3 repetitions, because every iteration's untimed setup writes a whole
// 10,000-node chain.
BENCHMARK(BM_DeleteChain)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
