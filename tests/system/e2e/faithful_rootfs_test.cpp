// A root file system that carries owners, set-id and sticky bits, file
// capabilities, ACLs, user attributes and hard links, through the whole
// upgrade: fwpack build packs a tree made as root, fwpilot installs the
// package on a device where each of those is damaged (or missing; hard
// links split into copies, and two files joined by one), and the
// device, as an independent walk (tree-record) sees it, must equal the
// source tree. A second validator run on that device finds nothing to do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/metadata_tree.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/tree_record.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr char kTop[] = "/opt/faithful";  // every entry of the tree lies below it, nothing of the host's root
constexpr char kTreeRecord[] = "/usr/local/bin/tree-record";

const std::string kSu = "#!/bin/sh\necho su\n";
const std::string kChage = "#!/bin/sh\necho chage\n";
const std::string kPing = "#!/bin/sh\necho ping\n";
const std::string kTool = "#!/bin/sh\necho tool\n";
const std::string kService = "state=ready\nuser=svc\n";
const std::string kAclConf = "shared with user 1000\n";
const std::string kMotd = "welcome\n";
const std::string kLibrary = "library, the new build\n";
const std::string kOldLibrary = "library, the old build\n";

// What the device must hold afterwards: every kind the database records.
const std::vector<MetadataEntry> kSourceTree = {
    {'d', "/opt", 0755, 0, 0, "", {}, ""},
    {'d', "/opt/faithful", 0755, 0, 0, "", {}, ""},
    {'d', "/opt/faithful/bin", 0755, 0, 0, "", {}, ""},
    {'f', "/opt/faithful/bin/su", 04755, 0, 0, kSu, {}, ""},
    {'f', "/opt/faithful/bin/chage", 02755, 0, 42, kChage, {}, ""},
    {'f', "/opt/faithful/bin/ping", 0755, 0, 0, kPing, {{"security.capability", kCapNetRaw}}, ""},
    {'f', "/opt/faithful/bin/tool", 0755, 0, 0, kTool, {}, ""},
    {'f', "/opt/faithful/bin/tool-alias", 0755, 0, 0, kTool, {}, "/opt/faithful/bin/tool"},
    {'d', "/opt/faithful/shared", 02775, 0, 1000, "", {}, ""},
    {'d', "/opt/faithful/tmp", 01777, 0, 0, "", {}, ""},
    {'d', "/opt/faithful/etc", 0755, 0, 0, "", {{"user.origin", "factory"}}, ""},
    {'f', "/opt/faithful/etc/service.conf", 0640, 1000, 1000, kService, {{"user.origin", "factory"}}, ""},
    {'f', "/opt/faithful/etc/acl.conf", 0754, 0, 0, kAclConf, {{"system.posix_acl_access", kAcl}}, ""},
    {'l', "/opt/faithful/etc/service.link", 0777, 1000, 1000, "service.conf", {}, ""},
    {'f', "/opt/faithful/etc/motd", 0644, 0, 0, kMotd, {}, ""},
    {'f', "/opt/faithful/etc/motd.private", 0600, 0, 0, kMotd, {}, ""},
    {'d', "/opt/faithful/lib", 0755, 0, 0, "", {}, ""},
    {'f', "/opt/faithful/lib/a", 0644, 0, 0, kLibrary, {}, ""},
    {'f', "/opt/faithful/lib/b", 0644, 0, 0, kLibrary, {}, "/opt/faithful/lib/a"},
    {'f', "/opt/faithful/lib/c", 0644, 0, 0, kLibrary, {}, "/opt/faithful/lib/a"},
};

// The source tree and its package, made once for every test process.
struct FaithfulScene {
  std::string tree;     // host folder standing for "/"
  std::string package;  // fwpack build of tree
  std::string why;
};

const FaithfulScene& TheFaithfulScene() {
  static const FaithfulScene scene = [] {
    FaithfulScene made;
    auto build = [](const std::string& dir, std::string& why) {
      why = MakeMetadataTree(dir + "/tree", kSourceTree);
      return why.empty() && BuildTreePackage(dir + "/tree", dir, dir + "/package", why);
    };
    const std::string dir = Prepared(kWorkDir, "faithful", build, made.why);
    if (!dir.empty()) {
      made.tree = dir + "/tree";
      made.package = dir + "/package";
    }
    return made;
  }();
  return scene;
}

class FaithfulRootfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TheFaithfulScene().why, "");
    std::string why;
    ASSERT_TRUE(RecordTree(TheFaithfulScene().tree + kTop, expected_, why)) << why;
    ASSERT_EQ(expected_.size(), kSourceTree.size() - 2);  // all but /opt and the top itself
  }

  // fwpilot installs the package on the staged device after damage (shell
  // text) ran; then, in the same device, the check, a second validator run
  // and the walk.
  static SandboxResult Upgrade(DeviceSandbox& sandbox, const std::string& damage) {
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    StageHost(sandbox, kTreeRecord, BuiltBinary("tree-record"));
    HideDeviceSqliteLibrary(sandbox);
    sandbox.PutHostFile(kUpload, TheFaithfulScene().package, 0644);
    RunOptions options;
    options.beforeScript = "set -e\n" + damage;
    options.afterScript = std::string(kTreemend) + " --check " + kDatabase +
                          " > /run/check.out 2>&1; echo \"check $?\"\n" + kTreemend + " " + kDatabase +
                          " > /run/second.out 2>&1; echo \"second $?\"\n" + "cat /run/second.out\necho '" +
                          kWalkMarker + "'\n" + kTreeRecord + " walk " + kTop + "\ncat /run/check.out >&2\n";
    return sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  }

  // The upgrade succeeded, the device is the source tree, and the validator
  // then finds nothing to change: the check exits 0 and the second run
  // prints nothing.
  void ExpectFaithful(const SandboxResult& result) const {
    EXPECT_EQ(result.exitStatus, 1) << "not a complete sequence\n" << result.stdoutText << result.stderrText;
    EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
    EXPECT_TRUE(Logged(result, "fwpilot", kDebug, "Successfully upgraded firmware")) << Text(Trail(result, "fwpilot"));
    EXPECT_EQ(TreeDifferences(expected_, WalkLines(result.afterOutput)), "") << result.afterOutput;
    EXPECT_EQ(result.afterOutput.substr(0, result.afterOutput.find(kWalkMarker)), "check 0\nsecond 0\n")
        << result.afterOutput;
  }

  std::vector<std::string> expected_;
};

TEST_F(FaithfulRootfs, ADeviceDamagedInEveryRecordEndsAsTheSourceTree) {
  DeviceSandbox sandbox;
  sandbox.PutDirectory("/opt/faithful", 0755);
  sandbox.PutDirectory("/opt/faithful/bin", 0755);
  sandbox.PutFile("/opt/faithful/bin/su", kSu, 04755);           // given to a user below: owner and set-user-ID lost
  sandbox.PutFile("/opt/faithful/bin/chage", kChage, 0755);      // group and set-group-ID lost
  sandbox.PutFile("/opt/faithful/bin/ping", kPing, 0755);        // capability lost
  sandbox.PutFile("/opt/faithful/bin/tool", kTool, 0755);        // gains a capability below
  sandbox.PutFile("/opt/faithful/bin/tool-alias", kTool, 0755);  // a copy, not a link
  sandbox.PutDirectory("/opt/faithful/shared", 0775);            // group and set-group-ID lost
  sandbox.PutDirectory("/opt/faithful/tmp", 0777);               // sticky bit lost
  sandbox.PutDirectory("/opt/faithful/etc", 0755);               // attribute changed below
  sandbox.PutFile("/opt/faithful/etc/service.conf", kService, 0644);     // owner, bits and attribute lost
  sandbox.PutFile("/opt/faithful/etc/acl.conf", kAclConf, 0754);         // ACL lost
  sandbox.PutSymlink("/opt/faithful/etc/service.link", "service.conf");  // owned by root
  sandbox.PutFile("/opt/faithful/etc/motd", kMotd, 0644);  // linked to motd.private below: two files share one inode
  sandbox.PutDirectory("/opt/faithful/lib", 0755);
  sandbox.PutFile("/opt/faithful/lib/a", kOldLibrary, 0644);  // rewritten: b and c must follow it
  sandbox.PutFile("/opt/faithful/lib/c", kLibrary, 0644);     // a copy with the new content
  const std::string record = std::string(kTreeRecord);
  const std::string damage =
      "chown 1000:1000 /opt/faithful/bin/su\n"
      "ln /opt/faithful/lib/a /opt/faithful/lib/b\n"
      "ln /opt/faithful/etc/motd /opt/faithful/etc/motd.private\n" +
      record + " setxattr /opt/faithful/bin/tool security.capability " + HexBytes(kCapNetRaw) + "\n" + record +
      " setxattr /opt/faithful/etc user.origin " + HexBytes("lab") + "\n";

  ExpectFaithful(Upgrade(sandbox, damage));
}

TEST_F(FaithfulRootfs, ADeviceWithoutTheTreeReceivesItWhole) {
  DeviceSandbox sandbox;
  ExpectFaithful(Upgrade(sandbox, "true\n"));
}

}  // namespace
}  // namespace norv::test::fault
