// Gallery search over 50 registered projects of 2,000 nodes each (half of them in the Gallery,
// a tenth generated with an incoming edge), with a text filter and a limit of 100, against a
// plain loop that opens each project's database read-only and steps through its `node` table
// with the SQLite C API. No project is open in the core, so every project is read from its
// folder under its ownership lock. The projects live on the machine's disk.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_core/graph/core.h"
#include "desktop_core/graph/gallery_search.h"
#include "storage/db/lineage_db.h"
#include "storage/project.h"

namespace {

namespace fs = std::filesystem;
using namespace brim;

constexpr int kProjects = 50;
constexpr int kNodesPerProject = 2000;

// Node i of project p: even nodes are in the Gallery (media ones with their asset file); the
// types cycle text, image, text, video by pairs; one title in ten holds the word "sunset"; the
// creation times of all projects interleave.
void fill_project(const fs::path& folder, int p) {
  sqlite3* db = nullptr;
  sqlite3_open((folder / "lineage.db").c_str(), &db);
  bench::exec(db, "BEGIN");
  sqlite3_stmt* node = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO node (id, type, content, file_path, preview_meta, title, "
                     "created_at, pos_x, pos_y, in_gallery) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                     "?8, ?9, ?10)",
                     -1, &node, nullptr);
  sqlite3_stmt* edge = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, "
      "model, params, task_status, created_at) VALUES (?1, ?2, ?3, 'image.edit', "
      "'openai', 'gpt-image-1', '{\"prompt\":\"a red fox\",\"size\":\"1024x1024\"}', "
      "'succeeded', ?4)",
      -1, &edge, nullptr);
  for (int i = 0; i < kNodesPerProject; ++i) {
    static const char* kTypes[] = {"text", "image", "text", "video"};
    const std::string type = kTypes[(i / 2) % 4];
    const std::string id = fmt::format("n-{:02}-{:06}", p, i);
    const int seconds = i * kProjects + (p * 37) % kProjects;
    const std::string created =
        fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}.000Z", 1 + seconds / 86400,
                    seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    const std::string title =
        i % 10 == 4 ? fmt::format("Sunset over the bay {}", i) : fmt::format("Study {}", i);
    sqlite3_bind_text(node, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 2, type.c_str(), -1, SQLITE_TRANSIENT);
    if (type == "text") {
      const std::string content = fmt::format("Notes for shot {} of the evening session", i);
      sqlite3_bind_text(node, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(node, 4);
      sqlite3_bind_null(node, 5);
    } else {
      const std::string file = fmt::format("assets/{}.{}", id, type == "image" ? "png" : "mp4");
      const std::string meta =
          fmt::format(R"({{"height":768,"thumbPath":"{}","width":1024}})", file);
      sqlite3_bind_null(node, 3);
      sqlite3_bind_text(node, 4, file.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 5, meta.c_str(), -1, SQLITE_TRANSIENT);
      if (i % 2 == 0) {  // in the Gallery
        std::FILE* f = std::fopen((folder / file).c_str(), "w");
        std::fputs("bytes", f);
        std::fclose(f);
      }
    }
    sqlite3_bind_text(node, 6, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 7, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(node, 8, 120.0 + (i % 4) * 280.0);
    sqlite3_bind_double(node, 9, 120.0 + (i / 4) * 190.0);
    sqlite3_bind_int(node, 10, i % 2 == 0 ? 1 : 0);
    sqlite3_step(node);
    sqlite3_reset(node);
    if (i % 10 == 1 && i > 0) {
      const std::string edge_id = "e-" + id;
      const std::string parents = fmt::format(R"(["n-{:02}-{:06}"])", p, i - 1);
      sqlite3_bind_text(edge, 1, edge_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 2, parents.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 4, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(edge);
      sqlite3_reset(edge);
    }
  }
  sqlite3_finalize(node);
  sqlite3_finalize(edge);
  bench::exec(db, "COMMIT");
  sqlite3_close(db);
}

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brim-gallery-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = fs::canonical(pattern);
    for (int p = 0; p < kProjects; ++p) {
      const fs::path folder = root_ / fmt::format("Project {:02}", p);
      fs::create_directories(folder / "assets");
      const std::string now = "2024-05-01T09:30:00.000Z";
      const Project project{folder.string(),
                            fmt::format("Project {:02}", p),
                            std::nullopt,
                            now,
                            now,
                            std::nullopt,
                            1};
      if (!write_project_json(folder, project)) std::abort();
      if (!open_lineage_db(folder)) std::abort();  // the schema
      fill_project(folder, p);
      registry_.push_back(RecentEntry{folder.string(), project.name, now});
    }
    core_ = bench::headless_core();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::vector<RecentEntry>& registry() const { return registry_; }
  DesktopCore& core() { return *core_; }

 private:
  fs::path root_;
  std::vector<RecentEntry> registry_;
  std::shared_ptr<DesktopCore> core_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GallerySearchText(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    GalleryQuery query;
    query.text = "SUNSET";
    query.limit = 100;
    auto page = search_gallery(f.core(), f.registry(), std::move(query));
    if (!page || page->items.size() != 100 || !page->truncated ||
        !page->unavailable_projects.empty()) {
      state.SkipWithError("unexpected search result");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_GallerySearchText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same search without a text filter: every Gallery node is a candidate.
void BM_GallerySearchAll(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    GalleryQuery query;
    query.limit = 100;
    auto page = search_gallery(f.core(), f.registry(), std::move(query));
    if (!page || page->items.size() != 100) {
      state.SkipWithError("unexpected search result");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_GallerySearchAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: open each database read-only and step through every column of its node table.
void BM_BaselineNodeScan(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const RecentEntry& entry : f.registry()) {
      sqlite3* db = nullptr;
      const std::string file = entry.path + "/lineage.db";
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("open failed");
        break;
      }
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT id, type, content, file_path, preview_meta, title, created_at, "
                         "pos_x, pos_y, in_gallery FROM node",
                         -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Each value in its own storage class, as a reader of the records would take it.
        for (int c = 0; c < 10; ++c) {
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_TEXT:
              benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
              bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
              break;
            case SQLITE_FLOAT:
              benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
              break;
            case SQLITE_INTEGER:
              benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c));
              break;
            default:
              break;
          }
        }
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineNodeScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
