// What the trust of a device without keys says when the chosen package does
// not parse: the one message of the stages that a device run cannot bring
// about, because the stages parse the very file the locator verified.
#include "driver/package_trust.h"

#include <fcntl.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fdio.h"
#include "package/package_writer.h"
#include "tests/support/memory_device.h"
#include "tests/support/scratch_test.h"

namespace norv::upgrader {
namespace {

using norv::test::WriteFile;

class PackageTrustTest : public test::ScratchTest {};

// The package changed after the locator chose it: a payload byte flipped in
// the open file. Nothing is extracted, and the reader's reason is logged at
// LOG_ERR, after the warning that the package is not checked.
TEST_F(PackageTrustTest, AnUnparsablePackageIsSaidAtLogErr) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 5; ++i) {
    WriteFile(Path("inner" + std::to_string(i)), "inner file " + std::to_string(i));
    inputs.push_back(Path("inner" + std::to_string(i)));
  }
  std::string error;
  ASSERT_TRUE(upgradeFile::WritePackage(inputs, Path("ud1"), error)) << error;
  const io::UniqueFd package = io::Open(Path("ud1"), O_RDWR);
  ASSERT_TRUE(package.Valid());
  const off_t last = ::lseek(package.Get(), -1, SEEK_END);
  ASSERT_GT(last, 0);
  ASSERT_TRUE(io::PWriteFull(package.Get(), "!", 1, last));

  test::MemoryDevice platform;
  RunRecord record;
  PackageParts parts;
  EXPECT_EQ(UncheckedTrust(platform)->Unpack(Path("ud1"), package.Get(), record, parts), Unpacked::kUnparsable);
  EXPECT_EQ(record.reason, "Unable to parse file: Header MD5 check failed");
  EXPECT_EQ(platform.logs,
            (decltype(platform.logs){
                {LOG_WARNING, "Authenticity of " + Path("ud1") + " not checked: the device holds no signing key\n"},
                {LOG_ERR, "Unable to parse file: Header MD5 check failed\n"}}));
}

}  // namespace
}  // namespace norv::upgrader
