/*
 * Checks fwpack's db and build commands by what a caller sees: exit status, messages, the files
 * left in the output folder and the rows of the database. The first fixture makes a tree of two
 * files, a link and a FIFO; the second adds the other files a package carries. Expected databases
 * are not stored samples but come from calling BuildDatabase on the same tree with the commands'
 * defaults. Throughout, status 2 stands for a wrong call and 1 for work that failed, and neither
 * may leave a partial output behind.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/upgrade_file.h"
#include "tests/tools/db_test_support.h"
#include "tools/build/db_builder.h"

namespace norv::tools {
namespace {

using norv::test::DbContent;
using norv::test::ProgramRun;

// Runs fwpack's commands on a small tree: in this process, or as the real
// program where the test needs its own working directory.
class FwpackDbCommandTest : public norv::test::ScratchTest {
 protected:
  // The FIFO is neither file, link nor folder, so walking the tree draws one warning about a
  // skipped entry; tests also use that warning as the sign that a walk took place. The output
  // folder lies beside the tree, not in it, so that results never become input and a listing shows
  // leftovers at once.
  void SetUp() override {
    ScratchTest::SetUp();
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_);
    norv::test::MakeFolder(rootfs_ + "/etc");
    norv::test::WriteFile(rootfs_ + "/etc/hostname", "device\n");
    norv::test::WriteFile(rootfs_ + "/etc/text", norv::test::Text(100000));
    norv::test::MakeSymlink("hostname", rootfs_ + "/etc/name");
    ASSERT_EQ(::mkfifo((rootfs_ + "/etc/fifo").c_str(), 0600), 0);
    norv::test::MakeFolder(Path("out"));
  }

  static ProgramRun Run(const std::vector<std::string>& args) { return norv::test::RunFwpack(args); }

  ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& cwd) {
    return norv::test::RunFwpackProgram(args, root_, cwd);
  }

  // The database that BuildDatabase itself makes of the tree.
  DbContent Reference(const std::string& preset = "6") {
    DbBuildOptions options;
    // Has to match what the commands do without options, or each comparison with their output
    // would fail.
    options.storeOnce = true;  // as the commands build by default
    // The preset goes through the same text form as on the command line, so "9e" can be handed to
    // both sides unchanged.
    EXPECT_TRUE(ParseXzPreset(preset, options.xzPreset));
    DbBuildSummary summary;
    std::string error;
    // The name carries the preset and the file is removed after reading, so a test can ask for
    // several references, or the same one twice, and never meets an old file.
    const std::string path = Path("reference-" + preset + ".db");
    EXPECT_TRUE(BuildDatabase(rootfs_, path, options, summary, error)) << error;
    DbContent content;
    EXPECT_TRUE(norv::test::ReadDatabase(path, content));
    ::unlink(path.c_str());
    return content;
  }

  std::string rootfs_;
};

TEST_F(FwpackDbCommandTest, WrongCallsExitWithTwoAndOneLine) {
  const std::string root = rootfs_;
  const std::string db = Path("out/fs.db");
  static const char* const kBuildBase[] = {"--validator", "/bin/true", "--sqlite", "/bin/true"};
  std::vector<std::string> build(std::begin(kBuildBase), std::end(kBuildBase));
  // Takes the first list by value and returns it with the second appended; an empty second list
  // gives the row as written.
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  // Values are tried in both spellings, "--jobs 257" and "--jobs=-2", while "-j8" is an unknown
  // option and not a count. Job counts run from 1 to 256: 0 and 257 are refused here, and 256 is
  // accepted in a later test. Several build rows lack --validator and --sqlite too, yet expect the
  // complaint about their bad option, so a bad option has to be reported before a missing one.
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"db"}, "missing ROOTFS"},
      {{"db", root}, "missing -o"},
      {{"db", "-o", db}, "missing ROOTFS"},
      {{"db", root, "-o"}, "-o needs"},
      {{"db", root, "-o", db, "--xz-preset", "10"}, "--xz-preset"},
      {{"db", root, "-o", db, "--xz-preset=e"}, "--xz-preset"},
      {{"db", root, "-o", db, "--xz-preset"}, "--xz-preset"},
      {{"db", root, "-o", db, "-j", "0"}, "-j takes"},
      {{"db", root, "-o", db, "-j", "x"}, "-j takes"},
      {{"db", root, "-o", db, "--jobs=-2"}, "-j takes"},
      {{"db", root, "-o", db, "--jobs", "257"}, "-j takes"},
      {{"db", root, "-o", db, "-j"}, "-j takes"},
      {{"db", root, "-o", db, "-j8"}, "unknown option -j8"},
      {{"db", root, "-o", db, "--bogus"}, "unknown option --bogus"},
      {{"db", root, "extra", "-o", db}, "unexpected argument extra"},
      {{"db", root, "-o", db, "--device-table"}, "--device-table needs"},
      {{"db", root, "-o", db, "--device-table="}, "--device-table needs"},
      {{"db", root, "-o", db, "--all-root=yes"}, "--all-root"},
      {{"db", root, "-o", db, "--all-root", "--keep-owners"}, "--all-root and --keep-owners exclude each other"},
      {{"db", root, "-o", db, "--keep-owners", "--all-root"}, "--all-root and --keep-owners exclude each other"},
      {{"db", root, "-o", db, "--keep-owners=no"}, "--keep-owners"},
      {with({"build"}, {"--rootfs", root, "-o", db}), "missing --validator"},
      {with({"build", "--validator", "/bin/true", "--rootfs", root}, {"-o", db}), "missing --sqlite"},
      {with({"build"}, {"--validator", "/bin/true", "--sqlite", "/bin/true", "-o", db}), "missing --rootfs"},
      {with({"build", "--rootfs", root}, {"--validator", "/bin/true", "--sqlite", "/bin/true", "--inner0"}),
       "--inner0 needs"},
      {with({"build", "--rootfs", root, "-o", db, "--xz-preset", "7x"}, {}), "--xz-preset"},
      {with({"build", "--rootfs", root, "-o", db, "stray"}, {}), "unexpected argument stray"},
      {with({"build", "--rootfs", root, "-o", db, "-j", "0"}, {}), "-j takes"},
      {with({"build", "--rootfs", root, "-o", db, "--jobs=1x"}, {}), "-j takes"},
      {with({"build", "--rootfs", root, "-o", db, "--inner2", "x"}, {}), "unknown option --inner2"},
      {with({"build", "--rootfs", root, "-o", db, "--device-table"}, {}), "--device-table needs"},
      {with({"build", "--rootfs", root, "-o", db, "--keep-owners", "--all-root"}, {}),
       "--all-root and --keep-owners exclude each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun result = Run(c.args);
    norv::test::ExpectUsageError(result, c.mentions);
    // The check runs after each row with no cleaning in between, so a wrong call has to end before
    // it creates even a temporary file.
    EXPECT_TRUE(norv::test::ListFolder(Path("out")).empty());
  }
}

TEST_F(FwpackDbCommandTest, HelpDescribesTheCall) {
  for (const char* command : {"db", "build"}) {
    // Asked-for help is a success and goes to standard output, unlike the usage errors above.
    const ProgramRun result = Run({command, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(std::string("Usage: fwpack ") + command), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--xz-preset"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--all-root"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--keep-owners"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--device-table FILE"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("-j, --jobs N"), std::string::npos) << result.out;
  }
}

TEST_F(FwpackDbCommandTest, JobsChooseHowManyFilesAreEncodedAtOnceNotTheDatabase) {
  // Built once, as the tree does not change between the rounds. Each round then replaces the
  // output of the one before, so writing over an existing database is covered as well.
  const DbContent reference = Reference();
  // One job, a few, and the highest count allowed, in both spellings of the long option.
  static const struct {
    std::vector<std::string> jobArgs;
  } cases[] = {{{"-j", "1"}}, {{"--jobs", "4"}}, {{"--jobs=256"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.jobArgs));
    std::vector<std::string> args = {"db", rootfs_, "-o", Path("out/fs.db")};
    args.insert(args.end(), c.jobArgs.begin(), c.jobArgs.end());
    const ProgramRun result = Run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    DbContent written;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("out/fs.db"), written));
    EXPECT_TRUE(written == reference);
  }
}

TEST_F(FwpackDbCommandTest, DbAppliesAllRootThenTheDeviceTable) {
  // Gives both files an owner that --all-root has to change; with root's own files the test could
  // not see it work. Handing files to another user takes privilege, so the test fails without it
  // instead of skipping.
  ASSERT_EQ(::chown((rootfs_ + "/etc/hostname").c_str(), 1000, 1000), 0) << "needs root";
  ASSERT_EQ(::chown((rootfs_ + "/etc/text").c_str(), 1000, 1000), 0);
  // A line has ten fields: path, type, octal mode, user, group and five more. The second line
  // names a path the tree lacks, which draws a warning with its line number but does not stop the
  // build.
  norv::test::WriteFile(Path("table"),
                        "/etc/text f 4750 0 7 - - - - -\n"
                        "/etc/gone f 644 0 0 - - - - -\n");
  // The table comes first on the command line on purpose. If the order of the options decided,
  // --all-root would run last and turn group 7 of /etc/text back into 0.
  const ProgramRun result =
      Run({"db", rootfs_, "-o", Path("out/fs.db"), "--device-table", Path("table"), "--all-root"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("warning: " + Path("table") + ":2: ignoring the f line for /etc/gone"), std::string::npos)
      << result.err;

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path("out/fs.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Closes the database on leaving the test. SQLite refuses to close while a statement is open, so
  // the statement is finalized further down, before this goes out of scope.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(raw, "SELECT path, uid, gid, mode, perm FROM files ORDER BY path", -1, &statement, nullptr),
      SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " " +
                   std::to_string(sqlite3_column_int64(statement, 1)) + ":" +
                   std::to_string(sqlite3_column_int64(statement, 2)) + " " +
                   std::to_string(sqlite3_column_int64(statement, 3)) + " " +
                   std::to_string(sqlite3_column_int64(statement, 4)));
  }
  sqlite3_finalize(statement);
  // Columns are decimal. Mode 4750 octal is 2048 + 448 + 40 = 2536, with the set-user-ID bit,
  // while perm keeps just the lower nine bits: 750 octal is 488. The hostname has no table line,
  // so it shows --all-root alone: owner 0:0 and its 644, which is 420.
  EXPECT_EQ(rows, (std::vector<std::string>{"/etc/hostname 0:0 420 420", "/etc/text 0:7 2536 488"}));
}

TEST_F(FwpackDbCommandTest, AMalformedDeviceTableIsRefusedBeforeAnyWork) {
  // Comment lines count, so the short line is number 3; it has six fields where ten are expected.
  norv::test::WriteFile(Path("table"), "# ok\n/etc f 755 0 0 - - - - -\n/etc/text f 0644 0 0 -\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"db", rootfs_, "-o", Path("out/fs.db"), "--device-table", Path("table")},
           {"db", rootfs_, "-o", Path("out/fs.db"), "--device-table", Path("no-table")},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun result = Run(args);
    EXPECT_EQ(result.status, 1);
    // A single line also proves that nothing was walked, since the FIFO's warning would add
    // another.
    ASSERT_EQ(norv::test::Lines(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(norv::test::ListFolder(Path("out")).empty());
  }
  const ProgramRun result = Run({"db", rootfs_, "-o", Path("out/fs.db"), "--device-table", Path("table")});
  EXPECT_NE(result.err.find(Path("table") + ":3: expected 10 fields"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("fifo"), std::string::npos) << "the tree was walked: " << result.err;
}

TEST_F(FwpackDbCommandTest, DbWritesWhatTheBuilderMakesAndWarnsAboutSkippedEntries) {
  static const struct {
    std::vector<std::string> presetArgs;
    // What the row's arguments should amount to, for Reference; the first row gives none and
    // expects the default of 6.
    const char* preset;
  } cases[] = {{{}, "6"}, {{"--xz-preset", "0"}, "0"}, {{"--xz-preset=9e"}, "9e"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    std::vector<std::string> args = {"db", rootfs_, "-o", Path("out/fs.db")};
    args.insert(args.end(), c.presetArgs.begin(), c.presetArgs.end());
    const ProgramRun result = Run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("warning: skipping " + rootfs_ + "/etc/fifo"), std::string::npos) << result.err;
    // A progress display redraws its line with a carriage return, which would litter a log or a
    // pipe.
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "progress shown although stderr is no terminal";
    // The counts come from SetUp: hostname and text, the link name, and the FIFO.
    EXPECT_NE(result.out.find("2 files, 1 links, 1 skipped"), std::string::npos) << result.out;
    DbContent written;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("out/fs.db"), written));
    EXPECT_TRUE(written == Reference(c.preset));
    // Keeps the comparison above from being empty: if two presets gave equal rows, it could not
    // tell whether the option was used. Preset 0 is held against 6, the other rows against 0.
    EXPECT_FALSE(written == Reference(std::string(c.preset) == "0" ? "6" : "0")) << "preset not applied";
  }
}

TEST_F(FwpackDbCommandTest, DbRefusesAFourGiBFileAndLeavesNoOutput) {
  const std::string huge = rootfs_ + "/etc/huge";
  int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 1 << 32 is 4294967296 bytes, one more than an unsigned 32-bit number can hold. The file is
  // sparse, so it takes hardly any disk space. The result is kept so that the descriptor is closed
  // before the test may skip.
  bool sparse = ::ftruncate(fd, off_t{1} << 32) == 0;
  ::close(fd);
  if (!sparse) {
    // A file system that cannot hold such a size says nothing about fwpack, so this is a skip and
    // not a failure.
    GTEST_SKIP() << "the scratch file system (" << root_ << ") cannot hold a sparse 4 GiB file";
  }
  const ProgramRun result = Run({"db", rootfs_, "-o", Path("out/fs.db")});
  EXPECT_EQ(result.status, 1);
  // The FIFO warning comes first; the refusal is one line.
  const std::vector<std::string> lines = norv::test::Lines(result.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(huge), std::string::npos) << result.err;
  EXPECT_NE(lines.back().find("4 GiB"), std::string::npos) << result.err;
  EXPECT_TRUE(norv::test::ListFolder(Path("out")).empty());
}

// Adds what a package holds besides the database. The contents differ from each other, so inner
// files that changed places would be noticed.
class FwpackBuildCommandTest : public FwpackDbCommandTest {
 protected:
  void SetUp() override {
    FwpackDbCommandTest::SetUp();
    norv::test::WriteFile(Path("treemend"), "#!/bin/sh\nexit 0\n", 0755);
    norv::test::WriteFile(Path("libsqlite3.so"), norv::test::Noise(5000, 4));
    norv::test::WriteFile(Path("inner0"), "zero");
  }

  // Parses a package and extracts its inner files into Path("x<i>").
  void ExpectPackage(const std::string& package, const std::vector<std::string>& innerFiles0To3) {
    // The caller's list must have four entries, as it is indexed without a check. Inner file 4 is
    // the database and is compared by its rows with the reference at the default preset, so
    // packages built at another preset would not pass. An ASSERT here ends this helper alone, not
    // the test that called it.
    norv::upgradeFile::UpgradeFile reader(package);
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    ASSERT_EQ(reader.InnerFiles().size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(reader.ExtractFile(i, Path("x" + std::to_string(i)))) << reader.ErrorMessage();
    }
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(norv::test::FileContent(Path("x" + std::to_string(i))), innerFiles0To3[i]) << "inner file " << i;
    }
    DbContent database;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("x4"), database));
    EXPECT_TRUE(database == Reference());
  }
};

TEST_F(FwpackBuildCommandTest, PacksTheGivenFilesAndTheDatabaseInOrder) {
  // Options come in another order than the inner files. The package fixes the order: 0 and 1 are
  // optional and empty when not given, 2 is the validator, 3 the library, 4 the database.
  const ProgramRun result = Run({"build", "--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite",
                                 Path("libsqlite3.so"), "--inner0", Path("inner0"), "-o", Path("out/pkg")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(norv::test::ListFolder(Path("out")), std::vector<std::string>{"pkg"}) << "temporary files left behind";
  ExpectPackage(Path("out/pkg"), {"zero", "", norv::test::FileContent(Path("treemend")),
                                  norv::test::FileContent(Path("libsqlite3.so"))});
}

TEST_F(FwpackBuildCommandTest, JobsGiveTheSamePackage) {
  // Both packages are held against the same expected contents, not against each other, and the
  // second replaces the first.
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const ProgramRun result = Run({"build", "--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite",
                                   Path("libsqlite3.so"), "-j", jobs, "-o", Path("out/pkg")});
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectPackage(Path("out/pkg"),
                  {"", "", norv::test::FileContent(Path("treemend")), norv::test::FileContent(Path("libsqlite3.so"))});
  }
}

TEST_F(FwpackBuildCommandTest, DefaultOutputIsUdAndEpochSecondsInTheCurrentFolder) {
  // With no -o the output goes to the working directory, so this runs the real program with the
  // output folder as its own.
  const ProgramRun result = RunProgram({"build", "--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite",
                                        Path("libsqlite3.so"), "--inner1", Path("inner0")},
                                       Path("out"));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> names = norv::test::ListFolder(Path("out"));
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const std::string& name = names[0];
  // Needed for the digit check below: in a bare "ud" a search from position 2 finds nothing and
  // would pass.
  ASSERT_GT(name.size(), 2u) << name;
  EXPECT_EQ(name.substr(0, 2), "ud");
  EXPECT_EQ(name.find_first_not_of("0123456789", 2), std::string::npos) << name;
  ExpectPackage(Path("out/" + name), {"", "zero", norv::test::FileContent(Path("treemend")),
                                      norv::test::FileContent(Path("libsqlite3.so"))});
}

TEST_F(FwpackBuildCommandTest, FailuresExitWithOneAndLeaveNothing) {
  // An earlier package stands at the output path in each row, and a failed build must leave it
  // with its old bytes.
  norv::test::WriteFile(Path("out/pkg"), "old");
  norv::test::WriteFile(Path("table"), "/etc d 755 0 0 - - - - -\n/etc/x q 0 0 0 - - - - -\n");
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--rootfs", rootfs_, "--validator", Path("missing"), "--sqlite", Path("libsqlite3.so")}, "--validator"},
      {{"--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite", Path("out")}, "not a regular file"},
      {{"--rootfs", Path("nothing"), "--validator", Path("treemend"), "--sqlite", Path("libsqlite3.so")},
       "cannot examine root file system"},
      {{"--rootfs", Path(""), "--validator", Path("treemend"), "--sqlite", Path("libsqlite3.so")}, "inside the tree"},
      {{"--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite", Path("libsqlite3.so"), "--device-table",
        Path("table")},
       "table:2: type q"},
      {{"--rootfs", rootfs_, "--validator", Path("treemend"), "--sqlite", Path("libsqlite3.so"), "--device-table",
        Path("out")},
       "cannot read device table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"build", "-o", Path("out/pkg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun result = Run(args);
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.err.empty());
    // Warnings such as the FIFO's may come first; the reason for the failure is the last line.
    EXPECT_NE(norv::test::Lines(result.err).back().find(c.mentions), std::string::npos) << result.err;
    EXPECT_EQ(norv::test::ListFolder(Path("out")), std::vector<std::string>{"pkg"}) << "temporary files left behind";
    EXPECT_EQ(norv::test::FileContent(Path("out/pkg")), "old");
  }
}

}  // namespace
}  // namespace norv::tools
