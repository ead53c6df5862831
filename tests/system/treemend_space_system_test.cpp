// treemend on the device: the space rule.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// The space rule: the update starts only when R + L <= F, with R the
// estimated growth, L the largest old copy of a file to be rewritten and F
// the free bytes on "/". A first run with a file far too large reads F from the refusal; then
// the largest file that fits goes ahead and one byte more is refused.

struct SpaceCase {
  const char* name;
  size_t oldSize;  // 0: the device lacks the file
};

const SpaceCase kSpaceCases[] = {
    {"MissingFile", 0},
    {"GrowingFile", size_t{200} * 1024},
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class SpaceRuleTest : public TreemendSystemTest, public ::testing::WithParamInterface<SpaceCase> {
 protected:
  struct Outcome {
    SandboxResult result;
    std::string blob;  // how the device describes the blob afterwards
  };

  Outcome RunWithBlobOf(size_t size) {
    const std::string content(size, 'n');
    const std::string database =
        BuildDatabase({Dir("/opt", 0755), Dir("/opt/space", 0755), File(kBlobPath, 0644, content)});
    DeviceSandbox sandbox;
    if (GetParam().oldSize > 0) {
      StageNodes(sandbox, {Dir("/opt/space", 0755), File(kBlobPath, 0644, OldContent())});
    }
    RunOptions options;
    options.rootSizeBytes = kSmallRoot;
    options.afterScript = std::string(kDescribe) + "describe " + kBlobPath + "\n";
    Outcome outcome;
    outcome.result = RunTreemend(sandbox, database, options);
    outcome.blob = outcome.result.afterOutput;
    return outcome;
  }

  std::string OldContent() const { return std::string(GetParam().oldSize, 'o'); }
  std::string OldState() const {
    return (GetParam().oldSize > 0 ? Described(File(kBlobPath, 0644, OldContent())) : Missing(kBlobPath)) + "\n";
  }
  // R + L for a new blob of size bytes: its growth over the old copy, plus
  // the old copy that stands beside it until the rename.
  uint64_t Needed(size_t size) const { return (size - GetParam().oldSize) + GetParam().oldSize; }
};

// The update goes ahead exactly when R + L fits in the free bytes: with a
// tenth to spare (a new 6 MiB file where 6.6 MiB are free), with little to
// spare, and not one byte over, where both numbers are reported.
TEST_P(SpaceRuleTest, GoesAheadExactlyWhenTheGrowthAndTheOldCopyFit) {
  // The probe: far too large for a 1 MiB root.
  const size_t probeSize = 4u << 20;
  Outcome probe = RunWithBlobOf(probeSize);
  EXPECT_EQ(probe.result.exitStatus, 1);
  unsigned long long freeBytes = 0;
  unsigned long long reported = 0;
  ASSERT_TRUE(ReadRefusal(probe.result, freeBytes, reported));
  EXPECT_EQ(reported, Needed(probeSize));
  ASSERT_GT(freeBytes, GetParam().oldSize + (64u << 10));
  ASSERT_LE(freeBytes, kSmallRoot);

  const size_t over = static_cast<size_t>(freeBytes) + 1;
  if (GetParam().oldSize > 0) {
    ASSERT_LE(over - GetParam().oldSize, freeBytes);  // R alone would fit: the old copy counts
  }
  Outcome refused = RunWithBlobOf(over);
  EXPECT_EQ(refused.result.exitStatus, 1);
  EXPECT_EQ(Logged(refused.result, kErr),
            (std::vector<std::string>{
                "Not enough free space to update file system",
                "Space Free: " + std::to_string(freeBytes) + "  Space Required: " + std::to_string(freeBytes + 1)}));
  EXPECT_FALSE(HasLine(Logged(refused.result, kInfo), "Beginning filesystem update"));
  EXPECT_EQ(refused.blob, OldState());
  if (GetParam().oldSize == 0) {
    EXPECT_TRUE(refused.result.changes.empty());
  }

  for (const size_t fits : {static_cast<size_t>(freeBytes * 10 / 11), static_cast<size_t>(freeBytes) - (64u << 10)}) {
    SCOPED_TRACE(fits);
    ASSERT_LE(Needed(fits), freeBytes);
    Outcome allowed = RunWithBlobOf(fits);
    EXPECT_EQ(allowed.result.exitStatus, 0) << Joined(LogTrail(allowed.result));
    EXPECT_EQ(Logged(allowed.result, kInfo),
              ProgressThatChanged({GetParam().oldSize > 0 ? "1 files rewritten" : "2 entries created"}));
    EXPECT_EQ(allowed.blob, Described(File(kBlobPath, 0644, std::string(fits, 'n'))) + "\n");
  }
}

// Files replaced with new content of the same size need no growth, only the
// room for one old copy beside its new one at a time. Two old files of s
// bytes leave 1.6 s free: enough for the rule (R + L = s) and for one new
// copy, not for two at once.
TEST_F(TreemendSystemTest, ReplacedFilesTakeTurnsInTheRoomForTheLargestFile) {
  const std::vector<Node> dirs = {Dir("/opt", 0755), Dir("/opt/space", 0755)};
  auto withFiles = [&](char fill, size_t size) {
    std::vector<Node> tree = dirs;
    tree.push_back(File("/opt/space/a.bin", 0644, std::string(size, fill)));
    tree.push_back(File("/opt/space/b.bin", 0644, std::string(size, fill)));
    return tree;
  };
  RunOptions options;
  options.rootSizeBytes = kSmallRoot;

  DeviceSandbox probeSandbox;
  SandboxResult probe = RunTreemend(probeSandbox, BuildDatabase(withFiles('p', 4u << 20)), options);
  unsigned long long emptyFree = 0;
  unsigned long long required = 0;
  ASSERT_TRUE(ReadRefusal(probe, emptyFree, required));
  const size_t pageSize = 4096;
  const size_t size = static_cast<size_t>(emptyFree * 5 / 18) / pageSize * pageSize;  // a 3.6th
  ASSERT_GT(size, 0u);

  const std::vector<Node> tree = withFiles('n', size);
  const std::vector<std::string> expected = {Described(tree[2]), Described(tree[3]),
                                             Holds("/opt/space", "a.bin b.bin")};
  DeviceSandbox sandbox;
  StageNodes(sandbox, withFiles('o', size));
  options.afterScript = DescribeScript(expected);
  SandboxResult result = RunTreemend(sandbox, BuildDatabase(tree), options);
  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(expected));
}

