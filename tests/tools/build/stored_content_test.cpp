// Content stored once for many rows: identical files sharing the first
// one's content, small files compressed together in groups. Each tree is
// built at several job counts (the same bytes every time) and every row is
// written back by the device's own reader, in the rows' order (one decoder
// per group) and against it (each group started again).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "format/database_schema.h"
#include "tests/support/sqlite_query.h"
#include "tests/tools/db_test_support.h"
#include "tools/build/db_builder.h"
#include "validator/content_lookup.h"
#include "validator/log.h"

namespace norv::tools {
namespace {

using norv::test::ThumbLibrary;
using norv::test::Words;

constexpr uint64_t kMemberLimit = 1024;  // grouped at most, by lstat size
constexpr uint64_t kGroupLimit = 4096;   // a group closes once its members reach it

void DropLog(int /*priority*/, const std::string& /*message*/) {}

struct TreeCase {
  const char* name;
  std::map<std::string, std::string> files;                    // name below the root -> content
  std::vector<std::pair<std::string, std::string>> hardLinks;  // new name, existing name
  uint64_t grouped;
  uint64_t shared;
  int64_t groups;
  int version;
};

std::vector<TreeCase> Cases() {
  const std::string same = Words(300, 1);
  const std::string large = Words(5000, 2);
  // Over two groups: the second one's members are all shared, so it is not stored.
  TreeCase identical{"identical", {}, {}, 1, 21, 1, 2};
  for (int i = 0; i < 20; ++i) {
    identical.files["same" + std::to_string(100 + i)] = same;
  }
  identical.files["large1"] = large;
  identical.files["large2"] = large;
  identical.files["large3"] = large;
  return {
      {"empty tree", {}, {}, 0, 0, 0, 1},
      {"tiny", {{"one", "x"}}, {}, 1, 0, 1, 2},
      {"empty files", {{"a", ""}, {"b", ""}, {"c", "c"}}, {}, 2, 1, 1, 2},
      identical,
      // 1024 + 1024 + 1024 + 1024 closes the first group at "d"; the member
      // limit itself is grouped, one byte more is not; ARM code and text of
      // one group go to streams of their own.
      {"limits",
       {{"a", Words(kMemberLimit, 3)},
        {"b", Words(kMemberLimit, 4)},
        {"c", ThumbLibrary(kMemberLimit, 5)},
        {"d", Words(kMemberLimit, 6)},
        {"e", Words(kMemberLimit + 1, 7)},
        {"f", ThumbLibrary(700, 8)},
        {"g", Words(10, 9)}},
       {},
       6,
       0,
       4,
       2},
      // A file of two names keeps a blob of its own, which its later name copies.
      {"hard link", {{"linked", Words(200, 10)}, {"other", Words(200, 11)}}, {{"second", "linked"}}, 1, 0, 1, 2},
  };
}

class StoredContentTree : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    upgrader::SetLogSinkForTesting(DropLog);
  }
  void TearDown() override {
    upgrader::SetLogSinkForTesting(nullptr);
    ScratchTest::TearDown();
  }

  void MakeTree(const TreeCase& c) {
    tree_ = Path(std::string("root-") + std::to_string(++trees_));
    norv::test::MakeFolder(tree_);
    for (const auto& [name, content] : c.files) {
      norv::test::WriteFile(tree_ + "/" + name, content);
    }
    for (const auto& [name, existing] : c.hardLinks) {
      ASSERT_EQ(::link((tree_ + "/" + existing).c_str(), (tree_ + "/" + name).c_str()), 0);
    }
  }

  std::string Build(const std::string& out, unsigned jobs, DbBuildSummary& summary) {
    DbBuildOptions options;
    options.jobs = jobs;
    options.storeOnce = true;
    options.groupedFileLimit = kMemberLimit;
    options.groupSize = kGroupLimit;
    options.allRoot = true;
    std::string error;
    EXPECT_TRUE(BuildDatabase(tree_, out, options, summary, error)) << error;
    return norv::test::FileContent(out);
  }

  // Writes the row of devicePath as the repair does; "" when it fails.
  std::string WriteBack(upgrader::ContentLookup& lookup, const std::string& devicePath, uint32_t size) {
    bool found = false;
    EXPECT_TRUE(lookup.Rows().Find(devicePath, found));
    EXPECT_TRUE(found) << devicePath;
    upgrader::ContentLookup::Located content;
    EXPECT_TRUE(lookup.Locate(devicePath, content));
    io::AtomicFile file;
    uint64_t decoded = 0;
    const std::string target = Path("written");
    if (!lookup.Decode(target, 0644, content, size, file, decoded) || !file.Rename()) {
      return "";
    }
    EXPECT_EQ(decoded, size);
    return norv::test::FileContent(target);
  }

  std::string tree_;
  int trees_ = 0;
};

