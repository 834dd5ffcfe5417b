// load_graph against a plain SQLite loop over the same rows.
//
// The fixture is a lineage.db with N nodes and N edges shaped like a real project's: image and
// text nodes with preview metadata, edges with one or two parents, a generation's parameters
// and its billing fields, creation times shared by batches of 20 rows. The baseline steps the
// same two queries (same ORDER BY) with the C API and touches every column; load_graph also
// checks every value, validates the JSON columns and builds the records.
//
// Run: build-*/bin/lineage_load_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/timestamp.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_read.h"

namespace {

namespace fs = std::filesystem;

// Builds a deterministic, UUID-shaped string from an index and a salt; each salt (1 to 5) gives
// its own family of strings for node ids, asset names, edge ids, task refs and idempotency keys.
std::string fake_uuid(std::uint64_t i, std::uint64_t salt) {
  const std::uint64_t a = (i + 1) * 0x9E3779B97F4A7C15ULL ^ salt;
  const std::uint64_t b = (a << 13 | a >> 51) * 0xBF58476D1CE4E5B9ULL;
  // The fields are fixed width: 8 hex digits from the top of a, 4 more from a, a literal 4 plus 3
  // digits, a literal a plus 3 digits from b, and 12 digits from the low 48 bits of b, which makes
  // 36 characters in all.
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, (b >> 52) & 0xfff, b & 0xffffffffffffULL);
}

void check(int rc, sqlite3* db, const char* what) {
  // OK, DONE and ROW all count as success, so the result of sqlite3_step can be checked too; any
  // other code prints the connection's message and aborts.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// Builds <tmp>/brim-lineage-bench-N/lineage.db once per run and size.
fs::path fixture(int n) {
  // Caches one directory per size, so the 10,000- and 100,000-row fixtures are each built only
  // once, even though both benchmarks use them.
  static std::map<int, fs::path> built;
  if (auto it = built.find(n); it != built.end()) return it->second;
  // The process id in the name matches the names main removes at exit; remove_all clears anything
  // left at that path first.
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("brim-lineage-bench-{}-{}", n, getpid());
  fs::remove_all(dir);
  // Creates the file with the schema; the rows are then written through a raw connection.
  auto opened = brim::open_lineage_db(dir);  // the real schema
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    std::abort();
  }
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / "lineage.db").c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* edge = nullptr;
  // The INSERTs have no column list, so they depend on the schema's column order: 10 node columns
  // and 17 edge columns, the same order BM_SqliteBaseline selects.
  check(sqlite3_prepare_v2(db, "INSERT INTO node VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                           -1, &node, nullptr),
        db, "prepare node");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO edge VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                           "?12, ?13, ?14, ?15, ?16, ?17)",
                           -1, &edge, nullptr),
        db, "prepare edge");
  // Binds with an explicit length and SQLITE_TRANSIENT, so temporary strings can be passed in and
  // freed right after.
  const auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  const std::int64_t start = 1714555800;  // 2024-05-01T09:30:00Z
  std::vector<std::string> ids;
  ids.reserve(n);
  for (int i = 0; i < n; ++i) ids.push_back("n-" + fake_uuid(i, 1));
  for (int i = 0; i < n; ++i) {
    // i / 20 makes 20 consecutive rows share a second: rows 0–19 get start, rows 20–39 get start +
    // 1.
    const std::string created = brim::format_utc_timestamp(start + i / 20);
    // Every fifth node (i = 0, 5, 10, …) is text, with content and no file; the others are images
    // with a file path and preview metadata.
    const bool is_text = i % 5 == 0;
    const std::string file = fmt::format("assets/{}.png", fake_uuid(i, 2));
    sqlite3_reset(node);
    text(node, 1, ids[i]);
    text(node, 2, is_text ? "text" : "image");
    if (is_text) {
      text(node, 3, fmt::format("A short story about lighthouse keeper number {} and the sea.", i));
      sqlite3_bind_null(node, 4);
      sqlite3_bind_null(node, 5);
    } else {
      sqlite3_bind_null(node, 3);
      text(node, 4, file);
      text(node, 5,
           fmt::format(R"({{"height":768,"mimeType":"image/png","sizeBytes":{},"thumbPath":"{}",)"
                       R"("width":1024}})",
                       180000 + i, file));
    }
    text(node, 6, fmt::format("Generated image {}", i));
    text(node, 7, created);
    // 40 nodes per row: i = 41 gives (240, 180.5).
    sqlite3_bind_double(node, 8, 240.0 * (i % 40));
    sqlite3_bind_double(node, 9, 180.5 * (i / 40));
    // Every third node (i = 0, 3, 6, …) is in the Gallery.
    sqlite3_bind_int(node, 10, i % 3 == 0);
    check(sqlite3_step(node), db, "insert node");

    sqlite3_reset(edge);
    text(edge, 1, "e-" + fake_uuid(i, 3));
    // Node 0 has no parents; node i hangs off (i-1)/2, which gives a binary-tree shape, and every
    // fourth node also lists i-1. For example, i = 8 has parents ids[3] and ids[7], and i = 5 has
    // only ids[2]. Parents always have lower indices, so they already exist.
    const std::string parents =
        i == 0 ? "[]"
               : (i % 4 == 0 ? fmt::format(R"(["{}","{}"])", ids[(i - 1) / 2], ids[i - 1])
                             : fmt::format(R"(["{}"])", ids[(i - 1) / 2]));
    text(edge, 2, parents);
    text(edge, 3, ids[i]);
    text(edge, 4, is_text ? "text.generate" : "image.generate");
    text(edge, 5, "openai");
    text(edge, 6, "gpt-image-1");
    text(edge, 7,
         fmt::format(R"({{"aspectRatio":"1:1","guidance":7.5,"negativePrompt":"blurry, low )"
                     R"(quality","prompt":"A lighthouse on a cliff at dusk, oil painting, )"
                     R"(number {}","quality":"high","seed":{},"steps":30}})",
                     i, 1000003 * i % 2147483647));
    text(edge, 8, "succeeded");
    text(edge, 9, "settled");
    text(edge, 10, "task_" + fake_uuid(i, 4));
    // Cost is fixed at 0.04; error, skill_ref and step_ref stay NULL.
    sqlite3_bind_double(edge, 11, 0.04);
    sqlite3_bind_null(edge, 12);
    text(edge, 13, created);
    sqlite3_bind_null(edge, 14);
    sqlite3_bind_null(edge, 15);
    text(edge, 16, "gen-" + fake_uuid(i, 5));
    text(edge, 17, "acct_7f3a");
    check(sqlite3_step(edge), db, "insert edge");
  }
  sqlite3_finalize(node);
  sqlite3_finalize(edge);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  // A project's WAL is small in normal use; start both readers from a checkpointed file.
  check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db,
        "checkpoint");
  sqlite3_close(db);
  // The size is cached only once its file has been fully built and checkpointed.
  built.emplace(n, dir);
  return dir;
}

