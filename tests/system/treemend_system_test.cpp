// treemend in the device sandbox: databases built by `fwpack db` from sample
// trees (some edited afterwards with SQLite to hold one fault each), run as
// the driver runs it, "/tmp/treemend /tmp/filesystem.db". The device's state
// afterwards is read inside the sandbox with stat, sha1sum and readlink, so
// the checks do not rely on the validator's own code.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hot_journal.h"
#include "tests/support/program_run.h"
#include "tests/support/reference_digest.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/sqlite_query.h"
#include "tests/support/test_files.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

constexpr char kTreemend[] = "/tmp/treemend";
constexpr char kDatabase[] = "/tmp/filesystem.db";
constexpr int kErr = 3;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

// What a successful run logs at LOG_INFO, in order.
const std::vector<std::string> kProgress = {
    "FSUpg: V0.0.1: FS Upgrader started", "Beginning filesystem validation",
    "Beginning filesystem update",        "Updated directory structure",
    "Updated new kernel modules",         "Updated filesystem",
    "Updated links within filesystem",    "Updated system",
};

// What a successful run that changed entries logs at LOG_INFO: the summary
// of each kind of change before the last line.
std::vector<std::string> ProgressThatChanged(const std::vector<std::string>& changes) {
  std::vector<std::string> lines = kProgress;
  lines.insert(lines.end() - 1, changes.begin(), changes.end());
  return lines;
}

// One entry of a tree, by device path: 'd' directory, 'f' regular file,
// 'l' symbolic link; when staged on the device also 'r' (remove the path).
struct Node {
  char kind;
  std::string path;
  mode_t mode;
  std::string data;  // 'f': content; 'l': target
};

Node Dir(const std::string& path, mode_t mode) { return {'d', path, mode, ""}; }
Node File(const std::string& path, mode_t mode, const std::string& content) { return {'f', path, mode, content}; }
Node Link(const std::string& path, const std::string& target) { return {'l', path, 0777, target}; }
Node Removed(const std::string& path) { return {'r', path, 0, ""}; }

// Directories every device already has (this machine's own), with the mode
// the trees give them so that the database does not ask to change them.
bool IsHostDirectory(const std::string& path) {
  static const std::set<std::string> kHost = {"/etc", "/usr", "/usr/bin", "/usr/lib", "/lib", "/opt"};
  return kHost.count(path) != 0;
}

// How the device describes a path (see kDescribe); the expected side.
std::string Described(const Node& node) {
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(node.mode & 07777));
  switch (node.kind) {
    case 'd':
      return node.path + " dir " + mode;
    case 'f':
      return node.path + " file " + mode + " " + Sha1Hex(node.data);
    case 'l':
      return node.path + " link " + node.data;
    default:
      return node.path + " missing";
  }
}
std::string Missing(const std::string& path) { return path + " missing"; }
// The names in a directory, sorted: shows that no temporary file was left.
std::string Holds(const std::string& path, const std::string& names) { return path + " holds " + names; }

// Shell functions for afterScript: the device side of Described and Holds.
// Directories first, links followed ("/lib" is a link to usr/lib here).
constexpr char kDescribe[] = R"sh(describe() {
  if [ -d "$1" ]; then echo "$1 dir $(stat -L -c %a "$1")"
  elif [ -L "$1" ]; then echo "$1 link $(readlink "$1")"
  elif [ -f "$1" ]; then echo "$1 file $(stat -c %a "$1") $(sha1sum < "$1" | cut -c1-40)"
  elif [ -e "$1" ]; then echo "$1 other"
  else echo "$1 missing"; fi
}
holds() { echo "$1 holds $(ls -A "$1" | sort | tr '\n' ' ' | sed 's/ $//')"; }
)sh";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// afterScript describing each of expected's paths, in order.
std::string DescribeScript(const std::vector<std::string>& expected) {
  std::string script = kDescribe;
  for (const std::string& line : expected) {
    size_t blank = line.find(' ');
    std::string path = line.substr(0, blank);
    bool holds = line.compare(blank, 7, " holds ") == 0;
    script += std::string(holds ? "holds " : "describe ") + Quoted(path) + "\n";
  }
  return script;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::vector<std::string> DescribedTree(const std::vector<Node>& tree) {
  std::vector<std::string> lines;
  lines.reserve(tree.size());
  for (const Node& node : tree) {
    lines.push_back(Described(node));
  }
  return lines;
}

// treemend's syslog lines at one priority.
std::vector<std::string> Logged(const SandboxResult& result, int priority) {
  std::vector<std::string> messages;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == "treemend" && line.priority == priority) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

// treemend's syslog lines as "priority message".
std::vector<std::string> LogTrail(const SandboxResult& result) {
  std::vector<std::string> trail;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == "treemend") {
      trail.push_back(std::to_string(line.priority) + " " + line.message);
    }
  }
  return trail;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Applies sql to a database file; "" on success, else SQLite's message.
std::string EditDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return error;
  }
  char* message = nullptr;
  std::string error;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : "sqlite3_exec failed";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return error;
}

// Overwrites the last leaf page of the files table, so that a scan reads the
// first rows and then fails on a malformed page.
bool CorruptLastFilesLeaf(const std::string& path) {
  int64_t pageSize = QueryInteger(path, "PRAGMA page_size;");
  int64_t leaves = QueryInteger(path, "SELECT count(*) FROM dbstat WHERE name = 'files' AND pagetype = 'leaf';");
  int64_t page = QueryInteger(
      path, "SELECT pageno FROM dbstat WHERE name = 'files' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1;");
  if (pageSize <= 0 || leaves < 2 || page <= 1) {
    return false;
  }
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((page - 1) * pageSize);
  std::string garbage(static_cast<size_t>(pageSize), '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return static_cast<bool>(file.flush());
}

// Stages nodes on the device in order; the host's own directories are left.
void StageNodes(DeviceSandbox& sandbox, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case 'd':
        if (!IsHostDirectory(node.path)) {
          sandbox.PutDirectory(node.path, node.mode);
        }
        break;
      case 'f':
        sandbox.PutFile(node.path, node.data, node.mode);
        break;
      case 'l':
        sandbox.PutSymlink(node.path, node.data);
        break;
      case 'r':
        sandbox.Remove(node.path);
        break;
      default:
        ADD_FAILURE() << "bad node kind for " << node.path;
    }
  }
}

class TreemendSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    fs::create_directories(TREEMEND_SCRATCH_DIR, error);
    ASSERT_TRUE(scratch_.Make(TREEMEND_SCRATCH_DIR, "tm")) << std::strerror(errno);
  }

  void TearDown() override {
    if (std::getenv("KEEP_SANDBOX") != nullptr) {
      scratch_.Keep();
    }
    scratch_.Remove();
  }

  // Makes the tree under a new folder and builds its database with
  // `fwpack db`; returns the database's host path ("" on failure, which has
  // then failed the test).
  std::string BuildDatabase(const std::vector<Node>& tree) {
    const std::string base = scratch_.Path() + "/db" + std::to_string(++databases_);
    const std::string root = base + "/rootfs";
    if (!MakeTree(root, tree)) {
      return "";
    }
    const std::string database = base + "/filesystem.db";
    const std::string log = base + "/fwpack.log";
    int status = RunHostProgram({BuiltBinary("fwpack"), "db", root, "-o", database}, log);
    std::string output;
    (void)ReadWholeFile(log, output);
    EXPECT_EQ(status, 0) << "fwpack db: " << output;
    return status == 0 ? database : "";
  }

  // Stages treemend and the database as the driver leaves them and runs
  // "/tmp/treemend /tmp/filesystem.db".
  SandboxResult RunTreemend(DeviceSandbox& sandbox, const std::string& database, const RunOptions& options = {}) {
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, database, 0644);
    SandboxResult result = sandbox.Run({kTreemend, kDatabase}, options);
    EXPECT_EQ(result.sandboxError, "");
    return result;
  }

  ScratchFolder scratch_;

 private:
  // Parents come before their children in tree. Modes are set exactly,
  // whatever the umask.
  bool MakeTree(const std::string& root, const std::vector<Node>& tree) {
    std::error_code error;
    fs::create_directories(root, error);
    for (const Node& node : tree) {
      const std::string path = root + node.path;
      bool made = false;
      if (node.kind == 'd') {
        made = ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), node.mode) == 0;
      } else if (node.kind == 'f') {
        made = WriteWholeFile(path, node.data, node.mode);
      } else if (node.kind == 'l') {
        made = ::symlink(node.data.c_str(), path.c_str()) == 0;
      }
      if (!made) {
        ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
        return false;
      }
    }
    return true;
  }

  int databases_ = 0;
};

