/*
 * Feeds a database's counted rows into one SHA-256 stream. ComputeStateDigest reads the
 * application id, starts the stream and runs DigestTable over CountedTables in list order. For
 * each table, DigestTable writes the name, checks the table's kind, then steps through the query
 * TableQuery builds and passes each value to StreamDigest. Every failure returns false up the
 * chain with error set. The stream's tags, lengths and order are the encoding itself, so changing
 * any of them changes the digest of an unchanged database.
 */
#include "format/state_digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "format/database_schema.h"
#include "format/hex_digest.h"
#include "format/sqlite_handles.h"

namespace norv::format {
namespace {

// What the stream begins with: the encoding's name and version, so that a
// later encoding can never give the digest of an earlier one.
constexpr char kStreamTag[] = "NRVSTAT1";

// The value tags: one byte before each value, by its SQLite storage class.
enum Tag : uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };
// Before each row, and after a table's last row.
constexpr uint8_t kRowFollows = 1;
constexpr uint8_t kTableEnds = 0;

// One table as it counts: its columns in the order they are encoded. The
// recorded ones count only in a marked database.
struct TableColumns {
  const char* table;
  bool optional;  // absent means no rows; only looked at in a marked database
  std::vector<const char*> columns;
  // In an unmarked database these are still selected, as NULL, so a row has the same number of
  // values either way: seven for kFilesTable.
  std::vector<const char*> recorded;
};

// The order of tables and of columns here is part of the encoding. The last two tables have only
// recorded columns, so an unmarked database adds just their names and end bytes.
const std::vector<TableColumns>& CountedTables() {
  static const std::vector<TableColumns> tables = {
      {kDirsTable, false, {kPathColumn, kPermColumn}, {kUidColumn, kGidColumn, kModeColumn}},
      {kFilesTable, false, {kPathColumn, kPermColumn, kSha1Column, kSizeColumn}, {kUidColumn, kGidColumn, kModeColumn}},
      {kLinksTable, false, {kPathColumn, kTargetColumn}, {kUidColumn, kGidColumn}},
      {kXattrsTable, true, {}, {kPathColumn, kXattrNameColumn, kXattrValueColumn}},
      {kHardLinksTable, true, {}, {kPathColumn, kHardLinkFileColumn}},
  };
  return tables;
}

class StreamDigest {
 public:
  [[nodiscard]] bool Start() { return digest_.Start() && Bytes(kStreamTag, sizeof kStreamTag - 1); }
  [[nodiscard]] bool Byte(uint8_t value) { return Bytes(&value, 1); }
  // Most significant byte first, whatever the machine's byte order: 258 ends in the bytes 1, 2
  // after six zeros.
  [[nodiscard]] bool Number(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<uint8_t>(value);
      value >>= 8;
    }
    return Bytes(bytes, sizeof bytes);
  }
  // The length goes before the data so that neighbouring values can't run together: "ab" then "c"
  // differs from "a" then "bc". The text "ab" takes 11 bytes: the tag 3, eight bytes holding 2,
  // then the two letters.
  [[nodiscard]] bool Counted(Tag tag, const void* data, size_t count) {
    return Byte(tag) && Number(count) && Bytes(data, count);
  }
  // Column index of the current row of statement.
  [[nodiscard]] bool Value(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
      case SQLITE_INTEGER:
        return Byte(kInteger) && Number(static_cast<uint64_t>(sqlite3_column_int64(statement, index)));
      case SQLITE_FLOAT: {
        const double real = sqlite3_column_double(statement, index);
        uint64_t bits = 0;
        // The bits are copied as they are, so no rounding or text formatting can affect the
        // digest.
        std::memcpy(&bits, &real, sizeof bits);
        return Byte(kReal) && Number(bits);
      }
      case SQLITE_TEXT: {
        // Fetch the text before its byte count: this call may convert the value to UTF-8, and the
        // count must be that of the converted text.
        const unsigned char* text = sqlite3_column_text(statement, index);
        return text != nullptr && Counted(kText, text, static_cast<size_t>(sqlite3_column_bytes(statement, index)));
      }
      case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(statement, index);
        const size_t count = static_cast<size_t>(sqlite3_column_bytes(statement, index));
        // SQLite gives a null pointer for a zero-length blob, so null is a failure only when the
        // count is not zero.
        return (blob != nullptr || count == 0) && Counted(kBlob, blob, count);
      }
      default:
        return Byte(kNull);
    }
  }
  [[nodiscard]] bool Finish(std::string& hex) { return digest_.Finish(hex); }

 private:
  [[nodiscard]] bool Bytes(const void* data, size_t count) { return count == 0 || digest_.Update(data, count); }

  HexDigest digest_{EVP_sha256()};
};

// A quote inside name is not doubled, so name must not contain one.
std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

bool Prepare(sqlite3* db, const std::string& sql, Statement& statement, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    error = sqlite3_errmsg(db);
    return false;
  }
  statement.reset(raw);
  return true;
}

