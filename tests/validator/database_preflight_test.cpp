// The look at every path of a database before anything is validated: what
// it refuses (a path beneath a link the database makes, a path the system
// cannot hold), what it lets through at exactly the limits, and which rows
// it singles out as the device's own records. Then treemend in this process:
// a refused database changes nothing, on the first run or the second.
#include "validator/database_preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <syslog.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/long_paths.h"
#include "tests/validator/test_support.h"
#include "validator/treemend_main.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A path of length bytes below /opt, and the folders above it below /opt.
std::string OptPath(size_t length) {
  std::vector<std::string> folders;
  // PathOfLength also hands back the folders it made up; they are dropped here, and FoldersAbove
  // makes the same call to keep them.
  return norv::test::PathOfLength("/opt", length, folders);
}
std::vector<std::string> FoldersAbove(size_t length) {
  std::vector<std::string> folders;
  (void)norv::test::PathOfLength("/opt", length, folders);
  return folders;
}

// PATH_MAX counts the terminating NUL, so with 4096 the longest usable path has 4095 bytes, and
// kTooLong is the first that does not fit.
const std::string kLongest = OptPath(PATH_MAX - 1);
const std::string kTooLong = OptPath(PATH_MAX);

class DatabasePreflightTest : public ::testing::Test {
 protected:
  // Runs the check; on success records holds what it singled out.
  bool Preflight(bool withRecords = true) {
    // The marker shows whether the check wrote to records: a refusal has to leave it in place,
    // while a pass replaces it, even with an empty list.
    records = {"untouched"};
    why.clear();
    ::testing::internal::CaptureStdout();
    const bool ok = PreflightDatabase(db.Handle(), withRecords, records, why);
    out = ::testing::internal::GetCapturedStdout();
    return ok;
  }

  ScratchDir scratch;
  // The database lives inside scratch and so has to be declared after it: members are destroyed in
  // reverse order, which ends the database before its folder.
  TestDb db{scratch / "filesystem.db"};
  LogCapture log;
  std::vector<std::string> records;
  std::string why;
  std::string out;
};

// The name becomes part of a googletest name, so it has to be unique and made of letters, digits
// or underscores.
struct Hostile {
  const char* name;  // the test name
  std::function<void(TestDb&)> rows;
  const char* reason;  // a part of why
};

// Each entry holds one reason for refusal, and its rows are otherwise acceptable. Strings with a
// NUL inside are built with an explicit length, because a plain literal would end at the NUL:
// "/etc\0x" is 6 bytes, not 4.
const Hostile kHostile[] = {
    {"FileRightBeneathALink",
     [](TestDb& rows) {
       rows.AddLink("/a", "/etc");
       rows.AddFile("/a/x", 0644, "x");
     },
     "files row /a/x: the path lies beneath /a, which the links table makes a link"},
    {"FolderBeneathALink",
     [](TestDb& rows) {
       rows.AddLink("/srv/a", "/etc");
       rows.AddDir("/srv/a/b", 0755);
     },
     "dirs row /srv/a/b: the path lies beneath /srv/a"},
    {"FileThreeFoldersBeneathALink",
     [](TestDb& rows) {
       rows.AddDir("/srv", 0755);
       rows.AddLink("/srv/a", "/etc");
       // The folders /srv/a/b and /srv/a/b/c have no rows of their own, so looking at the direct
       // parent is not enough; each ancestor has to be compared with the links.
       rows.AddFile("/srv/a/b/c/d", 0644, "x");
     },
     "files row /srv/a/b/c/d: the path lies beneath /srv/a"},
    {"LinkBeneathALink",
     [](TestDb& rows) {
       rows.AddLink("/a", "/usr");
       rows.AddLink("/a/lib/b", "/etc");
     },
     "links row /a/lib/b: the path lies beneath /a"},
    {"LinkBeneathALinkThatComesLater",
     [](TestDb& rows) {
       // The link above is inserted second, so a check that knew only the links read so far would
       // let this row pass.
       rows.AddLink("/x/y/z", "/etc");
       rows.AddLink("/x", "/usr");
     },
     "links row /x/y/z: the path lies beneath /x"},
    {"AttributeRowBeneathALink",
     [](TestDb& rows) {
       rows.AddMetadataSchema();
       rows.AddLink("/opt", "/etc");
       rows.AddXattr("/opt/shadow", "user.x", "1");
     },
     "xattrs row /opt/shadow: the path lies beneath /opt"},
    {"HardLinkToAFileBeneathALink",
     [](TestDb& rows) {
       rows.AddMetadataSchema();
       rows.AddLink("/opt", "/etc");
       rows.AddFile("/srv/copy", 0644, "x");
       // The row's own path, /srv/copy, is harmless. The file it is linked to lies beneath the
       // link, so both paths of a hard link need the check.
       rows.AddHardLink("/srv/copy", "/opt/shadow");
     },
     "hardlinks row /srv/copy: its file lies beneath /opt"},
    {"PathOfPathMaxBytes", [](TestDb& rows) { rows.AddFile(kTooLong, 0644, "x"); },
     "the path is 4096 bytes long, and at most 4095 fit"},
    {"ComponentOfNameMaxPlusOneBytes",
     [](TestDb& rows) { rows.AddDir("/opt/" + std::string(NAME_MAX + 1, 'n'), 0755); },
     "the path has a component of 256 bytes, and at most 255 fit"},
    {"NulByteInAPath", [](TestDb& rows) { rows.AddFile(std::string("/etc/x\0/../shadow", 17), 0644, "x"); },
     "the path holds a NUL byte"},
    {"RelativePath", [](TestDb& rows) { rows.AddDir("etc", 0755); }, "the path is not an absolute path"},
    {"DoubledSlashHidesTheLink",
     [](TestDb& rows) {
       rows.AddLink("/a", "/etc");
       // Compared as text, the parent of this path is "/a/", which does not equal "/a". Refusing
       // paths that are not normal keeps the ancestor comparison reliable.
       rows.AddFile("/a//x", 0644, "x");
     },
     "files row /a//x: the path is not a normal path"},
    {"DotComponent", [](TestDb& rows) { rows.AddFile("/var/lib/./fwpilot/version", 0644, "x"); }, "not a normal path"},
    {"DotDotComponent", [](TestDb& rows) { rows.AddFile("/tmp/../etc/passwd", 0644, "x"); }, "not a normal path"},
    {"TrailingSlash", [](TestDb& rows) { rows.AddDir("/etc/", 0755); }, "not a normal path"},
    {"LinkPathStoredAsABlob",
     [](TestDb& rows) {
       // SQLite never treats a blob as equal to a text value, so a lookup for '/a' would miss this
       // link and the file beneath it would seem fine.
       rows.Exec("INSERT INTO links (path, target) VALUES (CAST('/a' AS BLOB), '/etc');");
       rows.AddFile("/a/x", 0644, "x");
     },
     "links row /a: its path is stored as blob, not text"},
    {"EmptyLinkTarget", [](TestDb& rows) { rows.AddLink("/l", ""); }, "links row /l: the target is empty"},
    {"LinkTargetOfPathMaxBytes", [](TestDb& rows) { rows.AddLink("/l", std::string(PATH_MAX, 't')); },
     "links row /l: the target is 4096 bytes long"},
    {"NulByteInALinkTarget", [](TestDb& rows) { rows.AddLink("/l", std::string("/etc\0x", 6)); },
     "the target holds a NUL byte"},
};

