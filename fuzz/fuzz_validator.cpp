// The validator's passes over a package database built from the fuzz input,
// against a file-system tree, also built from the input, inside a scratch
// folder. Input format and confinement rules: fuzz/README.md.
//
// Confinement. The passes create, chmod, replace and link whatever paths the
// database names, so every path is made to stay inside the scratch root:
// text paths get the root in front, or are relative and resolved from the
// root as the working directory; ".." components are replaced. Link targets
// stay arbitrary, because the validator only writes them as link contents,
// except where a later operation could resolve a path through such a link:
// the target of a link whose name occurs anywhere else (in another path or
// in a target) is rewritten so that it cannot leave the root. After the
// database is built, every path and target is read back exactly as the
// validator reads it and checked against these rules before any pass runs.
#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "fuzz/fuzz_support.h"
#include "validator/log.h"
#include "validator/validator.h"

namespace {

// A row whose raw blob decodes to more than this is not worth the time.
constexpr size_t kRawOutputLimit = 1 << 20;

void DiscardLog(int /*priority*/, const std::string& /*message*/) {}

// FUZZ_VALIDATOR_TRACE=1 shows on standard error what an input decodes to
// and what the passes made of it.
// Set once, before the first input.
bool trace = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    }
  }
  return shown;
}

void TraceList(const char* name, const std::vector<std::string>& list) {
  if (!trace) {
    return;
  }
  (void)std::fprintf(stderr, "  %s:", name);
  for (const std::string& entry : list) {
    (void)std::fprintf(stderr, " [%s]", Printable(entry).c_str());
  }
  (void)std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------- input

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  [[nodiscard]] bool Empty() const { return left_ == 0; }
  uint8_t Byte() {
    if (left_ == 0) {
      return 0;
    }
    --left_;
    return *data_++;
  }
  uint16_t U16() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  uint64_t U64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
    }
    return value;
  }
  std::string Bytes(size_t count) {
    count = std::min(count, left_);
    std::string bytes(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    left_ -= count;
    return bytes;
  }
  std::string Str8() { return Bytes(Byte()); }
  std::string Str16() { return Bytes(U16()); }

 private:
  const uint8_t* data_;
  size_t left_;
};

// ---------------------------------------------------------------- paths

// The part of a string that system calls see.
std::string CView(const std::string& text) { return text.substr(0, text.find('\0')); }

// Components split at '/' and at NUL, so that a cut at a NUL byte cannot
// make one either.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '/' || c == '\0') {
      if (!piece.empty()) {
        pieces.push_back(piece);
      }
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) {
    pieces.push_back(piece);
  }
  return pieces;
}

bool HasDotDot(const std::string& text) {
  const std::vector<std::string> pieces = Pieces(text);
  return std::find(pieces.begin(), pieces.end(), "..") != pieces.end();
}

// Replaces every ".." component with "_.", keeping every other byte.
std::string WithoutDotDot(const std::string& text) {
  std::string result = text;
  size_t start = 0;
  for (size_t i = 0; i <= result.size(); ++i) {
    if (i == result.size() || result[i] == '/' || result[i] == '\0') {
      if (i - start == 2 && result[start] == '.' && result[start + 1] == '.') {
        result[start] = '_';
      }
      start = i + 1;
    }
  }
  return result;
}

// A path inside the root: absolute under it, or relative to it.
std::string Confine(const std::string& raw, bool relative, const std::string& root) {
  std::string path = WithoutDotDot(raw);
  if (relative) {
    return !path.empty() && path[0] == '/' ? "." + path : path;
  }
  return root + "/" + path;
}

// A link target that resolves inside the directory holding the link.
bool SafeTarget(const std::string& target) {
  std::string view = CView(target);
  return (view.empty() || view[0] != '/') && !HasDotDot(view);
}

std::string MakeSafeTarget(const std::string& target) {
  std::string view = WithoutDotDot(CView(target));
  return !view.empty() && view[0] == '/' ? "." + view : view;
}

bool Contained(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  if (!view.empty() && view[0] == '/' && view.compare(0, root.size() + 1, root + "/") != 0) {
    return false;
  }
  return !HasDotDot(path);
}

