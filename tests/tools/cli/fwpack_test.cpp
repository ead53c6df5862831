/*
 * Packs small files and reads them back with inspect and extract, then repeats this with damaged,
 * missing or unsuitable input. PackExample supplies the package that several tests use or damage,
 * and their byte positions follow from its layout: a 128-byte package header, then for each inner
 * file a 128-byte header and its payload. The checks cover exit status, both output streams and
 * the files left in the scratch folder. Status 2 stands for a wrong call and 1 for a run that
 * failed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "tests/support/file_steps.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_test.h"

namespace norv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = ProgramRun;

// Runs fwpack's commands with their output captured: in this process, or,
// where a test needs a process (its exit status, the reader's own lines on
// standard output, an input that could block), the built program.
class FwpackTest : public ScratchTest {
 protected:
  static Outcome Fwpack(const std::vector<std::string>& args) { return RunFwpack(args); }

  Outcome FwpackProgram(const std::vector<std::string>& args) const { return RunFwpackProgram(args, root_); }

  // Packs the example inner files of 10 and 20 bytes into "udexample".
  std::string PackExample() {
    WriteFile(Path("kernel.img"), "0123456789");
    WriteFile(Path("board.dtb"), "abcdefghijklmnopqrst");
    // The order given here fixes the indexes used by the tests: kernel.img is inner file 0 and
    // board.dtb is 1. Swapping them would move every offset the tests rely on.
    const Outcome run = Fwpack({"pack", "-o", Path("udexample"), Path("kernel.img"), Path("board.dtb")});
    // An assertion that returns early is not possible in a function with a return value, so a
    // failed pack is recorded here and the caller goes on.
    EXPECT_EQ(run.status, 0) << run.err;
    return Path("udexample");
  }
};

TEST_F(FwpackTest, HelpForTheToolAndEachCommand) {
  const Outcome tool = FwpackProgram({"--help"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_THAT(tool.out, StartsWith("Usage: fwpack COMMAND"));
  for (const char* command : {"pack", "inspect", "extract"}) {
    // The two spaces before and the one after pick out the command's entry in the list, not a
    // mention of the word within a sentence.
    EXPECT_THAT(tool.out, HasSubstr(std::string("  ") + command + " "));
    const Outcome help = FwpackProgram({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_THAT(help.out, StartsWith(std::string("Usage: fwpack ") + command)) << command;
    EXPECT_EQ(help.err, "") << command;
  }
}

TEST_F(FwpackTest, AWrongCallGetsOneLineOnStandardErrorAndStatusTwo) {
  WriteFile(Path("file"), "x");
  // The numbers probe the edges of INDEX. 4294967296 is 2^32, one more than 32 bits can hold, and
  // must be refused instead of wrapping round to 0. "-1" starts with a dash and is therefore
  // reported as an unknown option before it is ever read as a number.
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "missing command"},
      {{"unpack"}, "unknown command 'unpack'"},
      {{"pack", "file"}, "missing -o OUT"},
      {{"pack", "-o"}, "-o needs a file name"},
      {{"pack", "-o", "out"}, "no inner files given"},
      {{"pack", "-o", "out", "-o", "again", "file"}, "-o given twice"},
      {{"pack", "-x", "-o", "out", "file"}, "unknown option '-x'"},
      {{"inspect"}, "missing PKG"},
      {{"inspect", "a", "b"}, "expects one PKG"},
      {{"inspect", "--verbose", "a"}, "unknown option '--verbose'"},
      {{"extract", "pkg", "1"}, "expects PKG INDEX OUT"},
      {{"extract", "pkg", "one", "out"}, "INDEX must be a number"},
      {{"extract", "pkg", "-1", "out"}, "unknown option '-1'"},
      {{"extract", "pkg", "4294967296", "out"}, "INDEX must be a number"},
  };
  for (const auto& c : cases) {
    const std::string call = ::testing::PrintToString(c.args);
    const Outcome run = Fwpack(c.args);
    EXPECT_EQ(run.status, 2) << call;
    EXPECT_THAT(run.err, StartsWith("fwpack")) << call;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << call;
    // A script's log should get the reason alone, so a usage text printed after the message would
    // fail here.
    EXPECT_EQ(Lines(run.err).size(), 1u) << call << ": " << run.err;
    EXPECT_EQ(run.out, "") << call;
  }
  EXPECT_THAT(List(root_), ElementsAre("file"));  // nothing was written
}

TEST_F(FwpackTest, PackInspectExtractRoundTrip) {
  const std::string package = PackExample();

  const Outcome inspect = Fwpack({"inspect", package});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.err, "");
  EXPECT_THAT(inspect.out, HasSubstr(std::string("textA     \"fwpack ") + kProductVersion + "\""));
  // The size counts payloads only, 10 + 20 bytes, without the headers.
  EXPECT_THAT(inspect.out, HasSubstr("fileSize  30 "));
  EXPECT_THAT(inspect.out, HasSubstr("Inner files verified: 2"));
  // index, header offset, payload offset, size, the stored MD5, its status, the text
  EXPECT_THAT(inspect.out, ::testing::ContainsRegex("\n +0 +128 +256 +10  [0-9a-f]{32}  matched   \"kernel.img\"\n"));
  // In these patterns " +" means one or more spaces, not a plus sign. The offsets follow from the
  // first file: its payload ends at 256 + 10 = 266, where the next header starts, and 128 bytes
  // later, at 394, comes the second payload. Its 20 bytes end at 414, the package end expected
  // below.
  EXPECT_THAT(inspect.out, ::testing::ContainsRegex("\n +1 +266 +394 +20  [0-9a-f]{32}  matched   \"board.dtb\"\n"));
  EXPECT_THAT(inspect.out, HasSubstr("Result: valid, 2 inner files, package ends at byte 414\n"));
  EXPECT_THAT(inspect.out, ::testing::Not(HasSubstr("Upgrade file size")));  // the reader's lines are hidden

  // The built program is needed here because the reader prints these lines to the process's own
  // standard output. The totals 256 and 394 are the payload offsets seen above. IsSupersetOf
  // ignores order and further lines.
  const Outcome progress = FwpackProgram({"inspect", "--progress", package});
  EXPECT_THAT(Lines(progress.out),
              ::testing::IsSupersetOf({"Upgrade file size30", "Read 128 bytes: Total 256", "Bytes to read 10",
                                       "Read 128 bytes: Total 394", "Bytes to read 20"}));

  const std::string output = Path("out.dtb");
  // The output already exists and is longer than the 20 bytes to come, so the comparison below
  // fails if any of the old content is left behind them.
  WriteFile(output, std::string(50, 'o'));
  const Outcome extract = Fwpack({"extract", package, "1", output});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(ReadFile(output), "abcdefghijklmnopqrst");
  EXPECT_EQ(extract.out, "Extracted inner file 1 (20 bytes) to " + output + "\n");
}

TEST_F(FwpackTest, InspectReportsTheReadersErrorWithStatusOne) {
  const std::string package = PackExample();
  std::string bytes = ReadFile(package);
  // Inner file 1's header covers bytes 266 to 393. Flipping one bit with XOR is certain to change
  // the byte, whatever value it had.
  bytes[300] = static_cast<char>(bytes[300] ^ 1);  // inside inner file 1's header
  WriteFile(Path("udbroken"), bytes);

  static const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("udbroken"), "inner file 1: MD5 check failed"},
      {Path("udmissing"), "Couldn't open file " + Path("udmissing") + ": error: No such file or directory"},
      {Path("kernel.img"), "Unable to read header bytes"},
  };
  // The three inputs fail at different stages: a checksum inside the package, opening the file,
  // and a 10-byte file too short for the 128-byte header. Each must give the exact reason on
  // standard error and still a verdict on standard output.
  for (const auto& c : cases) {
    const Outcome run = Fwpack({"inspect", c.path});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_EQ(run.err, "fwpack inspect: " + c.error + "\n") << c.path;
    EXPECT_THAT(run.out, HasSubstr("Result: invalid")) << c.path;
  }
  // What was verified before the damage is still shown.
  const Outcome broken = Fwpack({"inspect", Path("udbroken")});
  EXPECT_THAT(broken.out, HasSubstr("Inner files verified: 1"));
}

TEST_F(FwpackTest, ExtractFailuresGiveStatusOne) {
  const std::string package = PackExample();
  // The args hold only INDEX and OUT; the loop puts the command and the package in front. With
  // inner files 0 and 1, index 2 is the first one past the end.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"2", Path("out")}, "fwpack extract: Invalid offset\n"},
      {{"0", Path("missing/out")},
       "fwpack extract: Couldn't open extraction file " + Path("missing/out") + ": error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"extract", package};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Fwpack(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
  }
  const Outcome missing = Fwpack({"extract", Path("udmissing"), "0", Path("out")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Couldn't open file"));
  // The run with index 2 named the same output, so this shows that neither failure created it.
  EXPECT_EQ(::access(Path("out").c_str(), F_OK), -1);
}

TEST_F(FwpackTest, ExtractTakesAVerifiedInnerFileFromADamagedPackageWithAWarning) {
  const std::string package = PackExample();
  std::string bytes = ReadFile(package);
  // Inner file 1's payload covers bytes 394 to 413, so byte 400 damages that file and leaves inner
  // file 0 at 256 to 265 intact.
  bytes[400] = static_cast<char>(bytes[400] ^ 1);  // inner file 1's payload
  WriteFile(package, bytes);

  // Damage elsewhere in the package is only a warning as long as the requested file passes its own
  // check.
  const Outcome good = Fwpack({"extract", package, "0", Path("kernel.out")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(ReadFile(Path("kernel.out")), "0123456789");
  EXPECT_THAT(good.err, HasSubstr("warning"));
  EXPECT_THAT(good.err, HasSubstr("Header MD5 check failed"));

  // The same finding is an error when it concerns the requested file, and no output may be left
  // that could be mistaken for good data.
  const Outcome bad = Fwpack({"extract", package, "1", Path("board.out")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "fwpack extract: Header MD5 check failed\n");
  EXPECT_EQ(::access(Path("board.out").c_str(), F_OK), -1);
}

// Inputs the device could not use, or that are no files at all, are refused
// before anything is written, and none of them makes fwpack hang.
TEST_F(FwpackTest, PackRefusesWhatTheDeviceCouldNotRead) {
  WriteFile(Path("first"), "0123456789");
  WriteFile(Path("empty"), "");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  WriteFile(Path("sparse"), "");
  // 128 + (128 + 10) + (128 + size) == 2^31: one byte too many.
  ASSERT_EQ(::truncate(Path("sparse").c_str(), (off_t{1} << 31) - 394), 0);

  static const struct {
    const char* name;
    std::vector<std::string> inputs;  // names in the scratch folder, or absolute paths
    std::string message;              // after "fwpack pack: "; the path of the last input is prepended
  } cases[] = {
      {"FIFO", {"first", "fifo"}, " is not a regular file"},
      {"device", {"first", "/dev/zero"}, " is not a regular file"},
      {"empty last inner file",
       {"first", "empty"},
       " is empty: the device stops reading a package before an empty last inner file and would never see it"},
      {"empty after empty",
       {"empty", "empty"},
       " is empty: the device stops reading a package before an empty last inner file and would never see it"},
      {"2 GiB",
       {"first", "sparse"},
       " would make the package 2147483648 bytes; a package must be smaller than 2 GiB (2147483648 bytes)"},
  };
  // Taken after the inputs are made and before the first run, so that any name added by a refused
  // pack shows up as a difference.
  const std::vector<std::string> before = List(root_);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pack", "-o", Path("udout")};
    std::string last;
    for (const std::string& input : c.inputs) {
      // After the loop this holds the path of the last input, the one each message is expected to
      // blame.
      last = input[0] == '/' ? input : Path(input);
      args.push_back(last);
    }
    // Runs as a separate program because opening a FIFO without a writer can block and /dev/zero
    // never ends; a mistake there would otherwise hang the test process.
    const Outcome run = FwpackProgram(args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "fwpack pack: " + last + c.message + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(List(root_), before) << c.name << ": an output or temporary file was written";
  }

  // Still fine: an empty inner file alone, or before the last one.
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"empty"}, std::vector<std::string>{"empty", "first"}}) {
    std::vector<std::string> args = {"pack", "-o", Path("udout")};
    for (const std::string& input : inputs) {
      args.push_back(Path(input));
    }
    const Outcome run = Fwpack(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const Outcome inspect = Fwpack({"inspect", Path("udout")});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    // The text stops before the plural s, so it matches both "1 inner file" and "2 inner files".
    EXPECT_THAT(inspect.out, HasSubstr("Result: valid, " + std::to_string(inputs.size()) + " inner file"));
  }
}

// One byte below the limit passes the checks. The package is not written:
// the checks come first, so an output folder that does not exist stops the
// run right after them, with the reason for that and not for the size.
TEST_F(FwpackTest, PackAcceptsAPackageJustBelowTwoGibibytes) {
  WriteFile(Path("first"), "0123456789");
  WriteFile(Path("sparse"), "");
  // By the sum used in the previous test, 128 + (128 + 10) + (128 + size) is now 2147483647, the
  // largest size allowed.
  ASSERT_EQ(::truncate(Path("sparse").c_str(), (off_t{1} << 31) - 395), 0);
  const Outcome run = Fwpack({"pack", "-o", Path("missing/udout"), Path("first"), Path("sparse")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "fwpack pack: Couldn't create a file beside " + Path("missing/udout") + ": No such file or directory\n");
}

TEST_F(FwpackTest, PackFailureLeavesNoPackage) {
  const Outcome run = Fwpack({"pack", "-o", Path("udnew"), Path("missing")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "fwpack pack: Couldn't open " + Path("missing") + ": No such file or directory\n");
  // The scratch folder started empty, so this rules out a partial package as well as a forgotten
  // temporary file.
  EXPECT_TRUE(List(root_).empty());
}

}  // namespace
}  // namespace norv::test
