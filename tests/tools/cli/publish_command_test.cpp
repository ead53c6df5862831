// fwpack publish: a release folder whose index a device accepts, built from
// signed packages, full ones and deltas told apart by their databases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fetch/release_index.h"
#include "signature/detached_signature.h"
#include "tests/support/file_steps.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_test.h"

namespace norv::test {
namespace {

// Gives each test a scratch folder with two ed25519 key pairs, a tiny tree to pack and an empty
// release folder, dir. k.pem and p.pem are the signing pair; other.pem and other.pub are a second
// well-formed pair, for signatures and checks that must fail because the key is a different one.
class PublishTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The && chain makes one failed openssl step fail the whole command, so the single status
    // check covers all four key files.
    const std::string make = "openssl genpkey -algorithm ed25519 -out " + Path("k.pem") + " && openssl pkey -in " +
                             Path("k.pem") + " -pubout -out " + Path("p.pem") +
                             " && openssl genpkey -algorithm ed25519 -out " + Path("other.pem") +
                             " && openssl pkey -in " + Path("other.pem") + " -pubout -out " + Path("other.pub");
    ASSERT_EQ(std::system(make.c_str()), 0);
    tree_ = Path("root");
    MakeFolder(tree_);
    MakeFolder(tree_ + "/etc");
    WriteFile(tree_ + "/etc/hello", "hello\n");
    MakeFolder(Path("dir"));
  }