// The components of a path below the root: the names it looks up inside it.
std::vector<std::string> PiecesBelowRoot(const std::string& path, const std::string& root) {
  const std::string rootSlash = root + "/";
  if (path.compare(0, rootSlash.size(), rootSlash) == 0) {
    return Pieces(path.substr(rootSlash.size()));
  }
  return Pieces(path);
}

// The name a link made at path ends up with: the last component of what the
// system sees. "" or "." make no link.
std::string LinkName(const std::string& path) {
  std::string view = CView(path);
  size_t slash = view.rfind('/');
  return slash == std::string::npos ? view : view.substr(slash + 1);
}

// Absolute, without empty and "." components.
std::string Canonical(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  std::string absolute = !view.empty() && view[0] == '/' ? view : root + "/" + view;
  std::string result;
  size_t start = 0;
  for (size_t i = 0; i <= absolute.size(); ++i) {
    if (i == absolute.size() || absolute[i] == '/') {
      std::string piece = absolute.substr(start, i - start);
      if (!piece.empty() && piece != ".") {
        result += "/" + piece;
      }
      start = i + 1;
    }
  }
  return result;
}

bool IsBelow(const std::string& path, const std::string& ancestor) {
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '/';
}

// ---------------------------------------------------------------- content

std::string Hex(const unsigned char* bytes, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string Sha1Hex(const std::string& data, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) == 1);
  return Hex(digest, length, upper);
}

std::string XzEncode(const std::string& content, lzma_check check) {
  std::string out(lzma_stream_buffer_bound(content.size()), '\0');
  size_t outPos = 0;
  lzma_ret ret = lzma_easy_buffer_encode(0, check, nullptr, reinterpret_cast<const uint8_t*>(content.data()),
                                         content.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size());
  FUZZ_CHECK(ret == LZMA_OK);
  out.resize(outPos);
  return out;
}

// ---------------------------------------------------------------- values

struct Value {
  enum Type { kNull, kInteger, kReal, kText, kBlob } type = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

Value Null() { return Value{}; }
Value Integer(int64_t number) {
  Value value;
  value.type = Value::kInteger;
  value.integer = number;
  return value;
}
Value Text(std::string bytes, Value::Type type = Value::kText) {
  Value value;
  value.type = type;
  value.bytes = std::move(bytes);
  return value;
}

// Kinds 0 to 3, shared by every column: NULL, 32-bit and 64-bit integers,
// a real. Returns false for the other kinds.
bool CommonValue(uint8_t kind, InputReader& in, Value& value) {
  switch (kind) {
    case 0:
      value = Null();
      return true;
    case 1: {
      uint32_t low = in.U16();
      uint32_t word = low | (static_cast<uint32_t>(in.U16()) << 16);
      value = Integer(static_cast<int32_t>(word));
      return true;
    }
    case 2:
      value = Integer(static_cast<int64_t>(in.U64()));
      return true;
    case 3: {
      uint64_t bits = in.U64();
      double real = 0;
      std::memcpy(&real, &bits, sizeof real);
      value.type = Value::kReal;
      value.real = real;
      return true;
    }
    default:
      return false;
  }
}

void Bind(sqlite3_stmt* statement, int index, const Value& value) {
  switch (value.type) {
    case Value::kNull:
      sqlite3_bind_null(statement, index);
      break;
    case Value::kInteger:
      sqlite3_bind_int64(statement, index, value.integer);
      break;
    case Value::kReal:
      sqlite3_bind_double(statement, index, value.real);
      break;
    case Value::kText:
      sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
      break;
    case Value::kBlob:
      sqlite3_bind_blob(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
      break;
  }
}

// ---------------------------------------------------------------- rows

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

constexpr mode_t kUmasks[] = {022, 077, 0, 0777};

Value ReadPath(InputReader& in, const std::string& root) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  bool relative = (type & 0x80) != 0;
  return Text(Confine(in.Str8(), relative, root), (type & 7) == 7 ? Value::kBlob : Value::kText);
}

Value ReadPerm(InputReader& in) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 4:
      return Text(in.Str8());
    case 5:
      return Text(in.Str8(), Value::kBlob);
    case 6:
      return Integer(in.U16() & 0777);
    default:
      return Integer(in.U16());
  }
}

