// treemend on the device: databases that try to do harm, an xz bomb and a
// planted rollback journal.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// An xz bomb: a row whose size says 4 KiB and whose few kilobytes of blob
// decode to 20 MiB. The decode stops at the size, whatever the digest says:
// with the digest of the 20 MiB the oversized file would otherwise be put
// in place, with another one 20 MiB would still be written first.

constexpr char kBombPath[] = "/opt/bomb/data.bin";
constexpr uint32_t kBombRowSize = 4096;

struct BombCase {
  const char* name;
  bool digestOfTheWholeContent;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

class XzBombTest : public TreemendSystemTest, public ::testing::WithParamInterface<BombCase> {};

TEST_P(XzBombTest, DecodeStopsAtTheRowsSize) {
  const std::string content(20u << 20, '\0');
  const std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/bomb", 0755), File(kBombPath, 0644, content)};
  const std::string database = BuildDatabase(tree);
  ASSERT_NE(database, "");
  std::string edit = "UPDATE files SET size = " + std::to_string(kBombRowSize);
  if (!GetParam().digestOfTheWholeContent) {
    edit += ", sha1sum = '" + Sha1Hex(std::string(kBombRowSize, '\0')) + "'";
  }
  ASSERT_EQ(EditDatabase(database, edit + ";"), "");
  ASSERT_LT(QueryInteger(database, "SELECT length(file) FROM files;"), 64 * 1024);

  const Node old = File(kBombPath, 0644, "the old data\n");
  const std::vector<std::string> expected = {Described(old), Holds("/opt/bomb", "data.bin")};
  DeviceSandbox sandbox;
  StageNodes(sandbox, {tree[1], old});
  RunOptions options;
  options.afterScript = DescribeScript(expected);
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> trail = LogTrail(result);
  EXPECT_TRUE(InOrder(trail, {"3 Content of " + std::string(kBombPath) + " is longer than its size of 4096 bytes",
                              "7 Failed to write  " + std::string(kBombPath), "3 1 files were not updated",
                              "3 Filesystem update incomplete"}))
      << Joined(trail);
  EXPECT_TRUE(HasLine(Lines(result.stdoutText), "Failed to write " + std::string(kBombPath))) << result.stdoutText;
  EXPECT_EQ(result.afterOutput, Joined(expected));
}

const BombCase kBombCases[] = {
    {"DigestOfTheWholeContent", true},
    {"DigestOfWhatTheSizeSays", false},
};

INSTANTIATE_TEST_SUITE_P(Bombs, XzBombTest, ::testing::ValuesIn(kBombCases),
                         [](const ::testing::TestParamInfo<BombCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A rollback journal that an unprivileged user planted at
// /tmp/filesystem.db-journal before the run (/tmp is world-writable). It
// holds every page of the attacker's database, which replaces a file and adds
// a set-user-ID root shell: SQLite would replay it into the verified database
// at the first read. The database is read as it was verified, and neither it
// nor the journal changes.
TEST_F(TreemendSystemTest, PlantedJournalIsNeverReplayed) {
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  std::vector<Node> attackerTree = kFaultTree;
  attackerTree[2] = File("/etc/demo/app.conf", 0644, "mode=attacker\n");
  attackerTree.push_back(File("/usr/lib/rootsh", 0755, "#!/bin/sh\nexec /bin/sh -p \"$@\"\n"));
  const std::string attacker = BuildDatabase(attackerTree);
  ASSERT_NE(attacker, "");
  ASSERT_EQ(EditDatabase(attacker, "UPDATE files SET perm = 2541 WHERE path = '/usr/lib/rootsh';"), "");  // 04755
  std::string journal;
  std::string why;
  ASSERT_TRUE(MakeHotJournal(attacker, journal, why)) << why;
  std::string databaseBytes;
  std::string journalBytes;
  ASSERT_TRUE(ReadWholeFile(database, databaseBytes));
  ASSERT_TRUE(ReadWholeFile(journal, journalBytes));

  std::vector<std::string> expected = DescribedTree(kFaultTree);
  expected.push_back(Missing("/usr/lib/rootsh"));
  DeviceSandbox sandbox;
  StageNodes(sandbox, {File("/etc/demo/app.conf", 0644, "mode=slow\n"), Removed("/etc/demo/extra.conf")});
  sandbox.PutHostFile("/tmp/filesystem.db-journal", journal, 0644);
  RunOptions options;
  options.beforeScript = "chown 65534:65534 /tmp/filesystem.db-journal\n";
  options.afterScript = DescribeScript(expected) +
                        "for f in /tmp/filesystem.db /tmp/filesystem.db-journal; do\n"
                        "  echo \"$f $(stat -c %u:%g \"$f\") $(sha1sum < \"$f\" | cut -c1-40)\"\n"
                        "done\n";
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  EXPECT_EQ(Logged(result, kInfo), ProgressThatChanged({"2 entries created", "1 files rewritten", "1 links set"}));
  EXPECT_EQ(result.afterOutput, Joined(expected) + "/tmp/filesystem.db 0:0 " + Sha1Hex(databaseBytes) + "\n" +
                                    "/tmp/filesystem.db-journal 65534:65534 " + Sha1Hex(journalBytes) + "\n");
}

}  // namespace
}  // namespace norv::test
