// The device's key folder and version record, and the trust the driver
// builds from them: which folders mean "no keys", which fail closed, and the
// reason the locator logs for each refused candidate.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/signed_trust.h"
#include "signature/installed_version.h"
#include "tests/signature/signature_fixture.h"
#include "tests/support/memory_device.h"

namespace norv::test {
namespace {

using signature::KeyFolder;

// Builds key folders and version records on disk and checks what the loaders make of them. The
// first tests call LoadKeyFolder alone, then come the functions that read and write the installed
// version, and the later ones go through LoadSignedTrust, which joins both and decides on a parsed
// package. Results are checked together with the reason given, and for the signed trust also with
// the log lines that MemoryDevice collects. Several cases hand files to another user with chown,
// and usable keys have to belong to root, so the tests need to run as root.
class KeyFolderTest : public SignatureTest {
 public:
  void AddKey(const std::string& stem, const std::string& name) {
    // The folder is made on first use, and EEXIST is accepted so that a test can add several keys.
    // A failed assertion here ends only this helper; the calling test goes on.
    ASSERT_EQ(::mkdir(Path("keys").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_TRUE(WriteWholeFile(Path("keys/" + name), FileContent(PublicKeyPath(KeysDir(), stem))));
  }

  KeyFolder Load(std::string& reason, size_t& keys, std::vector<signature::SkippedKey>& skipped) {
    // The ring starts with one key that stands for earlier contents. A caller can then tell a ring
    // left alone, still of size 1, from one that was replaced by what the folder holds.
    signature::KeyRing ring = Ring({"other"});
    const KeyFolder result = signature::LoadKeyFolder(Path("keys"), ring, skipped, reason);
    keys = ring.Size();
    return result;
  }
};

// Only a missing folder means a device without keys. Once it exists, every
// entry is a candidate key whatever its name.
TEST_F(KeyFolderTest, OnlyAMissingFolderMeansNoKeys) {
  // The reason and the skipped list start with marker values, so the checks can tell an output
  // that was left alone from one that was cleared or filled.
  std::string reason = "untouched";
  size_t keys = 0;
  std::vector<signature::SkippedKey> skipped = {{"untouched", ""}};
  EXPECT_EQ(Load(reason, keys, skipped), KeyFolder::kAbsent);
  EXPECT_EQ(keys, 1u);  // the ring is left as it was
  EXPECT_EQ(skipped.size(), 1u);

  ASSERT_EQ(::mkdir(Path("keys").c_str(), 0755), 0);
  // An empty folder counts as loaded and not as absent: the starting key is gone, the skipped list
  // is cleared and no key remains. That is a device that trusts nothing, which differs from one
  // without a key folder.
  EXPECT_EQ(Load(reason, keys, skipped), KeyFolder::kLoaded);
  EXPECT_EQ(keys, 0u);
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(reason, "untouched");
}

TEST_F(KeyFolderTest, EveryRegularFileIsLoadedWhateverItsName) {
  // The names cover the usual extension, another one, a leading dot and capital letters. A filter
  // on any of these would bring the count below 4.
  AddKey("ed25519", "a.pem");
  AddKey("p256", "maker.pub");
  AddKey("rsa3072", ".maker.pem");
  AddKey("other", "maker.PEM");
  std::string reason;
  size_t keys = 0;
  std::vector<signature::SkippedKey> skipped;
  EXPECT_EQ(Load(reason, keys, skipped), KeyFolder::kLoaded) << reason;
  EXPECT_EQ(keys, 4u);
  EXPECT_TRUE(skipped.empty());
}

// An unusable key file is passed over, named with its reason; the other
// keys stay trusted, and removing them never turns the device into one that
// takes unsigned packages.
TEST_F(KeyFolderTest, AnUnusableKeyFileIsSkippedAndNamed) {
  // Each case adds one bad entry beside a good key, and make receives the fixture so that it can
  // use its paths and AddKey. The link points at the good key itself, so it is refused for being a
  // link and not for its content. The oversized file has 65537 bytes, one more than 64 KiB.
  const struct {
    const char* name;
    std::function<void(KeyFolderTest&)> make;
    // The entry's name inside the key folder, which the skipped record has to give as a full path.
    std::string file;
    std::string reason;
  } cases[] = {
      {"garbage", [](KeyFolderTest& t) { ASSERT_TRUE(WriteWholeFile(t.Path("keys/bad.pem"), "garbage\n")); }, "bad.pem",
       "not a PEM public key"},
      {"rsa2048", [](KeyFolderTest& t) { t.AddKey("rsa2048", "weak.pem"); }, "weak.pem",
       "RSA key of 2048 bits: at least 3072 are needed"},
      {"link", [](KeyFolderTest& t) { ASSERT_EQ(::symlink("a.pem", t.Path("keys/link.pem").c_str()), 0); }, "link.pem",
       "a symbolic link"},
      {"directory", [](KeyFolderTest& t) { ASSERT_EQ(::mkdir(t.Path("keys/dir.pem").c_str(), 0755), 0); }, "dir.pem",
       "not a regular file"},
      {"fifo", [](KeyFolderTest& t) { ASSERT_EQ(::mkfifo(t.Path("keys/fifo").c_str(), 0644), 0); }, "fifo",
       "not a regular file"},
      {"another owner",
       [](KeyFolderTest& t) {
         // The key itself is a good one, so the owner is the only thing left to refuse it for. The
         // group-writable case below works the same way with the mode.
         t.AddKey("p256", "theirs.pem");
         ASSERT_EQ(::chown(t.Path("keys/theirs.pem").c_str(), 65534, 65534), 0);
       },
       "theirs.pem", "not owned by root"},
      {"group-writable",
       [](KeyFolderTest& t) {
         t.AddKey("p256", "shared.pem");
         ASSERT_EQ(::chmod(t.Path("keys/shared.pem").c_str(), 0664), 0);
       },
       "shared.pem", "writable by group or others"},
      {"two keys",
       [](KeyFolderTest& t) {
         ASSERT_TRUE(WriteWholeFile(t.Path("keys/two.pem"), FileContent(PublicKeyPath(KeysDir(), "p256")) +
                                                                FileContent(PublicKeyPath(KeysDir(), "rsa3072"))));
       },
       "two.pem", "holds 2 PEM blocks: a key file holds one PUBLIC KEY"},
      {"too large", [](KeyFolderTest& t) { ASSERT_TRUE(WriteWholeFile(t.Path("keys/big"), std::string(65537, ' '))); },
       "big", "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps the previous bad entry from being counted as a second
    // skipped key. A failed renewal ends the test, as later results would mean nothing.
    ASSERT_NO_FATAL_FAILURE(Renew());
    AddKey("ed25519", "a.pem");
    c.make(*this);
    std::string reason;
    size_t keys = 0;
    std::vector<signature::SkippedKey> skipped;
    EXPECT_EQ(Load(reason, keys, skipped), KeyFolder::kLoaded);
    // The one key left is the good file: the key that Load puts in the ring beforehand must have
    // been replaced, or the size would be 2.
    EXPECT_EQ(keys, 1u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].path, Path("keys/" + c.file));
    EXPECT_EQ(skipped[0].reason, c.reason);
  }
}

TEST_F(KeyFolderTest, AFolderThatIsNotRootsAloneTrustsNothing) {
  AddKey("ed25519", "a.pem");
  // The link leads to a folder that would load without complaint, so the refusal has to come from
  // the link itself.
  ASSERT_EQ(::symlink("keys", Path("linked").c_str()), 0);
  ASSERT_TRUE(WriteWholeFile(Path("file"), "x"));
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0775), 0);
  // mkdir applies the umask, and with the common 022 a request for 0775 gives 0755, which would be
  // accepted. chmod ignores the umask and sets the group's write bit for certain.
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(Path("theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
  const struct {
    const char* name;
    const char* reason;  // nullptr: any system error
  } cases[] = {
      {"linked", nullptr},
      {"file", nullptr},
      {"shared", "writable by group or others"},
      {"theirs", "not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signature::KeyRing ring;
    std::vector<signature::SkippedKey> skipped;
    std::string reason;
    EXPECT_EQ(signature::LoadKeyFolder(Path(c.name), ring, skipped, reason), KeyFolder::kUnusable);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // reason begins with the folder's path.
    EXPECT_EQ(reason.rfind(Path(c.name) + ": ", 0), 0u) << reason;
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, Path(c.name) + ": " + c.reason);
    }
  }
}

TEST_F(KeyFolderTest, InstalledVersionIsReadAndRecorded) {
  // Starts at 99 so that the 0 expected below has to be written by the call: a record that does
  // not exist reads as version 0, and that is a success.
  uint64_t version = 99;
  std::string reason;
  ASSERT_TRUE(signature::ReadInstalledVersion(Path("state/version"), version, reason)) << reason;
  EXPECT_EQ(version, 0u);
  // This is 2^64 - 1, the largest uint64_t, which has to survive being written as text and read
  // back. The state folder does not exist yet, so recording has to create it as well.
  ASSERT_TRUE(signature::RecordInstalledVersion(Path("state/version"), 18446744073709551615u, reason)) << reason;
  EXPECT_EQ(FileContent(Path("state/version")), "18446744073709551615\n");
  ASSERT_TRUE(signature::ReadInstalledVersion(Path("state/version"), version, reason));
  EXPECT_EQ(version, 18446744073709551615u);
  // The record has to be the only entry, with no temporary file left from writing it.
  EXPECT_EQ(ListFolder(Path("state")), std::vector<std::string>{"version"});

  // Covers an empty file, a word, a sign, 2^64 as the first value too large, a second newline and
  // a space before the newline. None of them may be read loosely as a number such as 5.
  for (const char* text : {"", "x\n", "-1\n", "18446744073709551616\n", "5\n\n", "5 \n"}) {
    ASSERT_TRUE(WriteWholeFile(Path("state/version"), text));
    version = 7;
    EXPECT_FALSE(signature::ReadInstalledVersion(Path("state/version"), version, reason)) << text;
    // On failure the caller's version keeps its value, so 7 must still be there.
    EXPECT_EQ(version, 7u);
  }
}

// The locator's side of the signed trust: each refused candidate gets one
// line that names it and the reason.
TEST_F(KeyFolderTest, SignedTrustNamesEachRefusedCandidateAndItsReason) {
  AddKey("ed25519", "maker.pem");
  // The installed version is 5, so the signed cases below try 4, 5 and 6: an equal or newer
  // version is accepted and only the older one is refused.
  ASSERT_TRUE(WriteWholeFile(Path("version"), "5\n"));
  const struct {
    const char* name;
    const char* stem;  // nullptr: unsigned
    uint64_t version;
    const char* reason;  // nullptr: accepted
    const char* code;    // the record's word for it
  } cases[] = {
      {"signed", "ed25519", 5, nullptr, nullptr},
      {"newer", "ed25519", 6, nullptr, nullptr},
      {"unsigned", nullptr, 0, "signature missing", "signature_missing"},
      {"other", "other", 5, "no trusted key", "untrusted_key"},
      {"older", "ed25519", 4, "version 4 is older than installed 5", "version_older"},
      {"tampered", "ed25519", 5, "signature does not verify", "signature_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = MakePackage(c.name);
    if (c.stem != nullptr) {
      Sign(package, c.stem, c.version);
    }
    if (std::string(c.name) == "tampered") {
      // One byte of the signed statement changed: the block still parses.
      std::string bytes = FileContent(package);
      // Offset 40 falls within the block's 96-byte statement, past its opening bytes. The block is
      // still recognised, and the refusal comes from the signature and not from a missing block.
      const size_t at = PackageEndOf(package) + 40;
      ASSERT_LT(at, bytes.size());
      bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
      ASSERT_TRUE(WriteWholeFile(package, bytes));
    }
    MemoryDevice platform;
    // Trust and device are made anew for each case, so the log compared below holds the lines of
    // this candidate alone.
    auto trust = upgrader::LoadSignedTrust(platform, Path("keys"), Path("version"));
    upgradeFile::UpgradeFile parsed(package);
    // Even the unsigned and the tampered package have to parse, which leaves the signature as the
    // only ground for refusal.
    ASSERT_TRUE(parsed.ParseFile());
    upgrader::PassedOver why;
    EXPECT_EQ(trust->Acceptable(package, -1, parsed, why), c.reason == nullptr);
    if (c.reason == nullptr) {
      EXPECT_TRUE(platform.logs.empty());
    } else {
      EXPECT_STREQ(why.code, c.code);
      // The same reason is expected twice, in the record filled for the caller and in the log
      // line, while code is the fixed short word for it.
      EXPECT_EQ(why.reason, c.reason);
      EXPECT_EQ(platform.logs,
                (decltype(platform.logs){{LOG_ERR, "Passing over " + package + ": " + c.reason + "\n"}}));
    }
  }
}

TEST_F(KeyFolderTest, SignedTrustFailsClosedOnAnUnusableFolderOrVersion) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  upgradeFile::UpgradeFile parsed(package);
  ASSERT_TRUE(parsed.ParseFile());

  AddKey("ed25519", "maker.pem");
  // The key and the package's signature are both good here, so the unreadable version is the only
  // thing that can cause the refusal.
  ASSERT_TRUE(WriteWholeFile(Path("version"), "five\n"));
  MemoryDevice badVersion;
  upgrader::PassedOver why;
  EXPECT_FALSE(
      upgrader::LoadSignedTrust(badVersion, Path("keys"), Path("version"))->Acceptable(package, -1, parsed, why));
  // The code says that nothing at all is trusted, not that this package has a fault. The log
  // accordingly holds the one line about the version and none that passes over the package.
  EXPECT_STREQ(why.code, "nothing_trusted");
  EXPECT_EQ(badVersion.logs,
            (decltype(badVersion.logs){{LOG_ERR, "Installed version unreadable, no package is trusted: " +
                                                     Path("version") + ": not a version number\n"}}));

  // A weak key beside a good one is skipped, named; the good one is used.
  AddKey("rsa2048", "weak.pem");
  MemoryDevice badKey;
  // No file stands at this version path, which counts as nothing installed, so the unversioned
  // package is not too old.
  EXPECT_TRUE(upgrader::LoadSignedTrust(badKey, Path("keys"), Path("none"))->Acceptable(package, -1, parsed, why));
  EXPECT_EQ(badKey.logs,
            (decltype(badKey.logs){{LOG_ERR, "Skipping key file " + Path("keys") +
                                                 "/weak.pem: RSA key of 2048 bits: at least 3072 are needed\n"}}));

  // Without the good one nothing is trusted.
  ASSERT_EQ(::unlink(Path("keys/maker.pem").c_str()), 0);
  MemoryDevice onlyWeak;
  EXPECT_FALSE(upgrader::LoadSignedTrust(onlyWeak, Path("keys"), Path("none"))->Acceptable(package, -1, parsed, why));
  // The order is part of the check: first the skipped file with its reason, then the conclusion
  // that no usable key is left.
  EXPECT_EQ(onlyWeak.logs,
            (decltype(onlyWeak.logs){{LOG_ERR, "Skipping key file " + Path("keys") +
                                                   "/weak.pem: RSA key of 2048 bits: at least 3072 are needed\n"},
                                     {LOG_ERR, "No usable key in " + Path("keys") + ", no package is trusted\n"}}));
}

// Only a record that is not there at all means "nothing installed yet":
// anything else that stands at its path and cannot be read as a record
// refuses the trust, so that no downgrade gets through.
TEST_F(KeyFolderTest, VersionRecordThatCannotBeOpenedIsNoVersionZero) {
  // Each maker puts something other than a plain record at the path. The FIFO has no writer, so an
  // ordinary blocking open for reading would hang the test instead of failing it.
  const struct {
    const char* name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
      {"a link to a record of 99",
       [](const std::string& path) {
         // The target is a well-formed record, so following the link would succeed and give 99.
         // The refusal shows that the link is not followed.
         ASSERT_TRUE(WriteWholeFile(path + ".real", "99\n"));
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the same path free for a different kind of entry, so the folder is renewed
    // and the state folder made again before the maker runs.
    Renew();
    ASSERT_EQ(::mkdir(Path("state").c_str(), 0755), 0);
    c.make(Path("state/version"));
    uint64_t version = 7;
    std::string reason;
    EXPECT_FALSE(signature::ReadInstalledVersion(Path("state/version"), version, reason));
    // The value must stay 7. Turning it into 0 would let a package of any version count as new
    // enough.
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(reason.rfind(Path("state/version") + ": ", 0), 0u) << reason;
  }
}

}  // namespace
}  // namespace norv::test
