// fwpack db/build --base, inspect's database line and fwpack diff, on a
// small pair of trees.
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/sqlite_handles.h"
#include "format/state_digest.h"
#include "tests/support/sqlite_query.h"
#include "tests/tools/db_test_support.h"

namespace norv::tools {
namespace {

using norv::test::DbContent;
using norv::test::DbFile;
using norv::test::ProgramRun;

// The state digest of the database at path, or a text no digest equals.
std::string StateOf(const std::string& path) {
  // The handle goes to its owner before rc is looked at, because SQLite usually hands one back
  // even when the open fails, and it still has to be closed.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const norv::format::Connection db(raw);
  std::string hex;
  std::string error;
  if (rc != SQLITE_OK || !norv::format::ComputeStateDigest(db.get(), hex, error)) {
    // The text holds letters and spaces that no hex digest has, so it cannot pass for one, and it
    // puts SQLite's or the digest's reason into the failure message.
    return "no state: " + error;
  }
  return hex;
}

std::string Sha256Hex(const std::string& data) {
  // Large enough for any digest OpenSSL makes; EVP_Digest sets the length used, which is 32 for
  // SHA-256 and gives 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3c becomes "3" and then "c".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Returns the first row with this path, or null when there is none. The pointer leads into
// content, so it holds only while content lives and its file list stays unchanged.
const DbFile* FindFile(const DbContent& content, const std::string& path) {
  for (const DbFile& file : content.files) {
    if (file.path == path) {
      return &file;
    }
  }
  return nullptr;
}

// Keeps an old and a new tree in which nearly each entry stands for one kind of change, with a
// full database of both. Counts, sizes and path lists in the tests follow from these trees, so a
// new entry in SetUp changes the expected text of several tests.
class FwpackDeltaTest : public norv::test::ScratchTest {
 protected:
  // Both trees share /etc and /etc/same. The others differ in one way each: length, bytes at equal
  // length, permission bits, a dropped file, a file that became a link, a link with another
  // target, and a new folder with a new file. The databases are built last, when both trees are
  // complete.
  void SetUp() override {
    ScratchTest::SetUp();
    oldRoot_ = Path("old");
    newRoot_ = Path("new");
    for (const std::string& root : {oldRoot_, newRoot_}) {
      norv::test::MakeFolder(root);
      norv::test::MakeFolder(root + "/etc");
      norv::test::WriteFile(root + "/etc/same", norv::test::Words(5000, 1));
    }
    norv::test::WriteFile(oldRoot_ + "/etc/resized", "short\n");
    norv::test::WriteFile(newRoot_ + "/etc/resized", "rather longer\n");
    // Same path and size, other bytes: only the SHA-1 tells them apart.
    norv::test::WriteFile(oldRoot_ + "/etc/sized", "version=1\n");
    norv::test::WriteFile(newRoot_ + "/etc/sized", "version=2\n");
    norv::test::WriteFile(oldRoot_ + "/etc/perm", "bits\n", 0644);
    norv::test::WriteFile(newRoot_ + "/etc/perm", "bits\n", 0600);
    norv::test::WriteFile(oldRoot_ + "/etc/gone", "old only\n");
    norv::test::WriteFile(oldRoot_ + "/etc/swap", "a file first\n");
    norv::test::MakeSymlink("same", newRoot_ + "/etc/swap");
    norv::test::MakeSymlink("same", oldRoot_ + "/etc/link");
    norv::test::MakeSymlink("sized", newRoot_ + "/etc/link");
    norv::test::MakeFolder(newRoot_ + "/opt", 0750);
    norv::test::WriteFile(newRoot_ + "/opt/added", "new file\n");
    norv::test::MakeFolder(Path("out"));
    Db(oldRoot_, Path("old.db"));
    Db(newRoot_, Path("new.db"));
  }

  static ProgramRun Run(const std::vector<std::string>& args) { return norv::test::RunFwpack(args); }

  // Builds a database with the db command. Extra options go at the end, so a test can add --base
  // or --thin without repeating the rest.
  static void Db(const std::string& root, const std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"db", root, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun result = Run(args);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // /bin/true stands in for both the validator and the library, since these packages are read and
  // never installed. The output path is returned so that the call can be nested, as in
  // Extracted(Package(...)).
  std::string Package(const std::string& root, const std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"build",     "--rootfs", root, "--validator", "/bin/true", "--sqlite",
                                     "/bin/true", "-o",       out};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun result = Run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return out;
  }

  // Takes inner file 4, the database, out of a package and returns the path it was written to.
  std::string Extracted(const std::string& package, const std::string& name) {
    const ProgramRun result = Run({"extract", package, "4", Path(name)});
    EXPECT_EQ(result.status, 0) << result.err;
    return Path(name);
  }

  std::string oldRoot_;
  std::string newRoot_;
};

TEST_F(FwpackDeltaTest, BaseAsDatabaseOrPackageLeavesOutOnlyFilesWithSamePathSizeAndDigest) {
  // The base is tried as a database and as a package, and the delta is made by both commands,
  // which gives four combinations.
  const std::string basePackage = Package(oldRoot_, Path("out/base-package"));
  const struct {
    const char* name;
    std::string base;
    std::string baseDatabase;  // whose bytes the delta names
  } cases[] = {
      {"database", Path("old.db"), Path("old.db")},
      {"package", basePackage, Extracted(basePackage, "base-inner.db")},
  };
  // The yardstick for the rows: a delta that is not thin lists each path of the new tree, with the
  // same attributes, and differs from the full database in stored content alone.
  DbContent full;
  ASSERT_TRUE(norv::test::ReadDatabase(Path("new.db"), full));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool asPackage : {false, true}) {
      SCOPED_TRACE(asPackage ? "fwpack build" : "fwpack db");
      std::string database = Path(std::string("out/delta-") + c.name + ".db");
      if (asPackage) {
        database = Extracted(Package(newRoot_, Path(std::string("out/delta-") + c.name), {"--base", c.base}),
                             std::string("delta-") + c.name + "-inner.db");
      } else {
        Db(newRoot_, database, {"--base", c.base});
      }
      DbContent delta;
      ASSERT_TRUE(norv::test::ReadDatabase(database, delta));
      // The loop below reads both lists at the same index, so unequal lengths have to stop the
      // test here.
      ASSERT_EQ(delta.files.size(), full.files.size());
      EXPECT_TRUE(delta.dirs == full.dirs);
      EXPECT_TRUE(delta.links == full.links);
      for (size_t i = 0; i < full.files.size(); ++i) {
        const DbFile& got = delta.files[i];
        const DbFile& want = full.files[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.perm, want.perm);
        EXPECT_EQ(got.sha1sum, want.sha1sum);
        EXPECT_EQ(got.size, want.size);
        // Content moved or not, permission bits aside, decides.
        const bool unchanged = want.path == "/etc/same" || want.path == "/etc/perm";
        if (unchanged) {
          // An empty blob means the content is the one the base has. This holds for /etc/perm too,
          // whose bits changed but whose bytes did not.
          EXPECT_EQ(got.blob, "");
        } else {
          std::string old;
          // The result is ignored because a new path such as /opt/added has no old file to read.
          static_cast<void>(norv::test::ReadWholeFile(oldRoot_ + want.path, old));
          std::string decoded;
          // A blob need not be the content itself, so the helper also gets the database and the
          // old bytes. The digest of what it decodes then settles whether the delta can restore
          // the file.
          EXPECT_TRUE(norv::test::StoredContent(database, got, old, decoded));
          EXPECT_EQ(norv::test::Sha1Hex(decoded), want.sha1sum);
        }
      }
      std::string baseBytes;
      ASSERT_TRUE(norv::test::ReadWholeFile(c.baseDatabase, baseBytes));
      const ProgramRun inspect = Run({"inspect", database});
      EXPECT_EQ(inspect.status, 0) << inspect.err;
      const std::vector<std::string> lines = norv::test::Lines(inspect.out);
      // Exactly six lines, since the lines are then checked by position.
      ASSERT_EQ(lines.size(), 6u) << inspect.out;
      EXPECT_EQ(lines[0], "Package database " + database);
      EXPECT_EQ(lines[1], "Database: delta, base SHA-256 " + Sha256Hex(baseBytes));
      // The delta produces the full database's state and needs its base's.
      EXPECT_EQ(lines[2], "State: " + StateOf(Path("new.db")));
      EXPECT_EQ(lines[3], "Needs state: " + StateOf(c.baseDatabase));
      // Of the old paths just /etc/gone is missing from the new tree; /etc/swap still exists
      // there, as a link.
      EXPECT_EQ(lines[4], "Removes: 1 paths of the base");  // /etc/gone
      EXPECT_EQ(lines[5], "Product: none");
    }
  }
}

// The state a database records, and inspect shows, is that of its rows:
// the same at any -j and xz preset, with or without a product.
TEST_F(FwpackDeltaTest, TheStateIsTheSameWhateverTheEncodingAndTheProductIsRecorded) {
  // Taken from the database SetUp built with default options, so each case below compares another
  // encoding of the same tree with it.
  const std::string expected = StateOf(Path("new.db"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* product;
  };
  // The name is both the trace text and part of two file names, so it must be unique and hold no
  // slash.
  const Case cases[] = {
      {"one job, preset 0", {"-j", "1", "--xz-preset", "0"}, "none"},
      {"four jobs, preset 9e", {"-j", "4", "--xz-preset", "9e"}, "none"},
      {"a product", {"--compatible", "acme,board-a"}, "acme,board-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Package(newRoot_, Path(std::string("out/") + c.name), c.args);
    const std::string database = Extracted(package, std::string(c.name) + ".db");
    EXPECT_EQ(StateOf(database), expected);
    const ProgramRun inspect = Run({"inspect", package});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    // The searched text spans both lines, so in a full package the product has to follow the state
    // directly, with no line on a needed state between them.
    EXPECT_NE(inspect.out.find("\nState: " + expected + "\nProduct: " + c.product + "\n"), std::string::npos)
        << inspect.out;
  }
  // A blank in the product name makes this a wrong call, with status 2 and not 1.
  EXPECT_EQ(Run({"build", "--rootfs", newRoot_, "--validator", "/bin/true", "--sqlite", "/bin/true", "-o",
                 Path("out/blank"), "--compatible", "board a"})
                .status,
            2);
}

// A delta stores hard-link paths as files of their own and unchanged
// content as empty blobs; neither changes the state it produces. A change
// of bits, an attribute or a hard link does.
TEST_F(FwpackDeltaTest, ADeltaProducesTheStateOfTheFullDatabaseOfItsTree) {
  // Uses a tree of its own, since the shared pair has no hard links or attributes and other tests
  // count its entries.
  const std::string tree = Path("linked");
  norv::test::MakeFolder(tree);
  norv::test::WriteFile(tree + "/a", norv::test::Words(3000, 2));
  ASSERT_EQ(::link((tree + "/a").c_str(), (tree + "/b").c_str()), 0);
  norv::test::WriteFile(tree + "/c", "plain\n");
  // Not every file system takes user attributes. Where this one does not, the attribute case is
  // left out and the others still run. Flag 0 means create or replace, so the later call can
  // overwrite the value.
  const bool attributes = ::setxattr((tree + "/c").c_str(), "user.note", "1", 1, 0) == 0;
  Db(tree, Path("linked-full.db"));
  const std::string full = StateOf(Path("linked-full.db"));
  // The base is the database of this very tree, so no content changed and the delta carries none,
  // yet its state has to equal the full one.
  Db(tree, Path("linked-delta.db"), {"--base", Path("linked-full.db")});
  EXPECT_EQ(StateOf(Path("linked-delta.db")), full);

  // The changes pile up: each is made to the tree as the one before left it, while the base stays
  // the first full database.
  std::vector<std::function<void()>> changes = {
      [&] { ASSERT_EQ(::chmod((tree + "/c").c_str(), 0600), 0); },
      [&] {
        // Removing the name first makes /b a file of its own. It gets the same bytes back, so
        // nothing but the hard link has changed.
        ASSERT_EQ(::unlink((tree + "/b").c_str()), 0);
        norv::test::WriteFile(tree + "/b", norv::test::Words(3000, 2));
      },
  };
  if (attributes) {
    changes.push_back([&] { ASSERT_EQ(::setxattr((tree + "/c").c_str(), "user.note", "2", 1, 0), 0); });
  }
  // Each new state is compared with all earlier ones, not just the last, so a change that led back
  // to a former state would show. With the attribute case that is three changes and 1 + 2 + 3 = 6
  // comparisons.
  std::vector<std::string> seen = {full};
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    const std::string delta = Path("changed-" + std::to_string(i) + ".db");
    Db(tree, delta, {"--base", Path("linked-full.db")});
    const std::string state = StateOf(delta);
    for (const std::string& other : seen) {
      EXPECT_NE(state, other);
    }
    seen.push_back(state);
  }
}

TEST_F(FwpackDeltaTest, InspectTellsAFullPackageAndDatabaseFromADelta) {
  const ProgramRun database = Run({"inspect", Path("new.db")});
  EXPECT_EQ(database.status, 0) << database.err;
  // The leading line break ties the match to the start of a line; here and below the same line
  // must appear for a bare database and for a package.
  EXPECT_NE(database.out.find("\nDatabase: full"), std::string::npos) << database.out;

  const ProgramRun full = Run({"inspect", Package(newRoot_, Path("out/full"))});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("Result: valid, 5 inner files"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("\nDatabase: full"), std::string::npos) << full.out;

  const ProgramRun delta = Run({"inspect", Package(newRoot_, Path("out/delta"), {"--base", Path("old.db")})});
  EXPECT_EQ(delta.status, 0) << delta.err;
  std::string oldBytes;
  ASSERT_TRUE(norv::test::ReadWholeFile(Path("old.db"), oldBytes));
  // The line break after the digest makes the match cover the whole line, so nothing may follow
  // the digest.
  EXPECT_NE(delta.out.find("\nDatabase: delta, base SHA-256 " + Sha256Hex(oldBytes) + "\n"), std::string::npos)
      << delta.out;
}

// --thin leaves the validator and the library to the device: inner files 2
// and 3 are empty, the database is the thin delta fwpack db makes, and inspect says so; a
// full package names no such line. It needs --base and refuses the files it
// would not carry.
TEST_F(FwpackDeltaTest, AThinPackageCarriesNoValidatorOrLibrary) {
  const std::string thin = Path("out/thin");
  // Neither --validator nor --sqlite is given; in other builds leaving out one of them is a wrong
  // call.
  const ProgramRun built = Run({"build", "--rootfs", newRoot_, "--thin", "--base", Path("old.db"), "-o", thin});
  ASSERT_EQ(built.status, 0) << built.err;
  const ProgramRun shown = Run({"inspect", thin});
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const char* line :
       {"\nValidator: the device's own /usr/sbin/treemend (inner file 2 is empty)\n",
        "\nSQLite library: the device's installed one (inner file 3 is empty)\n", "\nDatabase: delta, base SHA-256 "}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
  }
  for (const char* index : {"2", "3"}) {
    const ProgramRun extracted = Run({"extract", thin, index, Path(std::string("inner") + index)});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // Starts with a text so that an empty result proves the file was read and found empty.
    std::string bytes = "unread";
    ASSERT_TRUE(norv::test::ReadWholeFile(Path(std::string("inner") + index), bytes));
    EXPECT_EQ(bytes, "") << index;
  }
  DbContent thinRows;
  DbContent deltaRows;
  ASSERT_TRUE(norv::test::ReadDatabase(Extracted(thin, "thin.db"), thinRows));
  // The same delta made by the db command, as the yardstick for the one inside the package.
  Db(newRoot_, Path("out/thin.db"), {"--base", Path("old.db"), "--thin"});
  ASSERT_TRUE(norv::test::ReadDatabase(Path("out/thin.db"), deltaRows));
  EXPECT_TRUE(thinRows == deltaRows);
  // Two empty databases would be equal as well, so the comparison above needs rows to mean
  // anything.
  EXPECT_FALSE(thinRows.files.empty());
  const ProgramRun full = Run({"inspect", Package(newRoot_, Path("out/full"))});
  EXPECT_EQ(full.out.find("the device's"), std::string::npos) << full.out;

  // The first row lacks --base and is told so. The next two name files a thin package would not
  // carry. The last shows that --base alone does not lift the need for a validator; only --thin
  // does.
  const struct {
    std::vector<std::string> extra;
    const char* error;
  } cases[] = {
      {{"--thin"}, "--thin needs --base"},
      {{"--thin", "--base", Path("old.db"), "--validator", "/bin/true"}, "--thin carries no validator or library"},
      {{"--thin", "--base", Path("old.db"), "--sqlite", "/bin/true"}, "--thin carries no validator or library"},
      {{"--base", Path("old.db"), "--sqlite", "/bin/true"}, "missing --validator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"build", "--rootfs", newRoot_, "-o", Path("out/refused")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun refused = Run(args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    // A wrong call has to be refused before the output file is created.
    EXPECT_FALSE(norv::test::Exists(Path("out/refused")));
  }
}

TEST_F(FwpackDeltaTest, ABaseThatIsNoPackageDatabaseIsRefusedBeforeTheWalk) {
  // A FIFO in the tree draws a warning once the walk starts.
  ASSERT_EQ(::mkfifo((newRoot_ + "/etc/fifo").c_str(), 0600), 0);
  norv::test::WriteFile(Path("junk"), "not a database\n");
  // The 16 bytes that open a SQLite file, given with their length because the closing NUL is one
  // of them, and then 100 bytes of filler. It looks like a database and fails only on reading,
  // whereas the junk file is recognised as neither kind.
  norv::test::WriteFile(Path("truncated.db"), std::string("SQLite format 3\0", 16) + std::string(100, 'x'));
  norv::test::WriteFile(Path("inner"), "x");
  // A valid package whose inner file 4 exists but is no database; the next package has two inner
  // files and so no number 4. Each failure has a message of its own.
  ASSERT_EQ(Run({"pack", "-o", Path("five"), Path("inner"), Path("inner"), Path("inner"), Path("inner"), Path("inner")})
                .status,
            0);
  ASSERT_EQ(Run({"pack", "-o", Path("two"), Path("inner"), Path("inner")}).status, 0);
  const struct {
    std::string base;
    const char* mentions;
  } cases[] = {
      {Path("missing"), "No such file"},
      {Path("junk"), "neither a package database nor a valid package"},
      {Path("truncated.db"), "not a readable package database"},
      {Path("five"), "not a readable package database"},
      {Path("two"), "no inner file 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    for (const char* command : {"db", "build"}) {
      SCOPED_TRACE(command);
      const std::string out = Path("out/result");
      const ProgramRun result = std::string(command) == "db"
                                    ? Run({"db", newRoot_, "-o", out, "--base", c.base})
                                    : Run({"build", "--rootfs", newRoot_, "--validator", "/bin/true", "--sqlite",
                                           "/bin/true", "-o", out, "--base", c.base});
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find("--base " + c.base), std::string::npos) << result.err;
      EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
      // The FIFO's warning would contain this word, so its absence shows that the base was checked
      // before the tree was read.
      EXPECT_EQ(result.err.find("skipping"), std::string::npos) << "the tree was walked: " << result.err;
      EXPECT_TRUE(norv::test::ListFolder(Path("out")).empty());
    }
  }
}

TEST_F(FwpackDeltaTest, DiffListsEachChangeByKindWithTheContentItCarries) {
  const std::string newPackage = Package(newRoot_, Path("out/new-package"));
  // The new side is given as a database and as a package; apart from the name in the second line
  // the output has to be the same.
  for (const std::string& newSide : {Path("new.db"), newPackage}) {
    SCOPED_TRACE(newSide);
    const ProgramRun result = Run({"diff", Path("old.db"), newSide});
    ASSERT_EQ(result.status, 0) << result.err;
    DbContent fresh;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("new.db"), fresh));
    // Gives the size of a file's blob as text, or "?" for a path without a row. The summary below
    // turns three of these texts into numbers, so those paths must have rows.
    auto stored = [&fresh](const std::string& path) {
      const DbFile* file = FindFile(fresh, path);
      return file == nullptr ? std::string("?") : std::to_string(file->blob.size());
    };
    // A small file's content is in a group, which no single file's count shows.
    auto content = [&](const std::string& path) {
      return stored(path) == "0" ? std::string("stored with other files' content") : stored(path) + " stored";
    };
    // Added entries show the owner the builder recorded: the tree's, this process's.
    const std::string owner = ", owner " + std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    // Changes are in path order whatever their kind, and unlisted paths follow. Added are
    // /etc/swap, /opt and /opt/added; changed are the link, perm, resized and sized; unchanged are
    // /etc and /etc/same. Three files need writing, since perm changes its bits only. /etc/swap
    // counts as an added link and not as a dropped file.
    const std::vector<std::string> expected = {
        "OLD " + Path("old.db") + ": Database: full (every file carries its content)",
        "NEW " + newSide + ": Database: full (every file carries its content)",
        "changed link /etc/link target same -> sized",
        "changed file /etc/perm perm 644 -> 600",
        "changed file /etc/resized content, 14 bytes, " + content("/etc/resized"),
        "changed file /etc/sized content, 10 bytes, " + content("/etc/sized"),
        "added link /etc/swap -> same" + owner + " (was a file)",
        "added dir /opt perm 750" + owner,
        "added file /opt/added perm 644, 9 bytes, " + content("/opt/added") + owner,
        "unlisted file /etc/gone (the upgrade leaves it on the device: the validator removes nothing)",
        "Summary: 3 (1 dirs, 1 files, 1 links) added, 4 (0 dirs, 3 files, 1 links) changed, 2 unchanged, "
        "1 (0 dirs, 1 files, 0 links) no longer listed but kept; 3 files to write, " +
            std::to_string(std::stoull(stored("/etc/resized")) + std::stoull(stored("/etc/sized")) +
                           std::stoull(stored("/opt/added"))) +
            " content bytes carried",
    };
    EXPECT_EQ(norv::test::Lines(result.out), expected) << result.out;
  }
  // The delta against the old tree carries the same bytes for these writes.
  Db(newRoot_, Path("out/delta.db"), {"--base", Path("old.db")});
  const ProgramRun delta = Run({"diff", Path("old.db"), Path("out/delta.db")});
  EXPECT_EQ(delta.status, 0) << delta.err;
  EXPECT_NE(delta.out.find("\nNEW " + Path("out/delta.db") + ": Database: delta, base SHA-256 "), std::string::npos);
  EXPECT_EQ(delta.out.find("NO CONTENT"), std::string::npos) << delta.out;
  // A delta for another base lacks content the upgrade would need.
  Db(newRoot_, Path("out/self.db"), {"--base", Path("new.db")});
  const ProgramRun elsewhere = Run({"diff", Path("old.db"), Path("out/self.db")});
  // The difference can still be listed, so diff succeeds and tells of the refusal in its text.
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("the device would refuse this upgrade"), std::string::npos) << elsewhere.out;
}

