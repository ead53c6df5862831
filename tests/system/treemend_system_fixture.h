#pragma once

// treemend in the device sandbox: databases built by `fwpack db` from sample
// trees (some edited afterwards with SQLite to hold one fault each), run as
// the driver runs it, "/tmp/treemend /tmp/filesystem.db". The device's state
// afterwards is read inside the sandbox with stat, sha1sum and readlink, so
// the checks do not rely on the validator's own code. The fixture and the
// helpers that the treemend_*_system_test.cpp files share.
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
#include "tests/support/tree_nodes.h"

namespace norv::test {

namespace fs = std::filesystem;

inline constexpr char kTreemend[] = "/tmp/treemend";
inline constexpr char kDatabase[] = "/tmp/filesystem.db";
inline constexpr int kErr = 3;
inline constexpr int kInfo = 6;
inline constexpr int kDebug = 7;

// What a successful run logs at LOG_INFO, in order.
inline const std::vector<std::string> kProgress = {
    "FSUpg: V0.0.1: FS Upgrader started", "Beginning filesystem validation",
    "Beginning filesystem update",        "Updated directory structure",
    "Updated new kernel modules",         "Updated filesystem",
    "Updated links within filesystem",    "Updated system",
};

// What a successful run that changed entries logs at LOG_INFO: the summary
// of each kind of change before the last line.
inline std::vector<std::string> ProgressThatChanged(const std::vector<std::string>& changes) {
  std::vector<std::string> lines = kProgress;
  lines.insert(lines.end() - 1, changes.begin(), changes.end());
  return lines;
}

inline Node Dir(const std::string& path, mode_t mode) { return {'d', path, mode, ""}; }
inline Node File(const std::string& path, mode_t mode, const std::string& content) {
  return {'f', path, mode, content};
}
inline Node Link(const std::string& path, const std::string& target) { return {'l', path, 0777, target}; }
inline Node Removed(const std::string& path) { return {'r', path, 0, ""}; }

// Directories every device already has (this machine's own), with the mode
// the trees give them so that the database does not ask to change them.
inline bool IsHostDirectory(const std::string& path) {
  static const std::set<std::string> kHost = {"/etc", "/usr", "/usr/bin", "/usr/lib", "/lib", "/opt"};
  return kHost.count(path) != 0;
}

// How the device describes a path (see kDescribe); the expected side.
inline std::string Described(const Node& node) {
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
inline std::string Missing(const std::string& path) { return path + " missing"; }
// The names in a directory, sorted: shows that no temporary file was left.
inline std::string Holds(const std::string& path, const std::string& names) { return path + " holds " + names; }

// Shell functions for afterScript: the device side of Described and Holds.
// Directories first, links followed ("/lib" is a link to usr/lib here).
inline constexpr char kDescribe[] = R"sh(describe() {
  if [ -d "$1" ]; then echo "$1 dir $(stat -L -c %a "$1")"
  elif [ -L "$1" ]; then echo "$1 link $(readlink "$1")"
  elif [ -f "$1" ]; then echo "$1 file $(stat -c %a "$1") $(sha1sum < "$1" | cut -c1-40)"
  elif [ -e "$1" ]; then echo "$1 other"
  else echo "$1 missing"; fi
}
holds() { echo "$1 holds $(ls -A "$1" | sort | tr '\n' ' ' | sed 's/ $//')"; }
)sh";

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// afterScript describing each of expected's paths, in order.
inline std::string DescribeScript(const std::vector<std::string>& expected) {
  std::string script = kDescribe;
  for (const std::string& line : expected) {
    size_t blank = line.find(' ');
    std::string path = line.substr(0, blank);
    bool holds = line.compare(blank, 7, " holds ") == 0;
    script += std::string(holds ? "holds " : "describe ") + Quoted(path) + "\n";
  }
  return script;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

inline std::vector<std::string> DescribedTree(const std::vector<Node>& tree) {
  std::vector<std::string> lines;
  lines.reserve(tree.size());
  for (const Node& node : tree) {
    lines.push_back(Described(node));
  }
  return lines;
}

// treemend's syslog lines at one priority.
inline std::vector<std::string> Logged(const SandboxResult& result, int priority) {
  std::vector<std::string> messages;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == "treemend" && line.priority == priority) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

// treemend's syslog lines as "priority message".
inline std::vector<std::string> LogTrail(const SandboxResult& result) {
  std::vector<std::string> trail;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == "treemend") {
      trail.push_back(std::to_string(line.priority) + " " + line.message);
    }
  }
  return trail;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Applies sql to a database file; "" on success, else SQLite's message.