  // Builds a package from tree_ and, unless version is empty, signs it with k.pem; returns its
  // path. Failures are only EXPECTed, since ASSERT cannot be used in a function that returns a
  // value, so the path comes back even then.
  std::string Build(const std::string& name, const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"build",    "--rootfs",  tree_, "--validator", "/bin/true",
                                     "--sqlite", "/bin/true", "-o",  Path(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun built = RunFwpack(args);
    EXPECT_EQ(built.status, 0) << built.err;
    if (!version.empty()) {
      const ProgramRun signed_ = RunFwpack({"sign", "--key", Path("k.pem"), "--version", version, Path(name)});
      EXPECT_EQ(signed_.status, 0) << signed_.err;
    }
    return Path(name);
  }

  // Parses the index anew from disk at each call, so a test sees what the last publish left there.
  // A parse failure marks the test as failed but still returns the index.
  fetch::ReleaseIndex Index() {
    fetch::ReleaseIndex index;
    std::string error;
    EXPECT_TRUE(fetch::ParseReleaseIndex(FileContent(Path("dir/index.json")), index, error)) << error;
    return index;
  }

  std::string tree_;
};

TEST_F(PublishTest, FolderVerifiesAsADeviceWouldAndSequenceRises) {
  const std::string one = Build("one.fw", "4");
  ProgramRun run =
      RunFwpack({"publish", "--key", Path("k.pem"), "--rollout", "12.5", "--expires", "3", Path("dir"), one});
  ASSERT_EQ(run.status, 0) << run.err;
  fetch::ReleaseIndex index = Index();
  EXPECT_EQ(index.sequence, 1u);
  // --expires counts days: 3 becomes 3 * 86400 = 259200 seconds after issued.
  EXPECT_EQ(index.expires - index.issued, 3 * 86400);
  ASSERT_EQ(index.releases.size(), 1u);
  EXPECT_EQ(index.releases[0].version, 4u);
  // The share is held in hundredths of a percent, so 12.5 becomes the whole number 1250.
  EXPECT_EQ(index.releases[0].rolloutBasisPoints, 1250u);
  EXPECT_EQ(index.releases[0].full.url, "one.fw");
  EXPECT_EQ(index.releases[0].full.size, FileContent(one).size());
  EXPECT_EQ(FileContent(Path("dir/one.fw")), FileContent(one));

  run = RunFwpack({"publish", "--verify", "--key", Path("p.pem"), Path("dir")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(RunFwpack({"publish", "--verify", "--key", Path("other.pub"), Path("dir")}).status, 1);

  // The share alone: nothing else of the release changes.
  run = RunFwpack({"publish", "--key", Path("k.pem"), "--rollout", "60", Path("dir")});
  ASSERT_EQ(run.status, 0) << run.err;
  const fetch::ReleaseIndex raised = Index();
  // A changed share makes a new index too, so the sequence goes from 1 to 2 although no package
  // was added.
  EXPECT_EQ(raised.sequence, 2u);
  EXPECT_EQ(raised.releases[0].rolloutBasisPoints, 6000u);
  EXPECT_EQ(raised.releases[0].full.sha256, index.releases[0].full.sha256);

  const std::string two = Build("two.fw", "5");
  ASSERT_EQ(RunFwpack({"publish", "--key", Path("k.pem"), Path("dir"), two}).status, 0);
  EXPECT_EQ(Index().sequence, 3u);
  EXPECT_EQ(Index().releases.size(), 2u);
  // Without --rollout a new release is for everyone: 10000 basis points are 100 percent. Version 5
  // stands at index 1, after version 4.
  EXPECT_EQ(Index().releases[1].rolloutBasisPoints, 10000u);
}

// The two steps for a key kept elsewhere: the live index is untouched until
// a signature that verifies is attached.
TEST_F(PublishTest, TwoStepSigningPutsTheIndexInPlaceOnlyWithAGoodSignature) {
  const std::string one = Build("one.fw", "4");
  ProgramRun run = RunFwpack({"publish", "--print-statement", "--public-key", Path("p.pem"), Path("dir"), one});
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard output is the very message to sign, so it is saved as it came; any other text printed
  // there would become part of what is signed.
  WriteFile(Path("message"), run.out);
  struct stat st {};
  // lstat fails for an absent file, so a nonzero result here means that no live index exists yet.
  EXPECT_NE(::lstat(Path("dir/index.json").c_str(), &st), 0);
  const std::string sign = "openssl pkeyutl -sign -rawin -inkey " + Path("k.pem") + " -in " + Path("message") +
                           " -out " + Path("sig") + " && openssl pkeyutl -sign -rawin -inkey " + Path("other.pem") +
                           " -in " + Path("message") + " -out " + Path("other-sig");
  ASSERT_EQ(std::system(sign.c_str()), 0);
  run = RunFwpack({"publish", "--attach-signature", Path("other-sig"), "--public-key", Path("p.pem"), Path("dir")});
  EXPECT_EQ(run.status, 1);
  // The wrong signature must leave no live index, yet the prepared one has to survive, since the
  // next attach succeeds without the statement being printed again.
  EXPECT_NE(::lstat(Path("dir/index.json").c_str(), &st), 0);
  run = RunFwpack({"publish", "--attach-signature", Path("sig"), "--public-key", Path("p.pem"), Path("dir")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(RunFwpack({"publish", "--verify", "--key", Path("p.pem"), Path("dir")}).status, 0);
  EXPECT_EQ(Index().releases.at(0).version, 4u);
  EXPECT_NE(::lstat(Path("dir/index.json.next").c_str(), &st), 0);
}

TEST_F(PublishTest, TamperedFolderFailsVerification) {
  ASSERT_EQ(RunFwpack({"publish", "--key", Path("k.pem"), Path("dir"), Build("one.fw", "4")}).status, 0);
  const std::string index = FileContent(Path("dir/index.json"));
  // One added byte changes both the size and the digest of the package, while the index and its
  // signature stay as published.
  WriteFile(Path("dir/one.fw"), FileContent(Path("dir/one.fw")) + "x");
  EXPECT_EQ(RunFwpack({"publish", "--verify", "--key", Path("p.pem"), Path("dir")}).status, 1);
  ASSERT_EQ(RunFwpack({"publish", "--key", Path("other.pem"), "--rollout", "5", Path("dir")}).status, 1);
  // A refused publish must leave the live index byte for byte as it was.
  EXPECT_EQ(FileContent(Path("dir/index.json")), index);
}

TEST_F(PublishTest, RefusesWhatADeviceCouldNotUse) {
  const std::string unsignedPackage = Build("plain.fw", "");
  // The inner Build runs first and makes the base. The delta itself is signed as version 6, so its
  // refusal below is about the lacking full package and not about a signature.
  const std::string delta = Build("delta.fw", "6", {"--base", Build("base.fw", "")});
  // Status 2 stands for a wrong command line, 1 for a well-formed one whose files are refused. The
  // --verify row expects a complaint about index.json, so it relies on the rows before it having
  // written none.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"publish", "--key", Path("k.pem"), Path("dir"), unsignedPackage}, 1, "not signed with a version"},
      {{"publish", "--key", Path("k.pem"), Path("dir"), delta}, 1, "has deltas but no full package"},
      {{"publish", "--key", Path("k.pem"), Path("dir")}, 2, "missing PKG"},
      {{"publish", "--key", Path("k.pem"), "--rollout", "101", Path("dir"), unsignedPackage}, 2, "--rollout"},
      {{"publish", "--verify", "--key", Path("p.pem"), Path("dir")}, 1, "index.json"},
      {{"publish", Path("dir"), unsignedPackage}, 2, "missing --key"},
      {{"publish", "--print-statement", "--public-key", Path("p.pem"), Path("dir")}, 2, "missing PKG"},
      {{"publish", "--print-statement", "--key", Path("k.pem"), Path("dir"), unsignedPackage}, 2, "--public-key"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunFwpack(c.args);
    EXPECT_EQ(run.status, c.status) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  struct stat st {};
  EXPECT_NE(::lstat(Path("dir/index.json").c_str(), &st), 0);
}

}  // namespace
}  // namespace norv::test