// googletest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

class HostileDatabaseTest : public DatabasePreflightTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileDatabaseTest, IsRefusedWithTheRowNamed) {
  GetParam().rows(db);
  EXPECT_FALSE(Preflight());
  EXPECT_THAT(why, HasSubstr(GetParam().reason));
  EXPECT_THAT(records, ElementsAre("untouched"));
  // The reason goes to stdout and to the log in the same words, so a change of the wording has to
  // reach both.
  EXPECT_EQ(out, "Refusing the database: " + why + "\n");
  EXPECT_THAT(log.Messages(LOG_ERR), ElementsAre("Refusing the database: " + why + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileDatabaseTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

// What lies beside a link, or reaches exactly a limit, is not beneath it or
// beyond it.
TEST_F(DatabasePreflightTest, NeighboursOfALinkAndPathsAtTheLimitsPass) {
  // The root has no parent and ends in a slash, yet has to pass the checks for ancestors and for
  // normal paths.
  db.AddDir("/", 0755);
  db.AddLink("/a", "/etc");
  // In byte order '-' and '.' come just before '/' and '0' just after it, so these names sort
  // right around "/a/". They catch a prefix test that forgets the slash; /b/a/x catches one that
  // matches a component anywhere.
  for (const char* neighbour : {"/a-b/x", "/a.c", "/ab/x", "/a0/x", "/b/a/x"}) {
    db.AddFile(neighbour, 0644, "x");
  }
  // A target may name a link: the ancestor rule applies to the paths of rows, not to where links
  // point.
  db.AddLink("/a-b/l", "../a");
  for (const std::string& folder : FoldersAbove(PATH_MAX - 1)) {
    db.AddDir(folder, 0755);
  }
  db.AddFile(kLongest, 0644, "x");
  db.AddDir("/opt/" + std::string(NAME_MAX, 'n'), 0755);
  // This target is a single component of 4095 bytes, so the limit of 255 bytes per component does
  // not apply to targets.
  db.AddLink("/opt/long-target", std::string(PATH_MAX - 1, 't'));
  EXPECT_TRUE(Preflight()) << why;
  EXPECT_THAT(records, IsEmpty());
  EXPECT_EQ(out, "");
}

// A database not of our format is read by its three tables alone: tables of
// other names are ignored, whatever they hold.
TEST_F(DatabasePreflightTest, OtherTablesOfAPlainDatabaseAreNotLookedAt) {
  db.AddMetadataSchema();
  db.AddLink("/opt", "/etc");
  db.AddXattr("/opt/shadow", "user.x", "1");
  db.AddHardLink("/srv/copy", "/var/lib/fwpilot/version");
  EXPECT_TRUE(Preflight(false)) << why;
  EXPECT_THAT(records, IsEmpty());
  // The same rows are refused once the extra tables are read, which shows that the pass above came
  // from the flag and not from harmless rows.
  EXPECT_FALSE(Preflight(true));
}

TEST_F(DatabasePreflightTest, SinglesOutRowsThatTouchTheDeviceRecords) {
  db.AddMetadataSchema();
  db.AddDir("/var", 0755);
  db.AddDir("/var/lib", 0755);
  db.AddDir("/var/lib/fwpilot", 0777);
  db.AddFile("/var/lib/fwpilot/version", 0644, "0.0.1\n");
  db.AddFile("/var/lib/fwpilotx", 0644, "a neighbour, not a record\n");
  db.AddFile("/etc/alias", 0644, "0.0.1\n");
  db.AddHardLink("/etc/alias", "/var/lib/fwpilot/version");
  db.AddLink("/var/lib/fwpilot/last-run.json", "/tmp/mine");
  db.AddXattr("/var/lib/fwpilot", "user.x", "1");
  EXPECT_TRUE(Preflight()) << why;
  // The order follows the tables: dirs, files, links, xattrs, hardlinks. /var/lib/fwpilot appears
  // twice, once for its dirs row and once for its attribute, and the hard link is listed under its
  // own path, /etc/alias. The plain folders /var and /var/lib are not listed.
  EXPECT_THAT(records, ElementsAre("/var/lib/fwpilot", "/var/lib/fwpilot/version", "/var/lib/fwpilot/last-run.json",
                                   "/var/lib/fwpilot", "/etc/alias"));
}

TEST_F(DatabasePreflightTest, ALinkAboveTheDeviceRecordsIsSingledOut) {
  for (const char* above : {"/var", "/var/lib"}) {
    SCOPED_TRACE(above);
    // Without this the second round would still hold the link at /var, and /var/lib would be
    // refused for lying beneath it.
    db.Exec("DELETE FROM links;");
    // A link here would move the records elsewhere, so it is singled out, whereas a dirs row for
    // the same path is not.
    db.AddLink(above, "/tmp/elsewhere");
    EXPECT_TRUE(Preflight()) << why;
    EXPECT_THAT(records, ElementsAre(above));
  }
}

// treemend in this process, twice on the same tree, as on two boots.
class RefusedDatabaseRunTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return tree / name; }
  int Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"treemend"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The database path comes last, after any options.
    args.push_back(tree / "filesystem.db");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = TreemendMain(args);
    stdoutText = ::testing::internal::GetCapturedStdout();
    stderrText = ::testing::internal::GetCapturedStderr();
    return status;
  }