// Reads the file column and sets the content it stands for.
Value ReadFile(InputReader& in, std::string& content, bool& tooLarge) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 4:
    case 5: {
      Value raw = Text(in.Str16(), (type & 7) == 5 ? Value::kBlob : Value::kText);
      std::string decoded;
      if (norv::fuzz::ReferenceXzDecode(reinterpret_cast<const uint8_t*>(raw.bytes.data()), raw.bytes.size(),
                                        kRawOutputLimit, decoded, tooLarge)) {
        content = decoded;
      }
      return raw;
    }
    default: {
      // Content compressed here, so that the fuzzer reaches successful writes.
      static const lzma_check kChecks[] = {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_NONE, LZMA_CHECK_SHA256};
      content = in.Str16();
      std::string blob = XzEncode(content, kChecks[(type >> 4) & 3]);
      if ((type & 0x40) != 0) {
        blob += std::string(4, '\0');  // stream padding
      }
      if ((type & 0x08) != 0) {
        std::string second = in.Str8();
        blob += XzEncode(second, LZMA_CHECK_CRC32);
        content += second;
      }
      if ((type & 7) == 7 && !blob.empty()) {
        // One damaged byte; the content is then whatever still decodes.
        uint16_t where = in.U16();
        blob[where % blob.size()] = static_cast<char>(blob[where % blob.size()] ^ (in.Byte() | 1));
        std::string decoded;
        content.clear();
        if (norv::fuzz::ReferenceXzDecode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), kRawOutputLimit,
                                          decoded, tooLarge)) {
          content = decoded;
        }
      }
      return Text(blob, Value::kBlob);
    }
  }
}

Value ReadSha1(InputReader& in, const std::string& content) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 4:
      return Text(in.Str8());
    case 5:
      return Text(in.Str8(), Value::kBlob);
    case 6:
      return Text(Sha1Hex(content, false));
    default:
      return Text(Sha1Hex(content, true));
  }
}

Value ReadSize(InputReader& in, const std::string& content) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 4:
      return Text(in.Str8());
    case 5:
      return Text(in.Str8(), Value::kBlob);
    case 6:
      return Integer(static_cast<int64_t>(content.size()));
    default:
      return Integer(in.U16());
  }
}

Value ReadTarget(InputReader& in) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  return Text(in.Str8(), (type & 7) == 7 ? Value::kBlob : Value::kText);
}

Setup ReadSetup(InputReader& in, const Row& row) {
  uint8_t type = in.Byte();
  Setup setup;
  setup.kind = static_cast<Setup::Kind>(type & 3);
  bool reuse = (type & 4) != 0;
  switch (setup.kind) {
    case Setup::kNothing:
      break;
    case Setup::kDirectory:
      setup.mode = in.U16() & 07777;
      break;
    case Setup::kFile:
      setup.mode = in.U16() & 07777;
      setup.contentOrTarget = reuse ? row.content : in.Str8();
      break;
    case Setup::kLink:
      setup.contentOrTarget = MakeSafeTarget(reuse ? row.target.bytes : in.Str8());
      break;
  }
  return setup;
}

bool ReadInput(const uint8_t* data, size_t size, const std::string& root, Options& options, std::vector<Row>& rows) {
  InputReader in(data, size);
  uint8_t a = in.Byte();
  uint8_t b = in.Byte();
  options.debug = (a & 1) != 0;
  options.validateWithPrefix = (a & 2) != 0;
  options.typedColumns = (a & 4) != 0;
  options.uniquePaths = (a & 8) != 0;
  options.hasTable[kDirs] = (a & 0x10) == 0;
  options.hasTable[kFiles] = (a & 0x20) == 0;
  options.hasTable[kLinks] = (a & 0x40) == 0;
  options.reorderedColumns = (a & 0x80) != 0;
  options.umask = kUmasks[b & 3];
  options.linksWithPrefixFirst = (b & 4) != 0;
  {
    uint8_t type = in.Byte();
    std::string text = in.Str8();
    options.prefix = (type & 0x80) != 0 ? text : root + "/" + text;
  }
  while (!in.Empty()) {
    Row row;
    row.table = static_cast<Table>(in.Byte() % 3);
    row.path = ReadPath(in, root);
    bool tooLarge = false;
    switch (row.table) {
      case kDirs:
        row.perm = ReadPerm(in);
        break;
      case kFiles:
        row.perm = ReadPerm(in);
        row.file = ReadFile(in, row.content, tooLarge);
        row.sha1sum = ReadSha1(in, row.content);
        row.size = ReadSize(in, row.content);
        break;
      case kLinks:
        row.target = ReadTarget(in);
        break;
    }
    if (tooLarge) {
      return false;
    }
    row.setup = ReadSetup(in, row);
    rows.push_back(std::move(row));
  }
  return true;
}

