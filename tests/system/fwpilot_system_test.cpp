// fwpilot on the device: the real binary in the device sandbox, with packages
// built by the package writer (and once by fwpack) whose inner file 2 is a
// stand-in validator (standins/fake_validator.c).
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "package/package_writer.h"
#include "tests/support/json_members.h"
#include "tests/support/program_run.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/sandbox_logs.h"
#include "tests/support/test_files.h"

namespace norv::test {
namespace {

using Commands = std::vector<std::string>;

// Kept on /tmp, so that the program's own size does not count against the
// room on "/" that the cleanup cases measure.
constexpr char kFwpilot[] = "/tmp/fwpilot";
// The feeder RunFwpilot passes by default. Tests that name another feeder still expect a program
// at this path after the run, which shows that fwpilot deletes only the feeder it was given.
constexpr char kFeeder[] = "/tmp/wdfeed";
// Seconds since 1970 after the "@". Much else hangs on this one value: divided by 1000 it gives
// the purge window 1700000, and as a date it is the 22:15:23 of kRecordTime. A change here needs
// kPurgeAtNow, kRecordTime and the upload names in the tables changed with it.
constexpr char kNow[] = "@1700000123";
// The name carries the same second as kNow, though in this folder that does not matter: the purge
// looks only at entries directly in /tmp, so it would spare any name here.
constexpr char kPackage[] = "/tmp/ramdisk/ud1700000123";
constexpr char kLibrary[] = "sqlite library stand-in";
constexpr uint64_t kMiB = 1ull << 20;

const char kBanner[] = "Upg: V0.0.1: Beginning upgrade";
const char kSuccess[] = "Successfully upgraded firmware";
const char kLocateFailed[] = "Unable to locate upgrade file";
const char kCleanupFailed[] = "Unable to sufficiently cleanup the OS";
const char kCleanupStarts[] = "Running cleanup to allow for upgrade";
const char kExtractionStopped[] = "Upgrade stopped at extraction, the validator is not run: ";

// The three arguments are the time in thousands of seconds and its two neighbours. For 1700000123
// that is 1700000, 1699999 and 1700001, so uploads stamped 1699999000 to 1700001999 stay, and one
// made just before the thousand turned over is not lost. The -maxdepth 1 keeps the search out of
// /tmp/ramdisk, and -print0 with -0 passes each name whole, whatever blanks or quotes it holds.
std::string PurgeCommand(const std::string& n, const std::string& previous, const std::string& next) {
  return "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud" + n + "*\" ! -name \"ud" + previous + "*\" ! -name \"ud" +
         next + "*\" -print0 | xargs -0 rm -rf";
}

// The one warning of a device without keys, naming the package it uses as
// the locator composed its path (folder, "/", name).
std::pair<int, std::string> Unchecked(const std::string& package = kPackage) {
  // The slash is taken twice, once at the end of the folder and once at the start of the name. For
  // /tmp/ramdisk/ud1700000123 it sits at index 12, so the two parts are "/tmp/ramdisk/" and
  // "/ud1700000123" and the message reads "/tmp/ramdisk//ud1700000123". The double slash is
  // expected text, not a slip to tidy up here alone.
  const size_t slash = package.rfind('/');
  return {LOG_WARNING, "Authenticity of " + package.substr(0, slash + 1) + package.substr(slash) +
                           " not checked: the device holds no signing key"};
}

// 1700000123 / 1000 = 1700000 without the remainder; the other two are one below and one above.
const std::string kPurgeAtNow = PurgeCommand("1700000", "1699999", "1700001");

// The preparation up to, not including, the feeder's start (the markers are
// made by fwpilot itself, not by a command).
const Commands kPreparation = {
    "pkill -SIGINT service-manager",
    kPurgeAtNow,
};
// Issued only when all three files were extracted. The links come before the validator, and "ln
// -rs" makes them relative, which is why the probe later reads "link libsqlite3.so.0.8.6" without
// a folder.
const Commands kInstall = {
    "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so",
    "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0",
    "/tmp/treemend /tmp/filesystem.db",
};
// Expected whenever a package was found and the run was not interrupted, so also after a failed
// extraction or a failed validator. The early stops and the stop signals leave these two out.
const Commands kClosing = {"systemctl preset-all", "systemctl mask user@example.com"};
// The end of each run whose feeder was accepted. A run without a valid feeder issues the first and
// the last of these but no pkill, since it started nothing that would have to be stopped.
const Commands kFinish = {"journalctl --flush", "pkill -9 -x wdfeed", "watchdog /dev/watchdog -T 5"};

// Keeps the order of the parts and any repeated command, because the tests compare the whole
// command list, not a set. An empty part adds nothing.
Commands Join(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The whole run of a plain feeder path, ending in the given middle part.
Commands RunWith(const Commands& middle) { return Join({kPreparation, {"/tmp/wdfeed &"}, middle, kFinish}); }

// Quotes without exception, and turns a quote inside into '\'' (close, escaped quote, reopen): a'b
// becomes 'a'\''b'. The program under test quotes only where needed, as "/tmp/p &" in the feeder
// table shows, so this helper is for the tests' own scripts and not for building expected command
// texts.
std::string ShellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A file that cannot be read marks the test as failed but does not stop it, so the caller goes on
// with whatever content holds. Use it for files that must exist; where absence is a valid outcome,
// the tests call ReadWholeFile themselves.
std::string HostFile(const std::string& path) {
  std::string content;
  EXPECT_TRUE(ReadWholeFile(path, content)) << path;
  return content;
}

// The stand-in validator's records, one per call.
std::vector<std::string> ValidatorCalls(const SandboxResult& result) {
  // The result of the read is dropped on purpose. A run that never reached the validator leaves no
  // such file, and the tests for early stops and failed extractions expect an empty list then, not
  // a failure.
  std::string text;
  (void)ReadWholeFile(result.outDir + "/box/rec/validator-calls", text);
  return Lines(text);
}

std::string ValidatorCall(const std::string& databaseLine) {
  return "args=/tmp/filesystem.db;db=" + databaseLine + ";lib=" + kLibrary;
}

// The cleanup's standard-output lines, with the measured free bytes replaced
// by "N" and returned in freeBytes.
std::vector<std::string> CleanupLines(const std::string& stdoutText, uint64_t& freeBytes) {
  // Lines with other beginnings are dropped, so further console output does not disturb the
  // comparison. When no "FreeSpace: " line occurs, freeBytes keeps the caller's value; callers set
  // it to 0 first to tell that case apart.
  std::vector<std::string> lines;
  for (const std::string& line : Lines(stdoutText)) {
    if (line.rfind("FreeSpace: ", 0) == 0) {
      // "FreeSpace: " is 11 characters long, so the number starts at index 11.
      freeBytes = std::strtoull(line.c_str() + 11, nullptr, 10);
      lines.push_back("FreeSpace: N");
    } else if (line.rfind("Clearing ", 0) == 0 || line.rfind("Enough space ", 0) == 0 ||
               line.rfind("Required: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Compares whole paths, so a folder must be asked for without a trailing slash. The list also
// holds entries deeper down, such as those in /tmp/ramdisk, and this is how the tests see what
// became of a package.
bool InTmp(const SandboxResult& result, const std::string& path) {
  return std::find(result.tmpEntries.begin(), result.tmpEntries.end(), path) != result.tmpEntries.end();
}

// Temporary files of an extraction that were not cleaned up (".name.XXXXXXXX").
std::vector<std::string> LeftoverTemporaries(const SandboxResult& result) {
  // Two sources are needed because /tmp is reported as a list of entries and "/" as a list of
  // changes. Of the changes only /usr/lib counts, the one folder outside /tmp that receives an
  // extracted file. Any name that begins with a dot is reported, whatever follows it.
  std::vector<std::string> leftovers;
  auto check = [&leftovers](const std::string& path) {
    // Looks at the single character after the last slash. In "/tmp/.treemend.fwpilot-AbC123" the
    // slash is at index 4 and index 5 is the dot.
    if (path.compare(path.rfind('/') + 1, 1, ".") == 0) {
      leftovers.push_back(path);
    }
  };
  for (const std::string& path : result.tmpEntries) {
    check(path);
  }
  for (const DeviceChange& change : result.changes) {
    if (change.path.rfind("/usr/lib/", 0) == 0) {
      check(change.path);
    }
  }
  return leftovers;
}

// What the run left at the paths the driver deals with, read after the run:
// "absent", "dir", "file", "program" (an executable file) or "link TARGET".
const std::vector<std::string> kProbedPaths = {
    "/etc/upgrade_started",
    "/tmp/ramdisk/quib-wait-during-startup",
    "/tmp/wdfeed",
    "/tmp/treemend",
    "/tmp/filesystem.db",
    "/usr/lib/libsqlite3.so.0.8.6",
    "/usr/lib/libsqlite3.so",
    "/usr/lib/libsqlite3.so.0",
};

// The order of the checks matters. -L comes first because -d, -f and -e follow links, so a link to
// a folder would otherwise read "dir" and a dangling one "absent". The executable check stands
// before the plain file check, which would match programs too. What exists but is none of these,
// such as a fifo, becomes "other".
std::string ProbeScript(const std::vector<std::string>& paths) {
  std::string script =
      "probe() {\n"
      "  if [ -L \"$1\" ]; then d=\"link $(readlink \"$1\")\"\n"
      "  elif [ -d \"$1\" ]; then d=dir\n"
      "  elif [ -f \"$1\" ] && [ -x \"$1\" ]; then d=program\n"
      "  elif [ -f \"$1\" ]; then d=file\n"
      "  elif [ -e \"$1\" ]; then d=other\n"
      "  else d=absent; fi\n"
      "  printf 'probe\\t%s\\t%s\\n' \"$1\" \"$d\"\n"
      "}\n";
  for (const std::string& path : paths) {
    script += "probe " + ShellWord(path) + "\n";
  }
  return script;
}

// Turns the probe's lines into a map from path to state and skips what a test's own afterScript
// printed. Asking with [] for a path that was not probed gives "", which equals none of the
// states, so a forgotten entry in probedExtra shows up as a failed expectation.
std::map<std::string, std::string> Probed(const SandboxResult& result) {
  std::map<std::string, std::string> state;
  for (const std::string& line : Lines(result.afterOutput)) {
    if (line.rfind("probe\t", 0) != 0) {
      continue;
    }
    // "probe" and its tab take 6 characters, so the path starts at index 6 and runs to the next
    // tab. In "probe\t/tmp/wdfeed\tabsent" that leaves "/tmp/wdfeed" and "absent". Blanks in a
    // path do no harm, a tab in a path would.
    const size_t tab = line.find('\t', 6);
    if (tab != std::string::npos) {
      state[line.substr(6, tab - 6)] = line.substr(tab + 1);
    }
  }
  return state;
}

// 40 MiB leave more than the 26214400 bytes (25 MiB) that fwpilot requires on "/", so by default
// no cleanup starts. Tests that want one lower rootSizeBytes to 30 or 20 MiB.
RunOptions Options() {
  RunOptions options;
  options.fakeTime = kNow;
  options.rootSizeBytes = 40 * kMiB;
  return options;
}

// Tests stage files into sandbox_, call RunFwpilot once or more, and judge the result by its
// commands, log, probed paths and changes. Staging has to come before the run it is meant for.
// What is staged stays staged for later runs of the same test, which is why tests with several
// runs stage their package only once.
class FwpilotSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.PutHostFile(kFwpilot, BuiltBinary("fwpilot")); }

  // Host paths of the five inner files: two fillers, the stand-in validator,
  // the library stand-in and the database, whose first line tells the
  // validator its exit status.
  std::vector<std::string> InnerFiles(const std::string& databaseLine) {
    // InnerFiles and MakePackage draw from the same counter, so no two calls in a test share a
    // path. A first MakePackage takes "/package1" and its inner files then go to "/inner2"; gaps
    // in either series are normal.
    const std::string folder = sandbox_.WorkDir() + "/inner" + std::to_string(++packages_);
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"/filler0", "inner file 0\n"},
        {"/filler1", "inner file 1\n"},
        {"/libsqlite3.so.0.8.6", std::string(kLibrary) + "\n"},
        {"/filesystem.db", databaseLine + "\n"},
    };
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    EXPECT_FALSE(error) << folder << ": " << error.message();
    for (const auto& [name, text] : texts) {
      std::ofstream(folder + name, std::ios::binary) << text;
    }
    // The position decides the role: index 2 is installed as /tmp/treemend, 3 as the library and 4
    // as the database. Reordering this list would swap what lands at those paths.
    return {folder + "/filler0", folder + "/filler1", BuiltBinary("fake-validator"), folder + "/libsqlite3.so.0.8.6",
            folder + "/filesystem.db"};
  }

  // Returns the host path, also when writing failed; the failure is recorded but the test goes on.
  // The output name is drawn before InnerFiles runs.
  std::string MakePackage(const std::string& databaseLine) {
    std::string output = sandbox_.WorkDir() + "/package" + std::to_string(++packages_);
    std::string error;
    EXPECT_TRUE(upgradeFile::WritePackage(InnerFiles(databaseLine), output, error)) << error;
    return output;
  }

  void StagePackage(const std::string& devicePath, const std::string& databaseLine = "status=0 main") {
    sandbox_.PutHostFile(devicePath, MakePackage(databaseLine), 0644);
  }

  // A package whose last payload byte is flipped: its digest no longer matches.
  void StageCorruptPackage(const std::string& devicePath) {
    // The damage is done to the bytes in memory after a regular package was written, so header and
    // length stay as the writer made them and only the content differs.
    std::string bytes = HostFile(MakePackage("status=0 corrupt"));
    // An ASSERT leaves only this helper, not the test that called it. It is here because back() on
    // an empty string is undefined.
    ASSERT_FALSE(bytes.empty());
    // XOR with 1 flips the lowest bit, so the byte is sure to change whatever it was.
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    sandbox_.PutFile(devicePath, bytes, 0644);
  }

  // Runs fwpilot; afterOutput starts with the probe of kProbedPaths and
  // probedExtra, followed by the output of options.afterScript.
  SandboxResult RunFwpilot(RunOptions options = Options(), const std::vector<std::string>& argv = {kFwpilot, kFeeder},
                           const std::vector<std::string>& probedExtra = {}) {
    // A copy, so that one test's additional paths do not leak into the shared list.
    std::vector<std::string> probed = kProbedPaths;
    probed.insert(probed.end(), probedExtra.begin(), probedExtra.end());
    // The probe goes in front of the test's own script, so it sees the device as the run left it,
    // before that script copies or creates anything. options was taken by value, so the caller's
    // object keeps its afterScript as it was.
    options.afterScript = ProbeScript(probed) + options.afterScript;
    return sandbox_.Run(argv, options);
  }

  // Holds what is staged across runs: SecondRunKeepsTheLinksOfTheFirst stages one package, runs
  // twice, and expects the second run to find it although the first deleted it.
  DeviceSandbox sandbox_;
  int packages_ = 0;
};

// ---------------------------------------------------------------------------
// Entry and the whole sequence.

TEST_F(FwpilotSystemTest, WithoutArgumentOnlyFlushesTheJournalAndStartsTheWatchdog) {
  // A valid package is present, so the refusal can only come from the missing argument. The
  // package must still be there afterwards.
  StagePackage(kPackage);
  SandboxResult result = RunFwpilot(Options(), {kFwpilot});

  EXPECT_EQ(result.exitStatus, 0);
  const Commands expected = {"journalctl --flush", "watchdog /dev/watchdog -T 5"};
  EXPECT_EQ(result.commands, expected);
  EXPECT_EQ(result.standinCalls, expected);
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, "/tmp/fwpilot: No watchdog provided"}}));
  EXPECT_TRUE(result.signalsReceived.empty());
  EXPECT_FALSE(result.feederStarted);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  EXPECT_EQ(state["/tmp/treemend"], "absent");
  EXPECT_TRUE(InTmp(result, kPackage));
  // Also means that no run record was written under /var/lib. The changes[0] behind << is
  // evaluated only when the expectation fails, and then the list has an element; the same holds
  // for the other messages of this form.
  EXPECT_TRUE(result.changes.empty()) << result.changes[0].path;
}

