/*
 * Runs fwpack on a small root tree and checks which paths its databases and packages leave out,
 * and what it prints about them. The fixture creates the tree on disk from the path lists below,
 * and the expected rows are computed from the same lists, so a path added there changes both sides
 * together. A test builds through Db or Run, reads the paths back with Rows and compares them with
 * AllBut, which drops the expected exclusions and whatever lies beneath them. The last test calls
 * BuildDatabase directly, without the command line in between.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/db_test_support.h"
#include "tools/build/db_builder.h"

namespace norv::tools {
namespace {

using norv::test::DbContent;
using norv::test::ProgramRun;

// Both reasons end a warning line that the table test compares whole, so a change of wording in
// the tool has to be repeated here to the letter.
constexpr const char kDefaultReason[] =
    ": device-local state is never part of an image (--no-default-excludes keeps it)";
constexpr const char kGivenReason[] = ": left out by --exclude";

// Every path the tree holds, in walk order, as the database would list it
// with nothing left out (the character device aside, which no database
// carries).
const char* const kDirectories[] = {
    "/dev",
    "/dev/pts",
    "/etc",
    "/etc/dropbear",
    "/etc/ssh",
    "/etc/ssh/keys",
    "/proc",
    "/proc/1",
    "/run",
    "/run/lock",
    "/sys",
    "/sys/kernel",
    "/tmp",
    "/tmp/.X11-unix",
    "/var",
    "/var/cache",
    "/var/cache/apt",
    "/var/lib",
    "/var/lib/dbus",
    "/var/lib/fwpilot",
    "/var/lib/fwpilot-tools",
    "/var/lib/systemd",
};
// Several names sit close to an excluded one and must survive the defaults: /etc/machine-id-old
// beside /etc/machine-id, and moduli and sshd_config beside the host keys.
const char* const kFiles[] = {
    "/etc/a_config",
    "/etc/dropbear/dropbear_rsa_host_key",
    "/etc/hostname",
    "/etc/machine-id",  // empty, as systemd images ship it
    "/etc/machine-id-old",
    "/etc/ssh/keys/ssh_host_rsa_key",  // * never crosses a /
    "/etc/ssh/moduli",
    "/etc/ssh/ssh_host_ed25519_key",
    "/etc/ssh/ssh_host_ed25519_key.pub",
    "/etc/ssh/sshd_config",
    "/proc/1/status",
    "/run/lock/pid",
    "/sys/kernel/uevent",
    "/tmp/.X11-unix/X0",
    "/tmp/scratch",
    "/var/cache/apt/pkgcache.bin",
    "/var/cache/keep",
    "/var/lib/fwpilot/last-run.json",
    "/var/lib/fwpilot/version",
    "/var/lib/fwpilot-tools/helper",  // shares a prefix with the records' folder
    "/var/lib/systemd/random-seed",
};

// What the defaults leave out, in walk order: each entry the walk met and
// did not enter.
const char* const kDefaultLeftOut[] = {
    "/dev/console",
    "/dev/pts",
    "/etc/dropbear/dropbear_rsa_host_key",
    "/etc/machine-id",
    "/etc/ssh/ssh_host_ed25519_key",
    "/etc/ssh/ssh_host_ed25519_key.pub",
    "/proc/1",
    "/run/lock",
    "/sys/kernel",
    "/tmp/.X11-unix",
    "/tmp/scratch",
    "/var/lib/dbus/machine-id",
    "/var/lib/fwpilot",
    "/var/lib/systemd/random-seed",
};

// The slash added to top makes the match end at a path component. With top /var/lib/fwpilot,
// /var/lib/fwpilot/version is below it, but /var/lib/fwpilot-tools/helper is not, although the
// bare strings share a prefix.
bool IsAtOrBelow(const std::string& path, const std::string& top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

// Each test gets its own tree and an out folder beside it, so the databases and packages written
// there never become part of the tree being walked.
class FwpackExcludeTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_);
    // The list names parents before their children, so a new entry has to come after the folder
    // that holds it.
    for (const char* path : kDirectories) {
      norv::test::MakeFolder(rootfs_ + path);
    }
    for (const char* path : kFiles) {
      // Each file holds its own path as content, except the empty /etc/machine-id.
      norv::test::WriteFile(rootfs_ + path, std::string(path) == "/etc/machine-id" ? "" : path, 0600);
    }
    norv::test::MakeSymlink("/etc/machine-id", rootfs_ + "/var/lib/dbus/machine-id");
    // Making a device node needs privileges on Linux. Without them this fatal check ends SetUp,
    // and GoogleTest skips the test body instead of running it on a tree that lacks the device.
    ASSERT_EQ(::mknod((rootfs_ + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)), 0) << std::strerror(errno);
    norv::test::MakeFolder(Path("out"));
  }

  static ProgramRun Run(const std::vector<std::string>& args) { return norv::test::RunFwpack(args); }

  // Builds a database of the tree with extra arguments; the run's result.
  ProgramRun Db(const std::string& name, const std::vector<std::string>& extra) {
    // The warnings and the "left out" count are expected even with --quiet. The extra arguments
    // come last, so a case can end in an option that takes a value.
    std::vector<std::string> args = {"db", rootfs_, "-o", Path("out/" + name), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The path of every row of a database.
  static std::set<std::string> Rows(const std::string& database) {
    DbContent content;
    // A function that returns a value cannot use ASSERT, so a failed read is recorded and the
    // function goes on with whatever content holds.
    EXPECT_TRUE(norv::test::ReadDatabase(database, content));
    // Folders, files and links go into one set, so comparisons depend neither on the order of rows
    // nor on the table a path came from.
    std::set<std::string> rows;
    for (const auto& row : content.dirs) {
      rows.insert(row.path);
    }
    for (const auto& row : content.files) {
      rows.insert(row.path);
    }
    for (const auto& row : content.links) {
      rows.insert(row.path);
    }
    return rows;
  }

  // Every path of the tree but those at or below one of leftOut.
  static std::set<std::string> AllBut(const std::vector<std::string>& leftOut) {
    std::set<std::string> rows;
    rows.insert(std::begin(kDirectories), std::end(kDirectories));
    rows.insert(std::begin(kFiles), std::end(kFiles));
    // The link is in neither list because SetUp makes it separately, so it is added by hand.
    // /dev/console is not added, since no database is expected to carry it.
    rows.insert("/var/lib/dbus/machine-id");
    for (auto it = rows.begin(); it != rows.end();) {
      bool out = false;
      for (const std::string& top : leftOut) {
        out = out || IsAtOrBelow(*it, top);
      }
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = out ? rows.erase(it) : std::next(it);
    }
    return rows;
  }

  // Splits the error output into lines. A final newline adds no empty entry, and empty output
  // gives an empty list, so a whole run can be compared with a list of warnings.
  static std::vector<std::string> Warnings(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // Has no slash at its end: the listed paths start with one and are appended directly.
  std::string rootfs_;
};

std::vector<std::string> Defaults() { return {std::begin(kDefaultLeftOut), std::end(kDefaultLeftOut)}; }

// Takes paths by value, so the caller's list stays as it was. The additions go at the end, not in
// walk order, which is enough for AllBut and for counting.
std::vector<std::string> With(std::vector<std::string> paths, const std::vector<std::string>& more) {
  paths.insert(paths.end(), more.begin(), more.end());
  return paths;
}

// Names the first entry of kDefaultLeftOut and counts the others: 14 entries give "and 13 more".
// Adding a default to the list means changing this number too.
const std::string kDefaultWarning =
    "fwpack db: warning: skipping /dev/console and 13 more of that kind" + std::string(kDefaultReason);

TEST_F(FwpackExcludeTest, DefaultsAndPatternsLeaveOutWhatTheyMatchAndSayWhat) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> leftOut;  // in walk order
    std::vector<std::string> warnings;
  } cases[] = {
      {"defaults", {}, Defaults(), {kDefaultWarning}},
      {"no defaults",
       {"--no-default-excludes"},
       {},
       {"fwpack db: warning: skipping " + rootfs_ + "/dev/console: a character device cannot be stored"}},
      {"a folder",
       {"--exclude", "/var/cache/apt"},
       With(Defaults(), {"/var/cache/apt"}),
       {kDefaultWarning, "fwpack db: warning: skipping /var/cache/apt" + std::string(kGivenReason)}},
      {"a folder with a trailing slash",
       {"--exclude=/var/cache/apt/"},
       With(Defaults(), {"/var/cache/apt"}),
       {kDefaultWarning, "fwpack db: warning: skipping /var/cache/apt" + std::string(kGivenReason)}},
      {"a folder's contents",
       {"--exclude", "/var/cache/*"},
       With(Defaults(), {"/var/cache/apt", "/var/cache/keep"}),
       {kDefaultWarning,
        "fwpack db: warning: skipping /var/cache/apt and 1 more of that kind" + std::string(kGivenReason)}},
      {"* within one folder only",
       {"--exclude", "/etc/*_config"},
       With(Defaults(), {"/etc/a_config"}),
       {kDefaultWarning, "fwpack db: warning: skipping /etc/a_config" + std::string(kGivenReason)}},
      {"repeated, in walk order",
       {"--exclude", "/var/cache/*", "--exclude", "/etc/hostname"},
       With(Defaults(), {"/etc/hostname", "/var/cache/apt", "/var/cache/keep"}),
       {kDefaultWarning,
        "fwpack db: warning: skipping /etc/hostname and 2 more of that kind" + std::string(kGivenReason)}},
      {"a pattern that matches nothing",
       {"--exclude", "/nothing/here*"},
       Defaults(),
       {kDefaultWarning,
        "fwpack db: warning: --exclude /nothing/here* matched no entry of the tree (none is there, "
        "or all are below a folder left out already)"}},
      {"a pattern below a folder the defaults leave out",
       {"--exclude", "/var/lib/fwpilot/version"},
       Defaults(),
       {kDefaultWarning,
        "fwpack db: warning: --exclude /var/lib/fwpilot/version matched no entry of the tree "
        "(none is there, or all are below a folder left out already)"}},
      {"a pattern without the defaults",
       {"--no-default-excludes", "--exclude", "/var/lib/fwpilot"},
       {"/var/lib/fwpilot"},
       {"fwpack db: warning: skipping " + rootfs_ + "/dev/console: a character device cannot be stored",
        "fwpack db: warning: skipping /var/lib/fwpilot" + std::string(kGivenReason)}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate database for each case keeps one case from reading the rows of another.
    const std::string name = "case-" + std::to_string(index++) + ".db";
    const ProgramRun result = Db(name, c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Rows(Path("out/" + name)), AllBut(c.leftOut));
    // The lists must be equal, so an extra warning fails as well, and the defaults' warning has to
    // come before the one for --exclude.
    EXPECT_EQ(Warnings(result.err), c.warnings);
    const std::string count = ", " + std::to_string(c.leftOut.size()) + " left out;";
    // With exclusions the exact count must appear, such as ", 15 left out;" for one folder on top
    // of the defaults. With none, the words "left out" must not appear at all.
    EXPECT_EQ(result.out.find(c.leftOut.empty() ? std::string("left out") : count) != std::string::npos,
              !c.leftOut.empty())
        << result.out;
  }
}

TEST_F(FwpackExcludeTest, DeltaAndPackageBuildsLeaveOutTheSame) {
  // A base made with the device-local files in it: the delta still leaves them out.
  ASSERT_EQ(Db("base.db", {"--no-default-excludes"}).status, 0);
  // Proves that the base really holds the file, so its absence from the delta is due to the
  // exclusions and not to the base.
  ASSERT_EQ(Rows(Path("out/base.db")).count("/var/lib/fwpilot/version"), 1u);
  const ProgramRun delta = Db("delta.db", {"--base", Path("out/base.db"), "--exclude", "/etc/hostname"});
  ASSERT_EQ(delta.status, 0) << delta.err;
  // The delta is expected to list unchanged files too, so its rows are compared with the whole
  // tree less the exclusions, not with a list of changes.
  EXPECT_EQ(Rows(Path("out/delta.db")), AllBut(With(Defaults(), {"/etc/hostname"})));

  // The package takes another route to a database, through build. /bin/true serves as both
  // required programs, since only the database inside is examined.
  const ProgramRun package = Run({"build", "--rootfs", rootfs_, "--validator", "/bin/true", "--sqlite", "/bin/true",
                                  "-o", Path("out/pkg"), "--quiet", "--exclude", "/etc/hostname"});
  ASSERT_EQ(package.status, 0) << package.err;
  EXPECT_NE(package.err.find("fwpack build: warning: skipping /etc/hostname" + std::string(kGivenReason)),
            std::string::npos)
      << package.err;
  // Inner file 4 is the database; it is extracted so that Rows can read it like one made by db.
  const ProgramRun extracted = Run({"extract", Path("out/pkg"), "4", Path("out/inner.db")});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(Rows(Path("out/inner.db")), AllBut(With(Defaults(), {"/etc/hostname"})));

  const ProgramRun kept = Run({"build", "--rootfs", rootfs_, "--validator", "/bin/true", "--sqlite", "/bin/true", "-o",
                               Path("out/pkg-all"), "--quiet", "--no-default-excludes"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  ASSERT_EQ(Run({"extract", Path("out/pkg-all"), "4", Path("out/inner-all.db")}).status, 0);
  // Nothing is excluded here, so each listed path and the link must be present.
  EXPECT_EQ(Rows(Path("out/inner-all.db")), AllBut({}));
}

// Builds the same tree with one job and with eight and compares the files byte for byte, so the
// order in which jobs finish must not show in the result. The preset is the same for both, as a
// different one could change the compressed bytes.
TEST_F(FwpackExcludeTest, SameBytesWhateverTheJobs) {
  const std::vector<std::string> patterns = {"--exclude", "/var/cache/*", "--xz-preset", "0"};
  ASSERT_EQ(Db("one.db", With({"-j", "1"}, patterns)).status, 0);
  ASSERT_EQ(Db("many.db", With({"-j", "8"}, patterns)).status, 0);
  EXPECT_EQ(norv::test::ReadFile(Path("out/one.db")), norv::test::ReadFile(Path("out/many.db")));
}

// Covers a relative pattern, an empty one, one made of slashes alone, a missing value and a
// repeated switch. The build command is held to the same rule as db.
TEST_F(FwpackExcludeTest, WrongPatternsAreUsageErrors) {
  const std::string db = Path("out/x.db");
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"db", rootfs_, "-o", db, "--exclude", "var/cache"}, "starting with /"},
      {{"db", rootfs_, "-o", db, "--exclude="}, "starting with /"},
      {{"db", rootfs_, "-o", db, "--exclude", "//"}, "the whole tree"},
      {{"db", rootfs_, "-o", db, "--exclude"}, "--exclude needs a pattern"},
      {{"build", "--rootfs", rootfs_, "--validator", "/bin/true", "--sqlite", "/bin/true", "-o", db, "--exclude", "*"},
       "starting with /"},
      {{"db", rootfs_, "-o", db, "--no-default-excludes", "--no-default-excludes"}, "given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    norv::test::ExpectUsageError(Run(c.args), c.mentions);
  }
  // All the cases name the same output path, so one look after the loop shows that none of them
  // created it. lstat would notice even a dangling link.
  struct stat st {};
  EXPECT_NE(::lstat(db.c_str(), &st), 0);
}

// The builder is stricter than the command line: /var/cache/apt/ works as an --exclude argument,
// while a trailing slash is refused here. Code that calls BuildDatabase itself has to remove the
// slash first.
TEST_F(FwpackExcludeTest, TheBuilderRefusesPatternsTheWalkCouldNotMatch) {
  for (const char* pattern : {"var/cache", "/var/cache/", "/"}) {
    SCOPED_TRACE(pattern);
    DbBuildOptions options;
    // The valid pattern comes first, so the check has to go past the first entry to find the bad
    // one.
    options.excludes = {"/etc/hostname", pattern};
    DbBuildSummary summary;
    std::string error;
    EXPECT_FALSE(BuildDatabase(rootfs_, Path("out/refused.db"), options, summary, error));
    EXPECT_NE(error.find(pattern), std::string::npos) << error;
    struct stat st {};
    // A refusal must come without an output file left behind.
    EXPECT_NE(::lstat(Path("out/refused.db").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace norv::tools