inline std::string EditDatabase(const std::string& path, const std::string& sql) {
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
inline bool CorruptLastFilesLeaf(const std::string& path) {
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
inline void StageNodes(DeviceSandbox& sandbox, const std::vector<Node>& nodes) {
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
  // extra: further options of fwpack db (kContentPerFile for a test that
  // edits one file's content blob).
  static inline const std::vector<std::string> kContentPerFile = {"--content-per-file"};

  std::string BuildDatabase(const std::vector<Node>& tree, const std::vector<std::string>& extra = {}) {
    const std::string base = scratch_.Path() + "/db" + std::to_string(++databases_);
    const std::string root = base + "/rootfs";
    if (!MakeTree(root, tree)) {
      return "";
    }
    const std::string database = base + "/filesystem.db";
    const std::string log = base + "/fwpack.log";
    std::vector<std::string> command = {BuiltBinary("fwpack"), "db", root, "-o", database};
    command.insert(command.end(), extra.begin(), extra.end());
    int status = RunHostProgram(command, log);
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
  bool MakeTree(const std::string& root, const std::vector<Node>& tree) {
    std::string failed;
    if (!MakeNodes(root, tree, failed)) {
      ADD_FAILURE() << "cannot make " << failed;
      return false;
    }
    return true;
  }

  int databases_ = 0;
};

// The sample tree, and the device before the upgrade to it.
inline const std::string kAppConf = "mode=fast\nlevel=3\n";
inline const std::string kStartScript = "#!/bin/sh\nexec /usr/bin/demo-app \"$@\"\n";

inline const std::vector<Node> kSampleTree = {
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
inline const std::vector<Node> kOldDevice = {
    Dir("/etc/demo", 0700),                                            // wrong bits
    File("/etc/demo/app.conf", 0644, "mode=slow\n"),                   // changed, grows by 8
    File("/etc/demo/start.sh", 0644, kStartScript),                    // right content, not executable
    File("/usr/bin/demo-app", 0755, "demo app v1, a longer build\n"),  // changed (shrinks), wrong bits
    File("/usr/lib/libdemo.so.1.2.3", 0644, "libdemo 1.2.3\n"),        // already right
    Link("/usr/lib/libdemo.so.1", "libdemo.so.1.0.0"),                 // wrong target
};

// One entry for each fault the fault cases make.
inline const std::vector<Node> kFaultTree = {
    Dir("/etc", 0755),
    Dir("/etc/demo", 0755),
    File("/etc/demo/app.conf", 0644, "mode=fast\n"),
    File("/etc/demo/extra.conf", 0644, "extra=1\n"),
    Dir("/usr", 0755),
    Dir("/usr/lib", 0755),
    File("/usr/lib/libdemo.so.1.2.3", 0644, "libdemo 1.2.3\n"),
    Link("/usr/lib/libdemo.so", "libdemo.so.1.2.3"),
};

// True when wanted appears in lines in this order (other lines in between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) {
      ++next;
    }
  }
  return next == wanted.size();
}

// The space test's blob, on a root file system this small.
inline constexpr char kBlobPath[] = "/opt/space/blob.bin";
inline constexpr uint64_t kSmallRoot = 1u << 20;

// The free and required bytes of a refusal for want of space; false (and a
// failed test) when result is no such refusal.
inline bool ReadRefusal(const SandboxResult& result, unsigned long long& freeBytes, unsigned long long& required) {
  std::vector<std::string> refusal = Logged(result, kErr);
  bool read = refusal.size() == 2 && refusal[0] == "Not enough free space to update file system" &&
              std::sscanf(refusal[1].c_str(), "Space Free: %llu  Space Required: %llu", &freeBytes, &required) == 2;
  EXPECT_TRUE(read) << Joined(LogTrail(result));
  return read;
}

// A Python expression over the JSON document in text (as d), printed; or
// "parse error" when text is not one JSON document.
inline std::string JsonQuery(const std::string& folder, const std::string& text, const std::string& expression) {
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

}  // namespace norv::test