// ---------------------------------------------------------------- database

struct Db {
  Db() = default;
  ~Db() { sqlite3_close(handle); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle = nullptr;
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK_MSG(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK,
                 sql + ": " + sqlite3_errmsg(db));
  return Statement(statement);
}

void Exec(sqlite3* db, const std::string& sql) {
  FUZZ_CHECK_MSG(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
                 sql + ": " + sqlite3_errmsg(db));
}

const char* const kTableNames[] = {"dirs", "files", "links"};

void CreateSchema(sqlite3* db, const Options& options) {
  static const std::vector<std::pair<std::string, std::string>> kColumns[] = {
      {{"path", "TEXT"}, {"perm", "INTEGER"}},
      {{"path", "TEXT"}, {"perm", "INTEGER"}, {"sha1sum", "TEXT"}, {"size", "INTEGER"}, {"file", "BLOB"}},
      {{"path", "TEXT"}, {"target", "TEXT"}},
  };
  for (int table = 0; table < 3; ++table) {
    if (!options.hasTable[table]) {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> columns = kColumns[table];
    if (options.reorderedColumns) {
      std::reverse(columns.begin(), columns.end());
    }
    std::string sql = std::string("CREATE TABLE ") + kTableNames[table] + " (";
    if (options.reorderedColumns) {
      sql += "id INTEGER PRIMARY KEY, ";
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      sql += (i > 0 ? ", " : "") + columns[i].first;
      if (options.typedColumns) {
        sql += " " + columns[i].second;
      }
      if (options.uniquePaths && columns[i].first == "path") {
        sql += " UNIQUE";
      }
    }
    if (options.reorderedColumns) {
      sql += ", extra";
    }
    Exec(db, sql + ");");
  }
}

void InsertRows(sqlite3* db, const Options& options, const std::vector<Row>& rows) {
  static const char* const kInserts[] = {
      "INSERT INTO dirs (path, perm) VALUES (?1, ?2);",
      "INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?1, ?2, ?3, ?4, ?5);",
      "INSERT INTO links (path, target) VALUES (?1, ?2);",
  };
  for (const Row& row : rows) {
    if (!options.hasTable[row.table]) {
      continue;
    }
    Statement insert = Prepare(db, kInserts[row.table]);
    Bind(insert.get(), 1, row.path);
    switch (row.table) {
      case kDirs:
        Bind(insert.get(), 2, row.perm);
        break;
      case kFiles:
        Bind(insert.get(), 2, row.perm);
        Bind(insert.get(), 3, row.sha1sum);
        Bind(insert.get(), 4, row.size);
        Bind(insert.get(), 5, row.file);
        break;
      case kLinks:
        Bind(insert.get(), 2, row.target);
        break;
    }
    int rc = sqlite3_step(insert.get());
    // A duplicate path under UNIQUE is simply not stored.
    FUZZ_CHECK_MSG(rc == SQLITE_DONE || (options.uniquePaths && rc == SQLITE_CONSTRAINT), sqlite3_errmsg(db));
  }
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// A row as the validator sees it.
struct StoredRow {
  Table table;
  int64_t rowid;
  std::string path;
  std::string target;
  bool targetIsBlob = false;
};

std::vector<StoredRow> ReadBack(sqlite3* db, const Options& options) {
  std::vector<StoredRow> stored;
  static const char* const kSelects[] = {
      "SELECT rowid, path FROM dirs;",
      "SELECT rowid, path FROM files;",
      "SELECT rowid, path, target FROM links;",
  };
  for (int table = 0; table < 3; ++table) {
    if (!options.hasTable[table]) {
      continue;
    }
    Statement select = Prepare(db, kSelects[table]);
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      StoredRow row{static_cast<Table>(table), sqlite3_column_int64(select.get(), 0), ColumnText(select.get(), 1),
                    std::string()};
      if (table == kLinks) {
        row.targetIsBlob = sqlite3_column_type(select.get(), 2) == SQLITE_BLOB;
        row.target = ColumnText(select.get(), 2);
      }
      stored.push_back(row);
    }
  }
  return stored;
}

// The link names that may be resolved through: every component below the
// root of every distinct path, and of every target. A path string given
// twice acts on one name, so it counts once.
std::map<std::string, int> NameCounts(const std::vector<StoredRow>& stored, const std::vector<Row>& rows,
                                      const std::string& root) {
  std::map<std::string, int> counts;
  auto add = [&](const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      ++counts[piece];
    }
  };
  std::set<std::string> paths;
  for (const StoredRow& row : stored) {
    paths.insert(row.path);
    add(Pieces(row.target));
  }
  for (const Row& row : rows) {
    if (row.path.type == Value::kText || row.path.type == Value::kBlob) {
      paths.insert(row.path.bytes);
    }
    if (row.setup.kind == Setup::kLink) {
      add(Pieces(row.setup.contentOrTarget));
    }
  }
  for (const std::string& path : paths) {
    add(PiecesBelowRoot(path, root));
  }
  return counts;
}

// True when a link at path with this target can never be resolved through.
bool HarmlessLink(const StoredRow& row, const std::map<std::string, int>& counts) {
  if (SafeTarget(row.target)) {
    return true;
  }
  std::string name = LinkName(row.path);
  if (name.empty() || name == ".") {
    return true;  // no link is made
  }
  auto found = counts.find(name);
  int others = (found == counts.end() ? 0 : found->second) - 1;
  // Its own target's components were counted too.
  for (const std::string& piece : Pieces(row.target)) {
    if (piece == name) {
      --others;
    }
  }
  return others <= 0;
}

// Rewrites the targets that could lead outside, until none is left.
void NeutraliseLinks(sqlite3* db, const Options& options, const std::vector<Row>& rows, const std::string& root) {
  for (;;) {
    std::vector<StoredRow> stored = ReadBack(db, options);
    std::map<std::string, int> counts = NameCounts(stored, rows, root);
    bool changed = false;
    for (const StoredRow& row : stored) {
      if (row.table != kLinks || HarmlessLink(row, counts)) {
        continue;
      }
      Statement update = Prepare(db, "UPDATE links SET target = ?1 WHERE rowid = ?2;");
      std::string safe = MakeSafeTarget(row.target);
      Bind(update.get(), 1, Text(safe, row.targetIsBlob ? Value::kBlob : Value::kText));
      sqlite3_bind_int64(update.get(), 2, row.rowid);
      FUZZ_CHECK(sqlite3_step(update.get()) == SQLITE_DONE);
      changed = true;
    }
    if (!changed) {
      return;
    }
  }
}

// The last word before any pass runs.
void CheckConfinement(const std::vector<StoredRow>& stored, const std::vector<Row>& rows, const std::string& root) {
  std::map<std::string, int> counts = NameCounts(stored, rows, root);
  for (const StoredRow& row : stored) {
    FUZZ_CHECK_MSG(Contained(row.path, root), "harness let out " + row.path);
    if (row.table == kLinks) {
      FUZZ_CHECK_MSG(HarmlessLink(row, counts), "harness let " + row.path + " point to " + row.target);
    }
  }
  for (const Row& row : rows) {
    if (row.path.type == Value::kText || row.path.type == Value::kBlob) {
      FUZZ_CHECK(Contained(row.path.bytes, root));
    }
    if (row.setup.kind == Setup::kLink) {
      FUZZ_CHECK(SafeTarget(row.setup.contentOrTarget));
    }
  }
}

int64_t CountRows(sqlite3* db, const char* table, const std::string& prefix) {
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  if (!prefix.empty()) {
    sql += " WHERE path LIKE ?1";
  }
  Statement count = Prepare(db, sql + ";");
  if (!prefix.empty()) {
    Bind(count.get(), 1, Text(prefix + "%"));
  }
  FUZZ_CHECK(sqlite3_step(count.get()) == SQLITE_ROW);
  return sqlite3_column_int64(count.get(), 0);
}

// ---------------------------------------------------------------- tree

void MakeParents(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  size_t from = view.compare(0, root.size() + 1, root + "/") == 0 ? root.size() + 1 : 0;
  for (size_t slash = view.find('/', from); slash != std::string::npos; slash = view.find('/', slash + 1)) {
    if (slash > 0) {
      ::mkdir(view.substr(0, slash).c_str(), 0755);
    }
  }
}

void BuildTree(const std::vector<Row>& rows, const std::string& root) {
  for (const Row& row : rows) {
    if (row.setup.kind == Setup::kNothing || (row.path.type != Value::kText && row.path.type != Value::kBlob)) {
      continue;
    }
    const std::string path = CView(row.path.bytes);
    MakeParents(path, root);
    switch (row.setup.kind) {
      case Setup::kNothing:
        break;
      case Setup::kDirectory:
        if (::mkdir(path.c_str(), row.setup.mode) == 0) {
          ::chmod(path.c_str(), row.setup.mode);
        }
        break;
      case Setup::kFile: {
        norv::io::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, row.setup.mode));
        if (fd.Valid()) {
          const std::string& content = row.setup.contentOrTarget;
          FUZZ_CHECK(::write(fd.Get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()));
          ::fchmod(fd.Get(), row.setup.mode);
        }
        break;
      }
      case Setup::kLink:
        ::symlink(row.setup.contentOrTarget.c_str(), path.c_str());
        break;
    }
  }
}

