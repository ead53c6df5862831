// treemend on the device with a full database as fwpack builds it by
// default: small files compressed together in groups, identical files
// sharing one content. The tree is written from nothing; a member that
// decodes to other bytes fails alone; a database not marked as version 2
// is read as one whose rows carry their own content.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// Distinct small files (one group), copies of one small file and of one
// file too large to be grouped (each sharing the first one's content).
std::vector<Node> StoredOnceTree() {
  std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/many", 0755), Dir("/opt/big", 0755)};
  for (int i = 0; i < 30; ++i) {
    std::string text;
    for (int line = 0; line <= i * 7; ++line) {
      text +=
          "setting" + std::to_string(i) + "." + std::to_string(line) + " = value " + std::to_string(line * i) + "\n";
    }
    tree.push_back(File("/opt/many/f" + std::to_string(10 + i), 0644, text));
  }
  for (int i = 0; i < 5; ++i) {
    tree.push_back(File("/opt/many/copy" + std::to_string(i), 0600, "one text in many files\n"));
  }
  std::string large;
  for (int line = 0; large.size() < size_t{100} * 1024; ++line) {
    large += "line " + std::to_string(line * 7919 % 100003) + " of a large file\n";
  }
  tree.push_back(File("/opt/big/first", 0644, large));
  tree.push_back(File("/opt/big/second", 0644, large));
  return tree;
}

struct StoredCase {
  const char* name;
  std::vector<std::string> build;  // options of fwpack db
  std::string sql;                 // edit of the database
  int exitStatus;
  // The files the run leaves missing (the rest as the tree has them).
  std::vector<std::string> missing;
};

// A row of a database that gives every file its own content, listed as a
// group's member too: only a database marked as version 2 reads the list.
const std::string kWrongPlace = "INSERT INTO grouped_files (path, grp, offset) VALUES ('/opt/many/f12', 7, 0);";

const std::vector<std::string> kPerFile = {"--content-per-file"};

const StoredCase kStoredCases[] = {
    {"WrittenFromNothing", {}, "", 0, {}},
    // Its bytes are another member's tail: the digest check refuses them.
    {"MemberAtAWrongPlaceFailsAlone",
     {},
     "UPDATE grouped_files SET offset = offset + 1 WHERE path = '/opt/many/f17';",
     1,
     {"/opt/many/f17"}},
    {"SharedContentOfAMissingRowFailsAlone",
     {},
     "UPDATE shared_content SET file = '/opt/none' WHERE path = '/opt/big/second';",
     1,
     {"/opt/big/second"}},
    // Marked version 1: rows without content of their own are a delta's,
    // for a base this device is not at, so nothing is written.
    {"MarkedVersion1IsADeltaForAnotherBase", {}, "PRAGMA user_version = 1;", 1, {"*"}},
    {"MarkedVersion1ReadsTheRowsOwnContent", kPerFile, kWrongPlace, 0, {}},
    {"UnmarkedReadsTheRowsOwnContent", kPerFile, kWrongPlace + "PRAGMA application_id = 0;", 0, {}},
    {"MarkedVersion2ReadsTheList", kPerFile, kWrongPlace + "PRAGMA user_version = 2;", 1, {"/opt/many/f12"}},
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredContentTest : public TreemendSystemTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredContentTest, WritesEachFileFromWhereItsContentIsStored) {
  const StoredCase& c = GetParam();
  const std::vector<Node> tree = StoredOnceTree();
  const std::string database = BuildDatabase(tree, c.build);
  ASSERT_NE(database, "");
  if (!c.sql.empty()) {
    ASSERT_EQ(EditDatabase(database, c.sql), "");
  }
  std::vector<std::string> expected;
  for (const Node& node : tree) {
    const bool missing =
        node.kind == 'f' && !c.missing.empty() &&
        (c.missing.front() == "*" || std::find(c.missing.begin(), c.missing.end(), node.path) != c.missing.end());
    const bool noFolder =
        node.kind == 'd' && !IsHostDirectory(node.path) && !c.missing.empty() && c.missing.front() == "*";
    expected.push_back(missing || noFolder ? Missing(node.path) : Described(node));
  }
  RunOptions options;
  options.afterScript = DescribeScript(expected);
  DeviceSandbox sandbox;
  SandboxResult result = RunTreemend(sandbox, database, options);
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.stdoutText;
  EXPECT_EQ(result.afterOutput, Joined(expected)) << Joined(LogTrail(result));
  if (c.exitStatus == 0) {
    EXPECT_EQ(Logged(result, kErr), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoredContentTest, ::testing::ValuesIn(kStoredCases),
                         [](const ::testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test
