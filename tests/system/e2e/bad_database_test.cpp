// Bad package databases, each packed by fwpack pack as inner file 4 beside
// the built treemend and SQLite library and run through fwpilot on the small
// device: files that are no database, missing tables and columns, tables
// that are views or virtual tables, NULLs and wrong types, an uppercase
// digest, a corrupt page, content that is no xz, decodes to more than its
// row's size or needs more than the decoder's 16 MiB. Each is a clear
// failure (treemend exits 1, the driver says so and keeps its marker) and no
// file is left truncated: every listed file holds its whole old or its whole
// new content.
#include <sqlite3.h>

#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenes/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr char kApp[] = "/opt/faultdemo/etc/app.conf";
constexpr char kTool[] = "/opt/faultdemo/bin/tool";
constexpr char kBlob[] = "/opt/faultdemo/data/blob.bin";
constexpr char kLink[] = "/opt/faultdemo/lib/libx.so.1";

// The tables again without constraints or column types, so that a value
// keeps whatever type and NULL it is given.
std::string Loosened(const std::string& table) {
  const std::string columns = table == "files"  ? "path, perm, sha1sum, size, file"
                              : table == "dirs" ? "path, perm"
                                                : "path, target";
  return "CREATE TABLE loose (" + columns + "); INSERT INTO loose SELECT " + columns + " FROM " + table +
         " ORDER BY rowid; DROP TABLE " + table + "; ALTER TABLE loose RENAME TO " + table + ";";
}

struct DatabaseCase {
  const char* name;
  enum { kSql, kBytes, kCorruptLastPage, kBigDictionary } kind;
  std::string edit;                  // kSql: statements; kBytes: the whole file
  std::vector<std::string> logged;   // treemend syslog lines, "priority message"
  std::vector<std::string> printed;  // lines of treemend's standard output
  bool untouched;                    // the validation failed, so nothing may change
};

void PrintTo(const DatabaseCase& c, std::ostream* os) { *os << c.name; }

const std::string kValidationFailed = "3 Unable to validate filesystem for repair";
const std::string kIncomplete = "3 Filesystem update incomplete";

