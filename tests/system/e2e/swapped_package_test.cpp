// A package swapped after it was verified: an unprivileged user who may
// write to /tmp/ramdisk renames another valid package over the upload while
// fwpilot copies out the first inner file. fwpilot reads the file it opened
// when it found the upload, never the path again: what the device installs
// and runs is the verified package, and nothing of the other one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

// Inner file 2 is large, so that its copy takes a while; the attacker waits
// for its temporary file and swaps the package meanwhile.
constexpr size_t kValidatorSize = size_t{32} << 20;
constexpr char kOther[] = "/tmp/ramdisk/other";
constexpr char kSwapped[] = "/tmp/ramdisk/swapped";
constexpr char kValidatorRan[] = "/tmp/validator-ran";

// A stand-in validator that leaves a trace when it runs, padded to its size.
std::string Validator(const std::string& who) {
  std::string script = "#!/bin/sh\necho " + who + " > " + kValidatorRan + "\nexit 1\n";
  script += Filler("validator " + who, kValidatorSize - script.size());
  return script;
}

// Two valid packages with inner files of the same sizes: "genuine" and
// "other". Only their contents differ.
bool WritePackages(const std::string& dir, std::string& why) {
  for (const std::string& which : {std::string("genuine"), std::string("other")}) {
    const std::vector<std::pair<std::string, std::string>> inner = {
        {"kernel", Filler("kernel " + which, 1024)},
        {"dtb", Filler("dtb " + which, 1024)},
        {"treemend", Validator(which)},
        {"libsqlite3", Filler("library " + which, 65536)},
        {"filesystem.db", Filler("database " + which, 4096)},
    };
    std::string prefix = dir + "/";
    prefix += which;
    std::vector<std::string> paths;
    for (const auto& [name, content] : inner) {
      paths.push_back(prefix + "-");
      paths.back() += name;
      if (!WriteFile(paths.back(), content)) {
        why = "cannot write " + paths.back();
        return false;
      }
    }
    if (!PackFiles(paths, prefix, why)) {
      return false;
    }
  }
  return true;
}

// Runs as uid/gid 65534 in the background: waits in a tight loop for the
// first extraction's temporary file, then renames the other package over the
// upload and notes that it did.
std::string AttackerScript() {
  const std::string loop = std::string("while :; do for f in /tmp/.treemend*; do if [ -e \"$f\" ]; then mv ") + kOther +
                           " " + kUpload + " && : > " + kSwapped + "; exit 0; fi; done; done";
  return std::string("chmod 0777 /tmp/ramdisk\n") + "setpriv --reuid=65534 --regid=65534 --clear-groups dash -c '" +
         loop + "' >/dev/null 2>&1 &\n";
}

TEST(SwappedPackage, AfterVerificationOnlyTheVerifiedPackageIsInstalledAndRun) {
  std::string why;
  const std::string dir = Prepared("swapped-package", WritePackages, why);
  ASSERT_EQ(why, "");

  DeviceSandbox sandbox;
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutHostFile(kUpload, dir + "/genuine", 0644);
  sandbox.PutHostFile(kOther, dir + "/other", 0644);
  RunOptions options;
  options.beforeScript = AttackerScript();
  options.afterScript =
      "[ -f /tmp/treemend ] && sha1sum < /tmp/treemend | sed 's/^/validator /' && stat -c 'mode %a' /tmp/treemend\n"
      "[ -f /tmp/filesystem.db ] && sha1sum < /tmp/filesystem.db | sed 's/^/database /'\n"
      "[ -f /tmp/validator-ran ] && sed 's/^/ran /' /tmp/validator-ran\n";
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);

  ASSERT_TRUE(HasTmpEntry(result, kSwapped)) << "the attacker never swapped the package";
  EXPECT_EQ(result.exitStatus, 1);
  for (const std::string& line : Trail(result, "fwpilot")) {
    EXPECT_EQ(line.find("Unable to extract files"), std::string::npos) << line;
  }

  // Every inner file installed, and the validator run, is the genuine one.
  for (const std::string& line :
       {"validator " + Sha1Hex(Validator("genuine")), "database " + Sha1Hex(Filler("database genuine", 4096)),
        std::string("ran genuine"), std::string("mode 700")}) {
    EXPECT_NE(result.afterOutput.find(line), std::string::npos) << line << "\n" << result.afterOutput;
  }
  std::string library;
  EXPECT_TRUE(ReadFile(result.ChangedCopy(kSqliteCopy), library));
  EXPECT_EQ(library, Filler("library genuine", 65536));
  // The validator (the stand-in exits 1) failed: the marker stays.
  EXPECT_NE(result.FindChange(kMarker), nullptr);
  for (const std::string& entry : result.tmpEntries) {
    EXPECT_EQ(entry.rfind("/tmp/.", 0), std::string::npos) << "a temporary file stayed: " << entry;
  }
  for (const DeviceChange& change : result.changes) {
    EXPECT_EQ(change.path.find("/usr/lib/."), std::string::npos) << "a temporary file stayed: " << change.path;
  }
}

}  // namespace
}  // namespace norv::test::fault