TEST_F(FwpilotSystemTest, SuccessfulRunIssuesTheWholeSequenceAndInstallsTheInnerFiles) {
  // This package comes from the host tool, as a real upload would.
  const std::vector<std::string> inputs = InnerFiles("status=0 main await-feeder");
  const std::string package = sandbox_.WorkDir() + "/tool-package";
  // fwpack takes the inner files by position, so they are appended in the order InnerFiles
  // returned them.
  std::vector<std::string> pack = {"pack", "-o", package};
  pack.insert(pack.end(), inputs.begin(), inputs.end());
  const ProgramRun packed = RunFwpack(pack);
  ASSERT_EQ(packed.status, 0) << packed.err;
  sandbox_.PutHostFile(kPackage, package, 0644);

  // The paths in the result tell that a file exists, not what it holds. The script therefore
  // copies the three extracted files to /run/sandbox/rec, which the host finds under outDir +
  // "/box/rec" once the run is over.
  RunOptions options = Options();
  options.afterScript =
      "mkdir /run/sandbox/rec/extracted\n"
      "cp /tmp/treemend /tmp/filesystem.db /usr/lib/libsqlite3.so.0.8.6 /run/sandbox/rec/extracted/\n";
  SandboxResult result = RunFwpilot(options);

  // 1 is the status of a run that went through to the closing commands, successful or not; 0 means
  // it stopped early or did nothing. Success shows in the log line kSuccess and in the removed
  // start marker, never in the exit status.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 main await-feeder")});
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  // The one signal expected matches the first command, "pkill -SIGINT service-manager". Runs that
  // refuse their argument issue no such command and expect an empty list.
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "file");
  EXPECT_EQ(state["/tmp/treemend"], "program");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0.8.6"], "program");
  EXPECT_EQ(state["/tmp/filesystem.db"], "file");  // mode 0600: read by root, never run
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  // The package is deleted once it has been extracted. After a failed extraction it stays, as
  // ExtractionFailureTest expects.
  EXPECT_FALSE(InTmp(result, kPackage));

  const std::string extracted = result.outDir + "/box/rec/extracted/";
  // Compares the bytes, as the probe would call any executable file at this path "program".
  EXPECT_EQ(HostFile(extracted + "treemend"), HostFile(BuiltBinary("fake-validator")));
  EXPECT_EQ(HostFile(extracted + "filesystem.db"), "status=0 main await-feeder\n");
  EXPECT_EQ(HostFile(extracted + "libsqlite3.so.0.8.6"), std::string(kLibrary) + "\n");

  // On "/" the run added the library, its two links and the run record and
  // nothing else (the marker came and went), and left no temporary file behind.
  std::vector<std::string> files;
  // Each entry becomes "kind path target". A plain file has no target and so ends in a blank,
  // which the expected texts repeat. Folders are skipped, since the run also creates the one that
  // holds the record.
  for (const DeviceChange& change : result.changes) {
    if (change.kind != 'd') {
      files.push_back(std::string(1, change.kind) + " " + change.path + " " + change.linkTarget);
    }
  }
  // The expected list is in sorted order, so the comparison does not depend on the order in which
  // changes are reported.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"f /usr/lib/libsqlite3.so.0.8.6 ", "f /var/lib/fwpilot/last-run.json ",
                                             "l /usr/lib/libsqlite3.so libsqlite3.so.0.8.6",
                                             "l /usr/lib/libsqlite3.so.0 libsqlite3.so.0.8.6"}));
  EXPECT_TRUE(LeftoverTemporaries(result).empty()) << LeftoverTemporaries(result)[0];
}