std::vector<DatabaseCase> DatabaseCases() {
  std::string notADatabase;
  while (notADatabase.size() < 8192) {
    notADatabase += "This file is no SQLite database.\n";
  }
  return {
      {"NotAnSqliteFile",
       DatabaseCase::kBytes,
       notADatabase,
       {kValidationFailed, "7 SQL Error: file is not a database"},
       {},
       true},
      // A database with no tables at all. (An empty file cannot stand for
      // one: an empty last inner file is no inner file to the reader.)
      {"NoTables",
       DatabaseCase::kSql,
       "DROP TABLE dirs; DROP TABLE files; DROP TABLE links; VACUUM;",
       {kValidationFailed, "7 SQL Error: no such table: dirs"},
       {},
       true},
      {"MissingLinksTable",
       DatabaseCase::kSql,
       "DROP TABLE links;",
       {kValidationFailed, "7 SQL Error: no such table: links"},
       {},
       true},
      {"MissingDigestColumn",
       DatabaseCase::kSql,
       "ALTER TABLE files DROP COLUMN sha1sum;",
       {kValidationFailed, "7 SQL Error: no such column: files.sha1sum"},
       {},
       true},
      {"MissingPermColumnOfDirs",
       DatabaseCase::kSql,
       "ALTER TABLE dirs DROP COLUMN perm;",
       {kValidationFailed, "7 SQL Error: no such column: dirs.perm"},
       {},
       true},
      {"CorruptPage",
       DatabaseCase::kCorruptLastPage,
       "",
       {kValidationFailed, "7 SQL Error: database disk image is malformed"},
       {},
       true},
      // An entry that can never be repaired: its path reads as "".
      {"NullPath",
       DatabaseCase::kSql,
       Loosened("files") + "UPDATE files SET path = NULL WHERE path = '" + kApp + "';",
       {kIncomplete, "3 1 files were not updated"},
       {},
       false},
      {"NullDigest",
       DatabaseCase::kSql,
       Loosened("files") + "UPDATE files SET sha1sum = NULL WHERE path = '" + kBlob + "';",
       {kIncomplete, "3 1 files were not updated"},
       {std::string("Failed to verify ") + kBlob},
       false},
      {"NullLinkTarget",
       DatabaseCase::kSql,
       Loosened("links") + "UPDATE links SET target = NULL WHERE path = '" + kLink + "';",
       {kIncomplete, "3 1 links were not updated", std::string("7 ERROR: Unable to create ") + kLink},
       {},
       false},
      {"NullContent",
       DatabaseCase::kSql,
       Loosened("files") + "UPDATE files SET file = NULL WHERE path = '" + kTool + "';",
       {kIncomplete, "3 ERROR Code: 10", std::string("7 Failed to write  ") + kTool},
       {std::string("Failed to write ") + kTool},
       false},
      {"DigestAsInteger",
       DatabaseCase::kSql,
       Loosened("files") + "UPDATE files SET sha1sum = 12345 WHERE path = '" + kApp + "';",
       {kIncomplete, "3 1 files were not updated"},
       {std::string("Failed to verify ") + kApp},
       false},
      // Octal digits as a decimal number: 755 carries the sticky bit and never verifies.
      {"PermAsOctalText",
       DatabaseCase::kSql,
       Loosened("files") + "UPDATE files SET perm = '755' WHERE path = '" + kTool + "';",
       {kIncomplete, "3 1 files were not updated"},
       {std::string("Failed to repair permissions on ") + kTool},
       false},
      {"UppercaseDigest",
       DatabaseCase::kSql,
       "UPDATE files SET sha1sum = upper(sha1sum) WHERE path = '" + std::string(kApp) + "';",
       {kIncomplete, "3 1 files were not updated"},
       {std::string("Failed to verify ") + kApp},
       false},
      {"ContentNotXz",
       DatabaseCase::kSql,
       "UPDATE files SET file = CAST('plain text, not xz' AS BLOB) WHERE path = '" + std::string(kBlob) + "';",
       {kIncomplete, "3 ERROR Code: 7", std::string("7 Failed to write  ") + kBlob},
       {std::string("Failed to write ") + kBlob},
       false},
      {"ContentCutShort",
       DatabaseCase::kSql,
       "UPDATE files SET file = substr(file, 1, length(file) / 2) WHERE path = '" + std::string(kBlob) + "';",
       {kIncomplete, "3 ERROR Code: 10", std::string("7 Failed to write  ") + kBlob},
       {std::string("Failed to write ") + kBlob},
       false},
      // The blob decodes to more than the row's size: the decode stops there
      // and nothing is written, though the digest matches.
      {"ContentLongerThanItsSize",
       DatabaseCase::kSql,
       "UPDATE files SET size = 16 WHERE path = '" + std::string(kBlob) + "';",
       {kIncomplete, std::string("3 Content of ") + kBlob + " is longer than its size of 16 bytes",
        std::string("7 Failed to write  ") + kBlob},
       {std::string("Failed to write ") + kBlob},
       false},
      // Only plain tables are read: a view or a virtual table could yield
      // rows without end or run code of its own.
      {"FilesIsAView",
       DatabaseCase::kSql,
       "ALTER TABLE files RENAME TO real_files; CREATE VIEW files AS SELECT * FROM real_files;",
       {kValidationFailed, "7 SQL Error: files is a view, not a table"},
       {},
       true},
      {"LinksIsAVirtualTable",
       DatabaseCase::kSql,
       "CREATE VIRTUAL TABLE fts_links USING fts5(path, target); INSERT INTO fts_links SELECT path, target FROM links; "
       "DROP TABLE links; ALTER TABLE fts_links RENAME TO links;",
       {kValidationFailed, "7 SQL Error: links is a virtual table, not a plain table"},
       {},
       true},
      {"ContentNeedsMoreThan16MiB",
       DatabaseCase::kBigDictionary,
       "",
       {kIncomplete, "3 ERROR Code: 6", std::string("7 Failed to write  ") + kBlob},
       {std::string("Failed to write ") + kBlob},
       false},
  };
}

// Nine and a half MiB of content in one .xz stream whose 64 MiB dictionary
// (preset 9's) needs far more than the device's 16 MiB decoder limit.
struct BigBlob {
  std::string compressed;
  std::string sha1;
  uint64_t size = 0;
  std::string why;
};

const BigBlob& TheBigBlob() {
  static const BigBlob blob = [] {
    BigBlob made;
    auto build = [](const std::string& dir, std::string& why) {
      const std::string content = Filler("big-dictionary", (19u << 20) / 2, kFaultMix);
      lzma_options_lzma options;
      if (lzma_lzma_preset(&options, 1) != 0) {
        why = "no xz preset 1";
        return false;
      }
      options.dict_size = 64u << 20;
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::string out(content.size() + content.size() / 2 + (1 << 16), '\0');
      size_t written = 0;
      if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &written, out.size()) != LZMA_OK) {
        why = "xz encoding failed";
        return false;
      }
      out.resize(written);
      return WriteWholeFile(dir + "/blob.xz", out) && WriteWholeFile(dir + "/blob.sha1", Sha1Hex(content)) &&
             WriteWholeFile(dir + "/blob.size", std::to_string(content.size()));
    };
    const std::string dir = Prepared(kWorkDir, "big-dictionary", build, made.why);
    std::string size;
    if (!dir.empty() && ReadWholeFile(dir + "/blob.xz", made.compressed) &&
        ReadWholeFile(dir + "/blob.sha1", made.sha1) && ReadWholeFile(dir + "/blob.size", size)) {
      made.size = std::stoull(size);
    }
    return made;
  }();
  return blob;
}

