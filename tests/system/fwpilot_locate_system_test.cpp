// fwpilot on the device: which uploaded package it uses, and the purge of
// stale uploads before the search.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Which package is used.

struct Location {
  // Becomes the gtest test name through the generator below, so it must be unique in the suite and
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<std::pair<std::string, std::string>> packages;  // device path, database line
  std::vector<std::string> corrupt;                           // device paths of corrupt packages
  // Packages staged together need different lines here, because this text is how the test tells
  // which one reached the validator.
  std::string used;                                           // the database line the validator read
  // Must be spelled exactly as in packages: the deletion check compares the two as strings.
  std::string usedPath;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Location& c, std::ostream* os) { *os << c.name; }

class LocationTest : public FwpilotSystemTest, public ::testing::WithParamInterface<Location> {};

TEST_P(LocationTest, UsesTheFirstValidPackageRamdiskFirst) {
  const Location& c = GetParam();
  for (const std::string& path : c.corrupt) {
    StageCorruptPackage(path);
  }
  for (const auto& [path, database] : c.packages) {
    StagePackage(path, database);
  }
  SandboxResult result = RunFwpilot();

  // Status 1 goes with a run that used a package; the tests below in which no package is found
  // expect 0.
  EXPECT_EQ(result.exitStatus, 1);
  // The whole list is compared, so a second validator call for another package fails as well.
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(c.used)});
  // The same three entries are expected in the cases with a corrupt package: passing over one adds
  // nothing to this log.
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(c.usedPath), {LOG_DEBUG, kSuccess}}));
  // The package used is deleted; every other one stays where it was.
  for (const auto& [path, database] : c.packages) {
    // In RamdiskBeforeTmp, for example, /tmp/ramdisk/ud1700000123 must be gone while
    // /tmp/ud1700000456 must remain.
    EXPECT_EQ(InTmp(result, path), path != c.usedPath) << path;
  }
  for (const std::string& path : c.corrupt) {
    EXPECT_TRUE(InTmp(result, path)) << path;
  }
}

// The file name is 46 characters long and the one below 51. The one in /tmp also has to begin with
// ud1700000, or the purge would remove it before the search.
const std::string kLongRamdiskName = "/tmp/ramdisk/ud1700000123-an-upload-name-past-31-characters";
const std::string kLongTmpName = "/tmp/ud1700000777-another-upload-name-past-31-characters";

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, LocationTest,
    ::testing::Values(
        Location{"RamdiskBeforeTmp",
                 {{"/tmp/ramdisk/ud1700000123", "status=0 ramdisk"}, {"/tmp/ud1700000456", "status=0 tmp"}},
                 {},
                 "status=0 ramdisk",
                 "/tmp/ramdisk/ud1700000123"},
        Location{"OnlyInTmp", {{"/tmp/ud1700000456", "status=0 tmp"}}, {}, "status=0 tmp", "/tmp/ud1700000456"},
        Location{"LongNameInRamdisk", {{kLongRamdiskName, "status=0 long"}}, {}, "status=0 long", kLongRamdiskName},
        Location{"LongNameInTmp", {{kLongTmpName, "status=0 long"}}, {}, "status=0 long", kLongTmpName},
        Location{"CorruptStagedBeforeValid",
                 {{"/tmp/ramdisk/ud1700000123", "status=0 valid"}},
                 {"/tmp/ramdisk/ud0-corrupt"},
                 "status=0 valid",
                 "/tmp/ramdisk/ud1700000123"},
        Location{"CorruptInRamdiskValidInTmp",
                 {{"/tmp/ud1700000456", "status=0 tmp"}},
                 {"/tmp/ramdisk/ud1700000123"},
                 "status=0 tmp",
                 "/tmp/ud1700000456"},
        // The purge spares /tmp/ramdisk: a package there is used whatever its name.
        Location{"StaleNameInRamdisk",
                 {{"/tmp/ramdisk/ud1699990000", "status=0 ramdisk"}},
                 {},
                 "status=0 ramdisk",
                 "/tmp/ramdisk/ud1699990000"}),
    [](const ::testing::TestParamInfo<Location>& info) { return std::string(info.param.name); });

