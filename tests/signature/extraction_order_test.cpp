// The driver's extractions are made durable as any replacement is: each
// file's data synced before its rename, its folder after it, so that a power
// cut right after the driver moves on finds whole files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/verified_unpack.h"
#include "tests/signature/signature_fixture.h"
#include "tests/support/traced_calls.h"

namespace norv::test {
namespace {

using traced::Call;
using traced::Event;

class ExtractionOrderTest : public SignatureTest {};

TEST_F(ExtractionOrderTest, EachExtractionIsSyncedRenamedAndItsFolderSynced) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const std::string outputs[] = {Path("out/treemend"), Path("out/library"), Path("out/database")};
  const upgrader::Extraction extractions[] = {
      {2, outputs[0].c_str(), 0700}, {3, outputs[1].c_str(), 0755}, {4, outputs[2].c_str(), 0600}};
  signature::Statement statement;
  std::string message;
  traced::Start();
  ASSERT_EQ(upgrader::VerifiedUnpack(package, -1, extractions, 3, Ring({"ed25519"}), 0, statement, message),
            upgrader::UnpackOutcome::kInstalled)
      << message;
  const std::vector<Event> events = traced::Stop();

  struct stat folder {};
  ASSERT_EQ(::stat(Path("out").c_str(), &folder), 0);
  std::string expected;
  for (const std::string& output : outputs) {
    struct stat file {};
    ASSERT_EQ(::stat(output.c_str(), &file), 0);
    expected += "sync file " + std::to_string(file.st_ino) + "; rename to " + output.substr(output.rfind('/') + 1) +
                "; sync folder " + std::to_string(folder.st_ino) + "; ";
  }
  std::string seen;
  for (const Event& event : events) {
    if (event.call == Call::kSync) {
      seen += std::string(event.directory ? "sync folder " : "sync file ") + std::to_string(event.inode) + "; ";
    } else if (event.call == Call::kRename) {
      seen += "rename to " + event.name + "; ";
    }
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace norv::test