bool PutBigBlob(const std::string& database, std::string& why) {
  const BigBlob& blob = TheBigBlob();
  if (!blob.why.empty()) {
    why = blob.why;
    return false;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "UPDATE files SET file = ?1, sha1sum = ?2, size = ?3 WHERE path = ?4;", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_blob(statement, 1, blob.compressed.data(), static_cast<int>(blob.compressed.size()),
                              SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_text(statement, 2, blob.sha1.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(blob.size)) == SQLITE_OK &&
            sqlite3_bind_text(statement, 4, kBlob, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
  if (!ok) {
    why = std::string("cannot put the large blob in: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

uint32_t BigEndian(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// Breaks the page type of the files table's last leaf, so that a full scan
// reads the first rows and then meets the damage.
bool CorruptLastLeaf(const std::string& database, std::string& why) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  uint32_t root = 0;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'files';", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    root = static_cast<uint32_t>(sqlite3_column_int(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::string bytes;
  if (root < 2 || !ReadWholeFile(database, bytes)) {
    why = "cannot find the files table in " + database;
    return false;
  }
  uint32_t pageSize = BigEndian(bytes, 16, 2);
  pageSize = pageSize == 1 ? 65536 : pageSize;
  const size_t rootAt = static_cast<size_t>(root - 1) * pageSize;
  if (static_cast<uint8_t>(bytes[rootAt]) != 0x05) {
    why = "the files table fits one page; it needs more rows to be damaged in the middle";
    return false;
  }
  const uint32_t lastLeaf = BigEndian(bytes, rootAt + 8, 4);   // the right-most child
  bytes[static_cast<size_t>(lastLeaf - 1) * pageSize] = 0x00;  // no valid page type
  return WriteWholeFile(database, bytes);
}

class BadDatabase : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(BadDatabase, FailsClearlyAndLeavesNoFileTruncated) {
  const DatabaseCase& c = GetParam();
  const SmallScene& scene = TheSmallScene();
  ASSERT_EQ(scene.why, "");
  const std::string dir = std::string(FAULT_WORK_DIR) + "/small/case-" + c.name;
  const std::string database = dir + ".db";
  std::string original;
  ASSERT_TRUE(ReadWholeFile(scene.database, original));
  ASSERT_TRUE(WriteWholeFile(database, c.kind == DatabaseCase::kBytes ? c.edit : original));
  std::string why;
  switch (c.kind) {
    case DatabaseCase::kSql:
      ASSERT_TRUE(RunSql(database, c.edit, why)) << why;
      break;
    case DatabaseCase::kCorruptLastPage:
      ASSERT_TRUE(CorruptLastLeaf(database, why)) << why;
      break;
    case DatabaseCase::kBigDictionary:
      ASSERT_TRUE(PutBigBlob(database, why)) << why;
      break;
    case DatabaseCase::kBytes:
      break;
  }
  const std::string package = dir + ".pkg";
  ASSERT_TRUE(
      PackFiles({scene.kernel, scene.dtb, BuiltBinary("treemend"), DeviceSqliteLibrary(), database}, package, why))
      << why;

  DeviceSandbox sandbox;
  StageTree(sandbox, scene.device);
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutHostFile(kUpload, package, 0644);
  RunOptions options;
  options.afterScript = ObserveScript(ListedPaths(scene.before, scene.after), ListedFolders(scene.before, scene.after));
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(Logged(result, "fwpilot", kErr, "Filesystem validator failed with status 1"))
      << Text(Trail(result, "fwpilot"));
  EXPECT_NE(result.FindChange(kMarker), nullptr) << "the marker must stay after a failed validator";
  // The record says why the validator stopped before the repair, not only
  // that it failed; a repair that went through names what it left instead.
  std::map<std::string, std::string> record = RunRecordMembers(result);
  EXPECT_EQ(record["error"] != "null", c.untouched) << record["error"];
  EXPECT_EQ(record["error_code"] != "null", c.untouched) << record["error_code"];
  const std::vector<std::string> trail = Trail(result, "treemend");
  for (const std::string& line : c.logged) {
    EXPECT_TRUE(Contains(trail, line)) << "missing \"" << line << "\" in\n" << Text(trail);
  }
  EXPECT_FALSE(Contains(trail, "6 Updated system"));
  for (const std::string& line : c.printed) {
    EXPECT_NE(result.stdoutText.find(line + "\n"), std::string::npos) << "missing \"" << line << "\" in\n"
                                                                      << result.stdoutText;
  }
  const Observation seen = ParseObservation(result.afterOutput);
  EXPECT_EQ(Text(TornEntries(scene.before, scene.after, seen)), "");
  EXPECT_TRUE(seen.dotFiles.empty()) << "a failed write left its temporary:\n" << Text(seen.dotFiles);
  if (c.untouched) {
    EXPECT_FALSE(Contains(trail, "6 Beginning filesystem update"));
    for (const auto& [path, entry] : seen.entries) {
      auto old = scene.before.find(path);
      EXPECT_EQ(Describe(entry), old == scene.before.end() ? "missing" : Describe(old->second)) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Package, BadDatabase, ::testing::ValuesIn(DatabaseCases()),
                         [](const ::testing::TestParamInfo<DatabaseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test::fault