// A size that does not fit in 32 bits counts as 4294967295, not as what is
// left of it modulo 2^32 (100 and 0 here), so the small disk refuses it
// (the figure reported is that size as growth; the file replaces nothing).
TEST_F(TreemendSystemTest, SizeBeyond32BitsIsRefusedOnASmallDisk) {
  const std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/space", 0755),
                                  File(kBlobPath, 0644, std::string(100, 'b'))};
  for (const int64_t size : {(int64_t{1} << 32) + 100, int64_t{1} << 33}) {
    SCOPED_TRACE(size);
    const std::string database = BuildDatabase(tree);
    ASSERT_NE(database, "");
    ASSERT_EQ(EditDatabase(database, "UPDATE files SET size = " + std::to_string(size) + ";"), "");
    DeviceSandbox sandbox;
    RunOptions options;
    options.rootSizeBytes = kSmallRoot;
    options.afterScript = std::string(kDescribe) + "describe " + kBlobPath + "\n";
    SandboxResult result = RunTreemend(sandbox, database, options);
    EXPECT_EQ(result.exitStatus, 1);
    unsigned long long freeBytes = 0;
    unsigned long long required = 0;
    ASSERT_TRUE(ReadRefusal(result, freeBytes, required));
    EXPECT_EQ(required, 4294967295u);
    EXPECT_FALSE(HasLine(Logged(result, kInfo), "Beginning filesystem update"));
    EXPECT_EQ(result.afterOutput, Missing(kBlobPath) + "\n");
    EXPECT_TRUE(result.changes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SmallRoot, SpaceRuleTest, ::testing::ValuesIn(kSpaceCases),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test
