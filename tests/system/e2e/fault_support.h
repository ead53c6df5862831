#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "demo/sample_trees.h"
#include "tests/support/reference_digest.h"
#include "tests/support/sandbox_expect.h"

// Shared by the fault tests of the whole upgrade: the trees and packages
// they run on (built once and kept in the build tree), a description of the
// device that does not use the programs' own code, and the checks that a
// device holds only whole files and present links.
namespace norv::test::fault {

// The demo's sample trees and independent check (demo/sample_trees.h).
using demo::DeviceSqliteLibrary;
using demo::HideDeviceSqliteLibrary;
using demo::IndependentCheckScript;
using demo::kRunningProgram;
using demo::MakeSampleTrees;
using demo::SampleTrees;
using demo::StageTree;

inline constexpr char kFwpilot[] = "/usr/sbin/fwpilot";
inline constexpr char kTreemend[] = "/tmp/treemend";
inline constexpr char kDatabase[] = "/tmp/filesystem.db";
inline constexpr char kMarker[] = "/etc/upgrade_started";
inline constexpr char kSqliteCopy[] = "/usr/lib/libsqlite3.so.0.8.6";
inline constexpr char kUploadName[] = "ud1700000123";
inline constexpr char kUploadTime[] = "@1700000123";
inline constexpr char kUpload[] = "/tmp/ramdisk/ud1700000123";
inline constexpr char kPowerCutTool[] = "/tmp/power-cut";
inline constexpr int kErr = 3;
inline constexpr int kInfo = 6;
inline constexpr int kDebug = 7;
// fwpilot's line at LOG_ERR after a failed extraction, before the reason.
inline constexpr char kExtractionStopped[] = "Upgrade stopped at extraction, the validator is not run: ";

// ---- host side ----

bool ReadFile(const std::string& path, std::string& content);
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The reference digests (tests/support/reference_digest.h).
using norv::test::ReferenceMd5;
using norv::test::Sha1Hex;
// Deterministic bytes that compress somewhat, as firmware does.
std::string Filler(const std::string& seed, size_t size);

// The folder name/ under the build tree, made by build once and then reused
// by every test process (built under a lock; rebuilt when the programs or
// this test binary change). "" with why when building failed.
std::string Prepared(const std::string& name,
                     const std::function<bool(const std::string& dir, std::string& why)>& build, std::string& why);

// fwpack build of targetTree with the built treemend and this machine's
// SQLite library; inner files 0 and 1 are small stand-ins. extra: further
// options of fwpack build.
bool BuildPackage(const std::string& targetTree, const std::string& folder, const std::string& package,
                  std::string& why, const std::vector<std::string>& extra = {});
// fwpack pack of the given inner files.
bool PackFiles(const std::vector<std::string>& innerFiles, const std::string& package, std::string& why);
// fwpack extract of inner file 4, the database.
bool ExtractDatabase(const std::string& package, const std::string& database, std::string& why);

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
bool Logged(const SandboxResult& result, const std::string& tag, int priority, const std::string& message);
bool Contains(const std::vector<std::string>& lines, const std::string& line);
bool HasTmpEntry(const SandboxResult& result, const std::string& path);
std::string Text(const std::vector<std::string>& lines);
// The changes of a run apart from what was staged (staged paths given).
std::vector<std::string> UnstagedChanges(const SandboxResult& result, const std::vector<std::string>& stagedPrefixes);

}  // namespace norv::test::fault