// A device that already went through a run: the links exist, ln refuses to
// replace them, and the run goes on as before.
TEST_F(FwpilotSystemTest, SecondRunKeepsTheLinksOfTheFirst) {
  StagePackage(kPackage);
  SandboxResult first = RunFwpilot();
  // An ASSERT, because the second half means nothing unless the first run completed and left its
  // links.
  ASSERT_EQ(first.exitStatus, 1);
  ASSERT_EQ(Probed(first)["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");

  // Carries the first run's changes on "/" into the next one. Without this the second run would
  // start with no links and ln would have nothing to refuse.
  sandbox_.PutChanges(first);
  SandboxResult second = RunFwpilot();

  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  // The message comes from ln. The commands after it are still issued, which shows that a failing
  // ln does not end the run.
  EXPECT_NE(second.stderrText.find("File exists"), std::string::npos) << second.stderrText;
  EXPECT_EQ(ValidatorCalls(second), std::vector<std::string>{ValidatorCall("status=0 main")});
  EXPECT_EQ(FwpilotLog(second), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  auto state = Probed(second);
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
}

// ---------------------------------------------------------------------------
// Early stops: the closing commands of the finish routine only, exit 0, the
// marker stays, the package is not touched.

struct EarlyStop {
  const char* name;
  // Compared with the 25 MiB required: at 20 MiB no amount of deleting can make enough room, at 40
  // MiB the question does not arise.
  uint64_t rootSizeBytes;
  // Chooses what is staged at kPackage before the run, and also the last expectation: whatever was
  // put there must still be there.
  enum { kNone, kValid, kCorrupt } package;
  LogLines log;
  std::vector<std::string> cleanupLines;
};

void PrintTo(const EarlyStop& c, std::ostream* os) { *os << c.name; }

class EarlyStopTest : public FwpilotSystemTest, public ::testing::WithParamInterface<EarlyStop> {};

// The three causes differ in their log and cleanup lines, but share everything else: same
// commands, same exit status, marker kept. A new way to stop early belongs in the table rather
// than in a test of its own.
TEST_P(EarlyStopTest, FinishesWithZeroAndKeepsTheMarker) {
  const EarlyStop& c = GetParam();
  if (c.package == EarlyStop::kValid) {
    StagePackage(kPackage);
  } else if (c.package == EarlyStop::kCorrupt) {
    StageCorruptPackage(kPackage);
  }
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(result.exitStatus, 0);
  // The empty middle part leaves the preparation, the feeder's start and the finish. The feeder is
  // already running when the run gives up, so it has to be stopped here too.
  EXPECT_EQ(result.commands, RunWith({}));
  EXPECT_EQ(result.standinCalls, (Commands{"journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), c.log);
  uint64_t freeBytes = 0;
  EXPECT_EQ(CleanupLines(result.stdoutText, freeBytes), c.cleanupLines);
  EXPECT_TRUE(ValidatorCalls(result).empty());
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  // The start marker is made before the checks that stop the run and is removed only after the
  // validator succeeded, so it remains as the sign of an upgrade that was begun and not completed.
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  for (const char* path : {"/tmp/treemend", "/tmp/filesystem.db", "/usr/lib/libsqlite3.so.0.8.6",
                           "/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"}) {
    EXPECT_EQ(state[path], "absent") << path;
  }
  EXPECT_EQ(InTmp(result, kPackage), c.package != EarlyStop::kNone);
}

// The headings of the four stages in the order they are tried. A stage that frees enough ends the
// list with "Enough space ..." and the two figures; four bare headings mean that each was tried
// and none sufficed.
const std::vector<std::string> kNoStageFrees = {"Clearing unused static files", "Clearing unused kernel modules",
                                                "Clearing logs files", "Clearing extra files"};

// A missing and a corrupt package give the same log. The corrupt one is passed over like a file
// that is no upload, without a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, EarlyStopTest,
    ::testing::Values(
        EarlyStop{"NotEnoughSpaceAfterCleanup",
                  20 * kMiB,
                  EarlyStop::kValid,
                  {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, {LOG_ERR, kCleanupFailed}},
                  kNoStageFrees},
        EarlyStop{"NoPackage", 40 * kMiB, EarlyStop::kNone, {{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}, {}},
        EarlyStop{
            "PackageFailsToParse", 40 * kMiB, EarlyStop::kCorrupt, {{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}, {}}),
    [](const ::testing::TestParamInfo<EarlyStop>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures after the package was found: the closing commands still run and
// the exit status is 1, but the marker stays and no success is claimed.

struct ExtractionFailure {
  const char* name;
  const char* blocked;    // made a directory before the run, so the extracted file cannot replace it
  const char* why;        // the reader's reason
  const char* validator;  // what is left at /tmp/treemend
  const char* library;    // and at /usr/lib/libsqlite3.so.0.8.6
};

void PrintTo(const ExtractionFailure& c, std::ostream* os) { *os << c.name; }

class ExtractionFailureTest : public FwpilotSystemTest, public ::testing::WithParamInterface<ExtractionFailure> {};

TEST_P(ExtractionFailureTest, SkipsInstallAndValidatorButClosesTheRun) {
  const ExtractionFailure& c = GetParam();
  StagePackage(kPackage);
  sandbox_.PutDirectory(c.blocked);
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(kClosing));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          Unchecked(),
                                          {LOG_DEBUG, std::string("Unable to extract files: ") + c.why},
                                          {LOG_ERR, kExtractionStopped + std::string(c.why)}}));
  EXPECT_TRUE(ValidatorCalls(result).empty());
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/treemend"], c.validator);
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0.8.6"], c.library);
  EXPECT_EQ(state["/tmp/filesystem.db"], "absent");  // never attempted
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "absent");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  EXPECT_TRUE(InTmp(result, kPackage));
  EXPECT_TRUE(LeftoverTemporaries(result).empty()) << LeftoverTemporaries(result)[0];
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, ExtractionFailureTest,
    ::testing::Values(
        ExtractionFailure{"Validator", "/tmp/treemend",
                          "Couldn't write extraction file /tmp/treemend: error: Is a directory", "dir", "absent"},
        ExtractionFailure{"Library", "/usr/lib/libsqlite3.so.0.8.6",
                          "Couldn't write extraction file /usr/lib/libsqlite3.so.0.8.6: error: Is a directory",
                          "program", "dir"}),
    [](const ::testing::TestParamInfo<ExtractionFailure>& info) { return std::string(info.param.name); });

// Temporaries of the three extractions that an interrupted run left are
// removed when their files are extracted again; names that only look alike
// are someone else's and stay.
TEST_F(FwpilotSystemTest, LeftoverTemporariesOfTheExtractionsAreRemoved) {
  // A leftover is recognised by a dot, the target's own name, ".fwpilot-" and exactly six
  // characters. Each lookalike breaks one part of that: "AbC12" has five characters, ".bak" lacks
  // the tag, and the last one carries "treemend" instead of "fwpilot".
  StagePackage(kPackage);
  const std::vector<std::string> leftovers = {"/tmp/.treemend.fwpilot-AbC123", "/tmp/.filesystem.db.fwpilot-XyZ789",
                                              "/usr/lib/.libsqlite3.so.0.8.6.fwpilot-Old001"};
  const std::vector<std::string> lookalikes = {"/tmp/.treemend.fwpilot-AbC12", "/tmp/.treemend.bak",
                                               "/usr/lib/.libsqlite3.so.0.8.6.treemend-Old001"};
  for (const std::string& path : leftovers) {
    sandbox_.PutFile(path, "half written", 0600);
  }
  for (const std::string& path : lookalikes) {
    sandbox_.PutFile(path, "not a leftover", 0644);
  }
  SandboxResult result = RunFwpilot();
  EXPECT_EQ(result.exitStatus, 1);
  // Files in /tmp are looked up in the list of entries, files on "/" among the changes. A staged
  // file counts as a change of kind 'f', so it appears there if the run left it alone; a missing
  // or different entry means it is gone.
  auto present = [&result](const std::string& path) {
    if (path.rfind("/tmp/", 0) == 0) {
      return InTmp(result, path);
    }
    const DeviceChange* change = result.FindChange(path);
    return change != nullptr && change->kind == 'f';
  };
  for (const std::string& path : leftovers) {
    EXPECT_FALSE(present(path)) << path << " was left";
  }
  for (const std::string& path : lookalikes) {
    EXPECT_TRUE(present(path)) << path << " was removed";
  }
}

class ValidatorFailureTest : public FwpilotSystemTest, public ::testing::WithParamInterface<int> {};

// The status travels from the parameter into the database line, from there through the validator's
// exit, and back into the log message. fwpilot's own exit status stays 1 whatever the number.
TEST_P(ValidatorFailureTest, KeepsTheMarkerAndReportsTheStatus) {
  const std::string database = "status=" + std::to_string(GetParam()) + " failing await-feeder";
  StagePackage(kPackage, database);
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 1);
  // The same commands as in a successful run but for "rm /etc/upgrade_started", which is tied to
  // the validator's success.
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, kClosing})));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(database)});
  EXPECT_EQ(FwpilotLog(result),
            (LogLines{{LOG_ERR, kBanner},
                      Unchecked(),
                      {LOG_ERR, "Filesystem validator failed with status " + std::to_string(GetParam())}}));
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/treemend"], "program");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  // The package is gone although the validator failed, as its files had been extracted by then. A
  // further attempt needs a new upload.
  EXPECT_FALSE(InTmp(result, kPackage));
}

// 42 beside 1 shows that the number itself is reported, not merely that there was a failure.
INSTANTIATE_TEST_SUITE_P(Fwpilot, ValidatorFailureTest, ::testing::Values(1, 42));

// ---------------------------------------------------------------------------
// The priority of each message fwpilot logs to syslog, in the scene that
// produces it. The package reader's failure in the stages ("Unable to parse
// file: ...", LOG_ERR) cannot be brought about here: the stages parse the
// very file the locator verified; tests/driver/package_trust_test.cpp holds
// its row.

enum class Scene { kNoArgument, kNoPackage, kShortOfRoom, kExtractionFails, kUpgraded, kValidatorFails };

struct Priority {
  const char* name;
  Scene scene;
  std::string text;
  int priority;  // -1: the scene must not log the text at all
};

void PrintTo(const Priority& c, std::ostream* os) { *os << c.name; }

class PriorityTest : public FwpilotSystemTest, public ::testing::WithParamInterface<Priority> {
 protected:
  SandboxResult RunScene(Scene scene) {
    RunOptions options = Options();
    std::vector<std::string> argv = {kFwpilot, kFeeder};
    switch (scene) {
      case Scene::kNoArgument:
        argv = {kFwpilot};
        break;
      case Scene::kNoPackage:
        break;
      case Scene::kShortOfRoom:
        StagePackage(kPackage);
        options.rootSizeBytes = 20 * kMiB;
        break;
      case Scene::kExtractionFails:
        StagePackage(kPackage);
        sandbox_.PutDirectory("/tmp/treemend");
        break;
      case Scene::kUpgraded:
        StagePackage(kPackage);
        break;
      case Scene::kValidatorFails:
        StagePackage(kPackage, "status=1 failing");
        break;
    }
    return RunFwpilot(options, argv);
  }
};

TEST_P(PriorityTest, EachMessageHasItsPriority) {
  const Priority& c = GetParam();
  const LogLines log = FwpilotLog(RunScene(c.scene));
  LogLines withText;
  for (const auto& line : log) {
    if (line.second == c.text) {
      withText.push_back(line);
    }
  }
  if (c.priority < 0) {
    EXPECT_TRUE(withText.empty()) << "logged at " << withText[0].first;
  } else {
    EXPECT_EQ(withText, (LogLines{{c.priority, c.text}}));
  }
}