// Every path of dirs, files and links, sorted, space-separated.
std::string PathsOf(const std::string& database) {
  // The inner query sorts first so that the paths are joined in order. UNION ALL keeps duplicates,
  // so a path found in two tables would appear twice.
  return norv::test::QueryText(database,
                               "SELECT group_concat(path, ' ') FROM (SELECT path FROM dirs UNION ALL SELECT path FROM "
                               "files UNION ALL SELECT path FROM links ORDER BY path);");
}

TEST_F(FwpackDeltaTest, ThinDeltaHoldsOnlyWhatChangedAndTellsTheSameUpgradeAsTheFullDelta) {
  Db(newRoot_, Path("out/delta.db"), {"--base", Path("old.db")});
  // One thin delta with a single job and one with four. The files are compared byte for byte,
  // which is stricter than the row comparison used elsewhere.
  Db(newRoot_, Path("out/thin.db"), {"--base", Path("old.db"), "--thin", "-j", "1"});
  Db(newRoot_, Path("out/thin4.db"), {"--base", Path("old.db"), "--thin", "-j", "4"});
  const std::string thin = Path("out/thin.db");
  EXPECT_EQ(norv::test::FileContent(thin), norv::test::FileContent(Path("out/thin4.db")));
  // The unchanged folder and file are left out; the dropped file is removed.
  EXPECT_EQ(PathsOf(thin), "/etc/link /etc/perm /etc/resized /etc/sized /etc/swap /opt /opt/added");
  for (const std::string& delta : {Path("out/delta.db"), thin}) {
    SCOPED_TRACE(delta);
    EXPECT_EQ(norv::test::QueryText(delta, "SELECT group_concat(path, ' ') FROM removed;"), "/etc/gone");
    EXPECT_EQ(norv::test::QueryInteger(delta, "PRAGMA user_version;"), 2);
    // A thin delta holds just part of the tree's rows, so the state it leads to is recorded as a
    // fact. It must be the same in both deltas and equal the digest of the full new database.
    EXPECT_EQ(norv::test::QueryText(delta, "SELECT value FROM package_facts WHERE name = 'produced_state';"),
              StateOf(Path("new.db")));
    EXPECT_EQ(norv::test::QueryText(delta, "SELECT value FROM package_facts WHERE name = 'needed_state';"),
              StateOf(Path("old.db")));
  }
  EXPECT_EQ(norv::test::QueryText(thin, "SELECT value FROM package_facts WHERE name = 'thin';"), "changed-rows");
  // Small pages, with no page left over from the rows it dropped: every
  // table and index takes one even when empty.
  EXPECT_EQ(norv::test::QueryInteger(thin, "PRAGMA page_size;"), 512);
  EXPECT_EQ(norv::test::QueryInteger(thin, "PRAGMA freelist_count;"), 0);
  // Small as this delta is, it is not to carry the tables for shared and grouped content, not even
  // empty ones.
  EXPECT_EQ(norv::test::QueryInteger(thin,
                                     "SELECT count(*) FROM sqlite_schema WHERE name IN"
                                     " ('shared_content', 'content_groups', 'grouped_files');"),
            0);
  // Read against its base, the thin delta is the same upgrade as the full one.
  const ProgramRun full = Run({"diff", Path("old.db"), Path("out/delta.db")});
  const ProgramRun thinDiff = Run({"diff", Path("old.db"), thin});
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(thinDiff.status, 0) << thinDiff.err;
  std::vector<std::string> fullLines = norv::test::Lines(full.out);
  std::vector<std::string> thinLines = norv::test::Lines(thinDiff.out);
  // Makes sure there is something after the first two lines, which the iterators below step over.
  ASSERT_GT(fullLines.size(), 2u);
  ASSERT_EQ(thinLines.size(), fullLines.size()) << thinDiff.out;
  // The first two lines name the two sides and so differ; from the third line on, the full and the
  // thin delta must read the same.
  EXPECT_EQ(std::vector<std::string>(thinLines.begin() + 2, thinLines.end()),
            std::vector<std::string>(fullLines.begin() + 2, fullLines.end()));
  // A delta lists the paths to remove, so the dropped file is reported as removed. Against a full
  // database the same file is merely unlisted and stays.
  EXPECT_NE(full.out.find("\nremoved file /etc/gone (the validator removes it)\n"), std::string::npos) << full.out;
  const ProgramRun inspect = Run({"inspect", thin});
  EXPECT_NE(inspect.out.find("State: " + StateOf(Path("new.db")) + " (thin"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("Removes: 1 paths of the base"), std::string::npos) << inspect.out;
}

TEST_F(FwpackDeltaTest, ThinWithoutABaseIsAWrongCall) {
  const std::vector<std::vector<std::string>> calls = {
      {"db", newRoot_, "-o", Path("out/x.db"), "--thin"},
      {"build", "--rootfs", newRoot_, "--validator", "/bin/true", "--sqlite", "/bin/true", "-o", Path("out/x"),
       "--thin"},
  };
  for (const std::vector<std::string>& call : calls) {
    const ProgramRun result = Run(call);
    EXPECT_EQ(result.status, 2) << call[0];
    EXPECT_NE(result.err.find("--thin needs --base"), std::string::npos) << result.err;
  }
}

TEST_F(FwpackDeltaTest, DiffWrongCallsAndUnreadableSides) {
  // One side too few and an unknown option are wrong calls with status 2; a side that exists but
  // cannot be read is a failure with status 1 and names the file.
  EXPECT_EQ(Run({"diff", Path("old.db")}).status, 2);
  EXPECT_EQ(Run({"diff", "--bogus", Path("old.db"), Path("new.db")}).status, 2);
  norv::test::WriteFile(Path("junk"), "junk");
  const ProgramRun junk = Run({"diff", Path("old.db"), Path("junk")});
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.err.find(Path("junk")), std::string::npos) << junk.err;
  const ProgramRun help = Run({"--help"});
  // The blanks around the word match its entry in the command list and not a mention within a
  // sentence.
  EXPECT_NE(help.out.find("  diff "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace norv::tools