TEST_F(StoredContentTree, EveryRowIsWrittenBackInAnyOrderAndTheBytesDoNotDependOnJobs) {
  for (const TreeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    MakeTree(c);
    DbBuildSummary summary;
    const std::string one = Build(Path("j1.db"), 1, summary);
    EXPECT_EQ(summary.grouped, c.grouped);
    EXPECT_EQ(summary.shared, c.shared);
    for (unsigned jobs : {4u, 16u}) {
      DbBuildSummary again;
      EXPECT_TRUE(Build(Path("j.db"), jobs, again) == one) << "database at -j " << jobs << " differs from -j 1";
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Path("j1.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(norv::test::QueryInteger(Path("j1.db"), "PRAGMA user_version"), c.version);
    EXPECT_EQ(norv::test::QueryInteger(Path("j1.db"), "SELECT count(*) FROM content_groups"), c.groups);
    upgrader::ContentLookup lookup(db, format::kFileToWrite, format::kFileToWriteWhole);
    std::string why;
    ASSERT_TRUE(lookup.ReadStoredContent(why)) << why;
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : c.files) {
      expected["/" + name] = content;
    }
    for (const auto& [name, existing] : c.hardLinks) {
      expected["/" + name] = c.files.at(existing);
    }
    std::vector<std::string> inOrder;
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT path FROM files ORDER BY rowid", -1, &rows, nullptr), SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      inOrder.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
    }
    sqlite3_finalize(rows);
    EXPECT_EQ(inOrder.size(), expected.size());
    std::vector<std::string> reversed(inOrder.rbegin(), inOrder.rend());
    for (const std::vector<std::string>* order : {&inOrder, &reversed}) {
      for (const std::string& path : *order) {
        SCOPED_TRACE(path);
        const std::string& content = expected[path];
        EXPECT_TRUE(WriteBack(lookup, path, static_cast<uint32_t>(content.size())) == content)
            << "written content differs";
      }
    }
    sqlite3_close_v2(db);  // closed once the lookup's statements go
  }
}

// The places a row names that cannot be right: each fails that file's write
// alone (the digest check catches what decodes to other bytes).
TEST_F(StoredContentTree, ABrokenPlaceFailsThatFileAlone) {
  TreeCase c{
      "tree", {{"a", Words(500, 1)}, {"b", Words(500, 2)}, {"c", Words(500, 1)}, {"d", Words(400, 3)}}, {}, 0, 0, 0, 0};
  MakeTree(c);
  static const struct {
    const char* name;
    const char* edit;
    const char* broken;
  } edits[] = {
      {"member past the group's end", "UPDATE grouped_files SET offset = 100000 WHERE path = '/d'", "/d"},
      {"member of a missing group", "UPDATE grouped_files SET grp = 99 WHERE path = '/d'", "/d"},
      {"member across the group's end", "UPDATE grouped_files SET offset = offset + 1 WHERE path = '/d'", "/d"},
      {"reference to a row without content", "UPDATE shared_content SET file = '/none' WHERE path = '/c'", "/c"},
      {"reference to a reference",
       "INSERT INTO shared_content (path, file) VALUES ('/b', '/c'); DELETE FROM grouped_files WHERE path = '/b'",
       "/b"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    DbBuildSummary summary;
    ASSERT_NE(Build(Path("edited.db"), 2, summary), "");
    ASSERT_EQ(summary.shared, 1u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("edited.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, e.edit, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    upgrader::ContentLookup lookup(db, format::kFileToWrite, format::kFileToWriteWhole);
    std::string why;
    ASSERT_TRUE(lookup.ReadStoredContent(why)) << why;
    for (const auto& [name, content] : c.files) {
      const std::string path = "/" + name;
      SCOPED_TRACE(path);
      const std::string written = WriteBack(lookup, path, static_cast<uint32_t>(content.size()));
      EXPECT_EQ(written == content, path != e.broken);
    }
    sqlite3_close_v2(db);  // closed once the lookup's statements go
  }
}

TEST_F(StoredContentTree, ATableOfTheseNamesMustBeAPlainTable) {
  TreeCase c{"tree", {{"a", "a"}}, {}, 0, 0, 0, 0};
  MakeTree(c);
  DbBuildSummary summary;
  Build(Path("view.db"), 1, summary);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("view.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE grouped_files RENAME TO kept;"
                         "CREATE VIEW grouped_files AS SELECT * FROM kept;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  upgrader::ContentLookup lookup(db, format::kFileToWrite, format::kFileToWriteWhole);
  std::string why;
  EXPECT_FALSE(lookup.ReadStoredContent(why));
  EXPECT_NE(why.find("grouped_files is not a plain table"), std::string::npos) << why;
  sqlite3_close_v2(db);  // closed once the lookup's statements go
}

}  // namespace
}  // namespace norv::tools
