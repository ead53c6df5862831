#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/sqlite_handles.h"

// The fuzz_validator input (fuzz/README.md): the bytes decoded into options
// and rows, the database made of them, and the tree they stand on.
namespace norv::fuzz::validator {

struct Value {
  enum Type { kNull, kInteger, kReal, kText, kBlob } type = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

inline Value Null() { return Value{}; }
inline Value Integer(int64_t number) {
  Value value;
  value.type = Value::kInteger;
  value.integer = number;
  return value;
}
inline Value Text(std::string bytes, Value::Type type = Value::kText) {
  Value value;
  value.type = type;
  value.bytes = std::move(bytes);
  return value;
}

// The tables, in the order of format::kTables.
enum Table { kDirs, kFiles, kLinks };

// What the tree holds at a row's path before the run.
struct Setup {
  enum Kind { kNothing, kDirectory, kFile, kLink } kind = kNothing;
  mode_t mode = 0;
  std::string contentOrTarget;
};

struct Row {
  Table table = kDirs;
  Value path, perm, sha1sum, size, file, target;
  std::string content;  // what file decodes to, as far as the harness knows
  Setup setup;
};

struct Options {
  bool debug = false;
  bool validateWithPrefix = false;
  bool typedColumns = false;
  bool uniquePaths = false;
  bool hasTable[3] = {true, true, true};
  bool reorderedColumns = false;
  mode_t umask = 022;
  bool linksWithPrefixFirst = false;
  std::string prefix;
};

// The umasks optionsB picks from.
inline constexpr mode_t kUmasks[] = {022, 077, 0, 0777};

// Decodes the input. Paths come out confined below root (see the
// confinement rules). False for an input that is not worth running.
[[nodiscard]] bool ReadInput(const uint8_t* data, size_t size, const std::string& root, Options& options,
                             std::vector<Row>& rows);

// Prepares or runs sql on db; a failure breaks the harness.
[[nodiscard]] format::Statement Prepare(sqlite3* db, const std::string& sql);
void Exec(sqlite3* db, const std::string& sql);
void Bind(sqlite3_stmt* statement, int index, const Value& value);
// A text column as the validator reads it: NULL as empty, NUL bytes kept.
[[nodiscard]] std::string ColumnText(sqlite3_stmt* statement, int column);

// The tables the options ask for, and the rows of those tables.
void CreateSchema(sqlite3* db, const Options& options);
void InsertRows(sqlite3* db, const Options& options, const std::vector<Row>& rows);

// What stands at the rows' paths before the run, with parent folders made
// as needed; run with root as the working directory.
void BuildTree(const std::vector<Row>& rows, const std::string& root);

}  // namespace norv::fuzz::validator
