/*
 * Runs CreateMarkerFile on real entries in a scratch folder: a missing file is created empty, an
 * existing one keeps its content, and links, folders and FIFOs are refused with a reason. The
 * second test plants its entries first, tries the whole table on them, and only then looks for
 * side effects.
 */
#include "device/marker_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_test.h"

namespace norv::upgrader {
namespace {

class MarkerFile : public test::ScratchTest {
 protected:
  static bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
};

TEST_F(MarkerFile, CreatesAnEmptyFileOrKeepsAnExistingOne) {
  std::string reason = "untouched";
  ASSERT_TRUE(CreateMarkerFile(Path("marker"), reason));
  EXPECT_EQ(ReadAll(Path("marker")), "");
  // The reason is written on failure only, so success leaves the caller's text in place.
  EXPECT_EQ(reason, "untouched");

  MakeFile("kept", "content\n", 0400);
  ASSERT_TRUE(CreateMarkerFile(Path("kept"), reason));
  EXPECT_EQ(ReadAll(Path("kept")), "content\n");
}

// Nothing planted at the path or in place of its folder is followed, opened
// for writing or waited on; the target of a link stays as it was.
TEST_F(MarkerFile, RefusesLinksFifosAndFoldersWithoutTouchingThem) {
  MakeFile("target", "original\n");
  MakeDirectory("folder");
  MakeLink("to-file", Path("target"));
  MakeLink("dangling", Path("created-through-link"));
  MakeLink("to-folder", Path("folder"));
  // Nobody reads this FIFO, so a blocking open for writing would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0666), 0);
  MakeDirectory("a-folder");
  // A fault in the containing folder is reported as "folder PATH: " and its cause, a fault in the
  // entry itself as the bare cause. A name without a folder and a path ending in a slash are
  // refused as paths.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {Path("to-file"), "it is a symbolic link"},
      {Path("dangling"), "it is a symbolic link"},
      {Path("fifo"), "it is not a regular file"},
      {Path("a-folder"), "Is a directory"},
      {Path("to-folder") + "/marker", "folder " + Path("to-folder") + ": it is a symbolic link"},
      {Path("missing") + "/marker", "folder " + Path("missing") + ": No such file or directory"},
      {Path("target") + "/marker", "folder " + Path("target") + ": Not a directory"},
      {"marker", "not a file path"},
      {Path("folder") + "/", "not a file path"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(CreateMarkerFile(c.path, reason)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  EXPECT_EQ(ReadAll(Path("target")), "original\n");
  EXPECT_FALSE(Exists(Path("created-through-link")));
  EXPECT_EQ(List(Path("folder")), std::vector<std::string>{});
  EXPECT_EQ(LinkTarget(Path("to-file")), Path("target"));
}

}  // namespace
}  // namespace norv::upgrader