// ---------------------------------------------------------------------------
// A device that lacks parts of the new tree, has changed files, wrong bits,
// a wrong and missing links: one run brings it to the tree, a second finds
// nothing to do.

const std::string kAppConf = "mode=fast\nlevel=3\n";
const std::string kStartScript = "#!/bin/sh\nexec /usr/bin/demo-app \"$@\"\n";

const std::vector<Node> kSampleTree = {
    Dir("/etc", 0755),
    Dir("/etc/demo", 0755),
    File("/etc/demo/app.conf", 0644, kAppConf),
    File("/etc/demo/start.sh", 0755, kStartScript),
    File("/etc/demo/secret.key", 0600, "k3y\n"),
    Dir("/usr", 0755),
    Dir("/usr/bin", 0755),
    File("/usr/bin/demo-app", 0775, "demo app v2\n"),
    Dir("/usr/lib", 0755),
    File("/usr/lib/libdemo.so.1.2.3", 0644, "libdemo 1.2.3\n"),
    Link("/usr/lib/libdemo.so.1", "libdemo.so.1.2.3"),
    Link("/usr/lib/libdemo.so", "libdemo.so.1"),
    Dir("/lib", 0755),
    Dir("/lib/modules", 0755),
    Dir("/lib/modules/6.1.0-demo", 0755),
    Dir("/lib/modules/6.1.0-demo/kernel", 0755),
    File("/lib/modules/6.1.0-demo/kernel/demo.ko", 0644, "module"),
    Dir("/opt", 0755),
    Dir("/opt/demo", 0750),
    Dir("/opt/demo/nested", 0775),
    Dir("/opt/demo/nested/dir", 0700),
    Link("/opt/demo/app", "/usr/bin/demo-app"),
};

// The device before the upgrade. Missing: secret.key, libdemo.so, all of
// /lib/modules and /opt/demo.
const std::vector<Node> kOldDevice = {
    Dir("/etc/demo", 0700),                                            // wrong bits
    File("/etc/demo/app.conf", 0644, "mode=slow\n"),                   // changed, grows by 8
    File("/etc/demo/start.sh", 0644, kStartScript),                    // right content, not executable
    File("/usr/bin/demo-app", 0755, "demo app v1, a longer build\n"),  // changed (shrinks), wrong bits
    File("/usr/lib/libdemo.so.1.2.3", 0644, "libdemo 1.2.3\n"),        // already right
    Link("/usr/lib/libdemo.so.1", "libdemo.so.1.0.0"),                 // wrong target
};

TEST_F(TreemendSystemTest, BringsAnOldDeviceToTheTreeAndThenFindsNothingToDo) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  const std::vector<std::string> expected = DescribedTree(kSampleTree);
  RunOptions options;
  options.afterScript = DescribeScript(expected);

  DeviceSandbox sandbox;
  StageNodes(sandbox, kOldDevice);
  SandboxResult first = RunTreemend(sandbox, database, options);

  EXPECT_EQ(first.exitStatus, 0) << first.stdoutText;
  EXPECT_EQ(Logged(first, kInfo), ProgressThatChanged({"8 entries created", "2 files rewritten",
                                                       "2 entries given new permissions", "3 links set"}));
  EXPECT_EQ(Logged(first, kErr), std::vector<std::string>{});
  // 13 directories, 6 files and 3 links; 7 + 5 + 3 of them differ. The
  // estimate: app.conf grows by 8, secret.key (4) and demo.ko (6) are new.
  EXPECT_TRUE(HasLine(Logged(first, kDebug), "Checked 22 files, 15 required updates. Extra space required was 18"))
      << Joined(Logged(first, kDebug));
  EXPECT_EQ(first.afterOutput, Joined(expected));
  EXPECT_TRUE(first.commands.empty());

  // A second run on the repaired device.
  DeviceSandbox again;
  again.PutChanges(first);
  SandboxResult second = RunTreemend(again, database, options);
  EXPECT_EQ(second.exitStatus, 0) << second.stdoutText;
  EXPECT_EQ(Logged(second, kInfo), kProgress);
  EXPECT_EQ(Logged(second, kErr), std::vector<std::string>{});
  EXPECT_TRUE(HasLine(Logged(second, kDebug), "Checked 22 files, 0 required updates. Extra space required was 0"))
      << Joined(Logged(second, kDebug));
  EXPECT_EQ(second.stdoutText, "");
  EXPECT_EQ(second.afterOutput, Joined(expected));
}

// ---------------------------------------------------------------------------
// The space rule: the update starts only when 1.2 x (R + L) <= F, with R the
// estimated growth, L the largest file to be written and F the free bytes on
// "/". A first run with a file far too large reads F from the refusal; then
// the largest file that fits goes ahead and one byte more is refused.

constexpr char kBlobPath[] = "/opt/space/blob.bin";
constexpr uint64_t kSmallRoot = 1u << 20;

struct SpaceCase {
  const char* name;
  size_t oldSize;  // 0: the device lacks the file
};

