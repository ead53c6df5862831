// The look treemend takes at every path of a database before validation, on
// generated databases of ENTRIES rows: a root file system's shape (folders
// of 40 entries, a link in each), and the same number of rows each 40
// folders deep in folders of their own (one lookup per folder: the worst a
// path of that depth costs). Prints the fastest of five runs of each.
//
//   fw_bench_database_preflight DIR [ENTRIES]   (databases are made in DIR)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "format/database_schema.h"
#include "validator/database_preflight.h"
#include "validator/package_database.h"

namespace {

constexpr int kRuns = 5;

bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Insert(sqlite3* db, const char* sql, const std::string& path, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(statement, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  if (sqlite3_bind_parameter_count(statement) >= 2) {
    sqlite3_bind_text(statement, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return done;
}

// A database at path whose rows add calls for each of entries rows.
bool MakeDatabase(const std::string& path, int entries, const std::function<bool(sqlite3*, int)>& add) {
  (void)::unlink(path.c_str());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && Exec(db, norv::format::kSchema) && Exec(db, "BEGIN;");
  for (int i = 0; ok && i < entries; ++i) {
    ok = add(db, i);
  }
  ok = ok && Exec(db, "COMMIT;");
  sqlite3_close(db);
  return ok;
}

const char kDir[] = "INSERT INTO dirs (path, perm) VALUES (?1, 493);";
const char kFile[] = "INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?1, 420, ?2, 0, x'');";
const char kLink[] = "INSERT INTO links (path, target) VALUES (?1, ?2);";

bool RootFileSystemRow(sqlite3* db, int i) {
  const std::string folder = "/usr/share/package" + std::to_string(i / 40);
  if (i % 40 == 0) {
    return Insert(db, kDir, folder, "");
  }
  if (i % 40 == 1) {
    return Insert(db, kLink, folder + "/current", "file2");
  }
  return Insert(db, kFile, folder + "/file" + std::to_string(i % 40), std::string(40, '0'));
}

bool DeepRow(sqlite3* db, int i) {
  std::string path = "/d" + std::to_string(i);
  for (int depth = 1; depth < 40; ++depth) {
    path += "/level" + std::to_string(depth);
  }
  return Insert(db, kFile, path, std::string(40, '0'));
}

// The fastest of kRuns looks at the database in milliseconds; -1 on failure.
double FastestMs(const std::string& path) {
  double best = -1;
  for (int run = 0; run < kRuns; ++run) {
    norv::upgrader::Connection db;
    std::vector<std::string> records;
    std::string why;
    if (!norv::upgrader::OpenPackageDatabase(path, db)) {
      return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!norv::upgrader::PreflightDatabase(db.get(), true, records, why)) {
      (void)std::fprintf(stderr, "refused: %s\n", why.c_str());
      return -1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = best < 0 || ms < best ? ms : best;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    (void)std::fprintf(stderr, "usage: fw_bench_database_preflight DIR [ENTRIES]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int entries = argc == 3 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 20000;
  const struct {
    const char* name;
    bool (*row)(sqlite3*, int);
  } shapes[] = {{"root file system", RootFileSystemRow}, {"40 folders deep, each path alone", DeepRow}};
  for (const auto& shape : shapes) {
    const std::string path = dir + "/preflight-bench.db";
    if (!MakeDatabase(path, entries, shape.row)) {
      (void)std::fprintf(stderr, "cannot make %s\n", path.c_str());
      return 1;
    }
    const double ms = FastestMs(path);
    (void)::unlink(path.c_str());
    if (ms < 0) {
      return 1;
    }
    (void)std::printf("%d entries, %s: %.1f ms\n", entries, shape.name, ms);
  }
  return 0;
}