// Reads every column of every row of one query; answers a checksum so nothing is skipped.
std::size_t step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
  std::size_t sum = 0;
  // The column count comes from the statement, so the same loop serves the 10-column node query
  // and the 17-column edge query.
  const int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          sum += static_cast<std::size_t>(sqlite3_column_int64(stmt, c));
          break;
        case SQLITE_FLOAT:
          sum += static_cast<std::size_t>(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT:
          // Adding the length and the first byte forces both the text pointer and its size to be
          // read.
          sum += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) +
                 static_cast<unsigned char>(*sqlite3_column_text(stmt, c) | 0);
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

void BM_SqliteBaseline(benchmark::State& state) {
  const fs::path dir = fixture(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  // One connection serves every iteration; the BEGIN/COMMIT inside the loop makes both queries
  // read one snapshot, and only the two queries are timed.
  check(sqlite3_open_v2((dir / "lineage.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    std::size_t sum = step_all(db,
                               "SELECT id, type, content, file_path, preview_meta, title, "
                               "created_at, pos_x, pos_y, in_gallery FROM node ORDER BY "
                               "created_at ASC, rowid ASC");
    sum += step_all(db,
                    "SELECT id, parent_node_ids, child_node_id, capability, provider, model, "
                    "params, task_status, billing_status, task_ref, cost, error, created_at, "
                    "skill_ref, step_ref, idempotency_key, owner_account_id FROM edge ORDER BY "
                    "created_at ASC, rowid ASC");
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
  // Counts 2n items per iteration: n nodes plus n edges.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_LoadGraph(benchmark::State& state) {
  const fs::path dir = fixture(static_cast<int>(state.range(0)));
  // The handle is opened once, outside the loop, so the timed part is load_graph alone.
  auto db = brim::open_lineage_db(dir);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto graph = brim::load_graph(*db);
    if (!graph) {
      state.SkipWithError(graph.error().c_str());
      return;
    }
    // Only the node count is checked; edges are not counted here.
    if (graph->nodes.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong node count");
      return;
    }
    benchmark::DoNotOptimize(graph);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_SqliteBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGraph)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main lets the fixture directories be removed after the runs; the error_code keeps
// remove_all from throwing for a size that a filter kept from being built.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An unrecognized flag ends the program with 1 before any fixture is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {10000, 100000}) {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / fmt::format("brim-lineage-bench-{}-{}", n, getpid()),
                   ec);
  }
  return 0;
}