// ---------------------------------------------------------------- checks

// after must be before with some entries taken out, order kept.
bool IsSubsequence(const std::vector<std::string>& after, const std::vector<std::string>& before) {
  size_t i = 0;
  for (const std::string& entry : before) {
    if (i < after.size() && after[i] == entry) {
      ++i;
    }
  }
  return i == after.size();
}

std::multiset<std::string> Removed(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::multiset<std::string> removed(before.begin(), before.end());
  for (const std::string& entry : after) {
    removed.erase(removed.find(entry));
  }
  return removed;
}

struct Lists {
  std::vector<std::string> dirsToCreate, dirPerms, filesToWrite, filePerms, links;
};

Lists ListsOf(const norv::upgrader::Validator& validator) {
  return Lists{validator.DirsToCreate(), validator.DirPermsToRepair(), validator.FilesToWrite(),
               validator.FilePermsToRepair(), validator.LinksToCreate()};
}

void TraceLists(const char* when, const Lists& lists) {
  if (trace) {
    (void)std::fprintf(stderr, "%s\n", when);
  }
  TraceList("dirsToCreate", lists.dirsToCreate);
  TraceList("dirPermsToRepair", lists.dirPerms);
  TraceList("filesToWrite", lists.filesToWrite);
  TraceList("filePermsToRepair", lists.filePerms);
  TraceList("linksToCreate", lists.links);
}

