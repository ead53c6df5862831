#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_steps.h"
#include "tests/support/test_files.h"

// Scratch folders for tests: under $TMPDIR when it is set, else in the build
// tree, never the machine's /tmp by default.
namespace norv::test {

// The folder that scratch folders are made in.
[[nodiscard]] std::string ScratchBase();

// A scratch folder made when the object is, for tests that need one outside
// a fixture or several at once. A folder that cannot be made ends the run:
// going on would write to paths relative to nothing.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix = "scratch-");

  [[nodiscard]] const std::string& Path() const { return folder_.Path(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return Path() + "/" + name; }

 private:
  ScratchFolder folder_;
};

// The fixture of a test that works in a fresh folder: ScratchBase()/<prefix>XXXXXX,
// the prefix being the test suite's name unless given; removed with
// everything in it afterwards. Path(name) names a file inside it, for the
// helpers of file_steps.h and test_files.h.
class ScratchTest : public ::testing::Test {
 protected:
  ScratchTest() = default;
  explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override { MakeScratch(); }
  void TearDown() override { scratch_.Remove(); }

 public:
  // Starts again in a fresh, empty folder, for the next case of a table.
  void Renew() {
    scratch_.Remove();
    MakeScratch();
  }

  [[nodiscard]] std::string Path(const std::string& name) const { return root_ + "/" + name; }

 protected:
  std::string root_;

 private:
  void MakeScratch();

  std::string prefix_;
  ScratchFolder scratch_;
};

}  // namespace norv::test
