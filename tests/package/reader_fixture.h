#pragma once

#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "tests/package/package_image.h"
#include "tests/support/file_steps.h"
#include "tests/support/scratch_test.h"
#include "tests/support/stdout_capture.h"

namespace norv::test {

// A scratch folder plus helpers to store package bytes and run the reader
// with its standard output captured.
class ReaderTest : public ScratchTest {
 protected:
  std::string Store(const std::string& name, const std::string& bytes) {
    std::string path = Path(name);
    WriteFile(path, bytes);
    return path;
  }

  // ParseFile with the progress lines captured into lines.
  bool Parse(upgradeFile::UpgradeFile& reader, const std::string& path, std::vector<std::string>& lines) {
    StdoutCapture capture(Path(".stdout"));
    const bool ok = reader.ParseFile(path);
    lines = Lines(capture.Text());
    return ok;
  }

  bool Extract(upgradeFile::UpgradeFile& reader, uint32_t index, const std::string& output,
               std::vector<std::string>& lines) {
    StdoutCapture capture(Path(".stdout"));
    const bool ok = reader.ExtractFile(index, output);
    lines = Lines(capture.Text());
    return ok;
  }

  // The example package of two inner files with 10 and 20 payload bytes.
  static std::vector<std::string> ExamplePayloads() { return {PatternBytes(10, 1), PatternBytes(20, 2)}; }
};

}  // namespace norv::test
