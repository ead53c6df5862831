// The repair on a device where another user can write beside listed paths:
// links that user plants at or above a listed path are never acted through,
// files that user owns stay theirs when rewritten, and temporaries an
// interrupted run left are removed when their file is repaired again.
// treemend runs as the driver runs it, on databases built by fwpack db.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenes/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_nodes.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

// A world-writable folder beside root's own, and a root folder the
// attacker wants to change.
constexpr char kPublic[] = "/opt/pub";
constexpr char kVictim[] = "/etc/victim";
constexpr char kVictimFile[] = "/etc/victim/secret";
const std::string kSecret = "root's secret\n";

// Runs shell text as uid/gid 65534 before the validator starts.
std::string AsNobody(const std::string& script) {
  return "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'\n";
}

class HostileRepair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Make(FAULT_WORK_DIR, "hostile-repair.")) << std::strerror(errno); }
  void TearDown() override { scratch_.Remove(); }

  // Makes nodes (parents first) under a new host folder standing for "/".
  std::string MakeTree(const std::vector<Node>& nodes) {
    std::string root = scratch_.Path() + "/tree" + std::to_string(++trees_);
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    std::string failed;
    EXPECT_TRUE(MakeNodes(root, nodes, failed)) << failed;
    return root;
  }

  // fwpack db of a target tree, each file with content of its own (the
  // edits name rows one by one); "" on failure (which has failed the test).
  std::string Database(const std::vector<Node>& target) {
    const std::string root = MakeTree(target);
    const std::string database = root + ".db";
    const int status =
        RunHostProgram({BuiltBinary("fwpack"), "db", root, "-o", database, "--content-per-file"}, root + ".log");
    std::string log;
    (void)ReadWholeFile(root + ".log", log);
    EXPECT_EQ(status, 0) << log;
    if (status == 0 && !editSql_.empty()) {
      std::string why;
      EXPECT_TRUE(RunSql(database, editSql_, why)) << why;
    }
    return status == 0 ? database : "";
  }

  // Run on each database once it is built.
  std::string editSql_;

  // The device tree staged, then the attack, then "/tmp/treemend /tmp/filesystem.db".
  SandboxResult Repair(const std::vector<Node>& device, const std::vector<Node>& target, const std::string& before,
                       const std::string& after) {
    DeviceSandbox sandbox;
    StageTree(sandbox, MakeTree(device));
    StageHost(sandbox, kTreemend, BuiltBinary("treemend"));
    sandbox.PutHostFile(kDatabase, Database(target), 0644);
    RunOptions options;
    options.beforeScript = before;
    options.afterScript = after;
    SandboxResult result = sandbox.Run({kTreemend, kDatabase}, options);
    EXPECT_EQ(result.sandboxError, "");
    return result;
  }

 private:
  ScratchFolder scratch_;
  int trees_ = 0;
};

// ---- links planted at or above a listed path ----