const std::string kExtractionWhy = "Couldn't write extraction file /tmp/treemend: error: Is a directory";

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, PriorityTest,
    ::testing::Values(
        Priority{"Banner", Scene::kNoPackage, kBanner, LOG_ERR},
        Priority{"NoWatchdog", Scene::kNoArgument, "/tmp/fwpilot: No watchdog provided", LOG_ERR},
        Priority{"CleanupStarts", Scene::kShortOfRoom, kCleanupStarts, LOG_DEBUG},
        Priority{"CleanupFailed", Scene::kShortOfRoom, kCleanupFailed, LOG_ERR},
        Priority{"NotLocated", Scene::kNoPackage, kLocateFailed, LOG_ERR},
        Priority{"ExtractionFailed", Scene::kExtractionFails, "Unable to extract files: " + kExtractionWhy, LOG_DEBUG},
        // Our own line beside it, so that the failure is not lost among details.
        Priority{"StoppedAtExtraction", Scene::kExtractionFails, kExtractionStopped + kExtractionWhy, LOG_ERR},
        Priority{"Upgraded", Scene::kUpgraded, kSuccess, LOG_DEBUG},
        // Claimed only after a success: not after a failed validator, nor
        // after a failed extraction.
        Priority{"NoSuccessAfterAFailedValidator", Scene::kValidatorFails, kSuccess, -1},
        Priority{"NoSuccessAfterAFailedExtraction", Scene::kExtractionFails, kSuccess, -1}),
    [](const ::testing::TestParamInfo<Priority>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which package is used.

struct Location {
  const char* name;
  // Each package has a database line of its own within a case. That line comes back in the
  // validator's record and so tells which package was taken.
  std::vector<std::pair<std::string, std::string>> packages;  // device path, database line
  std::vector<std::string> corrupt;                           // device paths of corrupt packages
  std::string used;                                           // the database line the validator read
  std::string usedPath;
};

void PrintTo(const Location& c, std::ostream* os) { *os << c.name; }

class LocationTest : public FwpilotSystemTest, public ::testing::WithParamInterface<Location> {};

// Log, validator record and remaining files must agree on one package. Corrupt packages cause no
// log line, so the expected log is the same whether or not one was passed over.
TEST_P(LocationTest, UsesTheFirstValidPackageRamdiskFirst) {
  const Location& c = GetParam();
  for (const std::string& path : c.corrupt) {
    StageCorruptPackage(path);
  }
  for (const auto& [path, database] : c.packages) {
    StagePackage(path, database);
  }
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(c.used)});
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(c.usedPath), {LOG_DEBUG, kSuccess}}));
  // The package used is deleted; every other one stays where it was.
  for (const auto& [path, database] : c.packages) {
    // For the package used both sides are false, for the others both are true.
    EXPECT_EQ(InTmp(result, path), path != c.usedPath) << path;
  }
  for (const std::string& path : c.corrupt) {
    EXPECT_TRUE(InTmp(result, path)) << path;
  }
}

// 46 and 51 characters after the last slash, well past the 31 they speak of. The second one lies
// in /tmp, so it also has to begin with a spared prefix, here ud1700000, or the purge would remove
// it before the search.
const std::string kLongRamdiskName = "/tmp/ramdisk/ud1700000123-an-upload-name-past-31-characters";
const std::string kLongTmpName = "/tmp/ud1700000777-another-upload-name-past-31-characters";

// Every name directly in /tmp begins with ud1700000, the window of kNow. A new case with a name
// outside ud1699999 to ud1700001 would test the purge instead of the search, unless the package
// lies in /tmp/ramdisk.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, LocationTest,
    ::testing::Values(
        Location{"RamdiskBeforeTmp",
                 {{"/tmp/ramdisk/ud1700000123", "status=0 ramdisk"}, {"/tmp/ud1700000456", "status=0 tmp"}},
                 {},
                 "status=0 ramdisk",
                 "/tmp/ramdisk/ud1700000123"},
        Location{"OnlyInTmp", {{"/tmp/ud1700000456", "status=0 tmp"}}, {}, "status=0 tmp", "/tmp/ud1700000456"},
        Location{"LongNameInRamdisk", {{kLongRamdiskName, "status=0 long"}}, {}, "status=0 long", kLongRamdiskName},
        Location{"LongNameInTmp", {{kLongTmpName, "status=0 long"}}, {}, "status=0 long", kLongTmpName},
        Location{"CorruptStagedBeforeValid",
                 {{"/tmp/ramdisk/ud1700000123", "status=0 valid"}},
                 {"/tmp/ramdisk/ud0-corrupt"},
                 "status=0 valid",
                 "/tmp/ramdisk/ud1700000123"},
        Location{"CorruptInRamdiskValidInTmp",
                 {{"/tmp/ud1700000456", "status=0 tmp"}},
                 {"/tmp/ramdisk/ud1700000123"},
                 "status=0 tmp",
                 "/tmp/ud1700000456"},
        // The purge spares /tmp/ramdisk: a package there is used whatever its name.
        Location{"StaleNameInRamdisk",
                 {{"/tmp/ramdisk/ud1699990000", "status=0 ramdisk"}},
                 {},
                 "status=0 ramdisk",
                 "/tmp/ramdisk/ud1699990000"}),
    [](const ::testing::TestParamInfo<Location>& info) { return std::string(info.param.name); });

// Both packages are valid and differ from a usable one only in their names: 1699990 lies below the
// spared 1699999, and 1700002 above the spared 1700001. So finding none proves that the purge
// comes before the search.
TEST_F(FwpilotSystemTest, StaleValidUploadInTmpIsPurgedBeforeTheSearch) {
  StagePackage("/tmp/ud1699990000");
  StagePackage("/tmp/ud1700002000");
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.commands, RunWith({}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}));
  EXPECT_FALSE(InTmp(result, "/tmp/ud1699990000"));
  EXPECT_FALSE(InTmp(result, "/tmp/ud1700002000"));
}

// An upload that is a symbolic link: one root made is followed to the
// package, which is installed; one another user made is refused and said,
// and nothing is installed. The upload lies beside the link under a name the
// search does not try.
struct UploadLink {
  const char* name;
  const char* target;  // of the link at kPackage
  int owner;           // of the link
  bool installed;
};

void PrintTo(const UploadLink& c, std::ostream* os) { *os << c.name; }

class UploadLinkTest : public FwpilotSystemTest, public ::testing::WithParamInterface<UploadLink> {};

TEST_P(UploadLinkTest, IsFollowedOnlyWhenRootMadeIt) {
  const UploadLink& c = GetParam();
  const std::string upload = "/tmp/ramdisk/upload.pkg";
  StagePackage(upload, "status=0 linked");
  sandbox_.PutSymlink(kPackage, c.target);
  RunOptions options = Options();
  options.beforeScript = "chown -h " + std::to_string(c.owner) + ":" + std::to_string(c.owner) + " " + kPackage + "\n";
  SandboxResult result = RunFwpilot(options);

  if (c.installed) {
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
    EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 linked")});
    EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
    EXPECT_EQ(Probed(result)["/etc/upgrade_started"], "absent");
    // The found path, the link, is what is deleted; the file it named stays.
    EXPECT_FALSE(InTmp(result, kPackage));
  } else {
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.commands, RunWith({}));
    EXPECT_TRUE(ValidatorCalls(result).empty());
    EXPECT_EQ(FwpilotLog(result),
              (LogLines{{LOG_ERR, kBanner},
                        {LOG_ERR, "Passing over /tmp/ramdisk//ud1700000123: a symbolic link owned by uid " +
                                      std::to_string(c.owner) + ", not by root"},
                        {LOG_ERR, kLocateFailed}}));
    auto state = Probed(result);
    EXPECT_EQ(state["/etc/upgrade_started"], "file");
    for (const char* path : {"/tmp/treemend", "/tmp/filesystem.db", "/usr/lib/libsqlite3.so.0.8.6"}) {
      EXPECT_EQ(state[path], "absent") << path;
    }
    EXPECT_TRUE(InTmp(result, kPackage));
  }
  EXPECT_TRUE(InTmp(result, upload));
  EXPECT_FALSE(result.feederRunning);
}

