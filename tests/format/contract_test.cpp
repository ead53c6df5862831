// The facts host and device share hold together: every statement either side
// runs prepares on the schema fwpack writes, the named tables and columns are
// that schema's, and the dictionary cap decodes within the device's limit.
#include <lzma.h>
#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "format/sqlite_handles.h"
#include "format/xz_limits.h"

namespace norv::format {
namespace {

// Gives each test a fresh in-memory database with only kSchema applied. A test that needs the
// metadata, facts or delta tables adds them itself, and no other test sees them.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(":memory:", &raw);
    // Taken over before the result is checked, because SQLite usually hands out a connection even
    // when opening fails, and it must still be closed.
    db_.reset(raw);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_.get(), kSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
  }

  // Names a query's result gives, one per line, or the preparation's error.
  std::set<std::string> Names(const std::string& sql) {
    std::set<std::string> names;
    sqlite3_stmt* raw = nullptr;
    // On an error SQLite leaves the statement null, so the loop below is skipped and the caller
    // gets an empty set along with the recorded failure.
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
    const Statement statement(raw);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
      // The text belongs to SQLite and lasts only until the next step, so the set must take a
      // copy. A NULL in the first column would give a null pointer here, so queries must select a
      // column that has none.
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    }
    return names;
  }

  // Every statement prepares on the schema as it stands.
  void ExpectEachPrepares(std::initializer_list<const char*> statements) {
    for (const char* sql : statements) {
      SCOPED_TRACE(sql);
      sqlite3_stmt* raw = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
      const Statement statement(raw);
      // SQLite returns OK with a null statement for text that is empty or only a comment, so the
      // result code alone would let such a constant pass.
      EXPECT_NE(statement, nullptr);
    }
  }

  Connection db_;
};

// Preparing resolves every table and column a statement names without running it, so no parameters
// have to be bound and no rows are needed.
TEST_F(SchemaTest, EveryStatementPreparesOnTheSchemaFwpackWrites) {
  ExpectEachPrepares({kInsertDirectory, kInsertFile, kInsertLink, kScanDirectories, kScanFiles, kScanFilesUnder,
                      kScanLinks, kScanLinksUnder, kDirectoryPerm, kFileToWrite, kFileToWriteWhole, kFilePerm,
                      kLinkTarget});
}