struct PlantedLinkCase {
  const char* name;
  std::vector<Node> device;  // besides the public and victim folders
  std::vector<Node> target;  // besides the public folder
  std::string attack;        // run as nobody
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

const std::string kLinkFolder = "mv /opt/pub/data /opt/pub/moved && ln -s /etc/victim /opt/pub/data";

const PlantedLinkCase kPlantedLinkCases[] = {
    // The folder's bits are repaired: the link put in its place must not
    // carry the repair to /etc/victim.
    {"FolderPermissionsAtALink",
     {{'d', "/opt/pub/data", 0755, ""}},
     {{'d', "/opt/pub/data", 0777, ""}},
     "rmdir /opt/pub/data && ln -s /etc/victim /opt/pub/data"},
    // Same content as the victim, other bits: only a chmod is due.
    {"FilePermissionsAtALink",
     {{'f', "/opt/pub/copy", 0644, kSecret}},
     {{'f', "/opt/pub/copy", 0666, kSecret}},
     "rm /opt/pub/copy && ln -s /etc/victim/secret /opt/pub/copy"},
    {"FileWrittenBelowALink",
     {{'d', "/opt/pub/data", 0755, ""}, {'f', "/opt/pub/data/conf", 0644, "old\n"}},
     {{'d', "/opt/pub/data", 0755, ""}, {'f', "/opt/pub/data/conf", 0644, "planted through the link\n"}},
     kLinkFolder},
    {"FolderCreatedBelowALink",
     {{'d', "/opt/pub/data", 0755, ""}},
     {{'d', "/opt/pub/data", 0755, ""}, {'d', "/opt/pub/data/made", 0755, ""}},
     kLinkFolder},
    {"LinkCreatedBelowALink",
     {{'d', "/opt/pub/data", 0755, ""}},
     {{'d', "/opt/pub/data", 0755, ""}, {'l', "/opt/pub/data/made", 0777, "/bin/sh"}},
     kLinkFolder},
};

class ForeignLinks : public HostileRepair, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(ForeignLinks, AreNeverActedThrough) {
  const PlantedLinkCase& c = GetParam();
  std::vector<Node> device = {{'d', "/etc", 0755, ""},
                              {'d', "/opt", 0755, ""},
                              {'d', kPublic, 0777, ""},
                              {'d', kVictim, 0755, ""},
                              {'f', kVictimFile, 0640, kSecret}};
  device.insert(device.end(), c.device.begin(), c.device.end());
  std::vector<Node> target = {{'d', "/opt", 0755, ""}, {'d', kPublic, 0777, ""}};
  target.insert(target.end(), c.target.begin(), c.target.end());
  const SandboxResult result =
      Repair(device, target, AsNobody(c.attack),
             "stat -c '%a %U' /etc/victim /etc/victim/secret; ls -A /etc/victim; sha1sum < /etc/victim/secret\n");