// The fixture's time is 1700000123, which gives the purge prefix 1700000 and the neighbours
// 1699999 and 1700001. The two names carry 1699990 and 1700002, one too old and one too far ahead,
// so both go.
TEST_F(FwpilotSystemTest, StaleValidUploadInTmpIsPurgedBeforeTheSearch) {
  // Both packages are valid, so a failed search can only come from their removal, not from their
  // content.
  StagePackage("/tmp/ud1699990000");
  StagePackage("/tmp/ud1700002000");
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.commands, RunWith({}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}));
  EXPECT_FALSE(InTmp(result, "/tmp/ud1699990000"));
  EXPECT_FALSE(InTmp(result, "/tmp/ud1700002000"));
}

// An upload that is a symbolic link: one root made is followed to the
// package, which is installed; one another user made is refused and said,
// and nothing is installed. The upload lies beside the link under a name the
// search does not try.
struct UploadLink {
  const char* name;
  // A relative target is resolved from the link's own folder, so upload.pkg means
  // /tmp/ramdisk/upload.pkg.
  const char* target;  // of the link at kPackage
  // Used as both uid and gid.
  int owner;           // of the link
  bool installed;
};

// Another user who can write the upload folder fills it with sixteen newer
// files of their own, more than a run reads: root's older upload is still
// read, and installs; one of theirs is passed over unread.
TEST_F(FwpilotSystemTest, AnotherUsersNewerUploadsNeverPushRootsOut) {
  const std::string roots = "/tmp/ramdisk/ud1700000000";
  // Only this package is valid; the others are corrupt, so a validator call with this line proves
  // that root's upload was read.
  StagePackage(roots, "status=0 roots");
  RunOptions options = Options();
  // Makes root's upload the oldest of all, so a choice by age alone would drop it first.
  options.beforeScript = "touch -d '2020-01-01 00:00:00' " + roots + "\n";
  // Sixteen rounds, 10 to 25: two digits complete a ten-digit number in the name (ud1700000110 to
  // ud1700000125) and also serve as the seconds of the file time, giving each file a different
  // age.
  for (int i = 10; i < 26; ++i) {
    const std::string theirs = "/tmp/ramdisk/ud17000001" + std::to_string(i);
    StageCorruptPackage(theirs);
    options.beforeScript.append("chown 1000:1000 ")
        .append(theirs)
        .append(" && touch -d '2030-01-01 00:00:")
        .append(std::to_string(i))
        .append("' ")
        .append(theirs)
        .append("\n");
  }
  const SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 roots")});
  const LogLines log = FwpilotLog(result);
  // Sixteen uploads of theirs and one of root's make 17; with at most 16 read, exactly one is
  // passed over. The line is searched for, so the rest of the log is left open here.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      std::pair<int, std::string>{LOG_ERR,
                                                  "Passing over 1 uploads in /tmp/ramdisk/ unread, other users' and "
                                                  "the oldest first: at most 16 are read in a run"}),
            log.end())
      << ::testing::PrintToString(log);
  EXPECT_FALSE(InTmp(result, roots));
}

void PrintTo(const UploadLink& c, std::ostream* os) { *os << c.name; }

class UploadLinkTest : public FwpilotSystemTest, public ::testing::WithParamInterface<UploadLink> {};

