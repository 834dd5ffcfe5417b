#!/usr/bin/env bash
# Gallery search through the command runner against a raw scan of the same databases.
#
# Makes 50 projects of 2,000 nodes each through build/bin/brimvellion-commands (text nodes, one
# title in ten holding "sunset", every even node put in the Gallery), then times, best of 5:
#  - one runner process that answers `gallery_search` ({"text": "sunset", "limit": 100}) over
#    the 50 registered projects, from its start to its exit;
#  - a small C program that opens each of the 50 lineage.db files read-only and steps through
#    every column of every row of `node` and `edge` with the SQLite C API.
# Prints both times and their ratio.
#
# Usage: bash bench/gallery_search_runner.sh [build folder, default build]
# Needs python3, a C compiler and the SQLite headers (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runner_bin="$build/bin/brimvellion-commands"
[ -x "$runner_bin" ] || { echo "no $runner_bin: build first" >&2; exit 1; }
for tool in python3 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
projects=50
nodes=2000
rounds=5

# BRIM_SEARCH_WORK=folder: make the projects there once and reuse them in later runs.
if [ -n "${BRIM_SEARCH_WORK:-}" ]; then
  mkdir -p "$BRIM_SEARCH_WORK"
  work=$BRIM_SEARCH_WORK
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
work=$(realpath "$work")
mkdir -p "$work/home" "$work/projects"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
runner() { "$runner_bin" <"$1" >"$2" 2>>"$work/runner.err"; }

if [ ! -e "$work/ready" ]; then
# 1. The projects and their nodes; the replies give the node ids.
python3 - "$work/projects" "$projects" "$nodes" >"$work/make.jsonl" <<'EOF'
import json, sys
parent, projects, nodes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = 0
def send(cmd, args):
    global n
    n += 1
    print(json.dumps({"id": n, "cmd": cmd, "args": args}))
for p in range(projects):
    path = f"{parent}/Project {p:02}"
    send("create_project", {"parentDir": parent, "name": f"Project {p:02}"})
    for i in range(nodes):
        title = f"sunset over the bay {p}-{i}" if i % 10 == 0 else f"note {p}-{i}"
        send("core_create_node", {"projectId": path, "nodeType": "text", "title": title,
                                  "content": f"A short note about lighthouse {i} of project {p}."})
    send("close_project", {})
EOF
runner "$work/make.jsonl" "$work/made.jsonl"

# 2. Every even node of each project goes into the Gallery.
python3 - "$work/projects" "$work/made.jsonl" "$nodes" >"$work/gallery.jsonl" <<'EOF'
import json, sys
parent, made, nodes = sys.argv[1], sys.argv[2], int(sys.argv[3])
ids = {}
for line in open(made):
    reply = json.loads(line)
    if "error" in reply:
        sys.exit(f"runner: {reply['error']}")
    ok = reply.get("ok")
    if isinstance(ok, dict) and ok.get("type") == "text":
        ids.setdefault(reply["id"], ok["id"])
by_project = {}
order = sorted(ids)
n = 0
for p in range(len(order) // nodes):
    by_project[p] = [ids[k] for k in order[p * nodes:(p + 1) * nodes]]
def send(cmd, args):
    global n
    n += 1
    print(json.dumps({"id": n, "cmd": cmd, "args": args}))
for p, node_ids in by_project.items():
    path = f"{parent}/Project {p:02}"
    send("open_project", {"folderPath": path})
    send("core_set_gallery_membership", {"projectId": path, "nodeIds": node_ids[::2], "inGallery": True})
    send("close_project", {})
EOF
runner "$work/gallery.jsonl" "$work/galleried.jsonl"
if grep -q '"error"' "$work/galleried.jsonl"; then
  echo "runner failed:" >&2; grep '"error"' "$work/galleried.jsonl" | head -3 >&2; exit 1
fi
touch "$work/ready"
fi

# 3. The raw scan.
cat >"$work/scan.c" <<'EOF'
#include <sqlite3.h>
#include <stdio.h>

static unsigned long long scan(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = NULL;
  unsigned long long sum = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) return 0;
  const int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: sum += (unsigned long long)sqlite3_column_int64(stmt, c); break;
        case SQLITE_FLOAT: sum += (unsigned long long)sqlite3_column_double(stmt, c); break;
        case SQLITE_TEXT: sum += (unsigned long long)sqlite3_column_bytes(stmt, c) +
                                 *sqlite3_column_text(stmt, c); break;
        default: break;
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

int main(int argc, char **argv) {
  unsigned long long sum = 0;
  for (int i = 1; i < argc; ++i) {
    sqlite3 *db = NULL;
    if (sqlite3_open_v2(argv[i], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], sqlite3_errmsg(db));
      return 1;
    }
    sum += scan(db, "SELECT * FROM node");
    sum += scan(db, "SELECT * FROM edge");
    sqlite3_close(db);
  }
  printf("%llu\n", sum);
  return 0;
}
EOF
cc -O2 -o "$work/scan" "$work/scan.c" -lsqlite3
dbs=()
for p in $(seq -f '%02g' 0 $((projects - 1))); do dbs+=("$work/projects/Project $p/lineage.db"); done

echo '{"id":1,"cmd":"gallery_search","args":{"query":{"text":"sunset","limit":100}}}' >"$work/search.jsonl"
now_ns() { date +%s%N; }
best_runner="" best_scan=""
for round in $(seq "$rounds"); do
  start=$(now_ns)
  runner "$work/search.jsonl" "$work/searched.jsonl"
  took=$(( $(now_ns) - start ))
  grep -q '"ok"' "$work/searched.jsonl" || { echo "search failed:" >&2; head -c 400 "$work/searched.jsonl" >&2; exit 1; }
  if [ -z "$best_runner" ] || [ "$took" -lt "$best_runner" ]; then best_runner=$took; fi

  start=$(now_ns)
  "$work/scan" "${dbs[@]}" >/dev/null
  took=$(( $(now_ns) - start ))
  if [ -z "$best_scan" ] || [ "$took" -lt "$best_scan" ]; then best_scan=$took; fi
done

python3 - "$work/searched.jsonl" <<'EOF'
import json, sys
reply = json.loads([l for l in open(sys.argv[1]) if '"id"' in l][-1])["ok"]
hits = reply.get("hits", reply.get("items", []))
print(f"search answered {len(hits)} hits")
EOF
awk -v r="$best_runner" -v s="$best_scan" 'BEGIN {
  printf "gallery_search through the runner: %.1f ms (best of 5)\n", r / 1e6
  printf "C scan of the same databases:      %.1f ms (best of 5)\n", s / 1e6
  printf "ratio: %.2f\n", r / s
}'