TEST_F(SchemaTest, TheMetadataStatementsPrepareOnTheSchemaWithItsAdditions) {
  ASSERT_EQ(sqlite3_exec(db_.get(), kMetadataSchema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_.get());
  ExpectEachPrepares({kInsertDirectoryWithMetadata, kInsertFileWithMetadata, kInsertLinkWithOwner, kInsertXattr,
                      kInsertHardLink, kCopyFileRow, kCopyXattrRows, kFileRowid, kEntryXattrs, kHardLinkFile,
                      kHardLinkGroupOf});
}

// What fwpack writes has exactly the columns of the two-step schema, each
// table's, with the content last in files: a column after it would be read
// only by walking the blob's overflow pages.
TEST_F(SchemaTest, TheRecordedSchemaHasTheSameColumnsWithTheContentLast) {
  ASSERT_EQ(sqlite3_exec(db_.get(), kMetadataSchema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_.get());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  const Connection recorded(raw);
  ASSERT_EQ(sqlite3_exec(recorded.get(), kRecordedSchema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(recorded.get());
  // Describes each column as its name, type and NOT NULL flag, in the table's order. It uses
  // EXPECT because an ASSERT can only stand in a function that returns void.
  const auto columns = [](sqlite3* db, const std::string& table) {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    // The quotes around notnull are needed, as it is also an SQL keyword.
    const std::string sql = "SELECT name, type, \"notnull\" FROM pragma_table_info('" + table + "') ORDER BY cid;";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      names.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " " +
                      reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + " " +
                      std::to_string(sqlite3_column_int(statement, 2)));
    }
    // The raw statement has no owner here and is finalized by hand. Doing so with a null one,
    // after a failed preparation, has no effect.
    sqlite3_finalize(statement);
    return names;
  };
  for (const char* table : {kDirsTable, kFilesTable, kLinksTable, kXattrsTable, kHardLinksTable}) {
    SCOPED_TRACE(table);
    std::vector<std::string> twoStep = columns(db_.get(), table);
    std::vector<std::string> written = columns(recorded.get(), table);
    // A table that does not exist gives no rows instead of an error, so without this check two
    // missing tables would compare as equal. It also guards the call to back below.
    ASSERT_FALSE(written.empty());
    if (std::string(table) == kFilesTable) {
      // The position must be checked before the sort below loses it. The 1 at the end is the NOT
      // NULL flag.
      EXPECT_EQ(written.back(), std::string(kContentColumn) + " BLOB 1");
    }
    // Only the set of columns has to agree, not their order, so both lists are sorted before they
    // are compared.
    std::sort(twoStep.begin(), twoStep.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, twoStep);
  }
}

TEST_F(SchemaTest, TheFactStatementsPrepareOnTheFactsTable) {
  ASSERT_EQ(sqlite3_exec(db_.get(), kFactsSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
  EXPECT_EQ(Names(std::string("SELECT name FROM pragma_table_info('") + kFactsTable + "');"),
            (std::set<std::string>{"name", kFactValueColumn}));
  ExpectEachPrepares({kInsertFact, kReadFact});
}

TEST_F(SchemaTest, TheContentDeltaStatementsPrepareOnTheirTable) {
  ASSERT_EQ(sqlite3_exec(db_.get(), kContentDeltasSchema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_.get());
  EXPECT_EQ(Names(std::string("SELECT name FROM pragma_table_info('") + kContentDeltasTable + "');"),
            (std::set<std::string>{kPathColumn, kBaseSha1Column, kMethodColumn}));
  ExpectEachPrepares({kInsertContentDelta, kContentDeltaOf});
}

TEST_F(SchemaTest, TheMarkSetsTheNumbersBothSidesCompare) {
  ASSERT_EQ(sqlite3_exec(db_.get(), kMarkDatabase, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
  // The numbers are read back with the same statements the constants name, so a mark that sets one
  // value while the reader expects another fails here.
  for (const auto& [sql, expected] :
       {std::pair{kReadApplicationId, kApplicationId}, {kReadUserVersion, kFormatVersion}}) {
    SCOPED_TRACE(sql);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
    const Statement statement(raw);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement.get(), 0), expected);
  }
}

TEST_F(SchemaTest, TheNamedTablesAndColumnsAreTheSchemas) {
  // Comparing whole sets catches both a table in the schema that kTables lacks and a name in
  // kTables that the schema does not create.
  EXPECT_EQ(Names("SELECT name FROM sqlite_schema WHERE type = 'table';"),
            std::set<std::string>(std::begin(kTables), std::end(kTables)));
  static const struct {
    const char* table;
    std::set<std::string> columns;
  } cases[] = {
      {kDirsTable, {kPathColumn, kPermColumn}},
      {kFilesTable, {kPathColumn, kPermColumn, kSha1Column, kSizeColumn, kContentColumn}},
      {kLinksTable, {kPathColumn, kTargetColumn}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(std::string("SELECT name FROM pragma_table_info('") + c.table + "');"), c.columns) << c.table;
  }
}

// The decoder's memory for an LZMA2 stream with the given dictionary.
uint64_t DecoderMemory(uint32_t dictionarySize) {
  lzma_options_lzma options{};
  // lzma_lzma_preset returns false on success, hence the comparison with 0. The preset fills in
  // the other options, and only the dictionary size is then replaced.
  EXPECT_EQ(lzma_lzma_preset(&options, 0), 0);
  options.dict_size = dictionarySize;
  // liblzma reads the chain until an entry with LZMA_VLI_UNKNOWN, so the array must end with one.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder_memusage(filters);
}

TEST(XzLimitsTest, TheDictionaryCapDecodesWithinTheLimitAndTheNextSizeDoesNot) {
  // 16 shifted by 20 is 16777216 bytes, or 16 MiB. Fixing the number here means the limit cannot
  // be raised just to make a larger dictionary pass the checks below.
  EXPECT_EQ(kDecoderMemoryLimit, uint64_t{16} << 20);
  EXPECT_LE(DecoderMemory(kMaxDictionarySize), kDecoderMemoryLimit);
  // Preset 7's dictionary, the next size up, is what the cap keeps out.
  EXPECT_GT(DecoderMemory(kMaxDictionarySize * 2), kDecoderMemoryLimit);
}

}  // namespace
}  // namespace norv::format