bool SingleInteger(sqlite3* db, const char* sql, sqlite3_int64& value, std::string& error) {
  Statement statement;
  if (!Prepare(db, sql, statement, error)) {
    return false;
  }
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return false;
  }
  value = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// The kind of the table named table ("" when there is none).
bool TableKind(sqlite3* db, const char* table, std::string& kind, std::string& error) {
  Statement statement;
  if (!Prepare(db, kTableType, statement, error) ||
      sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK) {
    // A failed Prepare has already filled error; an empty one means the bind failed. This relies
    // on error being empty on entry.
    error = error.empty() ? sqlite3_errmsg(db) : error;
    return false;
  }
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(statement.get(), 0) : nullptr;
  kind = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return true;
}

bool HasColumn(sqlite3* db, const char* table, const char* column, bool& has, std::string& error) {
  Statement statement;
  if (!Prepare(db, kTableColumns, statement, error) ||
      sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK) {
    error = error.empty() ? sqlite3_errmsg(db) : error;
    return false;
  }
  has = false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement.get(), 0);
    // SQLite column names ignore case, hence the comparison. The loop runs on after a match, so a
    // later step error is still reported.
    has = has || (name != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(name), column) == 0);
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// The sorted query of one table: every counted column, NULL for one the
// table lacks, in bytewise order of all of them.
bool TableQuery(sqlite3* db, const TableColumns& table, bool marked, std::string& sql, std::string& error) {
  std::string select;
  std::string order;
  std::vector<const char*> columns = table.columns;
  columns.insert(columns.end(), table.recorded.begin(), table.recorded.end());
  for (size_t i = 0; i < columns.size(); ++i) {
    bool has = false;
    // Recorded columns come after the first table.columns.size() entries and are looked up only
    // when marked. The lookup matters because SQLite may take an unknown double-quoted name for a
    // string literal instead of failing.
    if ((marked || i < table.columns.size()) && !HasColumn(db, table.table, columns[i], has, error)) {
      return false;
    }
    select += (i == 0 ? "" : ", ") + (has ? Quoted(columns[i]) : std::string("NULL"));
    if (has) {
      // The explicit collation overrides one declared on the column, such as NOCASE, under which
      // names differing only in case would tie and could come in either order.
      order += (order.empty() ? "" : ", ") + Quoted(columns[i]) + " COLLATE BINARY";
    }
  }
  // With no column present there is nothing to sort by, and every row is all NULL, so order can't
  // matter.
  sql = "SELECT " + select + " FROM " + Quoted(table.table) + (order.empty() ? "" : " ORDER BY " + order) + ";";
  return true;
}

bool Ended(StreamDigest& digest, std::string& error) {
  if (!digest.Byte(kTableEnds)) {
    error = "SHA-256 failed";
    return false;
  }
  return true;
}

bool DigestTable(sqlite3* db, const TableColumns& table, bool marked, StreamDigest& digest, std::string& error) {
  if (!digest.Counted(kText, table.table, std::strlen(table.table))) {
    error = "SHA-256 failed";
    return false;
  }
  if (table.optional && !marked) {
    return Ended(digest, error);
  }
  std::string kind;
  if (!TableKind(db, table.table, kind, error)) {
    return false;
  }
  // An absent optional table encodes exactly like an empty one.
  if (kind.empty() && table.optional) {
    return Ended(digest, error);
  }
  if (kind != "table") {
    error = kind.empty() ? std::string("no such table: ") + table.table
                         : std::string(table.table) + " is a " + kind + ", not a plain table";
    return false;
  }
  std::string sql;
  Statement rows;
  if (!TableQuery(db, table, marked, sql, error) || !Prepare(db, sql, rows, error)) {
    return false;
  }
  const int count = sqlite3_column_count(rows.get());
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    bool ok = digest.Byte(kRowFollows);
    for (int i = 0; ok && i < count; ++i) {
      ok = digest.Value(rows.get(), i);
    }
    if (!ok) {
      error = "SHA-256 failed";
      return false;
    }
  }
  // The loop also stops on an error; without this check a partly read table would be digested as
  // if complete.
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return Ended(digest, error);
}

}  // namespace

bool ComputeStateDigest(sqlite3* db, std::string& hex, std::string& error) {
  sqlite3_int64 applicationId = 0;
  StreamDigest digest;
  if (!SingleInteger(db, kReadApplicationId, applicationId, error)) {
    return false;
  }
  if (!digest.Start()) {
    error = "SHA-256 failed";
    return false;
  }
  const bool marked = applicationId == kApplicationId;
  for (const TableColumns& table : CountedTables()) {
    if (!DigestTable(db, table, marked, digest, error)) {
      return false;
    }
  }
  std::string result;
  if (!digest.Finish(result)) {
    error = "SHA-256 failed";
    return false;
  }
  hex = std::move(result);
  return true;
}

}  // namespace norv::format