const SpaceCase kSpaceCases[] = {
    {"MissingFile", 0},
    {"GrowingFile", size_t{200} * 1024},
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

// The free and required bytes of a refusal for want of space; false (and a
// failed test) when result is no such refusal.
bool ReadRefusal(const SandboxResult& result, unsigned long long& freeBytes, unsigned long long& required) {
  std::vector<std::string> refusal = Logged(result, kErr);
  bool read = refusal.size() == 2 && refusal[0] == "Not enough free space to update file system" &&
              std::sscanf(refusal[1].c_str(), "Space Free: %llu  Space Required: %llu", &freeBytes, &required) == 2;
  EXPECT_TRUE(read) << Joined(LogTrail(result));
  return read;
}

class SpaceRuleTest : public TreemendSystemTest, public ::testing::WithParamInterface<SpaceCase> {
 protected:
  struct Outcome {
    SandboxResult result;
    std::string blob;  // how the device describes the blob afterwards
  };

  Outcome RunWithBlobOf(size_t size) {
    const std::string content(size, 'n');
    const std::string database =
        BuildDatabase({Dir("/opt", 0755), Dir("/opt/space", 0755), File(kBlobPath, 0644, content)});
    DeviceSandbox sandbox;
    if (GetParam().oldSize > 0) {
      StageNodes(sandbox, {Dir("/opt/space", 0755), File(kBlobPath, 0644, OldContent())});
    }
    RunOptions options;
    options.rootSizeBytes = kSmallRoot;
    options.afterScript = std::string(kDescribe) + "describe " + kBlobPath + "\n";
    Outcome outcome;
    outcome.result = RunTreemend(sandbox, database, options);
    outcome.blob = outcome.result.afterOutput;
    return outcome;
  }

  std::string OldContent() const { return std::string(GetParam().oldSize, 'o'); }
  std::string OldState() const {
    return (GetParam().oldSize > 0 ? Described(File(kBlobPath, 0644, OldContent())) : Missing(kBlobPath)) + "\n";
  }
  // R + L for a new blob of size bytes: its growth over the old copy, plus
  // the old copy that stands beside it until the rename.
  uint64_t Needed(size_t size) const { return (size - GetParam().oldSize) + GetParam().oldSize; }
};

// The update goes ahead exactly when R + L fits in the free bytes: with a
// tenth to spare (a new 6 MiB file where 6.6 MiB are free), with little to
// spare, and not one byte over, where both numbers are reported.
TEST_P(SpaceRuleTest, GoesAheadExactlyWhenTheGrowthAndTheOldCopyFit) {
  // The probe: far too large for a 1 MiB root.
  const size_t probeSize = 4u << 20;
  Outcome probe = RunWithBlobOf(probeSize);
  EXPECT_EQ(probe.result.exitStatus, 1);
  unsigned long long freeBytes = 0;
  unsigned long long reported = 0;
  ASSERT_TRUE(ReadRefusal(probe.result, freeBytes, reported));
  EXPECT_EQ(reported, Needed(probeSize));
  ASSERT_GT(freeBytes, GetParam().oldSize + (64u << 10));
  ASSERT_LE(freeBytes, kSmallRoot);

  const size_t over = static_cast<size_t>(freeBytes) + 1;
  if (GetParam().oldSize > 0) {
    ASSERT_LE(over - GetParam().oldSize, freeBytes);  // R alone would fit: the old copy counts
  }
  Outcome refused = RunWithBlobOf(over);
  EXPECT_EQ(refused.result.exitStatus, 1);
  EXPECT_EQ(Logged(refused.result, kErr),
            (std::vector<std::string>{
                "Not enough free space to update file system",
                "Space Free: " + std::to_string(freeBytes) + "  Space Required: " + std::to_string(freeBytes + 1)}));
  EXPECT_FALSE(HasLine(Logged(refused.result, kInfo), "Beginning filesystem update"));
  EXPECT_EQ(refused.blob, OldState());
  if (GetParam().oldSize == 0) {
    EXPECT_TRUE(refused.result.changes.empty());
  }

  for (const size_t fits : {static_cast<size_t>(freeBytes * 10 / 11), static_cast<size_t>(freeBytes) - (64u << 10)}) {
    SCOPED_TRACE(fits);
    ASSERT_LE(Needed(fits), freeBytes);
    Outcome allowed = RunWithBlobOf(fits);
    EXPECT_EQ(allowed.result.exitStatus, 0) << Joined(LogTrail(allowed.result));
    EXPECT_EQ(Logged(allowed.result, kInfo),
              ProgressThatChanged({GetParam().oldSize > 0 ? "1 files rewritten" : "2 entries created"}));
    EXPECT_EQ(allowed.blob, Described(File(kBlobPath, 0644, std::string(fits, 'n'))) + "\n");
  }
}

// Files replaced with new content of the same size need no growth, only the
// room for one old copy beside its new one at a time. Two old files of s
// bytes leave 1.6 s free: enough for the rule (R + L = s) and for one new
// copy, not for two at once.
TEST_F(TreemendSystemTest, ReplacedFilesTakeTurnsInTheRoomForTheLargestFile) {
  const std::vector<Node> dirs = {Dir("/opt", 0755), Dir("/opt/space", 0755)};
  auto withFiles = [&](char fill, size_t size) {
    std::vector<Node> tree = dirs;
    tree.push_back(File("/opt/space/a.bin", 0644, std::string(size, fill)));
    tree.push_back(File("/opt/space/b.bin", 0644, std::string(size, fill)));
    return tree;
  };
  RunOptions options;
  options.rootSizeBytes = kSmallRoot;

  DeviceSandbox probeSandbox;
  SandboxResult probe = RunTreemend(probeSandbox, BuildDatabase(withFiles('p', 4u << 20)), options);
  unsigned long long emptyFree = 0;
  unsigned long long required = 0;
  ASSERT_TRUE(ReadRefusal(probe, emptyFree, required));
  const size_t pageSize = 4096;
  const size_t size = static_cast<size_t>(emptyFree * 5 / 18) / pageSize * pageSize;  // a 3.6th
  ASSERT_GT(size, 0u);

  const std::vector<Node> tree = withFiles('n', size);
  const std::vector<std::string> expected = {Described(tree[2]), Described(tree[3]),
                                             Holds("/opt/space", "a.bin b.bin")};
  DeviceSandbox sandbox;
  StageNodes(sandbox, withFiles('o', size));
  options.afterScript = DescribeScript(expected);
  SandboxResult result = RunTreemend(sandbox, BuildDatabase(tree), options);
  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(expected));
}