// A second validation sees a repaired entry as correct, where nothing in the
// input lets two entries act on the same file: no two rows name the same
// place, no row lies below a link row, the tree holds no links of its own,
// and the run is privileged (permission bits then never hide anything).
bool RepairIsCheckable(const std::vector<StoredRow>& stored, const std::vector<Row>& rows, const std::string& root) {
  if (::geteuid() != 0) {
    return false;
  }
  for (const Row& row : rows) {
    if (row.setup.kind == Setup::kLink) {
      return false;
    }
  }
  std::set<std::string> places;
  std::vector<std::string> linkPlaces;
  for (const StoredRow& row : stored) {
    std::string place = Canonical(row.path, root);
    if (!places.insert(place).second) {
      return false;
    }
    if (row.table == kLinks) {
      linkPlaces.push_back(place);
    }
  }
  for (const std::string& place : places) {
    for (const std::string& link : linkPlaces) {
      if (IsBelow(place, link)) {
        return false;
      }
    }
  }
  return true;
}

// Entries that the repair removed as fixed must not be listed again.
void CheckNotListed(const std::multiset<std::string>& repaired,
                    std::initializer_list<const std::vector<std::string>*> lists, const char* what) {
  for (const std::string& path : repaired) {
    for (const std::vector<std::string>* list : lists) {
      FUZZ_CHECK_MSG(std::find(list->begin(), list->end(), path) == list->end(),
                     std::string(what) + " reported repaired but differs again: " + path);
    }
  }
}