  EXPECT_EQ(result.afterOutput, "755 root\n640 root\nsecret\n" + Sha1Hex(kSecret) + "  -\n")
      << "the repair acted through the planted link\n"
      << result.stdoutText;
  // The entry is left pending: the run says it did not complete.
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_TRUE(Logged(result, "treemend", kErr, "Filesystem update incomplete")) << Text(Trail(result, "treemend"));
}

INSTANTIATE_TEST_SUITE_P(Repair, ForeignLinks, ::testing::ValuesIn(kPlantedLinkCases),
                         [](const ::testing::TestParamInfo<PlantedLinkCase>& info) { return info.param.name; });

// ---- owners and leftovers ----

TEST_F(HostileRepair, RewrittenFilesKeepTheirOwners) {
  const std::vector<Node> device = {{'d', "/opt", 0755, ""},
                                    {'d', "/opt/home", 0755, ""},
                                    {'f', "/opt/home/notes", 0600, "old notes\n"},
                                    {'f', "/opt/home/tool", 0755, "old tool\n"}};
  const std::vector<Node> target = {{'d', "/opt", 0755, ""},
                                    {'d', "/opt/home", 0755, ""},
                                    {'f', "/opt/home/notes", 0640, "new notes\n"},
                                    {'f', "/opt/home/tool", 0755, "new tool\n"},
                                    {'f', "/opt/home/new", 0644, "a new file\n"}};
  // Without recorded owners a rewritten file keeps the one it has.
  editSql_ = "UPDATE files SET uid = NULL, gid = NULL; UPDATE dirs SET uid = NULL, gid = NULL;";
  const SandboxResult result =
      Repair(device, target, "chown 1000:1001 /opt/home/notes\nchown 65534:0 /opt/home/tool\n",
             "for f in notes tool new; do stat -c '%n %u:%g %a' /opt/home/$f; cat /opt/home/$f; done\n");
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Text(Trail(result, "treemend"));
  EXPECT_EQ(result.afterOutput,
            "/opt/home/notes 1000:1001 640\nnew notes\n"
            "/opt/home/tool 65534:0 755\nnew tool\n"
            "/opt/home/new 0:0 644\na new file\n");
}

TEST_F(HostileRepair, LeftoverTemporariesOfARepairedFileAreRemoved) {
  const std::vector<Node> common = {{'d', "/opt", 0755, ""}, {'d', "/opt/app", 0755, ""}};
  std::vector<Node> device = common;
  device.insert(device.end(), {
                                  {'f', "/opt/app/f.bin", 0644, "old\n"},
                                  {'f', "/opt/app/g.bin", 0644, "unchanged\n"},
                                  // Left by a cut: a temporary of f.bin, two of g.bin.
                                  {'f', "/opt/app/.f.bin.treemend-AbC123", 0600, "half"},
                                  {'l', "/opt/app/.f.bin.treemend-LiNk99", 0777, "f.bin"},
                                  {'f', "/opt/app/.g.bin.treemend-XyZ789", 0600, "half"},
                                  // Users' files that only look alike.
                                  {'f', "/opt/app/.f.bin.treemend-AbC12", 0644, "mine"},
                                  {'f', "/opt/app/.f.bin.bak", 0644, "mine"},
                                  {'d', "/opt/app/.f.bin.treemend-Folder", 0755, ""},
                              });
  std::vector<Node> target = common;
  target.insert(target.end(), {{'f', "/opt/app/f.bin", 0644, "new\n"}, {'f', "/opt/app/g.bin", 0644, "unchanged\n"}});
  const SandboxResult result = Repair(device, target, "", "ls -A /opt/app\n");
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Text(Trail(result, "treemend"));
  // g.bin needed no repair, so its temporary stays for a later run.
  EXPECT_EQ(result.afterOutput,
            ".f.bin.bak\n.f.bin.treemend-AbC12\n.f.bin.treemend-Folder\n.g.bin.treemend-XyZ789\nf.bin\ng.bin\n");
}

// ---- links at repaired entries ----

struct EntryLinkCase {
  const char* name;
  bool byRoot;  // else made by nobody in the public folder
};

void PrintTo(const EntryLinkCase& c, std::ostream* os) { *os << c.name; }

const EntryLinkCase kEntryLinkCases[] = {{"MadeByRoot", true}, {"MadeByAnotherUser", false}};

class LinksAtRepairedEntries : public HostileRepair, public ::testing::WithParamInterface<EntryLinkCase> {};

// A folder and a file entry whose paths are links to the right objects with
// other bits: root's links carry the repair to them, and the device then
// matches; another user's links are never followed, and the entries stay
// with the reason at LOG_ERR.
TEST_P(LinksAtRepairedEntries, AreFollowedOnlyWhenRootMadeThem) {
  const EntryLinkCase& c = GetParam();
  const std::vector<Node> device = {{'d', "/opt", 0755, ""},
                                    {'d', kPublic, 0777, ""},
                                    {'d', "/opt/real", 0755, ""},
                                    {'d', "/opt/real/folder", 0700, ""},
                                    {'f', "/opt/real/file", 0600, kSecret}};
  const std::vector<Node> target = {{'d', "/opt", 0755, ""},
                                    {'d', kPublic, 0777, ""},
                                    {'d', "/opt/pub/folder", 0755, ""},
                                    {'f', "/opt/pub/file", 0644, kSecret}};
  const std::string links = "ln -s /opt/real/folder /opt/pub/folder && ln -s /opt/real/file /opt/pub/file";
  const SandboxResult result =
      Repair(device, target, c.byRoot ? links + "\n" : AsNobody(links),
             "stat -c '%a' /opt/real/folder /opt/real/file; test -L /opt/pub/folder && test -L /opt/pub/file && "
             "echo links\n/tmp/treemend --check /tmp/filesystem.db >/dev/null 2>&1; echo check $?\n");
  if (c.byRoot) {
    EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Text(Trail(result, "treemend"));
    EXPECT_EQ(result.afterOutput, "755\n644\nlinks\ncheck 0\n");
    return;
  }
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_EQ(result.afterOutput, "700\n600\nlinks\ncheck 1\n") << "the repair acted through another user's link";
  for (const char* path : {"/opt/pub/folder", "/opt/pub/file"}) {
    EXPECT_TRUE(
        Logged(result, "treemend", kErr,
               std::string("Unable to repair ") + path +
                   ": a link that another user owns stands at or above the path; only links root owns are followed"))
        << Text(Trail(result, "treemend"));
  }
}

INSTANTIATE_TEST_SUITE_P(Repair, LinksAtRepairedEntries, ::testing::ValuesIn(kEntryLinkCases),
                         [](const ::testing::TestParamInfo<EntryLinkCase>& info) { return info.param.name; });

// ---- a name of another file renamed over a listed entry ----

// A user who owns a listed file renames a hard link to a root file over it
// between the validation and the repair (root makes the link beforehand, as
// hard-link protection keeps the user from it here). The repair must leave
// the root file as it was and the entry open with the reason.
struct SwappedInodeCase {
  const char* name;
  mode_t deviceMode;  // the user's file before the swap
  const char* deviceOwner;
  const char* records;  // the row of the user's file (and folder), as fwpack db leaves it otherwise
  const char* failureLine;
};

void PrintTo(const SwappedInodeCase& c, std::ostream* os) { *os << c.name; }

constexpr char kUserFolder[] = "/home/user";
constexpr char kUserFile[] = "/home/user/notes";
constexpr char kRootFile[] = "/etc/victim-secret";
const std::string kNotes = "my notes\n";
const std::string kOwnedByUser =
    "UPDATE dirs SET uid = 1000, gid = 1000 WHERE path = '/home/user';"
    " UPDATE files SET uid = 1000, gid = 1000 WHERE path = '/home/user/notes';";

const SwappedInodeCase kSwappedInodeCases[] = {
    {"Bits", 0666, "1000:1000", "", "Unable to repair permissions on /home/user/notes"},
    {"BitsWithoutTheMark", 0666, "1000:1000", " PRAGMA application_id = 0;",
     "Unable to repair permissions on /home/user/notes"},
    {"Owner", 0644, "1000:1001", "", "Failed to repair owner or attributes on /home/user/notes"},
};

class SwappedInode : public HostileRepair, public ::testing::WithParamInterface<SwappedInodeCase> {};

TEST_P(SwappedInode, LeavesTheOtherFileAlone) {
  const SwappedInodeCase& c = GetParam();
  const std::vector<Node> device = {{'d', "/etc", 0755, ""},
                                    {'f', kRootFile, 0600, kSecret},
                                    {'d', "/home", 0755, ""},
                                    {'d', kUserFolder, 0755, ""},
                                    {'f', kUserFile, c.deviceMode, kNotes}};
  const std::vector<Node> target = {
      {'d', "/home", 0755, ""}, {'d', kUserFolder, 0755, ""}, {'f', kUserFile, 0644, kNotes}};
  editSql_ = kOwnedByUser + c.records;
  const std::string owners =
      std::string("chown 1000:1000 /home/user && chown ") + c.deviceOwner + " " + kUserFile + "\n";
  const std::string observe = "stat -c '%n %a %u:%g' /etc/victim-secret /home/user/notes\n";

  DeviceSandbox sandbox;
  StageTree(sandbox, MakeTree(device));
  StageHost(sandbox, kTreemend, BuiltBinary("treemend-paused"));
  sandbox.PutHostFile(kDatabase, Database(target), 0644);
  sandbox.PutFile("/tmp/before-repair", "setpriv --reuid=1000 --regid=1000 --clear-groups mv -f /home/user/.stash " +
                                            std::string(kUserFile) + "\n");
  RunOptions options;
  options.beforeScript = owners + "ln /etc/victim-secret /home/user/.stash\n";
  options.afterScript = observe;
  const SandboxResult swapped = sandbox.Run({kTreemend, kDatabase}, options);
  ASSERT_EQ(swapped.sandboxError, "");

  EXPECT_EQ(swapped.afterOutput, "/etc/victim-secret 600 0:0\n/home/user/notes 600 0:0\n")
      << "the repair changed the file renamed over the entry\n"
      << swapped.stdoutText;
  EXPECT_EQ(swapped.exitStatus, 1) << swapped.stdoutText;
  EXPECT_NE(swapped.stdoutText.find(c.failureLine), std::string::npos) << swapped.stdoutText;
  EXPECT_TRUE(Logged(
      swapped, "treemend", kErr,
      std::string("Unable to repair ") + kUserFile + ": another file stands at the path than the validation saw there"))
      << Text(Trail(swapped, "treemend"));
  EXPECT_TRUE(Logged(swapped, "treemend", kErr, "Filesystem update incomplete")) << Text(Trail(swapped, "treemend"));

  // The user's own file back in place: the next run repairs it.
  DeviceSandbox again;
  again.PutChanges(swapped);
  StageHost(again, kTreemend, BuiltBinary("treemend-paused"));
  again.PutHostFile(kDatabase, Database(target), 0644);
  options.beforeScript = std::string("rm ") + kUserFile + " && printf 'my notes\\n' > " + kUserFile + " && chmod " +
                         (c.deviceMode == 0666 ? "666 " : "644 ") + kUserFile + " && chmod 600 " + kRootFile +
                         " && chown 0:0 " + kRootFile + " && " + owners;
  const SandboxResult undone = again.Run({kTreemend, kDatabase}, options);
  ASSERT_EQ(undone.sandboxError, "");
  EXPECT_EQ(undone.exitStatus, 0) << undone.stdoutText << Text(Trail(undone, "treemend"));
  EXPECT_EQ(undone.afterOutput, "/etc/victim-secret 600 0:0\n/home/user/notes 644 1000:1000\n");
}

INSTANTIATE_TEST_SUITE_P(Repair, SwappedInode, ::testing::ValuesIn(kSwappedInodeCases),
                         [](const ::testing::TestParamInfo<SwappedInodeCase>& info) { return info.param.name; });

// ---- a database of another builder ----

// The columns and tables of fwpack's own records, in a database without
// fwpack's mark: read as the three tables' basic columns alone, so that no
// owner, set-id bit, attribute or hard link is applied and the empty
// delta_base table refuses nothing. With the mark, the same records apply.
TEST_F(HostileRepair, RecordsOfADatabaseWithoutTheMarkAreIgnored) {
  const std::vector<Node> target = {{'d', "/opt", 0755, ""},
                                    {'d', "/opt/app", 0755, ""},
                                    {'f', "/opt/app/tool", 0755, "tool\n"},
                                    {'f', "/opt/app/copy", 0755, "tool\n"}};
  const std::string records =
      "UPDATE dirs SET uid = 1000, gid = 1001, mode = perm | 1024 WHERE path = '/opt/app';"  // set-group-ID
      " UPDATE files SET uid = 1000, gid = 1001, mode = perm | 2048;"                        // set-user-ID
      " INSERT INTO xattrs (path, name, value) VALUES ('/opt/app/tool', 'user.origin', 'packed');"
      " INSERT INTO hardlinks (path, file) VALUES ('/opt/app/copy', '/opt/app/tool');"
      " CREATE TABLE delta_base (sha256 TEXT NOT NULL);";
  const std::string after =
      "stat -c '%n %u:%g %a %h' /opt/app /opt/app/tool /opt/app/copy;"
      " python3 -c \"import os; print(os.getxattr('/opt/app/tool', 'user.origin').decode())\" 2>/dev/null"
      " || echo no attribute\n";
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "without the mark");
    editSql_ = records + (marked ? "" : " PRAGMA application_id = 0;");
    const SandboxResult result = Repair({{'d', "/opt", 0755, ""}}, target, "", after);
    EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Text(Trail(result, "treemend"));
    EXPECT_EQ(result.afterOutput, marked ? "/opt/app 1000:1001 2755 2\n/opt/app/tool 1000:1001 4755 2\n"
                                           "/opt/app/copy 1000:1001 4755 2\npacked\n"
                                         : "/opt/app 0:0 755 2\n/opt/app/tool 0:0 755 1\n"
                                           "/opt/app/copy 0:0 755 1\nno attribute\n");
  }
}

}  // namespace
}  // namespace norv::test::fault