// A size that does not fit in 32 bits counts as 4294967295, not as what is
// left of it modulo 2^32 (100 and 0 here), so the small disk refuses it
// (the figure reported is that size as growth; the file replaces nothing).
TEST_F(TreemendSystemTest, SizeBeyond32BitsIsRefusedOnASmallDisk) {
  const std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/space", 0755),
                                  File(kBlobPath, 0644, std::string(100, 'b'))};
  for (const int64_t size : {(int64_t{1} << 32) + 100, int64_t{1} << 33}) {
    SCOPED_TRACE(size);
    const std::string database = BuildDatabase(tree);
    ASSERT_NE(database, "");
    ASSERT_EQ(EditDatabase(database, "UPDATE files SET size = " + std::to_string(size) + ";"), "");
    DeviceSandbox sandbox;
    RunOptions options;
    options.rootSizeBytes = kSmallRoot;
    options.afterScript = std::string(kDescribe) + "describe " + kBlobPath + "\n";
    SandboxResult result = RunTreemend(sandbox, database, options);
    EXPECT_EQ(result.exitStatus, 1);
    unsigned long long freeBytes = 0;
    unsigned long long required = 0;
    ASSERT_TRUE(ReadRefusal(result, freeBytes, required));
    EXPECT_EQ(required, 4294967295u);
    EXPECT_FALSE(HasLine(Logged(result, kInfo), "Beginning filesystem update"));
    EXPECT_EQ(result.afterOutput, Missing(kBlobPath) + "\n");
    EXPECT_TRUE(result.changes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SmallRoot, SpaceRuleTest, ::testing::ValuesIn(kSpaceCases),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Faults in single entries: the run goes on with the other entries, leaves
// the faulty one as described, and exits 1 unless everything was repaired.

const std::vector<Node> kFaultTree = {
    Dir("/etc", 0755),
    Dir("/etc/demo", 0755),
    File("/etc/demo/app.conf", 0644, "mode=fast\n"),
    File("/etc/demo/extra.conf", 0644, "extra=1\n"),
    Dir("/usr", 0755),
    Dir("/usr/lib", 0755),
    File("/usr/lib/libdemo.so.1.2.3", 0644, "libdemo 1.2.3\n"),
    Link("/usr/lib/libdemo.so", "libdemo.so.1.2.3"),
};

struct FaultCase {
  const char* name;
  std::string sql;           // edit of the database built from kFaultTree
  std::vector<Node> device;  // staged over a device that already holds kFaultTree
  int exitStatus;
  std::vector<std::string> logged;   // "priority message" lines that must appear in this order
  std::vector<std::string> printed;  // lines that must appear on standard output
  std::vector<std::string> after;    // the device afterwards (Described / Missing / Holds)
};

const FaultCase kFaultCases[] = {
    {"CorruptBlobLeavesTheOldFileWhole",
     "UPDATE files SET file = CAST('plain text where xz data belongs' AS BLOB) WHERE path = '/etc/demo/app.conf';",
     {File("/etc/demo/app.conf", 0644, "mode=slow\n"), Removed("/etc/demo/extra.conf")},
     1,
     {"3 ERROR Code: 7", "7 Failed to write  /etc/demo/app.conf", "3 1 files were not updated",
      "3 Filesystem update incomplete"},
     {"Failed to write /etc/demo/app.conf"},
     {Described(File("/etc/demo/app.conf", 0644, "mode=slow\n")),
      Described(File("/etc/demo/extra.conf", 0644, "extra=1\n")), Holds("/etc/demo", "app.conf extra.conf")}},
    {"UppercaseDigestNeverVerifiesAndIsNotPutInPlace",
     "UPDATE files SET sha1sum = upper(sha1sum) WHERE path = '/etc/demo/extra.conf';",
     {Removed("/etc/demo/extra.conf")},
     1,
     {"3 1 files were not updated", "3 Filesystem update incomplete"},
     {"Failed to verify /etc/demo/extra.conf"},
     {Missing("/etc/demo/extra.conf"), Holds("/etc/demo", "app.conf")}},
    {"FilePermAbove511NeverVerifies",
     "UPDATE files SET perm = 2541, mode = NULL WHERE path = '/usr/lib/libdemo.so.1.2.3';",  // 04755, no mode
     {},
     1,
     {"3 1 file permissions were not updated", "3 Filesystem update incomplete"},
     {"Failed to repair permissions on /usr/lib/libdemo.so.1.2.3"},
     {Described(File("/usr/lib/libdemo.so.1.2.3", 04755, "libdemo 1.2.3\n"))}},
    {"DirectoryPermAbove511NeverVerifies",
     "UPDATE dirs SET perm = 1023, mode = NULL WHERE path = '/etc/demo';",  // 01777, no mode
     {},
     1,
     {"3 1 directory permissions were not updated", "3 Filesystem update incomplete"},
     {"ERROR: Unable to set correct permissions for  /etc/demo"},
     {Described(Dir("/etc/demo", 01777))}},
    {"DirectoryWithoutItsParentIsNotCreated",
     "INSERT INTO dirs (path, perm) VALUES ('/opt/ghost/child', 493);",
     {},
     1,
     {"3 1 directories were not updated", "3 Filesystem update incomplete"},
     {"ERROR: Unable to create /opt/ghost/child"},
     {Missing("/opt/ghost"), Missing("/opt/ghost/child")}},
    {"FileWhereALinkBelongsIsReplacedByTheLink",
     "",
     {File("/usr/lib/libdemo.so", 0644, "not a link\n")},
     0,
     {"6 Updated links within filesystem", "6 Updated system"},
     {},
     {Described(Link("/usr/lib/libdemo.so", "libdemo.so.1.2.3"))}},
    {"FolderWhereALinkBelongsIsLeft",
     "",
     {Removed("/usr/lib/libdemo.so"), Dir("/usr/lib/libdemo.so", 0755),
      File("/usr/lib/libdemo.so/keep", 0644, "kept\n")},
     1,
     {"7 ERROR: Unable to create /usr/lib/libdemo.so", "6 Updated links within filesystem",
      "3 1 links were not updated", "3 Filesystem update incomplete"},
     {},
     {Described(Dir("/usr/lib/libdemo.so", 0755)), Described(File("/usr/lib/libdemo.so/keep", 0644, "kept\n"))}},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public TreemendSystemTest, public ::testing::WithParamInterface<FaultCase> {};

// True when wanted appears in lines in this order (other lines in between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) {
      ++next;
    }
  }
  return next == wanted.size();
}

TEST_P(FaultTest, RepairsTheRestAndReportsTheFault) {
  const FaultCase& c = GetParam();
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  if (!c.sql.empty()) {
    ASSERT_EQ(EditDatabase(database, c.sql), "");
  }
  DeviceSandbox sandbox;
  StageNodes(sandbox, kFaultTree);
  StageNodes(sandbox, c.device);
  RunOptions options;
  options.afterScript = DescribeScript(c.after);
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, c.exitStatus);
  std::vector<std::string> trail = LogTrail(result);
  EXPECT_TRUE(InOrder(trail, c.logged)) << Joined(trail);
  // Every pass ran to its end: the fault stops no pass.
  EXPECT_TRUE(InOrder(Logged(result, kInfo),
                      {"Beginning filesystem update", "Updated directory structure", "Updated new kernel modules",
                       "Updated filesystem", "Updated links within filesystem"}))
      << Joined(trail);
  EXPECT_EQ(HasLine(Logged(result, kInfo), "Updated system"), c.exitStatus == 0) << Joined(trail);
  for (const std::string& line : c.printed) {
    EXPECT_TRUE(HasLine(Lines(result.stdoutText), line)) << line << " not in:\n" << result.stdoutText;
  }
  EXPECT_EQ(result.afterOutput, Joined(c.after));
}

INSTANTIATE_TEST_SUITE_P(Entries, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A program that runs from a file the database replaces.

TEST_F(TreemendSystemTest, ReplacesTheFileOfARunningProgram) {
  const Node daemon = File("/usr/bin/demo-daemon", 0755, "#!/bin/sh\n# demo daemon v2\nexec sleep 600\n");
  const std::string database = BuildDatabase({Dir("/usr", 0755), Dir("/usr/bin", 0755), daemon});
  ASSERT_NE(database, "");

  DeviceSandbox sandbox;
  sandbox.PutHostFile(daemon.path, "/bin/sleep", 0755);
  RunOptions options;
  // Waits (boundedly) until the program runs from the file, not from the
  // shell that starts it.
  options.beforeScript = R"sh(/usr/bin/demo-daemon 600 </dev/null >/dev/null 2>&1 &
pid=$!
echo $pid > /run/demo-daemon.pid
i=0
while [ "$(readlink /proc/$pid/exe)" != /usr/bin/demo-daemon ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
)sh";
  options.afterScript = std::string(kDescribe) + R"sh(pid=$(cat /run/demo-daemon.pid)
kill -0 "$pid" && echo running
readlink "/proc/$pid/exe"
cmp -s "/proc/$pid/exe" /bin/sleep && echo "runs the old file"
describe /usr/bin/demo-daemon
)sh";
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText;
  EXPECT_EQ(Logged(result, kInfo), ProgressThatChanged({"1 files rewritten"}));
  EXPECT_EQ(result.afterOutput,
            "running\n/usr/bin/demo-daemon (deleted)\nruns the old file\n" + Described(daemon) + "\n");
}

// ---------------------------------------------------------------------------
// An xz bomb: a row whose size says 4 KiB and whose few kilobytes of blob
// decode to 20 MiB. The decode stops at the size, whatever the digest says:
// with the digest of the 20 MiB the oversized file would otherwise be put
// in place, with another one 20 MiB would still be written first.

constexpr char kBombPath[] = "/opt/bomb/data.bin";
constexpr uint32_t kBombRowSize = 4096;