TEST_P(UploadLinkTest, IsFollowedOnlyWhenRootMadeIt) {
  const UploadLink& c = GetParam();
  const std::string upload = "/tmp/ramdisk/upload.pkg";
  StagePackage(upload, "status=0 linked");
  sandbox_.PutSymlink(kPackage, c.target);
  RunOptions options = Options();
  // The -h changes the link itself. Without it chown would follow the link and change the owner of
  // upload.pkg, leaving the link with root and the refusal untested.
  options.beforeScript = "chown -h " + std::to_string(c.owner) + ":" + std::to_string(c.owner) + " " + kPackage + "\n";
  SandboxResult result = RunFwpilot(options);

  if (c.installed) {
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
    EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 linked")});
    EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
    // The marker is gone because the rm among the expected commands ran; the refused run below
    // never gets that far and leaves it as a file.
    EXPECT_EQ(Probed(result)["/etc/upgrade_started"], "absent");
    // The found path, the link, is what is deleted; the file it named stays.
    EXPECT_FALSE(InTmp(result, kPackage));
  } else {
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.commands, RunWith({}));
    EXPECT_TRUE(ValidatorCalls(result).empty());
    // The double slash belongs to the expected text, since the log is compared as a whole.
    EXPECT_EQ(FwpilotLog(result),
              (LogLines{{LOG_ERR, kBanner},
                        {LOG_ERR, "Passing over /tmp/ramdisk//ud1700000123: a symbolic link owned by uid " +
                                      std::to_string(c.owner) + ", not by root"},
                        {LOG_ERR, kLocateFailed}}));
    auto state = Probed(result);
    EXPECT_EQ(state["/etc/upgrade_started"], "file");
    // Nothing may have been unpacked from the package behind the refused link.
    for (const char* path : {"/tmp/treemend", "/tmp/filesystem.db", "/usr/lib/libsqlite3.so.0.8.6"}) {
      EXPECT_EQ(state[path], "absent") << path;
    }
    // A refused link is left where it was, unlike one whose package was used.
    EXPECT_TRUE(InTmp(result, kPackage));
  }
  EXPECT_TRUE(InTmp(result, upload));
  EXPECT_FALSE(result.feederRunning);
}

