#include "tools/build/device_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_test.h"

namespace norv::tools {
namespace {

TEST(DeviceTableTest, ReadsFileAndDirectoryLinesAndSkipsCommentsAndBlankLines) {
  const std::string text =
      "# name type mode uid gid major minor start inc count\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "/bin/busybox f 4755 0 0 - - - - -\n"
      "/var/lib/svc/ d 02770 1000 1001 - - - - -\r\n"
      "/etc/shadow\tf\t0\t0\t42\t-\t-\t-\t-\t-\n"
      "/home//../x c 600 0 0 5 1 0 1 4";  // a device line is checked as strictly
  DeviceTable table;
  std::string error;
  ASSERT_FALSE(ParseDeviceTable("table.txt", text, table, error));
  EXPECT_EQ(error.rfind("table.txt:8: ", 0), 0u) << error;

  ASSERT_TRUE(ParseDeviceTable("table.txt", text.substr(0, text.rfind('\n') + 1), table, error)) << error;
  EXPECT_EQ(table.fileName, "table.txt");
  ASSERT_EQ(table.lines.size(), 3u);
  const struct {
    size_t number;
    const char* path;
    char type;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
  } expected[] = {
      {5, "/bin/busybox", 'f', 04755, 0, 0},
      {6, "/var/lib/svc", 'd', 02770, 1000, 1001},
      {7, "/etc/shadow", 'f', 0, 0, 42},
  };
  for (size_t i = 0; i < table.lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.lines[i].number, expected[i].number);
    EXPECT_EQ(table.lines[i].path, expected[i].path);
    EXPECT_EQ(table.lines[i].type, expected[i].type);
    EXPECT_EQ(table.lines[i].mode, expected[i].mode);
    EXPECT_EQ(table.lines[i].uid, expected[i].uid);
    EXPECT_EQ(table.lines[i].gid, expected[i].gid);
  }
  EXPECT_TRUE(table.ignored.empty());
}

TEST(DeviceTableTest, OtherTypesAreNotedOncePerTypeInTheOrderMet) {
  DeviceTable table;
  std::string error;
  ASSERT_TRUE(ParseDeviceTable("t",
                               "/dev/null c 666 0 0 1 3 - - -\n"
                               "/dev/sda b 640 0 6 8 0 0 1 4\n"
                               "/dev/zero c 666 0 0 1 5 - - -\n"
                               "/etc f 755 0 0 - - - - -\n"
                               "/dev/tty c 666 0 5 5 0 - - -\n"
                               "/run/initctl p 600 0 0 - - - - -\n"
                               "/usr r 755 0 0 - - - - -\n",
                               table, error))
      << error;
  EXPECT_EQ(table.lines.size(), 1u);
  EXPECT_EQ(table.ignored,
            (std::vector<std::string>{
                "t:1: ignoring the c line for /dev/null and 2 more c lines: character devices cannot be stored",
                "t:2: ignoring the b line for /dev/sda: block devices cannot be stored",
                "t:6: ignoring the p line for /run/initctl: FIFOs cannot be stored",
                "t:7: ignoring the r line for /usr: only f and d lines are applied",
            }));
}

TEST(DeviceTableTest, RefusesAMalformedLineWithItsNumberAndReason) {
  static const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"/etc/passwd f 644 0 0", "expected 10 fields"},
      {"/etc/passwd f 644 0 0 - - - - - extra", "found 11"},
      {"etc/passwd f 644 0 0 - - - - -", "absolute path"},
      {"/etc/../passwd f 644 0 0 - - - - -", "absolute path"},
      {"/etc//passwd f 644 0 0 - - - - -", "absolute path"},
      {"/etc/./passwd f 644 0 0 - - - - -", "absolute path"},
      {"/etc/passwd x 644 0 0 - - - - -", "type x"},
      {"/etc/passwd ff 644 0 0 - - - - -", "type ff"},
      {"/etc/passwd f 648 0 0 - - - - -", "mode 648"},
      {"/etc/passwd f 17777 0 0 - - - - -", "mode 17777"},
      {"/etc/passwd f - 0 0 - - - - -", "mode -"},
      {"/etc/passwd f 644 root 0 - - - - -", "names are not looked up"},
      {"/etc/passwd f 644 0 -1 - - - - -", "uid and gid"},
      {"/etc/passwd f 644 4294967295 0 - - - - -", "below 4294967295"},
      {"/etc/passwd f 644 0 0 - x - - -", "field 7 (x)"},
      {"/dev/tty c 666 0 0 5 0 - - 0x4", "field 10 (0x4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DeviceTable table;
    table.fileName = "untouched";
    std::string error;
    EXPECT_FALSE(
        ParseDeviceTable("dt.txt", std::string("# header\n/etc f 755 0 0 - - - - -\n") + c.line + "\n", table, error));
    EXPECT_EQ(error.rfind("dt.txt:3: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(table.fileName, "untouched");
  }
}

TEST(DeviceTableTest, APathGivenTwiceIsRefused) {
  DeviceTable table;
  std::string error;
  EXPECT_FALSE(ParseDeviceTable("dt", "/etc f 755 0 0 - - - - -\n/bin d 755 0 0 - - - - -\n/etc/ d 700 0 0 - - - - -\n",
                                table, error));
  EXPECT_EQ(error, "dt:3: /etc is already set at line 1");
}

class DeviceTableFileTest : public norv::test::ScratchTest {};

TEST_F(DeviceTableFileTest, ReadsTheFileAndNamesItInErrors) {
  norv::test::WriteFile(Path("good"), "/etc f 755 0 0 - - - - -\n");
  norv::test::WriteFile(Path("bad"), "\n/etc q 755 0 0 - - - - -\n");
  DeviceTable table;
  std::string error;
  ASSERT_TRUE(ReadDeviceTable(Path("good"), table, error)) << error;
  EXPECT_EQ(table.fileName, Path("good"));
  EXPECT_EQ(table.lines.size(), 1u);
  EXPECT_FALSE(ReadDeviceTable(Path("bad"), table, error));
  EXPECT_EQ(error.rfind(Path("bad") + ":2: type q", 0), 0u) << error;
  EXPECT_FALSE(ReadDeviceTable(Path("missing"), table, error));
  EXPECT_NE(error.find(Path("missing")), std::string::npos) << error;
}

}  // namespace
}  // namespace norv::tools