struct BombCase {
  const char* name;
  bool digestOfTheWholeContent;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

class XzBombTest : public TreemendSystemTest, public ::testing::WithParamInterface<BombCase> {};

TEST_P(XzBombTest, DecodeStopsAtTheRowsSize) {
  const std::string content(20u << 20, '\0');
  const std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/bomb", 0755), File(kBombPath, 0644, content)};
  const std::string database = BuildDatabase(tree);
  ASSERT_NE(database, "");
  std::string edit = "UPDATE files SET size = " + std::to_string(kBombRowSize);
  if (!GetParam().digestOfTheWholeContent) {
    edit += ", sha1sum = '" + Sha1Hex(std::string(kBombRowSize, '\0')) + "'";
  }
  ASSERT_EQ(EditDatabase(database, edit + ";"), "");
  ASSERT_LT(QueryInteger(database, "SELECT length(file) FROM files;"), 64 * 1024);

  const Node old = File(kBombPath, 0644, "the old data\n");
  const std::vector<std::string> expected = {Described(old), Holds("/opt/bomb", "data.bin")};
  DeviceSandbox sandbox;
  StageNodes(sandbox, {tree[1], old});
  RunOptions options;
  options.afterScript = DescribeScript(expected);
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> trail = LogTrail(result);
  EXPECT_TRUE(InOrder(trail, {"3 Content of " + std::string(kBombPath) + " is longer than its size of 4096 bytes",
                              "7 Failed to write  " + std::string(kBombPath), "3 1 files were not updated",
                              "3 Filesystem update incomplete"}))
      << Joined(trail);
  EXPECT_TRUE(HasLine(Lines(result.stdoutText), "Failed to write " + std::string(kBombPath))) << result.stdoutText;
  EXPECT_EQ(result.afterOutput, Joined(expected));
}

const BombCase kBombCases[] = {
    {"DigestOfTheWholeContent", true},
    {"DigestOfWhatTheSizeSays", false},
};

INSTANTIATE_TEST_SUITE_P(Bombs, XzBombTest, ::testing::ValuesIn(kBombCases),
                         [](const ::testing::TestParamInfo<BombCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A rollback journal that an unprivileged user planted at
// /tmp/filesystem.db-journal before the run (/tmp is world-writable). It
// holds every page of the attacker's database, which replaces a file and adds
// a set-user-ID root shell: SQLite would replay it into the verified database
// at the first read. The database is read as it was verified, and neither it
// nor the journal changes.
TEST_F(TreemendSystemTest, PlantedJournalIsNeverReplayed) {
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  std::vector<Node> attackerTree = kFaultTree;
  attackerTree[2] = File("/etc/demo/app.conf", 0644, "mode=attacker\n");
  attackerTree.push_back(File("/usr/lib/rootsh", 0755, "#!/bin/sh\nexec /bin/sh -p \"$@\"\n"));
  const std::string attacker = BuildDatabase(attackerTree);
  ASSERT_NE(attacker, "");
  ASSERT_EQ(EditDatabase(attacker, "UPDATE files SET perm = 2541 WHERE path = '/usr/lib/rootsh';"), "");  // 04755
  std::string journal;
  std::string why;
  ASSERT_TRUE(MakeHotJournal(attacker, journal, why)) << why;
  std::string databaseBytes;
  std::string journalBytes;
  ASSERT_TRUE(ReadWholeFile(database, databaseBytes));
  ASSERT_TRUE(ReadWholeFile(journal, journalBytes));

  std::vector<std::string> expected = DescribedTree(kFaultTree);
  expected.push_back(Missing("/usr/lib/rootsh"));
  DeviceSandbox sandbox;
  StageNodes(sandbox, {File("/etc/demo/app.conf", 0644, "mode=slow\n"), Removed("/etc/demo/extra.conf")});
  sandbox.PutHostFile("/tmp/filesystem.db-journal", journal, 0644);
  RunOptions options;
  options.beforeScript = "chown 65534:65534 /tmp/filesystem.db-journal\n";
  options.afterScript = DescribeScript(expected) +
                        "for f in /tmp/filesystem.db /tmp/filesystem.db-journal; do\n"
                        "  echo \"$f $(stat -c %u:%g \"$f\") $(sha1sum < \"$f\" | cut -c1-40)\"\n"
                        "done\n";
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  EXPECT_EQ(Logged(result, kInfo), ProgressThatChanged({"2 entries created", "1 files rewritten", "1 links set"}));
  EXPECT_EQ(result.afterOutput, Joined(expected) + "/tmp/filesystem.db 0:0 " + Sha1Hex(databaseBytes) + "\n" +
                                    "/tmp/filesystem.db-journal 65534:65534 " + Sha1Hex(journalBytes) + "\n");
}

// ---------------------------------------------------------------------------
// Every way the program ends with 1 before or between passes, and what it
// logs. Nothing is changed unless a pass got as far as changing it.

const std::vector<Node> kExitTree = {
    Dir("/etc", 0755),
    Dir("/etc/demo", 0755),
    File("/etc/demo/app.conf", 0644, "mode=fast\n"),
    Link("/etc/demo/app.link", "app.conf"),
    Dir("/lib", 0755),
    Dir("/lib/modules", 0755),
    Dir("/lib/modules/6.1.0-demo", 0755),
    File("/lib/modules/6.1.0-demo/demo.ko", 0644, "module"),
};

enum class Db { kNone, kFolder, kText, kTree };

struct ExitCase {
  const char* name;
  Db db;
  std::string sql;  // edit of the kExitTree database
  bool corruptPage;
  bool passDatabase;               // false: no argument at all
  std::vector<std::string> log;    // treemend's whole syslog, "priority message"
  std::vector<std::string> after;  // the device afterwards; empty: nothing changed outside /tmp
};

const std::string kBanner = "6 FSUpg: V0.0.1: FS Upgrader started";
const std::string kValidating = "6 Beginning filesystem validation";
const std::string kCannotValidate = "3 Unable to validate filesystem for repair";

const ExitCase kExitCases[] = {
    {"NoArgument", Db::kNone, "", false, false, {kBanner, "3 /tmp/treemend: No filesystem db specified"}, {}},
    {"MissingDatabase", Db::kNone, "", false, true, {kBanner, "3 Unable to find database"}, {}},
    {"DatabaseIsAFolder", Db::kFolder, "", false, true, {kBanner, "3 Unable to find database"}, {}},
    {"NotAnSqliteFile",
     Db::kText,
     "",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: file is not a database"},
     {}},
    {"MissingTable",
     Db::kTree,
     "DROP TABLE links;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: no such table: links"},
     {}},
    {"CorruptPage",
     Db::kTree,
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
     "INSERT INTO files (path, perm, sha1sum, size, file) "
     "SELECT '/opt/filler/f' || i, 420, printf('%040d', i), 1, zeroblob(64) FROM n;",
     true,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: database disk image is malformed"},
     {}},
    // dirs, files and links must be plain tables: a view or a virtual table
    // can yield rows without end (these would, each row matching the device
    // or cheap to list) or run code of its own. Refused before any row is read.
    {"FilesIsAViewWithoutEnd",
     Db::kTree,
     "DROP TABLE files; CREATE VIEW files AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
     "SELECT '/tmp/treemend' AS path, 493 AS perm, '' AS sha1sum, 0 AS size, x'' AS file FROM n;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: files is a view, not a table"},
     {}},
    {"DirsIsAViewWithoutEnd",
     Db::kTree,
     "DROP TABLE dirs; CREATE VIEW dirs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
     "SELECT '/tmp' AS path, 511 AS perm FROM n;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: dirs is a view, not a table"},
     {}},
    {"LinksIsAVirtualTable",
     Db::kTree,
     "DROP TABLE links; CREATE VIRTUAL TABLE links USING fts5(path, target);",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: links is a virtual table, not a plain table"},
     {}},
    // The repair's lookup needs the content column, the validation does not:
    // the directories are made, then the kernel-module pass fails and no file
    // or link is written.
    {"RepairLookupFails",
     Db::kTree,
     "ALTER TABLE files DROP COLUMN file;",
     false,
     true,
     {kBanner, kValidating, "6 Beginning filesystem update", "6 Updated directory structure",
      "7 SQL Error: no such column: files.file", "6 3 entries created"},
     {Described(Dir("/etc/demo", 0755)), Described(Dir("/lib/modules/6.1.0-demo", 0755)),
      Missing("/lib/modules/6.1.0-demo/demo.ko"), Missing("/etc/demo/app.conf"), Missing("/etc/demo/app.link")}},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatusTest : public TreemendSystemTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatusTest, EndsWithOneAndSaysWhy) {
  const ExitCase& c = GetParam();
  DeviceSandbox sandbox;
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  if (c.db == Db::kFolder) {
    sandbox.PutDirectory(kDatabase);
  } else if (c.db == Db::kText) {
    sandbox.PutFile(kDatabase, std::string(8192, 'x'));
  } else if (c.db == Db::kTree) {
    const std::string database = BuildDatabase(kExitTree);
    ASSERT_NE(database, "");
    ASSERT_EQ(EditDatabase(database, c.sql), "");
    if (c.corruptPage) {
      ASSERT_TRUE(CorruptLastFilesLeaf(database));
    }
    sandbox.PutHostFile(kDatabase, database, 0644);
  }
  std::vector<std::string> argv = {kTreemend};
  if (c.passDatabase) {
    argv.push_back(kDatabase);
  }
  RunOptions options;
  options.afterScript = DescribeScript(c.after);
  options.timeoutMs = 30000;  // a run that never ends fails instead
  SandboxResult result = sandbox.Run(argv, options);
  ASSERT_EQ(result.sandboxError, "");

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogTrail(result), c.log);
  if (c.after.empty()) {
    EXPECT_TRUE(result.changes.empty()) << result.changes.size() << " changes, first " << result.changes[0].path;
  } else {
    EXPECT_EQ(result.afterOutput, Joined(c.after));
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, ExitStatusTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// treemend --check on the device: it lists what differs and changes nothing,
// to the nanosecond; after the repair it finds everything matching.

// Every entry under the sample tree's folders and the database, with its
// type, bits, owner, size, times, inode, link target and content digest.
constexpr char kSnapshot[] =
    "{ find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /usr/lib/libdemo.so.1 /usr/lib/libdemo.so /lib/modules "
    "/opt/demo /tmp -xdev -printf '%p %y %m %U:%G %s %T@ %C@ %i %l\\n' 2>/dev/null;"
    " find /etc/demo /usr/bin /lib/modules /tmp -xdev -type f -exec sha1sum {} + 2>/dev/null; } | sort";

// A Python expression over the JSON document in text (as d), printed; or
// "parse error" when text is not one JSON document.
std::string JsonQuery(const std::string& folder, const std::string& text, const std::string& expression) {
  const std::string file = folder + "/document.json";
  EXPECT_TRUE(WriteWholeFile(file, text, 0644));
  ProgramRun run = RunProgram({"/usr/bin/env", "python3", "-c",
                               "import json, sys\n"
                               "try:\n"
                               "    d = json.load(open(sys.argv[1]))\n"
                               "except ValueError:\n"
                               "    print('parse error'); sys.exit(0)\n"
                               "print(" +
                                   expression + ")\n",
                               file},
                              folder);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST_F(TreemendSystemTest, CheckListsTheDifferencesAndChangesNothing) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  const std::vector<std::string> differences = {
      "mode        /etc/demo (0755 expected, 0700 found)",
      "content     /etc/demo/app.conf",
      "missing     /etc/demo/secret.key",
      "mode        /etc/demo/start.sh (0755 expected, 0644 found)",
      "missing     /lib/modules",
      "missing     /lib/modules/6.1.0-demo",
      "missing     /lib/modules/6.1.0-demo/kernel",
      "missing     /lib/modules/6.1.0-demo/kernel/demo.ko",
      "missing     /opt/demo",
      "missing     /opt/demo/app",
      "missing     /opt/demo/nested",
      "missing     /opt/demo/nested/dir",
      "content     /usr/bin/demo-app",
      "missing     /usr/lib/libdemo.so",
      "link target /usr/lib/libdemo.so.1",
  };
  RunOptions options;
  options.beforeScript = std::string(kSnapshot) + " > /run/before.txt\n";
  options.afterScript =
      std::string(kSnapshot) +
      " > /run/after.txt\n"
      "cmp -s /run/before.txt /run/after.txt && echo unchanged || diff /run/before.txt /run/after.txt\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    DeviceSandbox sandbox;
    StageNodes(sandbox, kOldDevice);
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, database, 0644);
    std::vector<std::string> argv = {kTreemend, "--check", kDatabase};
    if (json) {
      argv.insert(argv.begin() + 1, "--json");
    }
    SandboxResult result = sandbox.Run(argv, options);
    ASSERT_EQ(result.sandboxError, "");

    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    EXPECT_EQ(result.afterOutput, "unchanged\n");
    EXPECT_EQ(LogTrail(result), std::vector<std::string>{});
    EXPECT_TRUE(result.commands.empty());
    std::vector<std::string> tmp = result.tmpEntries;
    std::sort(tmp.begin(), tmp.end());
    EXPECT_EQ(tmp, (std::vector<std::string>{"/tmp/filesystem.db", "/tmp/ramdisk", "/tmp/treemend", "/tmp/wdfeed"}));
    std::string listed = Joined(differences);
    if (json) {
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "'\\n'.join('%-11s %s' % (e['kind'], e['path']) + (' (%s expected, %s found)' % "
                          "(e['expected_mode'], e['actual_mode']) if 'expected_mode' in e else '') "
                          "for e in d['differences'])"),
                listed);
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "d['result'], d['entries_checked'], d['updates_required'], d['space']['allowed']"),
                "differs 22 15 True\n");
    } else {
      EXPECT_EQ(result.stdoutText, listed + "22 entries checked: 15 differ\n");
    }
  }

  // After the repair, nothing differs.
  DeviceSandbox old;
  StageNodes(old, kOldDevice);
  SandboxResult repaired = RunTreemend(old, database);
  ASSERT_EQ(repaired.exitStatus, 0) << Joined(LogTrail(repaired));
  DeviceSandbox sandbox;
  sandbox.PutChanges(repaired);
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  SandboxResult check = sandbox.Run({kTreemend, "--check", kDatabase}, options);
  ASSERT_EQ(check.sandboxError, "");
  EXPECT_EQ(check.exitStatus, 0) << check.stderrText;
  EXPECT_EQ(check.stdoutText, "22 entries checked: all match\n");
  EXPECT_EQ(check.afterOutput, "unchanged\n");
}