  ScopedUmask mask{022};
  ScratchDir tree;
  // A separate folder stands in for the place the link leads to, so a write through the link would
  // show up in its listing.
  ScratchDir outside;
  LogCapture log;
  std::string stdoutText;
  std::string stderrText;
};

TEST_F(RefusedDatabaseRunTest, FileBeneathALinkIsNeverWrittenThroughIt) {
  {
    TestDb db(P("filesystem.db"));
    db.AddDir(P("etc"), 0755);
    // This row is fine by itself; it is there to show that one bad row stops the good ones too.
    db.AddFile(P("etc/new"), 0644, "new\n");
    db.AddLink(P("a"), outside.Path());
    db.AddFile(P("a/x"), 0644, "planted\n");
  }
  // The second run guards against a first run that leaves something behind, such as the link
  // itself, that changes the outcome.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    log.Clear();
    EXPECT_EQ(Run(), 1);
    EXPECT_THAT(ListDir(tree.Path()), ElementsAre("filesystem.db"));
    EXPECT_THAT(ListDir(outside.Path()), IsEmpty());
    const std::string reason =
        "files row " + P("a/x") + ": the path lies beneath " + P("a") + ", which the links table makes a link";
    EXPECT_EQ(stdoutText, "Refusing the database: " + reason + "\n");
    EXPECT_THAT(log.Messages(LOG_ERR),
                ElementsAre("Refusing the database: " + reason + "\n", "Unable to validate filesystem for repair\n"));
  }
  // With --check the refusal gives status 2 instead of 1, and the reason goes to stderr while
  // stdout stays empty.
  EXPECT_EQ(Run({"--check"}), 2);
  EXPECT_THAT(stderrText, HasSubstr(": the path lies beneath " + P("a") + ", which the links table makes a link\n"));
  EXPECT_EQ(stdoutText, "");
}

TEST_F(RefusedDatabaseRunTest, OverlongPathIsRefusedBeforeAnyRepair) {
  {
    TestDb db(P("filesystem.db"));
    // The folder's row is valid, so its absence from the listing below shows that the refusal came
    // before the first repair step.
    db.AddDir(P("d"), 0755);
    db.AddFile(P("d/") + std::string(NAME_MAX + 1, 'n'), 0644, "x");
  }
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(ListDir(tree.Path()), ElementsAre("filesystem.db"));
  EXPECT_THAT(stdoutText, HasSubstr("the path has a component of 256 bytes, and at most 255 fit\n"));
  EXPECT_EQ(Run({"--check"}), 2);
}

}  // namespace
}  // namespace norv::upgrader::test
