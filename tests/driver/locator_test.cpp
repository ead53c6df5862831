#include "driver/locator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "package/package_writer.h"
#include "tests/support/scratch_test.h"

namespace norv::upgrader {
namespace {

using norv::test::FileContent;
using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

constexpr char kUntouched[] = "untouched";

class Locator : public test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    MakeFolder(Path("inner"));
    MakeFolder(Path("search"));
    for (int i = 0; i < 5; ++i) {
      WriteFile(Path("inner/" + std::to_string(i)),
                "inner file " + std::to_string(i) + std::string(size_t{100} * i, 'x'));
    }
  }

  // A complete, valid package at search/<name>.
  void MakePackage(const std::string& name) {
    std::vector<std::string> inputs;
    inputs.reserve(5);
    for (int i = 0; i < 5; ++i) {
      inputs.push_back(Path("inner/" + std::to_string(i)));
    }
    std::string error;
    ASSERT_TRUE(upgradeFile::WritePackage(inputs, Search(name), error)) << error;
  }

  // A package that fails verification in the given way.
  void MakeBrokenPackage(const std::string& name, const std::string& how) {
    if (how == "garbage") {
      WriteFile(Path("search/" + name), std::string(4096, 'g'));
      return;
    }
    if (how == "empty") {
      WriteFile(Path("search/" + name), "");
      return;
    }
    MakePackage(name);
    std::string bytes = FileContent(Search(name));
    if (how == "truncated") {
      bytes.pop_back();
    } else {  // a flipped payload byte
      bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 0x01);
    }
    ASSERT_EQ(::unlink(Search(name).c_str()), 0);
    WriteFile(Path("search/" + name), bytes);
  }

  std::string Search(const std::string& name = "") const { return Path("search") + (name.empty() ? "" : "/" + name); }

  // Entry names of search/ in the order the listing delivers them.
  std::vector<std::string> ListingOrder() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(Search().c_str());
    while (dir != nullptr) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        break;
      }
      names.push_back(entry->d_name);
    }
    if (dir != nullptr) {
      ::closedir(dir);
    }
    return names;
  }

  void ExpectNotFound(const std::string& folder) {
    std::string found = kUntouched;
    EXPECT_FALSE(FindUpgradeFile(folder, found));
    EXPECT_EQ(found, kUntouched);
  }
};

TEST_F(Locator, MissingOrEmptyFolderFindsNothing) {
  ExpectNotFound(Path("missing"));
  ExpectNotFound(Search());
  ExpectNotFound(Search() + "/");
  ExpectNotFound(Path("inner/0"));  // not a folder
}

TEST_F(Locator, OnlyNamesBeginningWithLowercaseUdAreTried) {
  for (const char* name : {"Ud1", "UD1", "xud1", "u", "d1", "package", ".ud1"}) {
    MakePackage(name);
  }
  ExpectNotFound(Search());
}

TEST_F(Locator, InvalidPackagesArePassedOver) {
  for (const char* how : {"garbage", "empty", "truncated", "flipped"}) {
    MakeBrokenPackage(std::string("ud_") + how, how);
  }
  ExpectNotFound(Search());
}