// The result file that the driver asks for through the environment: after a
// complete run and after one whose repair left entries, written whole with
// mode 0600 and nothing left beside it.
TEST_F(TreemendSystemTest, ResultFileTellsWhatTheRepairLeft) {
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  const struct {
    const char* name;
    std::vector<Node> device;
    int exitStatus;
    std::string facts;                    // stage, complete, exit status, remaining entries
    std::vector<std::string> unrepaired;  // LOG_ERR lines naming an entry
  } cases[] = {
      {"Complete", {Removed("/etc/demo/extra.conf")}, 0, "finished True 0 []\n", {}},
      {"FolderWhereALinkBelongs",
       {Removed("/usr/lib/libdemo.so"), Dir("/usr/lib/libdemo.so", 0755)},
       1,
       "finished False 1 [('type', 'links_to_create', '/usr/lib/libdemo.so')]\n",
       {"3 Unable to repair /usr/lib/libdemo.so: cannot put the link in place: Is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    StageNodes(sandbox, kFaultTree);
    StageNodes(sandbox, c.device);
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, database, 0644);
    RunOptions options;
    options.afterScript =
        "stat -c '%a %u' /tmp/treemend-result.json; ls -A /tmp | tr '\\n' ' '; echo\n"
        "cat /tmp/treemend-result.json\n";
    SandboxResult result =
        sandbox.Run({"/usr/bin/env", "TREEMEND_RESULT_FILE=/tmp/treemend-result.json", kTreemend, kDatabase}, options);
    ASSERT_EQ(result.sandboxError, "");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << Joined(LogTrail(result));
    const std::vector<std::string> lines = Lines(result.afterOutput);
    ASSERT_GE(lines.size(), 3u) << result.afterOutput;
    EXPECT_EQ(lines[0], "600 0");
    EXPECT_EQ(lines[1], "filesystem.db ramdisk treemend treemend-result.json wdfeed ");
    const std::string document = result.afterOutput.substr(lines[0].size() + lines[1].size() + 2);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['stage'], d['complete'], d['exit_status'], "
                        "[(e['kind'], e['list'], e['path']) for e in d['remaining']]"),
              c.facts);
    std::vector<std::string> unrepaired;
    for (const std::string& line : LogTrail(result)) {
      if (line.rfind("3 Unable to repair ", 0) == 0) {
        unrepaired.push_back(line);
      }
    }
    EXPECT_EQ(unrepaired, c.unrepaired);
  }
}