INSTANTIATE_TEST_SUITE_P(Fwpilot, UploadLinkTest,
                         ::testing::Values(UploadLink{"RootsRelativeLink", "upload.pkg", 0, true},
                                           UploadLink{"RootsAbsoluteLink", "/tmp/ramdisk/upload.pkg", 0, true},
                                           UploadLink{"AnotherUsersLink", "upload.pkg", 65534, false},
                                           UploadLink{"AnotherUsersLinkToo", "/tmp/ramdisk/upload.pkg", 1000, false}),
                         [](const ::testing::TestParamInfo<UploadLink>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The purge of stale uploads.

struct PurgeCase {
  const char* fakeTime;
  std::string command;
  // Entries are written exactly as in kPurgeNames, with the trailing slash of a folder, because
  // the test looks them up by the unchanged name.
  std::vector<std::string> kept;  // of kPurgeNames
};

// Files, and folders (ending in "/", holding one file) directly in /tmp.
const std::vector<std::string> kPurgeNames = {
    "ud1699998999", "ud1699999000",  "ud1700000000",   "ud1700000999x",  "ud1700001000",
    "ud1700002000", "ud1700003000",  "ud1699999-dir/", "ud1700002-dir/", "ud",
    "udx",          "xud1699998999", "Ud1699998999",
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.fakeTime; }

class PurgeTest : public FwpilotSystemTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTest, RemovesUploadsOutsideTheCurrentWindowAndItsNeighbours) {
  const PurgeCase& c = GetParam();
  for (const std::string& name : kPurgeNames) {
    if (name.back() == '/') {
      // The file inside brings the folder into being, and also lets the test see that a folder is
      // removed or kept together with its content.
      sandbox_.PutFile("/tmp/" + name + "inner", "content\n");
    } else {
      sandbox_.PutFile("/tmp/" + name, "content\n");
    }
  }
  // These two would be purged if they lay directly in /tmp. They show that the search does not
  // descend into the ramdisk.
  sandbox_.PutFile("/tmp/ramdisk/ud1699998999", "content\n");
  sandbox_.PutFile("/tmp/ramdisk/ud", "content\n");
  RunOptions options = Options();
  options.fakeTime = c.fakeTime;
  SandboxResult result = RunFwpilot(options);

  // Protects the index below. The purge is the second command, after the pkill of the service
  // manager.
  ASSERT_GE(result.commands.size(), 2u);
  EXPECT_EQ(result.commands[1], c.command);
  for (const std::string& name : kPurgeNames) {
    // The list of /tmp entries holds folders without the slash, so it is cut off before the
    // lookup.
    const std::string path = "/tmp/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
    const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
    EXPECT_EQ(InTmp(result, path), kept) << path;
    if (name.back() == '/') {
      EXPECT_EQ(InTmp(result, path + "/inner"), kept) << path;
    }
  }
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/ud1699998999"));
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/ud"));
  EXPECT_EQ(result.exitStatus, 0);  // none of them is a package
}

// "ud1700000999x" stays because only the beginning of the name counts. "ud" and "udx" are removed,
// as they match "ud*" and none of the spared prefixes. "xud..." and "Ud..." do not match "ud*" at
// all, the second because -name heeds case.
const std::vector<std::string> kKeptInWindow1700000 = {
    "ud1699999000", "ud1700000000", "ud1700000999x", "ud1700001000", "ud1699999-dir/", "xud1699998999", "Ud1699998999"};

// The first two times are in one window and must give the same command; 1700000999 is its last
// second. One second later the window is 1700001: ud1700002000 is now spared as the next
// neighbour, and ud1699999000, spared before, is removed.
INSTANTIATE_TEST_SUITE_P(Fwpilot, PurgeTest,
                         ::testing::Values(PurgeCase{"@1700000123", kPurgeAtNow, kKeptInWindow1700000},
                                           PurgeCase{"@1700000999", kPurgeAtNow, kKeptInWindow1700000},
                                           PurgeCase{"@1700001000",
                                                     PurgeCommand("1700001", "1700000", "1700002"),
                                                     {"ud1700000000", "ud1700000999x", "ud1700001000", "ud1700002000",
                                                      "ud1700002-dir/", "xud1699998999", "Ud1699998999"}}),
                         [](const ::testing::TestParamInfo<PurgeCase>& info) {
                           // The + 1 skips the "@", which is not allowed in a googletest name;
                           // "@1700000123" becomes "At1700000123".
                           return std::string("At") + std::string(info.param.fakeTime + 1);
                         });

// Planted names must not make the root-run rm reach anything else, least of
// all relative to the working directory "/". Names that would be split apart
// and names with quotes (which would stop a quote-parsing xargs altogether)
// are tried apart, so that each kind shows its own damage.
struct HostileNames {
  const char* name;
  std::vector<std::string> stale;  // entries directly in /tmp; a trailing "/" makes a folder
};

void PrintTo(const HostileNames& c, std::ostream* os) { *os << c.name; }

class HostilePurgeTest : public FwpilotSystemTest, public ::testing::WithParamInterface<HostileNames> {};

TEST_P(HostilePurgeTest, RemovesStaleEntriesAndNothingElse) {
  // All begin with a spared prefix, so they must survive although they hold a blank, a newline or
  // quotes. They would also do harm if split: " etc" and "victim-nl" name entries that exist in
  // "/".
  const std::vector<std::string> spared = {"ud1700000 x etc", "ud1700000\nvictim-nl", "ud1699999 'victim q'"};
  // One decoy for each way a name can fall apart. If "ud1 victim" were split at the blank, rm
  // would be given "victim", which in the working directory "/" is /victim.
  const std::vector<std::string> decoys = {"/victim",    "/victim-tab", "/victim-nl",   "/victim q",
                                           "/victim dq", "/victim-bs",  "/victim-dash", "/x"};
  // The same pieces, in case a command ran with /tmp as its working directory.
  const std::vector<std::string> tmpDecoys = {"/tmp/victim", "/tmp/etc", "/tmp/-r"};
  auto entryPath = [](const std::string& name) {
    return "/tmp/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
  };
  for (const std::string& name : GetParam().stale) {
    sandbox_.PutFile(name.back() == '/' ? "/tmp/" + name + "inner" : "/tmp/" + name, "stale\n");
  }
  for (const std::string& name : spared) {
    sandbox_.PutFile("/tmp/" + name, "current\n");
  }
  for (const auto& group : {decoys, tmpDecoys}) {
    for (const std::string& path : group) {
      sandbox_.PutFile(path, "decoy\n");
    }
  }
  sandbox_.PutFile("/tmp/ramdisk/udx etc", "untouched\n");

  RunOptions options = Options();
  // Pieces of a split name are relative paths, so they would hit the decoys and /etc only when the
  // run starts in "/".
  options.workingDirectory = "/";
  // The additional probes look for files that should not appear: victim-cmd would come from
  // "$(touch victim-cmd)" and victim-bq from the backquoted name, if a shell ever read those names
  // as text to run.
  SandboxResult result =
      RunFwpilot(options, {kFwpilot, kFeeder}, {"/etc", "/etc/passwd", "/victim-cmd", "/victim-bq", "/tmp/victim-cmd"});

  ASSERT_GE(result.commands.size(), 2u);
  EXPECT_EQ(result.commands[1], kPurgeAtNow);
  for (const std::string& name : GetParam().stale) {
    EXPECT_FALSE(InTmp(result, entryPath(name))) << name;
  }
  for (const std::string& name : spared) {
    EXPECT_TRUE(InTmp(result, "/tmp/" + name)) << name;
  }
  for (const std::string& path : tmpDecoys) {
    EXPECT_TRUE(InTmp(result, path)) << path;
  }
  EXPECT_TRUE(InTmp(result, "/tmp/ramdisk/udx etc"));
  for (const DeviceChange& change : result.changes) {
    // Kind 'w' stands for something removed from the device's own tree. None is allowed here,
    // whether or not it has a decoy.
    EXPECT_NE(change.kind, 'w') << "removed from the device: " << change.path;
  }
  for (const std::string& path : decoys) {
    // The decoys were staged, so an untouched one is listed as a change of kind 'f'. No entry at
    // all means it was deleted, hence the check for null first.
    const DeviceChange* change = result.FindChange(path);
    EXPECT_TRUE(change != nullptr && change->kind == 'f') << path;
  }
  auto state = Probed(result);
  EXPECT_EQ(state["/etc"], "dir");
  EXPECT_EQ(state["/etc/passwd"], "file");
  EXPECT_EQ(state["/victim-cmd"], "absent");
  EXPECT_EQ(state["/victim-bq"], "absent");
  EXPECT_EQ(state["/tmp/victim-cmd"], "absent");
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, HostilePurgeTest,
    ::testing::Values(HostileNames{"Splitting",
                                   {"udx etc", "ud1 victim", "ud\tvictim-tab", "ud\nvictim-nl", "ud\\ victim-bs",
                                    "ud\\", "ud -r victim-dash", "ud --no-preserve-root", "ud*", "ud?[ab]",
                                    "ud$(touch victim-cmd)", "ud x etc/"}},
                      HostileNames{"Quotes",
                                   {"ud 'victim q'", "ud \"victim dq\"", "ud'", "ud\"", "ud `touch victim-bq`",
                                    "ud -dir 'x'/"}}),
    [](const ::testing::TestParamInfo<HostileNames>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Making room on "/" before the package is unpacked.

struct CleanupCase {
  const char* name;
  uint64_t rootSizeBytes;
  std::vector<std::pair<std::string, uint64_t>> listed;    // files of the removal list, with sizes
  std::vector<std::pair<std::string, uint64_t>> unlisted;  // other files, which stay
  // Applies to all listed files of the case together, also to those in /tmp, whose removal frees
  // nothing on "/".
  bool listedRemoved;
  std::vector<std::string> cleanupLines;
  int exitStatus;
  LogLines log;
};

void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class CleanupTest : public FwpilotSystemTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, RemovesListedFilesOnlyWhenShortOfRoom) {
  const CleanupCase& c = GetParam();
  std::vector<std::string> probed;
  for (const auto& group : {c.listed, c.unlisted}) {
    for (const auto& [path, size] : group) {
      // The files are really filled to their size, because it is the room they take on "/" that
      // decides whether the cleanup starts.
      sandbox_.PutFile(path, std::string(size, 'x'));
      probed.push_back(path);
    }
  }
  StagePackage(kPackage);
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  SandboxResult result = RunFwpilot(options, {kFwpilot, kFeeder}, probed);

  EXPECT_EQ(result.exitStatus, c.exitStatus);
  uint64_t freeBytes = 0;
  EXPECT_EQ(CleanupLines(result.stdoutText, freeBytes), c.cleanupLines) << result.stdoutText;
  // Still 0 when no "FreeSpace: " line was printed, as in the cases without cleanup or without
  // success. Otherwise the figure must reach the required 26214400 bytes, and it cannot exceed the
  // size of the whole file system. The exact value depends on the device's tree and is not fixed
  // here.
  if (freeBytes != 0) {
    EXPECT_GE(freeBytes, 26214400u);
    EXPECT_LE(freeBytes, c.rootSizeBytes);
  }
  EXPECT_EQ(FwpilotLog(result), c.log);

  auto state = Probed(result);
  for (const auto& [path, size] : c.listed) {
    EXPECT_EQ(state[path], c.listedRemoved ? "absent" : "file") << path;
  }
  for (const auto& [path, size] : c.unlisted) {
    EXPECT_EQ(state[path], "file") << path;
  }
}

// The sizes are chosen around the 25 MiB required. In the first case 4 of 40 MiB are filled, which
// leaves plenty. In the second, 9 of 30 leave at most 21, and removing the listed 8 brings it up
// to at most 29. In the third, the unlisted 8 MiB alone hold it to at most 22, even after the
// listed files are gone.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, CleanupTest,
    ::testing::Values(
        CleanupCase{"NoneNeeded",
                    40 * kMiB,
                    {{"/usr/sbin/ip6tables", 4 * kMiB}, {"/web/config/dsl.html", 4096}, {"/tmp/treecheck", 4096}},
                    {},
                    false,
                    {},
                    1,
                    {{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}},
        CleanupCase{"StaticFilesSuffice",
                    30 * kMiB,
                    {{"/usr/sbin/ip6tables", 3 * kMiB},
                     {"/usr/sbin/ip6tables-multi", 2 * kMiB},
                     {"/usr/sbin/ip6tables-save", 1 * kMiB},
                     {"/web/config/wan.html", 1 * kMiB},
                     {"/web/status/wireless_status.html", 1 * kMiB},
                     {"/usr/etc/zebra.conf.sample", 4096},
                     {"/tmp/treecheck", 4096}},
                    {{"/usr/sbin/iptables", 1 * kMiB}, {"/web/config/index.html", 4096}},
                    true,
                    {"Clearing unused static files", "Enough space created after clearing static files", "FreeSpace: N",
                     "Required: 26214400"},
                    1,
                    {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, Unchecked(), {LOG_DEBUG, kSuccess}}},
        CleanupCase{"NothingSuffices",
                    30 * kMiB,
                    {{"/usr/sbin/ip6tables-restore", 2 * kMiB}, {"/web/config/dmz.html", 4096}},
                    {{"/var/lib/bulk.bin", 8 * kMiB}},
                    true,
                    kNoStageFrees,
                    0,
                    {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, {LOG_ERR, kCleanupFailed}}}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The feeder path in command texts.

struct FeederCase {
  const char* name;
  std::string path;       // fwpilot's argument
  std::string start;      // the command that starts it
  // Written out literally, not built by ShellWord, so that the program's quoting is compared with
  // an independent text. It holds the process name without its folder, escaped first as a pattern
  // and then for the shell.
  std::string kill;       // the pkill text
  std::string bystander;  // name of another process that must survive ("" for none)
};

void PrintTo(const FeederCase& c, std::ostream* os) { *os << c.name; }

class FeederPathTest : public FwpilotSystemTest, public ::testing::WithParamInterface<FeederCase> {};

TEST_P(FeederPathTest, StartsAndStopsTheFeederByItsQuotedPath) {
  const FeederCase& c = GetParam();
  // The feeder is the same program under another name, which is what the kernel then shows as the
  // process name and what pkill has to match.
  sandbox_.PutHostFile(c.path, BuiltBinary("wdfeed"));
  StagePackage(kPackage, "status=0 main await-feeder");
  RunOptions options = Options();
  if (!c.bystander.empty()) {
    const std::string program = ShellWord("/run/" + c.bystander);
    // The copy of sleep gets the bystander's name and runs in the background with its streams on
    // /dev/null. The loop waits until pgrep sees it; otherwise fwpilot could finish before the
    // bystander exists, and its survival would prove nothing.
    options.beforeScript = "cp /usr/bin/sleep " + program + " && (" + program + " 600 </dev/null >/dev/null 2>&1 &)\n" +
                           "until pgrep -x " + ShellWord(c.bystander) + " >/dev/null; do sleep 0.01; done\n";
    // Prints a line only if the process still lives. Probed skips this line, as it does not begin
    // with "probe".
    options.afterScript = "pgrep -x " + ShellWord(c.bystander) + " >/dev/null && echo bystander alive\n";
  }
  SandboxResult result = RunFwpilot(options, {kFwpilot, c.path}, {c.path});

  EXPECT_EQ(result.exitStatus, 1);
  // Assembled by hand instead of with RunWith, because the start and the kill text both depend on
  // the feeder's path.
  EXPECT_EQ(result.commands, Join({kPreparation,
                                   {c.start},
                                   kInstall,
                                   {"rm /etc/upgrade_started"},
                                   kClosing,
                                   {"journalctl --flush", c.kill, "watchdog /dev/watchdog -T 5"}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  // The feeder's file is deleted by its path; the default one is not the feeder here.
  auto state = Probed(result);
  EXPECT_EQ(state[c.path], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  if (!c.bystander.empty()) {
    const std::vector<std::string> after = Lines(result.afterOutput);
    EXPECT_NE(std::find(after.begin(), after.end(), "bystander alive"), after.end()) << c.bystander << " was killed";
  }
}

// Paths are quoted only when they hold a character the shell would act on, so "/tmp/p" stays bare
// and "/tmp/wd feed" does not. With -x the pattern has to match the whole name, and the
// backslashes in "\.\*" take the special meaning from the dot and the star. For the long name,
// "wdfeed-01234567" is exactly 15 characters and the bystander has 14.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, FeederPathTest,
    ::testing::Values(FeederCase{"Blank", "/tmp/wd feed", "'/tmp/wd feed' &", "pkill -9 -x 'wd feed'", ""},
                      FeederCase{"Quote", "/tmp/wd'feed", "'/tmp/wd'\\''feed' &", "pkill -9 -x 'wd'\\''feed'", ""},
                      FeederCase{"Semicolon", "/tmp/wd;feed", "'/tmp/wd;feed' &", "pkill -9 -x 'wd;feed'", ""},
                      // Only the process named exactly "p" dies, not every one with a "p"
                      // in its name (fwpilot among them).
                      FeederCase{"OneLetter", "/tmp/p", "/tmp/p &", "pkill -9 -x p", "sleeper-p"},
                      // A name that is a regular expression matches only itself, not
                      // every process.
                      FeederCase{"Pattern", "/tmp/.*", "'/tmp/.*' &", "pkill -9 -x '\\.\\*'", "sleeper"},
                      // The kernel keeps 15 characters of the name; the feeder is found by
                      // those, and a process whose name is a shorter part of them lives on.
                      FeederCase{"TwentyCharacters", "/tmp/wdfeed-0123456789abc", "/tmp/wdfeed-0123456789abc &",
                                 "pkill -9 -x wdfeed-01234567", "wdfeed-0123456"}),
    [](const ::testing::TestParamInfo<FeederCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The first argument: --help and --version only print; anything that is not
// "/tmp/NAME" is refused like a missing feeder, before anything is touched.

struct ArgumentCase {
  const char* name;
  std::string argument;
  // Also chooses the branch of the test: with text here the run must only print, with "" the
  // argument must be refused and the finish routine must run.
  std::string firstLine;  // of standard output for --help and --version; "" for a refused argument
  std::string shown;      // the argument in the refusal message
  std::string stagedAt;   // a feeder program put there, which must stay ("" for none)
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class FeederArgumentTest : public FwpilotSystemTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(FeederArgumentTest, TouchesNothingForAnArgumentThatIsNoFeeder) {
  const ArgumentCase& c = GetParam();
  // With a working program at the refused path, the refusal can only be due to the form of the
  // argument and not to a missing file.
  if (!c.stagedAt.empty()) {
    sandbox_.PutHostFile(c.stagedAt, BuiltBinary("wdfeed"));
  }
  StagePackage(kPackage);
  std::vector<std::string> probed;
  if (!c.stagedAt.empty()) {
    probed.push_back(c.stagedAt);
  }
  SandboxResult result = RunFwpilot(Options(), {kFwpilot, c.argument}, probed);

  EXPECT_EQ(result.exitStatus, 0);
  if (!c.firstLine.empty()) {
    const std::vector<std::string> lines = Lines(result.stdoutText);
    // lines[0] is read next, so an empty output has to end the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.firstLine);
    // --help and --version return before the banner is logged and before any command, so not even
    // the journal is flushed or the watchdog started.
    EXPECT_TRUE(FwpilotLog(result).empty());
    EXPECT_TRUE(result.commands.empty()) << result.commands[0];
    EXPECT_TRUE(result.standinCalls.empty()) << result.standinCalls[0];
  } else {
    EXPECT_EQ(FwpilotLog(result),
              (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, "/tmp/fwpilot: Invalid watchdog feeder " + c.shown}}));
    // The same two commands as without any argument. The watchdog is started even though the
    // upgrade is refused.
    const Commands finish = {"journalctl --flush", "watchdog /dev/watchdog -T 5"};
    EXPECT_EQ(result.commands, finish);
    EXPECT_EQ(result.standinCalls, finish);
  }
  EXPECT_TRUE(result.signalsReceived.empty());
  EXPECT_FALSE(result.feederStarted);
  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  if (!c.stagedAt.empty()) {
    EXPECT_EQ(state[c.stagedAt], "program");
  }
  EXPECT_TRUE(InTmp(result, kPackage));
  // A feeder staged outside /tmp, such as "/wd", is itself listed as a change on "/", so for it
  // exactly one change is allowed. One staged in /tmp does not appear among these changes.
  EXPECT_TRUE(result.changes.empty() || (c.stagedAt.rfind("/tmp/", 0) != 0 && result.changes.size() == 1))
      << result.changes[0].path;
}

// The message shows a plain argument as it is and quotes one that holds blanks or shell
// characters, as the last case expects.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, FeederArgumentTest,
    ::testing::Values(ArgumentCase{"Help", "--help", "Usage: /tmp/fwpilot /tmp/FEEDER", "", ""},
                      ArgumentCase{"Version", "--version", std::string("fwpilot ") + kProductVersion, "", ""},
                      // pkill would read the name as options: -u root kills every root process.
                      ArgumentCase{"OptionLikeName", "/tmp/-uroot", "", "/tmp/-uroot", "/tmp/-uroot"},
                      ArgumentCase{"OutsideTmp", "/etc/hostname", "", "/etc/hostname", ""},
                      ArgumentCase{"Empty", "", "", "", ""}, ArgumentCase{"ShorterThanFive", "/wd", "", "/wd", "/wd"},
                      ArgumentCase{"TmpItself", "/tmp/", "", "/tmp/", ""},
                      ArgumentCase{"Dot", "/tmp/.", "", "/tmp/.", ""},
                      ArgumentCase{"DotDot", "/tmp/..", "", "/tmp/..", ""},
                      ArgumentCase{"Subfolder", "/tmp/a/b", "", "/tmp/a/b", "/tmp/a/b"},
                      ArgumentCase{"QuotedInTheMessage", "/tmp/x y/$(id)", "", "'/tmp/x y/$(id)'", ""}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Signals and the process's surroundings cannot keep the run from its finish.

// A standard output whose reader is gone: every console line fails with
// EPIPE, and the run still goes through to the watchdog daemon.
TEST_F(FwpilotSystemTest, StdoutOnAClosedPipeDoesNotEndTheRun) {
  // The right side of the pipe closes its input and only then creates reader-gone; the left side
  // waits for that file, at most 1000 times 0.01 s. Without this order fwpilot could write its
  // first lines while a reader still exists, and they would not fail.
  StagePackage(kPackage, "status=0 main await-feeder");
  // fwpilot starts only once the pipe's only reader has closed it.
  const std::string script =
      "{ i=0; until [ -e /run/sandbox/rec/reader-gone ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i + 1)); done\n"
      "  /tmp/fwpilot /tmp/wdfeed; echo $? >/run/sandbox/rec/piped-status; } |\n"
      "{ exec 0<&-; : >/run/sandbox/rec/reader-gone; }\n";
  SandboxResult result = RunFwpilot(Options(), {"/run/sandbox/bin/dash", "-c", script});

  // The shell's own status is that of the last part of the pipe, so fwpilot's is noted in a file.
  // An end by SIGPIPE would show here as 141 instead of 1.
  EXPECT_EQ(HostFile(result.outDir + "/box/rec/piped-status"), "1\n");
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(Probed(result)["/etc/upgrade_started"], "absent");
}

// Closed standard descriptors: no file the run opens becomes its standard
// output (the console lines would be written into it), every command gets
// all three, and the run is whole.
TEST_F(FwpilotSystemTest, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // The additional word makes the validator note its open descriptors, which are compared below.
  const std::string database = "status=0 main await-feeder note-descriptors";
  StagePackage(kPackage, database);
  RunOptions options = Options();
  options.afterScript =
      "mkdir /run/sandbox/rec/extracted\n"
      "cp /tmp/treemend /tmp/filesystem.db /usr/lib/libsqlite3.so.0.8.6 /run/sandbox/rec/extracted/\n";
  // The shell closes 0, 1 and 2 and then replaces itself by fwpilot, so the exit status is
  // fwpilot's. Without a remedy the next files opened would get these lowest free numbers.
  SandboxResult result =
      RunFwpilot(options, {"/run/sandbox/bin/dash", "-c", "exec /tmp/fwpilot /tmp/wdfeed <&- >&- 2>&-"});

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(database)});
  // An exact list: all three are open, and no further descriptor of fwpilot was passed on to its
  // child.
  EXPECT_EQ(HostFile(result.outDir + "/box/rec/validator-descriptors"), "open: 0 1 2\n");
  EXPECT_FALSE(result.feederRunning);
  const std::string extracted = result.outDir + "/box/rec/extracted/";
  // Console lines written into a file that had become descriptor 1 would show up as additional
  // bytes in one of these three.
  EXPECT_EQ(HostFile(extracted + "treemend"), HostFile(BuiltBinary("fake-validator")));
  EXPECT_EQ(HostFile(extracted + "filesystem.db"), database + "\n");
  EXPECT_EQ(HostFile(extracted + "libsqlite3.so.0.8.6"), std::string(kLibrary) + "\n");
}

// The caller's PATH does not choose the programs behind the commands.
TEST_F(FwpilotSystemTest, CommandsRunUnderTheDevicePathWhateverTheCallersPath) {
  // Each planted program notes its name and arguments and reports success, so a wrong choice would
  // not make the run fail visibly. The record it leaves is the proof.
  const std::string planted =
      "#!/run/sandbox/bin/dash\necho \"${0##*/} $*\" >>/run/sandbox/rec/planted-calls\nexit 0\n";
  for (const char* name : {"pkill", "journalctl", "systemctl", "watchdog", "ln", "rm", "find", "xargs"}) {
    sandbox_.PutFile(std::string("/tmp/planted/") + name, planted, 0755);
  }
  StagePackage(kPackage, "status=0 main await-feeder");
  // The planted folder comes first in PATH, so any lookup by the inherited value would find it
  // before the real programs. fwpilot itself is given by its full path.
  SandboxResult result = RunFwpilot(
      Options(),
      {"/usr/bin/env", "PATH=/tmp/planted:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin", kFwpilot, kFeeder});

  EXPECT_EQ(result.exitStatus, 1);
  std::string plantedCalls;
  // The read must fail: the file exists only if a planted program was called. When it does exist,
  // its content is shown as the message.
  EXPECT_FALSE(ReadWholeFile(result.outDir + "/box/rec/planted-calls", plantedCalls)) << plantedCalls;
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(Probed(result)["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
}

// A stop signal while the validator runs: the validator goes to its end,
// then the run stops early through the finish routine and keeps the marker.
class StopSignalTest : public FwpilotSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, WaitsForTheValidatorThenFinishesAsAnEarlyStop) {
  const int signalNumber = GetParam();
  // "await-go" holds the validator until the script below creates validator-go, so the signal
  // arrives while the validator is still running.
  StagePackage(kPackage, "status=0 main await-feeder await-go");
  RunOptions options = Options();
  // Signals fwpilot once the validator has noted its call, then lets the
  // validator end.
  options.beforeScript =
      "(i=0; until [ -s /run/sandbox/rec/validator-calls ] || [ $i -ge 1000 ]; do\n"
      "   sleep 0.01; i=$((i + 1)); done\n"
      " pkill -" +
      std::to_string(signalNumber) +
      " -x fwpilot\n"
      " : >/run/sandbox/rec/validator-go) </dev/null >/dev/null 2>&1 &\n";
  SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 main await-feeder await-go")});
  // The validator notes this at its very end, so the signal neither killed it nor made fwpilot go
  // on without it.
  EXPECT_EQ(HostFile(result.outDir + "/box/rec/validator-finished"), "finished\n");
  // Ends after the validator: no removal of the marker and no closing commands, although the
  // validator itself succeeded. Together with exit status 0 this makes it an early stop.
  EXPECT_EQ(result.commands, RunWith(kInstall));
  EXPECT_EQ(result.standinCalls, (Commands{"journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          Unchecked(),
                                          {LOG_ERR, "Upgrade interrupted by signal " + std::to_string(signalNumber)}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, StopSignalTest, ::testing::Values(SIGHUP, SIGTERM, SIGINT), [](const ::testing::TestParamInfo<int>& info) {
      return std::string(info.param == SIGHUP ? "Hangup" : info.param == SIGTERM ? "Terminate" : "Interrupt");
    });

// ---------------------------------------------------------------------------
// Marker files: what another user (or an earlier attack) planted at a
// marker's path is never followed or written through, and does not stall
// the run; the run goes on without that marker and says why.

constexpr char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

struct MarkerCase {
  const char* name;
  std::string plant;   // shell text run as root before the run
  std::string marker;  // the marker that cannot be made
  std::string reason;
  // Normally kPackage. The case that replaces /tmp/ramdisk by a link has to keep its package
  // directly in /tmp, as it starts by removing that folder.
  std::string package;                                     // where the package lies
  std::vector<std::pair<std::string, std::string>> after;  // probed paths and what they must be
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerTest : public FwpilotSystemTest, public ::testing::WithParamInterface<MarkerCase> {};

// A marker that cannot be made costs one error line and nothing else: the commands are those of a
// successful run, including the rm of the start marker.
TEST_P(MarkerTest, RefusesWhatWasPlantedAtAMarkerAndGoesOn) {
  const MarkerCase& c = GetParam();
  StagePackage(c.package);
  RunOptions options = Options();
  // Mode 1777 lets every user create entries in both folders, as on a usual /tmp, so the planting
  // can run as user 65534. The chmod therefore has to come before the plant text, which may remove
  // or replace the folder.
  options.beforeScript = "chmod 1777 /tmp /tmp/ramdisk\n" + c.plant;
  std::vector<std::string> probed;
  for (const auto& [path, expected] : c.after) {
    probed.push_back(path);
  }
  SandboxResult result = RunFwpilot(options, {kFwpilot, kFeeder}, probed);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          {LOG_ERR, "Unable to create marker " + c.marker + ": " + c.reason},
                                          Unchecked(c.package),
                                          {LOG_DEBUG, kSuccess}}));
  EXPECT_FALSE(result.feederRunning);
  auto state = Probed(result);
  // The planted object must still be what it was, which shows it was not replaced, and a link's
  // target must be absent or unchanged in kind, which shows nothing was created through it.
  for (const auto& [path, expected] : c.after) {
    EXPECT_EQ(state[path], expected) << path;
  }
}

const std::string kStartMarker = "/etc/upgrade_started";
const std::string kWaitMarker = "/tmp/ramdisk/quib-wait-during-startup";

// The cases at the wait marker leave the planted entry where it is. Those at the start marker end
// with "absent", because the later rm takes the link or fifo away by its name.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, MarkerTest,
    ::testing::Values(MarkerCase{"LinkAtTheWaitMarker",
                                 std::string(kAsNobody) + "ln -s /etc/planted-by-link " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kWaitMarker, "link /etc/planted-by-link"},
                                  {"/etc/planted-by-link", "absent"},
                                  {kStartMarker, "absent"}}},
                      MarkerCase{"LinkToAnExistingFileAtTheWaitMarker",
                                 "echo original >/etc/victim && chmod 0600 /etc/victim\n" + std::string(kAsNobody) +
                                     "ln -s /etc/victim " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kWaitMarker, "link /etc/victim"}, {"/etc/victim", "file"}}},
                      MarkerCase{"FifoAtTheWaitMarker",
                                 std::string(kAsNobody) + "mkfifo " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is not a regular file",
                                 kPackage,
                                 {{kWaitMarker, "other"}, {kStartMarker, "absent"}}},
                      // /tmp/ramdisk itself missing, and a link put in its place.
                      MarkerCase{"LinkInPlaceOfTheRamdiskFolder",
                                 "rmdir /tmp/ramdisk\n" + std::string(kAsNobody) + "ln -s /etc /tmp/ramdisk\n",
                                 kWaitMarker,
                                 "folder /tmp/ramdisk: it is a symbolic link",
                                 "/tmp/ud1700000123",
                                 {{"/tmp/ramdisk", "link /etc"}, {"/etc/quib-wait-during-startup", "absent"}}},
                      // The start marker is removed by "rm" after the validator: the link
                      // itself goes, its target was never made.
                      MarkerCase{"LinkAtTheStartMarker",
                                 "ln -s /var/planted-by-link " + kStartMarker + "\n",
                                 kStartMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kStartMarker, "absent"}, {"/var/planted-by-link", "absent"}, {kWaitMarker, "file"}}},
                      MarkerCase{"FifoAtTheStartMarker",
                                 "mkfifo " + kStartMarker + "\n",
                                 kStartMarker,
                                 "it is not a regular file",
                                 kPackage,
                                 {{kStartMarker, "absent"}, {kWaitMarker, "file"}}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The run record /var/lib/fwpilot/last-run.json, read with python3's json
// module on the host.

constexpr char kRecord[] = "/var/lib/fwpilot/last-run.json";
// With its quotes, because JsonMembers returns values as JSON text. 1700000000 is 22:13:20 on that
// day, and 123 seconds more give 22:15:23.
const char kRecordTime[] = "\"2023-11-14T22:15:23Z\"";  // kNow
// What the validator writes to the result file it is given: counts and the
// entries it could not repair.
const char kValidatorResult[] =
    "{\"counts\": {\"files\": 12, \"repaired\": 3, \"unrepaired\": 1},\n"
    " \"unrepaired\": [{\"path\": \"/usr/share/doc\", \"kind\": \"missing\"}]}\n";
// The same document after python3 has sorted the keys and dropped the blanks, so "kind" now stands
// before "path". Both constants have to be changed together.
const char kValidatorResultCompact[] =
    "{\"counts\":{\"files\":12,\"repaired\":3,\"unrepaired\":1},"
    "\"unrepaired\":[{\"kind\":\"missing\",\"path\":\"/usr/share/doc\"}]}";

// The helper's output goes to a file of its own in the run's outDir, so several runs in one test
// do not mix.
std::map<std::string, std::string> RunRecord(const SandboxResult& result) {
  return JsonMembers(result.ChangedCopy(kRecord), result.outDir + "/record-members.txt");
}

// The members every record has, for a run at kNow ending with exitStatus.
std::map<std::string, std::string> RecordWith(int exitStatus, std::map<std::string, std::string> members) {
  members.emplace("format", "2");
  // A device without keys: what reached the unpack is unchecked.
  const auto stage = members.find("stage");
  const bool unpacked = stage != members.end() && stage->second != "\"space\"" && stage->second != "\"locate\"";
  members.emplace("signature", unpacked ? "\"unsigned\"" : "null");
  members.emplace("version_record", "null");
  members.emplace("version", std::string("\"") + kProductVersion + "\"");
  members.emplace("start", kRecordTime);
  members.emplace("end", kRecordTime);
  members.emplace("exit_status", std::to_string(exitStatus));
  return members;
}

// Keys in sorted order and without blanks, to match the output of JsonMembers. Folder and name are
// those of kPackage; the size is taken from the host's copy, so it has to be the very file that
// was staged.
std::string PackageMember(const std::string& hostPackage) {
  return "{\"folder\":\"/tmp/ramdisk/\",\"name\":\"ud1700000123\",\"size\":" +
         std::to_string(std::filesystem::file_size(hostPackage)) + "}";
}

class RunRecordTest : public FwpilotSystemTest {
 protected:
  // Unlike StagePackage it returns the host path, which PackageMember needs for the size. The
  // device's copy is deleted during a successful run and could not be measured afterwards.
  std::string StageRecordedPackage(const std::string& database) {
    std::string package = MakePackage(database);
    sandbox_.PutHostFile(kPackage, package, 0644);
    return package;
  }
};

// A complete run: the record says so, with the package, the validator's
// status and its own document; the validator was given a private folder
// for it, which is gone afterwards.
TEST_F(RunRecordTest, CompleteRunRecordsThePackageAndTheValidatorsResult) {
  // The database's first line instructs the validator, and the rest is the document it writes as
  // its result. The words after the status switch on that writing and the note about the result
  // file.
  const std::string package = StageRecordedPackage(
      std::string("status=0 main await-feeder note-result-file write-result\n") + kValidatorResult);
  SandboxResult result = RunFwpilot();
  ASSERT_EQ(result.exitStatus, 1);

  EXPECT_EQ(RunRecord(result), RecordWith(1, {{"package", PackageMember(package)},
                                              {"stage", "\"complete\""},
                                              {"upgraded", "true"},
                                              {"reason", "null"},
                                              {"validator_status", "0"},
                                              {"validator", kValidatorResultCompact}}));
  // The record is readable by all and its folder can be entered by all, but only the owner can
  // write either of them.
  const DeviceChange* record = result.FindChange(kRecord);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, 'f');
  EXPECT_EQ(record->mode, 0644u);
  const DeviceChange* folder = result.FindChange("/var/lib/fwpilot");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->mode, 0755u);

  // "PATH MODE UID" as the validator saw them.
  const std::vector<std::string> noted = Lines(HostFile(result.outDir + "/box/rec/validator-result-file"));
  ASSERT_EQ(noted.size(), 1u);
  // The noted line has the form PATH MODE UID, with a part between prefix and suffix that differs
  // from run to run. Mode 700 and user 0 belong to the private folder, so no other user can put a
  // file or link in the result's place.
  const std::string prefix = "/tmp/ramdisk/.result.fwpilot-";
  const std::string suffix = "/result.json 700 0";
  EXPECT_EQ(noted[0].rfind(prefix, 0), 0u) << noted[0];
  // Strictly greater, so that the changing part is not empty. It also keeps the subtraction in the
  // next line from going below zero.
  ASSERT_GT(noted[0].size(), prefix.size() + suffix.size()) << noted[0];
  EXPECT_EQ(noted[0].substr(noted[0].size() - suffix.size()), suffix) << noted[0];
  const std::string privateFolder = noted[0].substr(0, noted[0].find("/result.json"));
  EXPECT_FALSE(InTmp(result, privateFolder)) << privateFolder << " was left";
  // The variable went through the environment; the command text is as before.
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
}

// Each way a run can fall short: the stage it reached, the reason as logged,
// and the validator's part when it ran.
struct RecordCase {
  const char* name;
  uint64_t rootSizeBytes;
  // The last value stages a valid package but puts a folder at /tmp/treemend, so the run finds the
  // package and then fails to extract it.
  enum { kNone, kValid, kCorrupt, kBlockedValidator } package;
  std::string database;  // of the package, when it has one
  int exitStatus;
  std::map<std::string, std::string> members;  // beyond those of RecordWith, without "package"
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RunRecordStopTest : public RunRecordTest, public ::testing::WithParamInterface<RecordCase> {};

// "stage" tells how far the sequence got and "upgraded" whether the validator succeeded; the two
// are independent. A failed extraction reads "complete" and false, since the closing commands were
// reached.
TEST_P(RunRecordStopTest, RecordsTheStageAndTheReason) {
  const RecordCase& c = GetParam();
  std::string package;
  if (c.package == RecordCase::kValid || c.package == RecordCase::kBlockedValidator) {
    package = StageRecordedPackage(c.database);
  } else if (c.package == RecordCase::kCorrupt) {
    StageCorruptPackage(kPackage);
  }
  if (c.package == RecordCase::kBlockedValidator) {
    sandbox_.PutDirectory("/tmp/treemend");
  }
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  SandboxResult result = RunFwpilot(options);
  ASSERT_EQ(result.exitStatus, c.exitStatus);

  std::map<std::string, std::string> expected = c.members;
  // A corrupt package leaves the variable empty and is recorded as null, like none at all, because
  // the search never accepted it.
  expected["package"] = package.empty() ? "null" : PackageMember(package);
  // The room on "/" is checked before the search, so with 20 MiB the record names no package
  // although a valid one was staged.
  if (c.package == RecordCase::kValid && c.rootSizeBytes < 40 * kMiB) {
    expected["package"] = "null";  // stopped before the search
  }
  EXPECT_EQ(RunRecord(result), RecordWith(c.exitStatus, expected));
}

// The reasons are the log messages word for word, wrapped in JSON quotes. In the case with the
// broken result the document lacks its closing brace, and the "upgraded": true inside it must not
// reach the record, which says false.
INSTANTIATE_TEST_SUITE_P(
    Fwpilot, RunRecordStopTest,
    ::testing::Values(
        RecordCase{"NoPackage",
                   40 * kMiB,
                   RecordCase::kNone,
                   "",
                   0,
                   {{"stage", "\"locate\""},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to locate upgrade file\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{"BadPackage",
                   40 * kMiB,
                   RecordCase::kCorrupt,
                   "",
                   0,
                   {{"stage", "\"locate\""},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to locate upgrade file\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{"SpaceRefusal",
                   20 * kMiB,
                   RecordCase::kValid,
                   "status=0 main",
                   0,
                   {{"stage", "\"space\""},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to sufficiently cleanup the OS\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{
            "ExtractionFailure",
            40 * kMiB,
            RecordCase::kBlockedValidator,
            "status=0 main",
            1,
            // The closing commands still run: the sequence is complete.
            {{"stage", "\"complete\""},
             {"upgraded", "false"},
             {"reason",
              "\"Unable to extract files: Couldn't write extraction file /tmp/treemend: error: Is a directory\""},
             {"validator_status", "null"},
             {"validator", "null"}}},
        RecordCase{"ValidatorFailure",
                   40 * kMiB,
                   RecordCase::kValid,
                   std::string("status=1 failing write-result\n") + kValidatorResult,
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "false"},
                    {"reason", "\"Filesystem validator failed with status 1\""},
                    {"validator_status", "1"},
                    {"validator", kValidatorResultCompact}}},
        // A validator that writes something that is no JSON object, or
        // nothing at all: its status only.
        RecordCase{"ValidatorResultNoObject",
                   40 * kMiB,
                   RecordCase::kValid,
                   "status=42 failing write-result\n{\"counts\": {\"files\": 1}, \"upgraded\": true",
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "false"},
                    {"reason", "\"Filesystem validator failed with status 42\""},
                    {"validator_status", "42"},
                    {"validator", "null"}}},
        RecordCase{"ValidatorWithoutResult",
                   40 * kMiB,
                   RecordCase::kValid,
                   "status=0 main",
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "true"},
                    {"reason", "null"},
                    {"validator_status", "0"},
                    {"validator", "null"}}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A stop signal while the validator runs: the record names the validator's
// stage, its status and the signal.
TEST_F(RunRecordTest, InterruptedRunRecordsTheSignal) {
  // The same handshake as in StopSignalTest, with the result document added: the validator waits
  // for validator-go, and the script creates that file only after it has sent the signal.
  const std::string package =
      StageRecordedPackage(std::string("status=0 main await-feeder await-go write-result\n") + kValidatorResult);
  RunOptions options = Options();
  options.beforeScript =
      "(i=0; until [ -s /run/sandbox/rec/validator-calls ] || [ $i -ge 1000 ]; do\n"
      "   sleep 0.01; i=$((i + 1)); done\n"
      " pkill -TERM -x fwpilot\n"
      " : >/run/sandbox/rec/validator-go) </dev/null >/dev/null 2>&1 &\n";
  SandboxResult result = RunFwpilot(options);
  ASSERT_EQ(result.exitStatus, 0);
  // "upgraded" is true together with a reason, because the validator had finished with status 0
  // before the run stopped. The stage stays at "validator" since the closing commands were not
  // reached; 15 is SIGTERM.
  EXPECT_EQ(RunRecord(result), RecordWith(0, {{"package", PackageMember(package)},
                                              {"stage", "\"validator\""},
                                              {"upgraded", "true"},
                                              {"reason", "\"Upgrade interrupted by signal 15\""},
                                              {"validator_status", "0"},
                                              {"validator", kValidatorResultCompact}}));
}

// A link planted at the record's path is replaced, not written through.
TEST_F(RunRecordTest, APlantedLinkIsReplacedNotFollowed) {
  StageRecordedPackage("status=0 main");
  sandbox_.PutFile("/etc/victim.conf", "victim\n", 0644);
  // The link stands exactly where the record goes, and its target holds known text. Opening the
  // path for writing would follow the link and overwrite that target.
  sandbox_.PutSymlink(kRecord, "/etc/victim.conf");
  SandboxResult result = RunFwpilot();
  ASSERT_EQ(result.exitStatus, 1);
  const DeviceChange* record = result.FindChange(kRecord);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, 'f');
  EXPECT_EQ(RunRecord(result)["stage"], "\"complete\"");
  // The target was staged, so it is listed as a change and its copy can be read. Its text must be
  // as staged.
  EXPECT_EQ(HostFile(result.ChangedCopy("/etc/victim.conf")), "victim\n");
}

// Killed at many points of its run, fwpilot leaves at the record's path
// either the record of the run before, untouched, or a whole new one.
TEST_F(RunRecordTest, AReaderNeverSeesAHalfWrittenRecord) {
  // Valid JSON that fwpilot would not write itself, so one comparison tells the old record from a
  // new one.
  const std::string old = "{\"format\":1,\"stage\":\"old\"}\n";
  StageRecordedPackage(std::string("status=0 main write-result\n") + kValidatorResult);
  sandbox_.PutFile(kRecord, old, 0644);
  int oldSeen = 0;
  int newSeen = 0;
  // The record is written near the end of a run of about 1.5 s; the first
  // and last points lie before the run and after it.
  std::vector<int> points = {0, 3000};
  // 17 points, 50 ms apart, placed around the moment of writing; with the two above there are 19
  // runs. On a much slower or faster host the writing may fall outside this span, which weakens
  // the test but does not make it fail.
  for (int ms = 1000; ms <= 1800; ms += 50) {
    points.push_back(ms);
  }
  for (int killAfterMs : points) {
    RunOptions options = Options();
    options.killAfterMs = killAfterMs;
    SandboxResult result = RunFwpilot(options);
    // The record is staged before each run, so there should be a copy whatever the moment of the
    // kill. If the path were ever empty between old and new, HostFile would fail the test here.
    const std::string content = HostFile(result.ChangedCopy(kRecord));
    if (content == old) {
      ++oldSeen;
      continue;
    }
    const std::map<std::string, std::string> members = RunRecord(result);
    // A record cut off in the middle is not valid JSON, so it would come back from JsonMembers as
    // "(invalid)".
    EXPECT_EQ(members.count("(invalid)"), 0u) << "killed after " << killAfterMs << " ms: " << content;
    EXPECT_EQ(members.count("end"), 1u) << "killed after " << killAfterMs << " ms: " << content;
    ++newSeen;
  }
  // Both kinds must have occurred, or the loop has shown nothing about the change from one to the
  // other. The points 0 and 3000 are there to supply one of each.
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

}  // namespace
}  // namespace norv::test
