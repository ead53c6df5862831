#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/scenes/filler.h"
#include "tests/scenes/packages.h"
#include "tests/scenes/sample_trees.h"
#include "tests/support/reference_digest.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/test_files.h"

// Shared by the fault tests of the whole upgrade: the trees and packages
// they run on (built once and kept in the build tree), a description of the
// device that does not use the programs' own code, and the checks that a
// device holds only whole files and present links.
namespace norv::test::fault {

// The sample trees, their content, the independent check and the packages
// made from them (tests/scenes).
using scenes::DeviceSqliteLibrary;
using scenes::ExtractDatabase;
using scenes::Filler;
using scenes::HideDeviceSqliteLibrary;
using scenes::IndependentCheckScript;
using scenes::kFaultMix;
using scenes::kRunningProgram;
using scenes::MakeSampleTrees;
using scenes::PackFiles;
using scenes::Prepared;
using scenes::SampleTrees;
using scenes::StageTree;

// Where the prepared scenes of these tests are kept, in the build tree.
inline constexpr char kWorkDir[] = FAULT_WORK_DIR;

inline constexpr char kFwpilot[] = "/usr/sbin/fwpilot";
inline constexpr char kTreemend[] = "/tmp/treemend";
inline constexpr char kDatabase[] = "/tmp/filesystem.db";
inline constexpr char kMarker[] = "/etc/upgrade_started";
inline constexpr char kSqliteCopy[] = "/usr/lib/libsqlite3.so.0.8.6";
inline constexpr char kUploadName[] = "ud1700000123";
inline constexpr char kUploadTime[] = "@1700000123";
inline constexpr char kUpload[] = "/tmp/ramdisk/ud1700000123";
inline constexpr char kRunRecord[] = "/var/lib/fwpilot/last-run.json";
inline constexpr char kPowerCutTool[] = "/tmp/power-cut";
inline constexpr int kErr = 3;
inline constexpr int kInfo = 6;
inline constexpr int kDebug = 7;
// fwpilot's line at LOG_ERR after a failed extraction, before the reason.
inline constexpr char kExtractionStopped[] = "Upgrade stopped at extraction, the validator is not run: ";

// ---- host side ----

// ReadWholeFile, WriteWholeFile and the other file helpers: tests/support/test_files.h.
// The reference digests (tests/support/reference_digest.h).
using norv::test::ReferenceMd5;
using norv::test::Sha1Hex;

// fwpack build of targetTree, at xz preset 1 (the tests care about the
// content, not the ratio), with small stand-ins for inner files 0 and 1
// written into folder. extra: further options of fwpack build.
bool BuildTreePackage(const std::string& targetTree, const std::string& folder, const std::string& package,
                      std::string& why, const std::vector<std::string>& extra = {});

// Runs SQL on a database file; false with SQLite's message.
bool RunSql(const std::string& database, const std::string& sql, std::string& why);

// ---- trees ----

// One entry of a tree, by device path.
struct Entry {
  char kind = 'm';     // 'd' directory, 'f' regular file, 'l' link, 'm' missing, 'o' other
  uint32_t mode = 0;   // permission bits
  std::string sha1;    // 'f'
  uint64_t size = 0;   // 'f'
  std::string target;  // 'l'
};
using Tree = std::map<std::string, Entry>;

// Walks a host folder that stands for "/" without following links.
Tree ReadTree(const std::string& hostRoot);

// A description of what one entry holds ("file <sha1>", "link -> x", "missing", ...).
std::string Describe(const Entry& entry);

// Small trees with every kind of repair in a few kilobytes: changed and new
// files, a new module, a library with a versioned link that moves, a file
// that becomes a link, a permission change, new nested folders, and sixty
// unchanged files (so the files table spans several database pages).
bool WriteSmallTrees(const std::string& folder, std::string& device, std::string& target);

// The small trees with their package (fwpack build) and its database,
// prepared once.
struct SmallScene {
  std::string device;    // host folder of the device tree
  std::string target;    // host folder of the target tree
  std::string package;   // built from target
  std::string database;  // the package's inner file 4
  std::string kernel;    // inner files 0 and 1
  std::string dtb;
  Tree before;
  Tree after;
  std::string why;  // why the scene could not be made
};
const SmallScene& TheSmallScene();

// Stages a built program or any host file onto the device.
void StageHost(DeviceSandbox& sandbox, const std::string& devicePath, const std::string& hostPath);

// ---- the device seen from inside ----

// afterScript text describing every path (links not followed, except on the
// way to them), the dot-files in folders (leftover temporaries), and with
// database non-empty the independent check's verdict against it.
std::string ObserveScript(const std::vector<std::string>& paths, const std::vector<std::string>& folders,
                          const std::string& database = "");

struct Observation {
  Tree entries;                         // what each described path holds
  std::vector<std::string> dotFiles;    // "<folder>/<name>" of every dot-file found
  std::string verdict;                  // "MATCH n", "DIFFERS ...", or "" without a check
  std::vector<std::string> mismatches;  // the check's MISMATCH lines
};
Observation ParseObservation(const std::string& afterOutput);

// Every file and link path of the trees, and the folders they live in.
std::vector<std::string> ListedPaths(const Tree& before, const Tree& after);
std::vector<std::string> ListedFolders(const Tree& before, const Tree& after);

// What is wrong with a device that may be anywhere between before and after:
// a file that holds neither its whole old nor its whole new content, a link
// or file that is missing although it existed before, anything that is
// neither its old nor its new self. Empty when the device is sound.
std::vector<std::string> TornEntries(const Tree& before, const Tree& after, const Observation& seen);

// Dot-files that are not a temporary of a listed path (".<name>.treemend-XXXXXX"
// beside <name>, or fwpilot's). Empty when every dot-file is one.
std::vector<std::string> StrayDotFiles(const Tree& after, const Observation& seen);

// ---- results ----

// The tag's syslog lines as "priority message".
std::vector<std::string> Trail(const SandboxResult& result, const std::string& tag);
// The members of the run record the run left, as python3 writes them back
// (tests/support/json_members.h); fails the test when the schema of
// docs/last-run.md does not hold for it.
std::map<std::string, std::string> RunRecordMembers(const SandboxResult& result);
bool Logged(const SandboxResult& result, const std::string& tag, int priority, const std::string& message);
bool Contains(const std::vector<std::string>& lines, const std::string& line);
bool HasTmpEntry(const SandboxResult& result, const std::string& path);
std::string Text(const std::vector<std::string>& lines);
// The changes of a run apart from what was staged (staged paths given).
std::vector<std::string> UnstagedChanges(const SandboxResult& result, const std::vector<std::string>& stagedPrefixes);

}  // namespace norv::test::fault