// ---------------------------------------------------------------------------
// Why a run stopped, for a program to read: each stop's code and the facts
// beside its text, in the result file; a delta off its base the same in
// `--check --json`.

constexpr char kResultFile[] = "/tmp/treemend-result.json";

// Runs treemend with the result file asked for through the environment and
// returns the document ("" when none was written).
std::string RunForResult(DeviceSandbox& sandbox, const std::string& database, RunOptions options, SandboxResult& result,
                         const std::vector<std::string>& extraEnvironment = {}) {
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  options.afterScript += std::string("cat ") + kResultFile + " 2>/dev/null\n";
  std::vector<std::string> argv = {"/usr/bin/env", std::string("TREEMEND_RESULT_FILE=") + kResultFile};
  argv.insert(argv.end(), extraEnvironment.begin(), extraEnvironment.end());
  argv.push_back(kTreemend);
  argv.push_back(kDatabase);
  result = sandbox.Run(argv, options);
  EXPECT_EQ(result.sandboxError, "");
  return result.afterOutput;
}

// Every document treemend writes parses as JSON and fits its page's schema.
void ExpectSchema(const std::string& folder, const std::string& page, const std::string& document) {
  const std::string file = folder + "/schema-checked.json";
  ASSERT_TRUE(WriteWholeFile(file, document, 0644));
  const ProgramRun run = RunProgram(
      {"/usr/bin/python3", FW_SOURCE_DIR "/tests/tools/check_json_schema.py", FW_SOURCE_DIR "/docs/" + page, file},
      folder);
  EXPECT_EQ(run.status, 0) << run.out << run.err << document;
}

TEST_F(TreemendSystemTest, ResultFileGivesEachStopItsCodeAndFacts) {
  const std::string needed(64, 'b');
  const struct {
    const char* name;
    std::vector<Node> tree;
    std::string sql;           // edit of the database built from tree
    std::vector<Node> device;  // staged over a device that holds the tree
    uint64_t rootSize;
    bool treeOnDevice;  // the tree is staged first (not when it would not fit)
    std::string facts;  // stage, exit status, error code, error detail, needed state
  } cases[] = {
      {"DeltaOffItsBase",
       kFaultTree,
       "UPDATE files SET file = x'' WHERE path IN ('/etc/demo/extra.conf', '/etc/demo/app.conf');"
       " INSERT INTO package_facts (name, value) VALUES ('needed_state', '" +
           needed + "');",
       {Removed("/etc/demo/extra.conf"), File("/etc/demo/app.conf", 0644, "mode=slow\n")},
       64u << 20,
       true,
       "validation 1 not-at-base {'files': 2, 'first': '/etc/demo/app.conf'} " + needed + "\n"},
      {"UnusableDatabase",
       kFaultTree,
       "DROP TABLE links;",
       {},
       64u << 20,
       true,
       "validation 1 database-unusable {'reason': 'no such table: links'} None\n"},
      {"NoRoom",
       {Dir("/opt", 0755), Dir("/opt/space", 0755), File(kBlobPath, 0644, std::string(2u << 20, 'n'))},
       "",
       {},
       kSmallRoot,
       false,
       ""},  // the numbers are compared with the log's below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = BuildDatabase(c.tree);
    ASSERT_NE(database, "");
    if (!c.sql.empty()) {
      ASSERT_EQ(EditDatabase(database, c.sql), "");
    }
    DeviceSandbox sandbox;
    if (c.treeOnDevice) {
      StageNodes(sandbox, c.tree);
    }
    StageNodes(sandbox, c.device);
    RunOptions options;
    options.rootSizeBytes = c.rootSize;
    SandboxResult result;
    const std::string document = RunForResult(sandbox, database, options, result);
    EXPECT_EQ(result.exitStatus, 1) << Joined(LogTrail(result));
    ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
    if (!c.facts.empty()) {
      EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                          "d['stage'], d['exit_status'], d['error_code'], d['error_detail'], d['needed_state']"),
                c.facts);
      continue;
    }
    unsigned long long freeBytes = 0;
    unsigned long long required = 0;
    ASSERT_TRUE(ReadRefusal(result, freeBytes, required));
    EXPECT_EQ(required, 2u << 20);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['stage'], d['error_code'], d['error_detail']['free'], d['error_detail']['required'], "
                        "d['space']['free'], d['space']['allowed']"),
              "space no-space " + std::to_string(freeBytes) + " " + std::to_string(required) + " " +
                  std::to_string(freeBytes) + " False\n");
  }
}

// The check says what the repair run would do with a delta off its base,
// from the same decision.
TEST_F(TreemendSystemTest, CheckOfADeltaOffItsBaseSaysSo) {
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  ASSERT_EQ(EditDatabase(database, "UPDATE files SET file = x'' WHERE path = '/etc/demo/extra.conf';"), "");
  const std::string produced = QueryText(database, "SELECT value FROM package_facts WHERE name = 'produced_state';");
  ASSERT_EQ(produced.size(), 64u);
  for (const bool atBase : {true, false}) {
    SCOPED_TRACE(atBase ? "at its base" : "off its base");
    for (const bool json : {false, true}) {
      DeviceSandbox sandbox;
      StageNodes(sandbox, kFaultTree);
      if (!atBase) {
        StageNodes(sandbox, {Removed("/etc/demo/extra.conf")});
      } else {
        StageNodes(sandbox, {File("/etc/demo/app.conf", 0644, "mode=slow\n")});
      }
      sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
      sandbox.PutHostFile(kDatabase, database, 0644);
      std::vector<std::string> argv = {kTreemend, "--check", kDatabase};
      if (json) {
        argv.insert(argv.begin() + 1, "--json");
      }
      SandboxResult result = sandbox.Run(argv, {});
      ASSERT_EQ(result.sandboxError, "");
      EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
      if (!json) {
        EXPECT_EQ(Lines(result.stdoutText).back(),
                  atBase ? "8 entries checked: 1 differ"
                         : "8 entries checked: 1 differ; Device is not at the base version of this package: 1 "
                           "files differ, first /etc/demo/extra.conf")
            << result.stdoutText;
        continue;
      }
      ExpectSchema(scratch_.Path(), "treemend-check-schema.md", result.stdoutText);
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "d['result'], d['exit_status'], d['not_at_base'], d['produced_state'], d['needed_state']"),
                atBase ? "differs 1 None " + produced + " None\n"
                       : "not-at-base 1 {'files': 1, 'first': '/etc/demo/extra.conf'} " + produced + " None\n");
    }
  }
}