void RunPasses(sqlite3* db, const Options& options, const std::vector<StoredRow>& stored, bool checkRepair) {
  namespace upgrader = norv::upgrader;
  const std::string validationPrefix = options.validateWithPrefix ? options.prefix : std::string();

  upgrader::Validator validator(db, options.debug);
  FUZZ_CHECK(validator.ValidateDirectories() == options.hasTable[kDirs]);
  FUZZ_CHECK(validator.ValidateFiles(validationPrefix) == options.hasTable[kFiles]);
  FUZZ_CHECK(validator.ValidateLinks(validationPrefix) == options.hasTable[kLinks]);

  int64_t rowsSeen = 0;
  for (int table = 0; table < 3; ++table) {
    if (options.hasTable[table]) {
      rowsSeen += CountRows(db, kTableNames[table], table == kDirs ? std::string() : validationPrefix);
    }
  }
  FUZZ_CHECK(validator.EntriesChecked() == rowsSeen);

  const Lists before = ListsOf(validator);
  TraceLists("after validation", before);
  FUZZ_CHECK(validator.UpdatesRequired() == before.dirsToCreate.size() + before.dirPerms.size() +
                                                before.filesToWrite.size() + before.filePerms.size() +
                                                before.links.size());
  // Every listed entry is a path of its own table.
  std::set<std::string> paths[3];
  for (const StoredRow& row : stored) {
    paths[row.table].insert(row.path);
  }
  auto allFrom = [](const std::vector<std::string>& list, const std::set<std::string>& table) {
    return std::all_of(list.begin(), list.end(), [&](const std::string& p) { return table.count(p) > 0; });
  };
  FUZZ_CHECK(allFrom(before.dirsToCreate, paths[kDirs]) && allFrom(before.dirPerms, paths[kDirs]));
  FUZZ_CHECK(allFrom(before.filesToWrite, paths[kFiles]) && allFrom(before.filePerms, paths[kFiles]));
  FUZZ_CHECK(allFrom(before.links, paths[kLinks]));

  const uint32_t space = validator.SpaceRequired();
  const uint32_t largest = validator.LargestWrite();

  // The entry's order, with the repair prefix taken from the input.
  FUZZ_CHECK(validator.RepairDirectories());
  FUZZ_CHECK(validator.RepairFiles(options.prefix));
  FUZZ_CHECK(validator.RepairFiles());
  if (options.linksWithPrefixFirst) {
    FUZZ_CHECK(validator.RepairLinks(options.prefix));
  }
  FUZZ_CHECK(validator.RepairLinks());

  const Lists after = ListsOf(validator);
  TraceLists("after repair", after);
  FUZZ_CHECK(IsSubsequence(after.dirsToCreate, before.dirsToCreate));
  FUZZ_CHECK(IsSubsequence(after.dirPerms, before.dirPerms));
  FUZZ_CHECK(IsSubsequence(after.filesToWrite, before.filesToWrite));
  FUZZ_CHECK(IsSubsequence(after.filePerms, before.filePerms));
  FUZZ_CHECK(IsSubsequence(after.links, before.links));
  FUZZ_CHECK(validator.SpaceRequired() == space && validator.LargestWrite() == largest);
  FUZZ_CHECK(validator.EntriesChecked() == rowsSeen);
  validator.Report();
  FUZZ_CHECK(validator.Complete() == (after.dirsToCreate.empty() && after.dirPerms.empty() &&
                                      after.filesToWrite.empty() && after.filePerms.empty() && after.links.empty()));

  if (!checkRepair) {
    return;
  }
  upgrader::Validator second(db, false);
  FUZZ_CHECK(second.ValidateDirectories() == options.hasTable[kDirs]);
  FUZZ_CHECK(second.ValidateFiles(validationPrefix) == options.hasTable[kFiles]);
  FUZZ_CHECK(second.ValidateLinks(validationPrefix) == options.hasTable[kLinks]);
  const Lists again = ListsOf(second);
  TraceLists("second validation", again);
  std::multiset<std::string> repairedDirs = Removed(before.dirsToCreate, after.dirsToCreate);
  std::multiset<std::string> repairedFiles = Removed(before.filesToWrite, after.filesToWrite);
  std::multiset<std::string> repairedLinks;
  for (const std::string& path : Removed(before.dirPerms, after.dirPerms)) {
    repairedDirs.insert(path);
  }
  for (const std::string& path : Removed(before.filePerms, after.filePerms)) {
    repairedFiles.insert(path);
  }
  for (const std::string& path : Removed(before.links, after.links)) {
    // A target that a link cannot hold is never read back equal.
    for (const StoredRow& row : stored) {
      if (row.table == kLinks && row.path == path && !row.target.empty() &&
          row.target.find('\0') == std::string::npos) {
        repairedLinks.insert(path);
        break;
      }
    }
  }
  CheckNotListed(repairedDirs, {&again.dirsToCreate, &again.dirPerms}, "directory");
  CheckNotListed(repairedFiles, {&again.filesToWrite, &again.filePerms}, "file");
  CheckNotListed(repairedLinks, {&again.links}, "link");
}

