/*
 * Runs the three passes of a Validator over a scratch tree and database and checks what each pass
 * records. Most tests put one thing on disk, add the row describing it, run a pass with stdout
 * captured, then compare the lists, counters and printed lines. Tables of cases drive the
 * directory, file and link tests, one case per way the disk can agree or disagree with the row.
 * The later tests cover prefix filters, repeated passes and databases whose tables are missing,
 * incomplete or damaged. A Validator adds up its results over all passes run on it, so tests that
 * need separate results build a new one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/validator/validator_fixture.h"

namespace norv::upgrader::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Strings = std::vector<std::string>;

// Twelve bytes with the newline, which is why rows that should match this content give 12 as their
// size.
const std::string kContent = "hello world\n";

class ValidatePassesTest : public ValidatorFixture {};

TEST_F(ValidatePassesTest, EmptyTablesRecordNothing) {
  // Debug is on, so the empty output below shows that nothing was reported even with the extra
  // messages enabled.
  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(validator.EntriesChecked(), 0u);
  EXPECT_EQ(validator.SpaceRequired(), 0u);
}

TEST_F(ValidatePassesTest, MatchingTreeIsSilentWithoutDebug) {
  MakeDir(P("etc"), 0755);
  WriteFile(P("etc/hostname"), kContent, 0644);
  MakeLink(P("etc/name"), "hostname");
  // Rows hold permissions as plain integers: 493 is 0755 (7*64 + 5*8 + 5) and 420 is 0644 (6*64 +
  // 4*8 + 4).
  db.AddDir(P("etc"), 493);
  db.AddFile(P("etc/hostname"), 420, kContent);
  db.AddLink(P("etc/name"), "hostname");

  Validator validator(db.Handle(), false);
  std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(validator.Complete());
  // One directory, one file and one link: the counter runs on across the three passes.
  EXPECT_EQ(validator.EntriesChecked(), 3u);
  EXPECT_EQ(validator.UpdatesRequired(), 0u);
}

// ---- directories ----

enum class DirOnDisk { kMissing, kDir0755, kDir0750, kDirSticky, kRegularFile, kLinkToDir0755 };

// One row and what stands at its path. perm is the integer stored in the database, not octal
// digits. At most one of toCreate and toRepair is set in a case, since a directory that is not
// there has no bits to repair.
struct DirCase {
  const char* name;
  DirOnDisk onDisk;
  int64_t perm;
  bool toCreate;
  bool toRepair;
  const char* debugLine;  // prefix before the path, or suffix after it
};

// Only the disk's mode is cut down to its lower nine bits, not the row's. A sticky 01755 directory
// therefore matches 493, while a row of 01755 (1005) can match nothing. The row 755 read as a
// number is 01363, so it also differs from 0755 on disk.
const DirCase kDirCases[] = {
    {"Missing", DirOnDisk::kMissing, 493, true, false, " does not exist"},
    {"Matching", DirOnDisk::kDir0755, 493, false, false, nullptr},
    {"OctalDigitsAsDecimal", DirOnDisk::kDir0755, 755, false, true, "Incorrect permissions for "},
    {"WrongBits", DirOnDisk::kDir0750, 493, false, true, "Incorrect permissions for "},
    {"StickyBitIgnoredOnDisk", DirOnDisk::kDirSticky, 493, false, false, nullptr},
    {"PermAbove511NeverMatches", DirOnDisk::kDirSticky, 01755, false, true, "Incorrect permissions for "},
    {"RegularFileAtPath", DirOnDisk::kRegularFile, 493, true, false, " does not exist"},
    {"LinkToDirectoryIsFollowed", DirOnDisk::kLinkToDir0755, 493, false, false, nullptr},
};

class DirectoryClassification : public ValidatePassesTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(DirectoryClassification, ListsTheEntryOnItsList) {
  const DirCase& c = GetParam();
  const std::string path = P("d");
  switch (c.onDisk) {
    case DirOnDisk::kMissing:
      break;
    case DirOnDisk::kDir0755:
      MakeDir(path, 0755);
      break;
    case DirOnDisk::kDir0750:
      MakeDir(path, 0750);
      break;
    case DirOnDisk::kDirSticky:
      MakeDir(path, 01755);
      break;
    case DirOnDisk::kRegularFile:
      WriteFile(path, kContent);
      break;
    case DirOnDisk::kLinkToDir0755:
      MakeDir(P("real"), 0755);
      // The target is relative, so it resolves beside the link, to the directory just made.
      MakeLink(path, "real");
      break;
  }
  db.AddDir(path, c.perm);

  Validator validator(db.Handle(), true);
  // ASSERT_TRUE returns only from the lambda, so after a failed pass the capture still ends and
  // the expectations below still run.
  std::string out = CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateDirectories()); });

  EXPECT_EQ(validator.DirsToCreate(), c.toCreate ? Strings{path} : Strings{});
  EXPECT_EQ(validator.DirPermsToRepair(), c.toRepair ? Strings{path} : Strings{});
  EXPECT_EQ(validator.EntriesChecked(), 1u);
  EXPECT_EQ(validator.UpdatesRequired(), (c.toCreate || c.toRepair) ? 1u : 0u);
  EXPECT_EQ(validator.SpaceRequired(), 0u);
  // The first character tells the two message shapes apart: a leading space means the text follows
  // the path, anything else means it comes before it.
  if (c.debugLine == nullptr) {
    EXPECT_EQ(out, "");
  } else if (c.debugLine[0] == ' ') {
    EXPECT_THAT(out, HasSubstr(path + c.debugLine + "\n"));
  } else {
    EXPECT_THAT(out, HasSubstr(c.debugLine + path + "\n"));
  }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryClassification, ::testing::ValuesIn(kDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- files ----

enum class FileOnDisk { kMissing, kSame0644, kSame0600, kOther40Bytes0600, kDirectory, kLinkToSame0644 };
// How the row's digest is derived from the digest of kContent: as it is, in capital letters, or as
// a NULL column.
enum class Digest { kRight, kUppercase, kNull };

// One row, what stands at its path, and the expected verdict. size is what the row claims and need
// not equal the length of kContent. extraSpace is the growth over the file already there, zero
// when the file shrinks or stays.
struct FileCase {
  const char* name;
  FileOnDisk onDisk;
  int64_t perm;
  Digest digest;
  int64_t size;
  bool toWrite;
  bool toRepair;
  uint32_t extraSpace;
  const char* sizeLine;   // always printed: path + this, or nothing
  const char* debugLine;  // path + this, when debug is on
};

// Growth is the row's size less the old file's: 100 - 40 = 60. A size of 2^33 + 100 is first
// capped at 4294967295, then loses the 40 old bytes, giving 4294967255. The 0600 files with other
// content have wrong bits too, yet are listed only for writing, as a rewrite covers both. The row
// 420 + 01000 is 932, beyond what nine permission bits can hold.
const FileCase kFileCases[] = {
    {"Missing", FileOnDisk::kMissing, 420, Digest::kRight, 100, true, false, 100, " requires 100 bytes.",
     " does not exist"},
    {"Matching", FileOnDisk::kSame0644, 420, Digest::kRight, 12, false, false, 0, nullptr, nullptr},
    {"WrongBitsOnly", FileOnDisk::kSame0600, 420, Digest::kRight, 12, false, true, 0, nullptr,
     "has the incorrect permissions"},
    {"ChangedAndGrowing", FileOnDisk::kOther40Bytes0600, 420, Digest::kRight, 100, true, false, 60,
     " requires 60 extra bytes.", " must be replaced"},
    {"ChangedAndShrinking", FileOnDisk::kOther40Bytes0600, 420, Digest::kRight, 30, true, false, 0, nullptr,
     " must be replaced"},
    {"ChangedSameSize", FileOnDisk::kOther40Bytes0600, 420, Digest::kRight, 40, true, false, 0, nullptr,
     " must be replaced"},
    {"UppercaseDigestNeverMatches", FileOnDisk::kSame0644, 420, Digest::kUppercase, 12, true, false, 0, nullptr,
     " must be replaced"},
    {"NullDigestReadsAsEmpty", FileOnDisk::kSame0644, 420, Digest::kNull, 12, true, false, 0, nullptr,
     " must be replaced"},
    {"DirectoryCountsAsMissing", FileOnDisk::kDirectory, 420, Digest::kRight, 100, true, false, 100,
     " requires 100 bytes.", " does not exist"},
    {"LinkToMatchingFileIsFollowed", FileOnDisk::kLinkToSame0644, 420, Digest::kRight, 12, false, false, 0, nullptr,
     nullptr},
    {"PermAbove511NeverMatches", FileOnDisk::kSame0644, 420 + 01000, Digest::kRight, 12, false, true, 0, nullptr,
     "has the incorrect permissions"},
    {"OctalDigitsAsDecimal", FileOnDisk::kSame0644, 644, Digest::kRight, 12, false, true, 0, nullptr,
     "has the incorrect permissions"},
    // A size that does not fit in 32 bits, or is negative, counts as the
    // largest one, never as what is left of it modulo 2^32.
    {"SizeBeyond32BitsCountsAsTheLargest", FileOnDisk::kMissing, 420, Digest::kRight, (int64_t{1} << 32) + 100, true,
     false, 4294967295, " requires 4294967295 bytes.", " does not exist"},
    {"SizeBeyond32BitsOfAChangedFile", FileOnDisk::kOther40Bytes0600, 420, Digest::kRight, (int64_t{1} << 33) + 100,
     true, false, 4294967255, " requires 4294967255 extra bytes.", " must be replaced"},
    {"NegativeSizeCountsAsTheLargest", FileOnDisk::kMissing, 420, Digest::kRight, -100, true, false, 4294967295,
     " requires 4294967295 bytes.", " does not exist"},
};

// The old copy a rewrite of the entry stands beside: the regular file
// there, none for a missing path, a directory or a link.
uint64_t OldCopyOf(FileOnDisk onDisk, size_t contentSize) {
  switch (onDisk) {
    case FileOnDisk::kSame0644:
    case FileOnDisk::kSame0600:
      return contentSize;
    case FileOnDisk::kOther40Bytes0600:
      return 40;
    default:
      return 0;
  }
}

class FileClassification : public ValidatePassesTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileClassification, ListsTheEntryAndEstimatesItsSpace) {
  const FileCase& c = GetParam();
  const std::string path = P("f");
  switch (c.onDisk) {
    case FileOnDisk::kMissing:
      break;
    case FileOnDisk::kSame0644:
      WriteFile(path, kContent, 0644);
      break;
    case FileOnDisk::kSame0600:
      WriteFile(path, kContent, 0600);
      break;
    case FileOnDisk::kOther40Bytes0600:
      // OldCopyOf and the extraSpace figures in the table depend on this length of 40.
      WriteFile(path, std::string(40, 'x'), 0600);
      break;
    case FileOnDisk::kDirectory:
      MakeDir(path);
      break;
    case FileOnDisk::kLinkToSame0644:
      WriteFile(P("real"), kContent, 0644);
      MakeLink(path, "real");
      break;
  }
  // The row describes kContent in every case, so a file of other bytes differs by its content, and
  // the uppercase case differs only by the letters in the digest.
  std::optional<std::string> digest = Sha1Hex(kContent);
  if (c.digest == Digest::kUppercase) {
    for (char& ch : *digest) {
      // toupper is undefined for negative values other than EOF, hence the step through unsigned
      // char.
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
  } else if (c.digest == Digest::kNull) {
    digest.reset();
  }
  db.AddFileRow(path, c.perm, digest, c.size, Xz(kContent));

  // Both runs use the same tree and row with a new Validator, so the verdict and the figures must
  // not depend on the debug setting.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    Validator validator(db.Handle(), debug);
    std::string out = CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });

    EXPECT_EQ(validator.FilesToWrite(), c.toWrite ? Strings{path} : Strings{});
    EXPECT_EQ(validator.FilePermsToRepair(), c.toRepair ? Strings{path} : Strings{});
    EXPECT_EQ(validator.UpdatesRequired(), (c.toWrite || c.toRepair) ? 1u : 0u);
    EXPECT_EQ(validator.SpaceRequired(), c.extraSpace);
    // Only an entry to be rewritten holds an old copy: a matching file, or one that needs just its
    // bits repaired, counts zero.
    EXPECT_EQ(validator.OldCopiesHeld(), c.toWrite ? OldCopyOf(c.onDisk, kContent.size()) : 0u);
    if (c.sizeLine != nullptr) {
      EXPECT_THAT(out, HasSubstr(path + c.sizeLine + "\n"));
    } else {
      EXPECT_THAT(out, Not(HasSubstr(" requires ")));
    }
    // Quiet output is compared whole, so no debug text may slip in. Debug output is searched for
    // one line only, because a mismatch prints its digests as well.
    if (!debug) {
      EXPECT_EQ(out, c.sizeLine != nullptr ? path + c.sizeLine + "\n" : "");
    } else if (c.debugLine != nullptr) {
      EXPECT_THAT(out, HasSubstr(path + c.debugLine + "\n"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileClassification, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidatePassesTest, MismatchIsExplainedWithBothDigestsInDebug) {
  WriteFile(P("f"), "old\n");
  db.AddFile(P("f"), 420, kContent);
  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });
  EXPECT_THAT(out, HasSubstr("Hash mismatch for " + P("f") + "\n  Expected: " + Sha1Hex(kContent) +
                             "\n  Local: " + Sha1Hex("old\n") + "\n"));
}

TEST_F(ValidatePassesTest, ExtraSpaceSaturatesInsteadOfWrapping) {
  // This row alone reaches the largest 32-bit value. Adding the next row's 10 bytes would wrap to
  // 9, so the sum has to stay at the top.
  db.AddFileRow(P("huge"), 420, Sha1Hex(""), 4294967295, Xz(""));
  db.AddFileRow(P("small"), 420, Sha1Hex(""), 10, Xz(""));
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });
  EXPECT_EQ(validator.SpaceRequired(), 4294967295u);
  EXPECT_EQ(validator.OldCopiesHeld(), 0u);  // neither replaces a file
}

TEST_F(ValidatePassesTest, ExtraSpaceSumsMissingAndGrowingFiles) {
  WriteFile(P("grows"), std::string(40, 'x'));
  WriteFile(P("shrinks"), std::string(40, 'x'));
  db.AddFileRow(P("missing"), 420, Sha1Hex(kContent), 100, Xz(kContent));
  db.AddFileRow(P("grows"), 420, Sha1Hex(kContent), 100, Xz(kContent));
  db.AddFileRow(P("shrinks"), 420, Sha1Hex(kContent), 30, Xz(kContent));
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });
  // 100 for the missing file, 100 - 40 = 60 for the growing one, and nothing for the shrinking
  // one, whose 10 freed bytes are not subtracted.
  EXPECT_EQ(validator.SpaceRequired(), 160u);
  // Two files of 40 bytes are replaced, so a sum would give 80 here.
  EXPECT_EQ(validator.OldCopiesHeld(), 40u);  // the larger old copy; the missing file has none
  // The list follows the order in which the rows were added; sorted by path, "grows" would come
  // first.
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("missing"), P("grows"), P("shrinks")}));
}

// ---- links ----

enum class LinkOnDisk { kMissing, kRightTarget, kWrongTarget, kDanglingRightTarget, kRegularFile, kDirectory };

// An empty target stands for a NULL column in the row. debugPrefix goes before the path, and null
// means that nothing may be printed.
struct LinkCase {
  const char* name;
  LinkOnDisk onDisk;
  std::optional<std::string> target;
  bool toCreate;
  const char* debugPrefix;
};

// 86 bytes in all, so a reader that stopped at 64 would see a cut target and report a mismatch. It
// must be defined above kLinkCases, which copies it during static initialization.
const std::string kLongTarget = "a-target-that-is-longer-than-sixty-four-bytes/" + std::string(40, 'x');

const LinkCase kLinkCases[] = {
    {"Missing", LinkOnDisk::kMissing, "t", true, "Attempting to create "},
    {"Matching", LinkOnDisk::kRightTarget, "t", false, nullptr},
    {"MatchingLongTarget", LinkOnDisk::kRightTarget, kLongTarget, false, nullptr},
    {"WrongTarget", LinkOnDisk::kWrongTarget, "t", true, "Incorrect link target for "},
    {"DanglingWithRightTarget", LinkOnDisk::kDanglingRightTarget, "t", false, nullptr},
    {"RegularFileAtPath", LinkOnDisk::kRegularFile, "t", true, "Attempting to create "},
    {"DirectoryAtPath", LinkOnDisk::kDirectory, "t", true, "Attempting to create "},
    {"NullTargetReadsAsEmpty", LinkOnDisk::kRightTarget, std::nullopt, true, "Incorrect link target for "},
};

class LinkClassification : public ValidatePassesTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkClassification, ListsTheEntryWhenItDiffers) {
  const LinkCase& c = GetParam();
  const std::string path = P("l");
  // With a NULL target in the row the link on disk still points to "t", so the comparison is
  // between "t" and an empty string and must fail.
  const std::string onDiskTarget = c.target.value_or("t");
  switch (c.onDisk) {
    case LinkOnDisk::kMissing:
      break;
    case LinkOnDisk::kRightTarget:
      // Gives a link to "t" something to resolve to; the dangling case below makes the same link
      // without it. Both must match, as only the link's text is compared.
      WriteFile(P("t"), "");
      MakeLink(path, onDiskTarget);
      break;
    case LinkOnDisk::kWrongTarget:
      MakeLink(path, "elsewhere");
      break;
    case LinkOnDisk::kDanglingRightTarget:
      MakeLink(path, onDiskTarget);
      break;
    case LinkOnDisk::kRegularFile:
      WriteFile(path, kContent);
      break;
    case LinkOnDisk::kDirectory:
      MakeDir(path);
      break;
  }
  db.AddLink(path, c.target);

  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateLinks()); });
  EXPECT_EQ(validator.LinksToCreate(), c.toCreate ? Strings{path} : Strings{});
  EXPECT_EQ(validator.EntriesChecked(), 1u);
  EXPECT_EQ(validator.SpaceRequired(), 0u);
  if (c.debugPrefix != nullptr) {
    EXPECT_THAT(out, HasSubstr(c.debugPrefix + path + "\n"));
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkClassification, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- prefixes, repetition, damaged databases ----

TEST_F(ValidatePassesTest, PrefixMatchesUnderLikeRules) {
  // Nothing is created on disk, so each row a prefix selects ends up on a list. The same paths go
  // into both tables, which lets one expected list serve the file and the link pass.
  for (const char* name : {"mods/a", "MODS/b", "mXds/c", "other/d"}) {
    db.AddFileRow(P(name), 420, Sha1Hex(kContent), 12, Xz(kContent));
    db.AddLink(P(name), "t");
  }
  const struct {
    const char* prefix;
    Strings expected;
  } cases[] = {
      {"mods/", {P("mods/a"), P("MODS/b")}},               // letters match in any case
      {"m_ds/", {P("mods/a"), P("MODS/b"), P("mXds/c")}},  // "_" is a wildcard
      {"m%/", {P("mods/a"), P("MODS/b"), P("mXds/c")}},    // so is "%"
      {"nothing/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Validator validator(db.Handle(), false);
    CaptureStdoutOf([&] {
      ASSERT_TRUE(validator.ValidateFiles(P(c.prefix)));
      ASSERT_TRUE(validator.ValidateLinks(P(c.prefix)));
    });
    EXPECT_EQ(validator.FilesToWrite(), c.expected);
    EXPECT_EQ(validator.LinksToCreate(), c.expected);
    // Each selected path is counted once by the file pass and once by the link pass.
    EXPECT_EQ(validator.EntriesChecked(), 2 * c.expected.size());
  }
}

TEST_F(ValidatePassesTest, PrefixWithQuoteIsBoundNotSpliced) {
  db.AddFileRow(P("it's"), 420, Sha1Hex(kContent), 12, Xz(kContent));
  Validator validator(db.Handle(), false);
  // Pasted into the SQL text, this quote would end the string literal early and break the
  // statement; as a bound value it is just another character.
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles(P("it'"))); });
  EXPECT_EQ(validator.FilesToWrite(), Strings{P("it's")});
}

TEST_F(ValidatePassesTest, RunningAPassTwiceListsAndCountsTwice) {
  db.AddDir(P("d"), 493);
  Validator validator(db.Handle(), false);
  ASSERT_TRUE(validator.ValidateDirectories());
  ASSERT_TRUE(validator.ValidateDirectories());
  // A pass neither clears the lists nor skips paths already on them, so a second run doubles the
  // entries and the counters.
  EXPECT_EQ(validator.DirsToCreate(), (Strings{P("d"), P("d")}));
  EXPECT_EQ(validator.EntriesChecked(), 2u);
  EXPECT_EQ(validator.UpdatesRequired(), 2u);
}

TEST_F(ValidatePassesTest, MissingTableFailsThePass) {
  db.Exec("DROP TABLE links;");
  Validator validator(db.Handle(), false);
  EXPECT_FALSE(validator.ValidateLinks());
  EXPECT_THAT(sqlite3_errmsg(db.Handle()), HasSubstr("no such table"));
}

TEST_F(ValidatePassesTest, MissingColumnFailsThePass) {
  db.Exec("DROP TABLE files;");
  // The table exists and has the other columns but no place for the digest, so the failure comes
  // from the column, not from a missing table.
  db.Exec("CREATE TABLE files (path TEXT, perm INTEGER, size INTEGER, file BLOB);");
  Validator validator(db.Handle(), false);
  EXPECT_FALSE(validator.ValidateFiles());
}

enum class Table { kDirs, kFiles, kLinks };

class CorruptPage : public ValidatePassesTest, public ::testing::WithParamInterface<Table> {};

// A damaged page must not read as the end of the table.
TEST_P(CorruptPage, StepFailureFailsThePass) {
  // Each path is over 70 bytes, so the rows come to more than 28000 bytes and spread over many
  // pages. Damage around row 200 then leaves readable rows before it.
  const int kRows = 400;
  // Four padded digits keep the names equally long and make "entry0200-" occur in just one of
  // them, which is how the page to damage is found.
  auto name = [](int i) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "entry%04d-", i);
    return std::string(text) + std::string(60, 'p');
  };
  // One transaction spares a separate commit, with its disk sync, for each of the 400 rows.
  db.Exec("BEGIN;");
  for (int i = 0; i < kRows; ++i) {
    switch (GetParam()) {
      case Table::kDirs:
        db.AddDir(P(name(i)), 493);
        break;
      case Table::kFiles:
        db.AddFileRow(P(name(i)), 420, Sha1Hex(""), 0, Xz(""));
        break;
      case Table::kLinks:
        db.AddLink(P(name(i)), "t");
        break;
    }
  }
  db.Exec("COMMIT;");
  // The connection has to be closed before the file is altered, so that all rows are in it and no
  // cached page hides the damage. From here on the test uses its own handle.
  db.Close();
  CorruptTablePageHolding(scratch / "filesystem.db", "entry0200-");

  sqlite3* handle = nullptr;
  // Opening succeeds despite the damage, since SQLite reads a page only when a query needs it.
  ASSERT_EQ(sqlite3_open((scratch / "filesystem.db").c_str(), &handle), SQLITE_OK);
  // Starts as true so that the check below fails unless a pass has really run and returned false.
  bool result = true;
  Validator validator(handle, false);
  CaptureStdoutOf([&] {
    switch (GetParam()) {
      case Table::kDirs:
        result = validator.ValidateDirectories();
        break;
      case Table::kFiles:
        result = validator.ValidateFiles();
        break;
      case Table::kLinks:
        result = validator.ValidateLinks();
        break;
    }
  });
  EXPECT_FALSE(result);
  // The message belongs to the handle's latest failed call, so it is read before the handle is
  // closed.
  EXPECT_THAT(sqlite3_errmsg(handle), HasSubstr("malformed"));
  // Some rows were read before the damaged page and the pass stopped there; a count of 400 would
  // mean that the damage was never met.
  EXPECT_GT(validator.EntriesChecked(), 0u);
  EXPECT_LT(validator.EntriesChecked(), static_cast<uint32_t>(kRows));
  sqlite3_close(handle);
}

INSTANTIATE_TEST_SUITE_P(Tables, CorruptPage, ::testing::Values(Table::kDirs, Table::kFiles, Table::kLinks));

}  // namespace
}  // namespace norv::upgrader::test