// A package names the product it is for; a device names its own in
// /etc/fwpilot/compatible. treemend refuses a mismatch before it changes
// anything: a device without the file takes any package, a package without
// a product only such a device.
TEST_F(TreemendSystemTest, ProductIsCheckedBeforeAnyChange) {
  const std::string plain = BuildDatabase(kFaultTree);
  ASSERT_NE(plain, "");
  const std::string forA = BuildDatabase(kFaultTree);
  ASSERT_NE(forA, "");
  ASSERT_EQ(EditDatabase(forA, "INSERT INTO package_facts (name, value) VALUES ('compatible', 'board-a');"), "");
  const struct {
    const char* name;
    const std::string* database;
    const char* device;  // the file's content; nullptr: no file
    std::string facts;   // exit status, error code, detail's products, error is its reason; extra.conf
  } cases[] = {
      {"NeitherNames", &plain, nullptr, "0 None None None\nexists\n"},
      {"OnlyThePackageNames", &forA, nullptr, "0 None None None\nexists\n"},
      {"BothTheSame", &forA, "board-a\n", "0 None None None\nexists\n"},
      {"OnlyTheDeviceNames", &plain, "board-a\n", "1 incompatible ('board-a', None) True\nmissing\n"},
      {"Different", &forA, "board-b", "1 incompatible ('board-b', 'board-a') True\nmissing\n"},
      {"DeviceFileInvalid", &forA, "board a\n", "1 incompatible (None, 'board-a') True\nmissing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    StageNodes(sandbox, kFaultTree);
    StageNodes(sandbox, {Removed("/etc/demo/extra.conf")});
    if (c.device != nullptr) {
      sandbox.PutFile("/etc/fwpilot/compatible", c.device, 0644);
    }
    RunOptions options;
    options.afterScript = "test -e /etc/demo/extra.conf && echo exists || echo missing\n";
    SandboxResult result;
    const std::string after = RunForResult(sandbox, *c.database, options, result);
    const std::string state = after.substr(0, after.find('\n') + 1);
    const std::string document = after.substr(state.size());
    ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['exit_status'], d['error_code'], (d['error_detail']['device_product'], "
                        "d['error_detail']['package_product']) if d['error_detail'] else None, "
                        "d['error_detail'] and 'Package refused: ' + d['error_detail']['reason'] == d['error']") +
                  state,
              c.facts);
    EXPECT_EQ(result.exitStatus, c.facts[0] - '0');
    if (result.exitStatus != 0) {
      EXPECT_FALSE(HasLine(Logged(result, kInfo), "Beginning filesystem validation"));
      EXPECT_EQ(Logged(result, kErr).size(), 1u) << Joined(LogTrail(result));
    }
  }
}

// What a run changed, by kind, is what changed on the device: the paths the
// result file names are exactly those whose type, bits, owner, inode, link
// target or content differ between snapshots taken before and after.
TEST_F(TreemendSystemTest, ChangedEntriesAreWhatChangedOnTheDevice) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  constexpr char kState[] =
      "{ find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /usr/lib/libdemo.so.1 /usr/lib/libdemo.so /lib/modules "
      "/opt/demo -xdev -printf '%p %y %m %U:%G %i %l\\n' 2>/dev/null; "
      "find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /lib/modules -xdev -type f -exec sha1sum {} + 2>/dev/null "
      "| awk '{print $2, $1}'; } | sort";
  DeviceSandbox sandbox;
  StageNodes(sandbox, kOldDevice);
  RunOptions options;
  options.beforeScript = std::string(kState) + " > /run/before.txt\n";
  options.afterScript = std::string(kState) +
                        " > /run/after.txt\n"
                        // The paths whose lines differ, once each, sorted; then the document.
                        "diff /run/before.txt /run/after.txt | sed -n 's/^[<>] \\([^ ]*\\) .*/\\1/p' | sort -u "
                        "| tr '\\n' ' '; echo\n";
  SandboxResult result;
  const std::string after = RunForResult(sandbox, database, options, result);
  ASSERT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  const std::string diffed = after.substr(0, after.find('\n'));
  const std::string document = after.substr(diffed.size() + 1);
  ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
  EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                      "' '.join(sorted(p for k in d['changed'].values() for p in k['paths'])) + ' '"),
            diffed + "\n");
  EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                      "[(k, v['count'], v['paths']) for k, v in d['changed'].items() if v['count']]"),
            "[('created', 8, ['/lib/modules', '/lib/modules/6.1.0-demo', '/lib/modules/6.1.0-demo/kernel', "
            "'/opt/demo', '/opt/demo/nested', '/opt/demo/nested/dir', '/etc/demo/secret.key', "
            "'/lib/modules/6.1.0-demo/kernel/demo.ko']), "
            "('rewritten', 2, ['/etc/demo/app.conf', '/usr/bin/demo-app']), "
            "('bits', 2, ['/etc/demo', '/etc/demo/start.sh']), "
            "('link', 3, ['/opt/demo/app', '/usr/lib/libdemo.so', '/usr/lib/libdemo.so.1'])]\n");
}

// The progress lines a reader gets on the descriptor it passed: one JSON
// object a line, the stages in order, counts that never fall, the last
// line final with everything done.
TEST_F(TreemendSystemTest, ProgressLinesFollowTheRun) {
  std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/many", 0755)};
  for (int i = 0; i < 3000; ++i) {
    tree.push_back(File("/opt/many/f" + std::to_string(i), 0644, "file " + std::to_string(i) + "\n"));
  }
  const std::string database = BuildDatabase(tree);
  ASSERT_NE(database, "");
  DeviceSandbox sandbox;
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  RunOptions options;
  options.afterScript = "cat /run/progress.txt\n";
  options.timeoutMs = 60000;
  // A pipe read by a process of its own, as the driver reads it.
  SandboxResult result =
      sandbox.Run({"/bin/sh", "-c",
                   "TREEMEND_PROGRESS_FD=3 /tmp/treemend /tmp/filesystem.db 3>&1 >/dev/null | cat > /run/progress.txt"},
                  options);
  ASSERT_EQ(result.sandboxError, "");
  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  const std::string lines = result.afterOutput;
  std::string asArray = "[";
  for (const std::string& line : Lines(lines)) {
    asArray += (asArray.size() > 1 ? "," : "") + line;
  }
  asArray += "]";
  const std::string order = "['database', 'validation', 'space', 'repair', 'finished']";
  EXPECT_EQ(
      JsonQuery(scratch_.Path(), asArray,
                "sorted(set(e['stage'] for e in d), key=" + order +
                    ".index) == "
                    "[e['stage'] for i, e in enumerate(d) if i == 0 or d[i - 1]['stage'] != e['stage']], "
                    "[e['stage'] for i, e in enumerate(d) if i == 0 or d[i - 1]['stage'] != e['stage']], "
                    "all(a['entries_done'] <= b['entries_done'] and a['bytes_done'] <= b['bytes_done'] "
                    "for a, b in zip(d, d[1:])), "
                    "[e['final'] for e in d].count(True), d[-1]['final'], "
                    "d[-1]['entries_done'], d[-1]['entries_total'], d[-1]['bytes_done'] == d[-1]['bytes_total'] > 0"),
      "True ['database', 'validation', 'space', 'repair', 'finished'] True 1 True 3001 3001 True\n")
      << lines;
  for (const std::string& line : Lines(lines)) {
    ExpectSchema(scratch_.Path(), "progress.md", line);
  }
}

}  // namespace
}  // namespace norv::test