// Root's links and other users' links each come with a relative and an absolute target, so the
// outcome is shown to depend on the owner and not on the form of the target.
INSTANTIATE_TEST_SUITE_P(Fwpilot, UploadLinkTest,
                         ::testing::Values(UploadLink{"RootsRelativeLink", "upload.pkg", 0, true},
                                           UploadLink{"RootsAbsoluteLink", "/tmp/ramdisk/upload.pkg", 0, true},
                                           UploadLink{"AnotherUsersLink", "upload.pkg", 65534, false},
                                           UploadLink{"AnotherUsersLinkToo", "/tmp/ramdisk/upload.pkg", 1000, false}),
                         [](const ::testing::TestParamInfo<UploadLink>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The purge of stale uploads.

struct PurgeCase {
  // An "@" followed by seconds since the epoch; the name generator below skips the first
  // character.
  const char* fakeTime;
  std::string command;
  // Folders keep their trailing "/" here. An entry spelled differently from kPurgeNames is not
  // found by the lookup, and the test would then expect that name to be removed.
  std::vector<std::string> kept;  // of kPurgeNames
};

// Files, and folders (ending in "/", holding one file) directly in /tmp.
const std::vector<std::string> kPurgeNames = {
    "ud1699998999", "ud1699999000",  "ud1700000000",   "ud1700000999x",  "ud1700001000",
    "ud1700002000", "ud1700003000",  "ud1699999-dir/", "ud1700002-dir/", "ud",
    "udx",          "xud1699998999", "Ud1699998999",
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.fakeTime; }

class PurgeTest : public FwpilotSystemTest, public ::testing::WithParamInterface<PurgeCase> {};

// The window is the time without its last three digits. At 1700000123 names beginning with
// ud1699999, ud1700000 or ud1700001 stay, other names beginning with "ud" go, and names with any
// other beginning are not touched.
TEST_P(PurgeTest, RemovesUploadsOutsideTheCurrentWindowAndItsNeighbours) {
  const PurgeCase& c = GetParam();
  for (const std::string& name : kPurgeNames) {
    if (name.back() == '/') {
      // The trailing "/" already in the name makes this a folder with one file, such as
      // /tmp/ud1699999-dir/inner.
      sandbox_.PutFile("/tmp/" + name + "inner", "content\n");
    } else {
      sandbox_.PutFile("/tmp/" + name, "content\n");
    }
  }
  // Directly in /tmp both of these names would be purged; here they show that the purge does not
  // descend into the folder.
  sandbox_.PutFile("/tmp/ramdisk/ud1699998999", "content\n");
  sandbox_.PutFile("/tmp/ramdisk/ud", "content\n");
  RunOptions options = Options();
  options.fakeTime = c.fakeTime;
  SandboxResult result = RunFwpilot(options);

  // Stops the test before commands[1], the purge, is read from a list that is too short.
  ASSERT_GE(result.commands.size(), 2u);
  EXPECT_EQ(result.commands[1], c.command);
  for (const std::string& name : kPurgeNames) {
    const std::string path = "/tmp/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
    const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
    EXPECT_EQ(InTmp(result, path), kept) << path;
    if (name.back() == '/') {
      // A folder goes or stays together with its content; one that was merely emptied would fail
      // here.
      EXPECT_EQ(InTmp(result, path + "/inner"), kept) << path;
    }
  }
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/ud1699998999"));
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/ud"));
  EXPECT_EQ(result.exitStatus, 0);  // none of them is a package
}

// Serves both 1700000123 and 1700000999, which share the window 1700000. The entry ud1700000999x
// shows that only the beginning of a name counts.
const std::vector<std::string> kKeptInWindow1700000 = {
    "ud1699999000", "ud1700000000", "ud1700000999x", "ud1700001000", "ud1699999-dir/", "xud1699998999", "Ud1699998999"};

// One second after 1700000999 the window becomes 1700001: ud1699999000 and ud1699999-dir drop out,
// while ud1700002000 and ud1700002-dir are now kept as the next neighbour. PurgeCommand takes the
// current window first, then the previous and the next.
INSTANTIATE_TEST_SUITE_P(Fwpilot, PurgeTest,
                         ::testing::Values(PurgeCase{"@1700000123", kPurgeAtNow, kKeptInWindow1700000},
                                           PurgeCase{"@1700000999", kPurgeAtNow, kKeptInWindow1700000},
                                           PurgeCase{"@1700001000",
                                                     PurgeCommand("1700001", "1700000", "1700002"),
                                                     {"ud1700000000", "ud1700000999x", "ud1700001000", "ud1700002000",
                                                      "ud1700002-dir/", "xud1699998999", "Ud1699998999"}}),
                         [](const ::testing::TestParamInfo<PurgeCase>& info) {
                           // Skips the "@", which a gtest name may not contain: "@1700000123"
                           // gives At1700000123.
                           return std::string("At") + std::string(info.param.fakeTime + 1);
                         });

// Planted names must not make the root-run rm reach anything else, least of
// all relative to the working directory "/". Names that would be split apart
// and names with quotes (which would stop a quote-parsing xargs altogether)
// are tried apart, so that each kind shows its own damage.
struct HostileNames {
  const char* name;
  std::vector<std::string> stale;  // entries directly in /tmp; a trailing "/" makes a folder
};

void PrintTo(const HostileNames& c, std::ostream* os) { *os << c.name; }

class HostilePurgeTest : public FwpilotSystemTest, public ::testing::WithParamInterface<HostileNames> {};

TEST_P(HostilePurgeTest, RemovesStaleEntriesAndNothingElse) {
  // These begin with a current or neighbouring window and so must survive, although they hold the
  // same spaces, newlines and quotes as the stale names.
  const std::vector<std::string> spared = {"ud1700000 x etc", "ud1700000\nvictim-nl", "ud1699999 'victim q'"};
  // Each is what a fragment of a stale name would reach from "/": "ud1 victim" split at the space
  // gives victim, hence /victim, and "ud x etc/" gives /x.
  const std::vector<std::string> decoys = {"/victim",    "/victim-tab", "/victim-nl",   "/victim q",
                                           "/victim dq", "/victim-bs",  "/victim-dash", "/x"};
  // The same fragments taken relative to /tmp instead, including -r as a file name.
  const std::vector<std::string> tmpDecoys = {"/tmp/victim", "/tmp/etc", "/tmp/-r"};
  auto entryPath = [](const std::string& name) {
    return "/tmp/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
  };
  for (const std::string& name : GetParam().stale) {
    sandbox_.PutFile(name.back() == '/' ? "/tmp/" + name + "inner" : "/tmp/" + name, "stale\n");
  }
  for (const std::string& name : spared) {
    sandbox_.PutFile("/tmp/" + name, "current\n");
  }
  for (const auto& group : {decoys, tmpDecoys}) {
    for (const std::string& path : group) {
      sandbox_.PutFile(path, "decoy\n");
    }
  }
  sandbox_.PutFile("/tmp/ramdisk/udx etc", "untouched\n");

  RunOptions options = Options();
  options.workingDirectory = "/";
  // The probed victim-cmd and victim-bq paths are what the touch commands inside two of the names
  // would create if a shell ever evaluated them.
  SandboxResult result =
      RunFwpilot(options, {kFwpilot, kFeeder}, {"/etc", "/etc/passwd", "/victim-cmd", "/victim-bq", "/tmp/victim-cmd"});

  ASSERT_GE(result.commands.size(), 2u);
  // The command text is the same as for harmless names, so no file name is pasted into it.
  EXPECT_EQ(result.commands[1], kPurgeAtNow);
  for (const std::string& name : GetParam().stale) {
    EXPECT_FALSE(InTmp(result, entryPath(name))) << name;
  }
  for (const std::string& name : spared) {
    EXPECT_TRUE(InTmp(result, "/tmp/" + name)) << name;
  }
  for (const std::string& path : tmpDecoys) {
    EXPECT_TRUE(InTmp(result, path)) << path;
  }
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/udx etc"));
  // Looks at every recorded change, so a removal anywhere on the device is caught, not only one
  // among the decoys.
  for (const DeviceChange& change : result.changes) {
    EXPECT_NE(change.kind, 'w') << "removed from the device: " << change.path;
  }
  // A decoy with no recorded change fails too; the null test has to come first, as FindChange may
  // return no entry.
  for (const std::string& path : decoys) {
    const DeviceChange* change = result.FindChange(path);
    EXPECT_TRUE(change != nullptr && change->kind == 'f') << path;
  }
  auto state = Probed(result);
  // Splitting "udx etc" would hand etc to an rm working in "/", so the folder and a file in it are
  // both checked.
  EXPECT_EQ(state["/etc"], "dir");
  EXPECT_EQ(state["/etc/passwd"], "file");
  EXPECT_EQ(state["/victim-cmd"], "absent");
  EXPECT_EQ(state["/victim-bq"], "absent");
  EXPECT_EQ(state["/tmp/victim-cmd"], "absent");
}

// In the first group "ud*", if expanded again under /tmp, would also match the spared names. In
// the second, "ud'" and the name with a lone double quote leave a quote unclosed.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, HostilePurgeTest,
    ::testing::Values(HostileNames{"Splitting",
                                   {"udx etc", "ud1 victim", "ud\tvictim-tab", "ud\nvictim-nl", "ud\\ victim-bs",
                                    "ud\\", "ud -r victim-dash", "ud --no-preserve-root", "ud*", "ud?[ab]",
                                    "ud$(touch victim-cmd)", "ud x etc/"}},
                      HostileNames{"Quotes",
                                   {"ud 'victim q'", "ud \"victim dq\"", "ud'", "ud\"", "ud `touch victim-bq`",
                                    "ud -dir 'x'/"}}),
    [](const ::testing::TestParamInfo<HostileNames>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