// Records an absolute default for libFuzzer's crash files: the passes run
// inside the scratch folder, which a relative default would point into.
void AddArtifactPrefix(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) {
      return;
    }
  }
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return;
  }
  static std::string flag = std::string("-artifact_prefix=") + cwd.data() + "/";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, flag.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  norv::upgrader::SetLogSinkForTesting(DiscardLog);
  AddArtifactPrefix(argc, argv);
  const char* traceSetting = std::getenv("FUZZ_VALIDATOR_TRACE");
  trace = traceSetting != nullptr && *traceSetting != '\0' && *traceSetting != '0';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = norv::fuzz::MakeScratchDir();
  static const std::string root = [] {
    std::string path = scratch + "/root";
    FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0);
    return path;
  }();

  Options options;
  std::vector<Row> rows;
  if (!ReadInput(data, size, root, options, rows)) {
    return 0;
  }

  Db db;
  FUZZ_CHECK(sqlite3_open(":memory:", &db.handle) == SQLITE_OK);
  CreateSchema(db.handle, options);
  InsertRows(db.handle, options, rows);
  NeutraliseLinks(db.handle, options, rows, root);
  const std::vector<StoredRow> stored = ReadBack(db.handle, options);
  CheckConfinement(stored, rows, root);
  const bool checkRepair = RepairIsCheckable(stored, rows, root);
  if (trace) {
    static const char* const kNames[] = {"dirs", "files", "links"};
    (void)std::fprintf(stderr, "root %s, prefix [%s]%s, repair checked: %s\n", root.c_str(),
                       Printable(options.prefix).c_str(), options.validateWithPrefix ? " (validation too)" : "",
                       checkRepair ? "yes" : "no");
    for (const StoredRow& row : stored) {
      (void)std::fprintf(stderr, "  %s [%s]%s%s\n", kNames[row.table], Printable(row.path).c_str(),
                         row.table == kLinks ? " -> " : "", row.table == kLinks ? Printable(row.target).c_str() : "");
    }
  }

  norv::io::UniqueFd home(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FUZZ_CHECK(home.Valid());
  FUZZ_CHECK(::chdir(root.c_str()) == 0);
  BuildTree(rows, root);
  const mode_t savedMask = ::umask(options.umask);
  RunPasses(db.handle, options, stored, checkRepair);
  ::umask(savedMask);
  FUZZ_CHECK(::fchdir(home.Get()) == 0);

  norv::fuzz::ClearDirectory(root);
  return 0;
}