// Both assignments of the names, so the valid one comes first in one listing
// order and last in the other, whatever order the file system lists in.
TEST_F(Locator, FindsTheValidPackageBesideInvalidOnesInAnyOrder) {
  static const struct {
    const char* valid;
    const char* invalid;
  } cases[] = {{"ud1", "ud2"}, {"ud2", "ud1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valid);
    MakePackage(c.valid);
    MakeBrokenPackage(c.invalid, "flipped");
    std::string found = kUntouched;
    ASSERT_TRUE(FindUpgradeFile(Search(), found));
    EXPECT_EQ(found, Search(c.valid));
    ASSERT_EQ(::unlink(Search(c.valid).c_str()), 0);
    ASSERT_EQ(::unlink(Search(c.invalid).c_str()), 0);
  }
}

TEST_F(Locator, TheFirstListedOfTwoValidPackagesWins) {
  MakePackage("ud1700000123");
  MakePackage("ud1700000456");
  std::string first;
  for (const std::string& name : ListingOrder()) {
    if (name.compare(0, 2, "ud") == 0) {
      first = name;
      break;
    }
  }
  std::string found;
  ASSERT_TRUE(FindUpgradeFile(Search(), found));
  EXPECT_EQ(found, Search(first));
}

// The candidate is folder + "/" + name: a folder given with its trailing
// slash shows up doubled, and long names are never cut.
TEST_F(Locator, FoundPathIsTheFolderASlashAndTheWholeName) {
  const std::vector<std::string> names = {"ud1700000123", "ud", "ud with blanks", "ud123456789012345678",
                                          "ud" + std::string(60, '7')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    MakePackage(name);
    std::string found;
    ASSERT_TRUE(FindUpgradeFile(Search() + "/", found));
    EXPECT_EQ(found, Search() + "//" + name);
    ASSERT_TRUE(FindUpgradeFile(Search(), found));
    EXPECT_EQ(found, Search(name));
    ASSERT_EQ(::unlink(Search(name).c_str()), 0);
  }
}

// A long name whose cut-off form names a different, invalid file: only the
// whole name leads to the valid package.
TEST_F(Locator, LongNameIsNotConfusedWithItsPrefix) {
  const std::string longName = "ud" + std::string(40, 'a');
  MakePackage(longName);
  MakeBrokenPackage(longName.substr(0, 31), "garbage");
  std::string found;
  ASSERT_TRUE(FindUpgradeFile(Search(), found));
  EXPECT_EQ(found, Search(longName));
}

// What a search with the driver's checks saw: the winner, its open package,
// each link refused with its reason, and every candidate as "PATH CODE"
// ("chosen" for the one chosen).
struct Searched {
  bool found = false;
  std::string path;
  io::UniqueFd package;
  std::vector<std::string> refused;
  std::vector<std::string> seen;
};

Searched SearchWithChecks(const std::string& folder) {
  Searched search;
  size_t budget = kCandidatesPerRun;
  search.found = FindUpgradeFile(
      folder, search.path, search.package,
      [](const std::string&, int, const upgradeFile::UpgradeFile&, PassedOver&) { return true; },
      [&search](const Candidate& candidate) {
        search.seen.push_back(candidate.path + " " + (candidate.chosen ? "chosen" : candidate.why.code));
        if (!candidate.chosen && candidate.why.code == std::string(kPassedUntrustedLink)) {
          search.refused.push_back(candidate.path + ": " + candidate.why.reason);
        }
      },
      budget);
  return search;
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

constexpr uid_t kOtherUser = 65534;

// A link that root made is tried like the file it leads to, through a chain
// of root's links too; a link of another user anywhere on the way is
// refused, and said. (The tests run as root, so root owns what they make.)
TEST_F(Locator, LinksAreFollowedOnlyWhenRootMadeThem) {
  static const struct {
    const char* name;
    const char* target;    // of search/ud_link, in the scratch folder unless relative
    const char* otherOwn;  // made another user's, or ""
    const char* refusal;   // "": found; else the reason, "@" standing for the scratch folder
  } cases[] = {
      {"Absolute", "real", "", ""},
      {"Relative", "../real", "", ""},
      {"ChainOfRootLinks", "hop", "", ""},
      {"OthersLinkAtTheEntry", "real", "search/ud_link", "a symbolic link owned by uid 65534, not by root"},
      {"OthersLinkInTheChain", "hop", "hop", "the symbolic link @/hop it leads to is owned by uid 65534, not by root"},
      {"OthersFolderLinkOnTheWay", "folder_link/real", "folder_link",
       "a symbolic link on the way to @/folder_link/real is not owned by root"},
  };
  MakePackage("../real");
  MakeSymlink(Path("real"), Path("hop"));
  MakeSymlink(Path("."), Path("folder_link"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* link : {"hop", "folder_link"}) {
      ASSERT_EQ(::lchown(Path(link).c_str(), 0, 0), 0);
    }
    (void)::unlink(Search("ud_link").c_str());
    MakeSymlink(c.target[0] == '.' ? std::string(c.target) : Path(c.target), Path("search/ud_link"));
    if (*c.otherOwn != '\0') {
      ASSERT_EQ(::lchown(Path(c.otherOwn).c_str(), kOtherUser, kOtherUser), 0);
    }

    const Searched search = SearchWithChecks(Search());
    if (*c.refusal == '\0') {
      ASSERT_TRUE(search.found);
      EXPECT_EQ(search.path, Search("ud_link"));
      EXPECT_TRUE(SameFile(search.package.Get(), Path("real")));
      EXPECT_TRUE(search.refused.empty());
      EXPECT_EQ(search.seen, std::vector<std::string>{Search("ud_link") + " chosen"});
    } else {
      std::string reason = c.refusal;
      const size_t at = reason.find('@');
      if (at != std::string::npos) {
        reason.replace(at, 1, Path(""));
        reason.erase(at + Path("").size() - 1, 1);  // the scratch folder without its slash
      }
      EXPECT_FALSE(search.found);
      EXPECT_FALSE(search.package.Valid());
      EXPECT_EQ(search.refused, std::vector<std::string>{Search("ud_link") + ": " + reason});
    }
  }
}

// The file found is the file read: once the locator chose it, another valid
// package renamed over it (or over its link's target) changes nothing of
// what a reader of the open package parses and extracts.
TEST_F(Locator, TheOpenPackageIsReadWhateverThePathNamesLater) {
  static const struct {
    const char* name;
    const char* entry;    // the upload in search/
    const char* swapped;  // the path the other package is renamed over
  } cases[] = {{"RegularFile", "ud_file", "search/ud_file"}, {"LinkTarget", "ud_link", "real"}};
  WriteFile(Path("inner/other"), "the other package's inner file 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.entry) == "ud_link") {
      MakePackage("../real");
      MakeSymlink(Path("real"), Path("search/ud_link"));
    } else {
      MakePackage(c.entry);
    }
    const Searched search = SearchWithChecks(Search());
    ASSERT_TRUE(search.found);
    EXPECT_EQ(search.path, Search(c.entry));

    std::vector<std::string> others = {Path("inner/other")};
    for (int i = 1; i < 5; ++i) {
      others.push_back(Path("inner/" + std::to_string(i)));
    }
    std::string error;
    ASSERT_TRUE(upgradeFile::WritePackage(others, Path("other"), error)) << error;
    ASSERT_EQ(::rename(Path("other").c_str(), Path(c.swapped).c_str()), 0);

    upgradeFile::UpgradeFile reader(search.path, search.package.Get());
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    ASSERT_TRUE(reader.ExtractFile(0, Path("extracted"))) << reader.ErrorMessage();
    EXPECT_EQ(FileContent(Path("extracted")), FileContent(Path("inner/0")));
    ASSERT_EQ(::unlink(Search(c.entry).c_str()), 0);
  }
}

// Every "ud" entry looked at is told, in the folder's listing order, with
// its size when it was opened and why it was passed over; entries after the
// chosen one are not looked at.
TEST_F(Locator, TellsEachEntryLookedAtWithItsReasonInListingOrder) {
  MakeBrokenPackage("ud_flipped", "flipped");
  MakeBrokenPackage("ud_empty", "empty");
  MakeFolder(Path("search/ud_folder"));
  ASSERT_EQ(::mkfifo(Search("ud_fifo").c_str(), 0600), 0);
  MakeSymlink(Path("real"), Path("search/ud_others_link"));
  ASSERT_EQ(::lchown(Search("ud_others_link").c_str(), kOtherUser, kOtherUser), 0);
  MakePackage("ud_valid");
  MakePackage("not_ud");
  const std::map<std::string, std::string> expected = {
      {"ud_flipped", "invalid_package not a valid package: "},
      {"ud_empty", "invalid_package not a valid package: Unable to read header bytes"},
      {"ud_folder", "not_regular_file not a regular file that can be read"},
      {"ud_fifo", "not_regular_file not a regular file that can be read"},
      {"ud_others_link", "untrusted_link a symbolic link owned by uid 65534, not by root"},
      {"ud_valid", "chosen"},
  };
  std::vector<std::string> wanted;
  for (const std::string& name : ListingOrder()) {
    if (expected.count(name) != 0) {
      wanted.push_back(Search(name));
    }
    if (name == "ud_valid") {
      break;
    }
  }
  std::vector<Candidate> seen;
  io::UniqueFd package;
  std::string found;
  size_t budget = kCandidatesPerRun;
  ASSERT_TRUE(FindUpgradeFile(
      Search(), found, package,
      [](const std::string&, int, const upgradeFile::UpgradeFile&, PassedOver&) { return true; },
      [&seen](const Candidate& candidate) { seen.push_back(candidate); }, budget));
  std::vector<std::string> paths;
  for (const Candidate& candidate : seen) {
    paths.push_back(candidate.path);
    const std::string name = candidate.path.substr(candidate.path.rfind('/') + 1);
    const std::string said = candidate.chosen ? "chosen" : std::string(candidate.why.code) + " " + candidate.why.reason;
    const std::string& want = expected.at(name);
    EXPECT_EQ(said.substr(0, want.size()), want) << name;
    struct stat st {};
    const bool opened = name == "ud_flipped" || name == "ud_empty" || name == "ud_valid";
    ASSERT_EQ(candidate.size.has_value(), opened) << name;
    if (opened) {
      ASSERT_EQ(::stat(candidate.path.c_str(), &st), 0);
      EXPECT_EQ(*candidate.size, static_cast<uint64_t>(st.st_size)) << name;
    }
  }
  EXPECT_EQ(paths, wanted);
  EXPECT_EQ(found, Search("ud_valid"));
  EXPECT_EQ(budget, kCandidatesPerRun - 3);  // the two invalid ones and the winner were read
}

// None of these can be a package; none may stall or break the search, not
// even links that lead in a circle.
TEST_F(Locator, FoldersFifosAndDanglingLinksNeitherBlockNorMatch) {
  MakeFolder(Path("search/ud_folder"));
  ASSERT_EQ(::mkfifo(Search("ud_fifo").c_str(), 0600), 0);
  MakeSymlink(Search("ud_fifo"), Path("search/ud_fifo_link"));
  MakeSymlink(Path("missing"), Path("search/ud_dangling"));
  MakeSymlink(Search("ud_folder"), Path("search/ud_folder_link"));
  MakeSymlink(Search("ud_loop"), Path("search/ud_loop"));
  MakeSymlink(Search("ud_loop_b"), Path("search/ud_loop_a"));
  MakeSymlink("ud_loop_a", Path("search/ud_loop_b"));
  ExpectNotFound(Search());

  MakePackage("ud_valid");
  std::string found;
  ASSERT_TRUE(FindUpgradeFile(Search(), found));
  EXPECT_EQ(found, Search("ud_valid"));
}

}  // namespace
}  // namespace norv::upgrader
