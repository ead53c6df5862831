/*
 * Builds the trees and packages the upgrade tests run on, and judges from outside how a device
 * came out of a run. On the host, node lists are written as folders, packed, and read back into
 * Tree maps keyed by device path. On the device, a shell script prints tagged lines, which are
 * parsed into an Observation and held against the trees from before and after the upgrade. The
 * path lists derived from those two trees must also feed the script, or the comparison reports
 * paths as not described. The remaining helpers filter syslog lines and file changes of a finished
 * run into string lists that tests can compare.
 */
#include "tests/system/e2e/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/json_members.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_nodes.h"

namespace norv::test::fault {
namespace {

constexpr size_t kKiB = 1024;

// Recurses with devicePath growing from "", so keys look like "/opt/x" whatever the host root is.
// A folder that cannot be opened adds nothing below it and raises no error.
void WalkTree(const std::string& hostRoot, const std::string& devicePath, Tree& tree) {
  const std::string hostFolder = hostRoot + devicePath;
  DIR* dir = ::opendir(hostFolder.empty() ? "/" : hostFolder.c_str());
  if (dir == nullptr) {
    return;
  }
  // The names are collected and the handle closed before any recursion, so only one directory is
  // open at a time however deep the tree is.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    std::string path = devicePath;
    path += '/';
    path += name;
    const std::string host = hostRoot + path;
    struct stat st {};
    // lstat describes a link itself; with stat, a link to a folder would be walked as a folder and
    // could lead out of the tree or into a loop.
    if (::lstat(host.c_str(), &st) != 0) {
      continue;
    }
    Entry entry;
    entry.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
      tree[path] = entry;
      WalkTree(hostRoot, path, tree);
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      // readlink writes no terminating zero, so the target's length comes from its return value; a
      // failed call leaves an empty target.
      std::vector<char> buffer(static_cast<size_t>(st.st_size) + 1);
      ssize_t got = ::readlink(host.c_str(), buffer.data(), buffer.size());
      entry.target.assign(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
      tree[path] = entry;
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      std::string content;
      (void)ReadWholeFile(host, content);
      // Digest and size come from the same read, so they describe the same bytes. Sockets, devices
      // and other kinds reach none of these branches and are left out of the tree.
      entry.sha1 = Sha1Hex(content);
      entry.size = content.size();
      tree[path] = entry;
    }
  }
}

// What MakeNodes reports through failed is dropped; callers get only the bool and word their own
// message.
bool WriteNodes(const std::string& root, const std::vector<Node>& nodes) {
  std::string failed;
  return MakeNodes(root, nodes, failed);
}

// For base "app.conf" the treemend head ".app.conf.treemend-" has 19 characters, so only a name of
// 25 can match. The length is compared first, which also keeps name.end() - 6 inside the string.
bool IsTemporaryOf(const std::string& name, const std::string& base) {
  // ".<base>.<program>-<6 letters or digits>", made by treemend or fwpilot
  for (const std::string program : {"treemend", "fwpilot"}) {
    std::string head = ".";
    head += base;
    head += ".";
    head += program;
    head += "-";
    if (name.size() == head.size() + 6 && name.compare(0, head.size(), head) == 0) {
      return std::all_of(name.end() - 6, name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    }
  }
  return false;
}

// "/opt/x" gives "/opt", while "/opt" and a name without a slash both give "/", so the result is
// never empty for an absolute path.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

// The names zImage and board.dtb are fixed, so a second build in the same folder overwrites them,
// and TheSmallScene relies on these names to find them again.
bool BuildTreePackage(const std::string& targetTree, const std::string& folder, const std::string& package,
                      std::string& why, const std::vector<std::string>& extra) {
  const std::string kernel = folder + "/zImage";
  const std::string dtb = folder + "/board.dtb";
  if (!WriteWholeFile(kernel, Filler("kernel", 48 * kKiB, kFaultMix)) ||
      !WriteWholeFile(dtb, "\xd0\x0d\xfe\xed" + Filler("dtb", 4096, kFaultMix))) {
    why = "cannot write the stand-in kernel files in " + folder;
    return false;
  }
  std::vector<std::string> options = {"--xz-preset", "1"};
  options.insert(options.end(), extra.begin(), extra.end());
  return scenes::BuildPackage({targetTree, kernel, dtb}, package, options, why);
}

// why is written only on failure.
bool RunSql(const std::string& database, const std::string& sql, std::string& why) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(database.c_str(), &db) == SQLITE_OK;
  char* message = nullptr;
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  // When the open itself fails, sqlite3_exec is skipped and message stays null, so the text comes
  // from the handle. It has to be read before the close below, which is needed even after a failed
  // open.
  if (!ok) {
    why = "SQL failed on " + database + ": " + (message != nullptr ? message : sqlite3_errmsg(db));
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

// The root itself gets no entry, and a missing hostRoot gives an empty tree rather than an error.
Tree ReadTree(const std::string& hostRoot) {
  Tree tree;
  WalkTree(hostRoot, "", tree);
  return tree;
}

// Modes are left out, in line with TornEntries, which does not compare them. A default Entry has
// kind 'm' and so reads as "missing".
std::string Describe(const Entry& entry) {
  switch (entry.kind) {
    case 'd':
      return "directory";
    case 'f':
      return "file " + entry.sha1 + " (" + std::to_string(entry.size) + " bytes)";
    case 'l':
      return "link -> " + entry.target;
    case 'm':
      return "missing";
    default:
      return "other";
  }
}

bool WriteSmallTrees(const std::string& folder, std::string& device, std::string& target) {
  // Both trees start from these nodes. libx.so names libx.so.1, which is not here because it
  // points to 1.0 on the device and to 1.1 in the target: the outer link stays the same while the
  // library behind it moves.
  std::vector<Node> common = {
      {'d', "/opt", 0755, ""},
      {'d', "/opt/faultdemo", 0755, ""},
      {'f', "/opt/faultdemo/etc/common.conf", 0644, "shared=1\n"},
      {'f', "/opt/faultdemo/lib/libx.so.1.0", 0755, Filler("libx-1.0", 20 * kKiB, kFaultMix)},
      {'l', "/opt/faultdemo/lib/libx.so", 0777, "libx.so.1"},
  };
  // Starting at 100 keeps the names at three digits, entry100 to entry159, so they sort in numeric
  // order.
  for (int i = 0; i < 60; ++i) {
    common.push_back({'f', "/opt/faultdemo/many/entry" + std::to_string(100 + i) + ".txt", 0644,
                      "unchanged entry " + std::to_string(i) + "\n"});
  }
  std::vector<Node> deviceNodes = common;
  deviceNodes.insert(deviceNodes.end(),
                     {
                         {'f', "/opt/faultdemo/etc/app.conf", 0644, "version=1\n"},
                         {'f', "/opt/faultdemo/etc/secret.conf", 0644, "key=device\n"},
                         {'f', "/opt/faultdemo/bin/tool", 0755, "#!/bin/sh\necho tool 1\n"},
                         {'l', "/opt/faultdemo/lib/libx.so.1", 0777, "libx.so.1.0"},
                         {'f', "/opt/faultdemo/data/blob.bin", 0644, Filler("blob-1", 40 * kKiB, kFaultMix)},
                         {'f', "/opt/faultdemo/notes.txt", 0644, "old notes\n"},
                     });
  // Every device path appears here again, so this upgrade never calls for a removal. secret.conf
  // keeps its content and changes only from 0644 to 0600, and notes.txt turns from a file into a
  // link.
  std::vector<Node> targetNodes = common;
  targetNodes.insert(targetNodes.end(),
                     {
                         {'f', "/opt/faultdemo/etc/app.conf", 0644, "version=2\nfeature=on\n"},
                         {'f', "/opt/faultdemo/etc/secret.conf", 0600, "key=device\n"},
                         {'f', "/opt/faultdemo/bin/tool", 0755, "#!/bin/sh\necho tool 2\n"},
                         {'f', "/opt/faultdemo/lib/libx.so.1.1", 0755, Filler("libx-1.1", 24 * kKiB, kFaultMix)},
                         {'l', "/opt/faultdemo/lib/libx.so.1", 0777, "libx.so.1.1"},
                         {'f', "/opt/faultdemo/data/blob.bin", 0644, Filler("blob-2", 48 * kKiB, kFaultMix)},
                         {'l', "/opt/faultdemo/notes.txt", 0777, "etc/common.conf"},
                         {'f', "/opt/faultdemo/new/nested/deep.txt", 0644, "new and nested\n"},
                         {'d', "/lib", 0755, ""},
                         {'d', "/lib/modules", 0755, ""},
                         {'f', "/lib/modules/7.0-fault/extra/fault.ko", 0644, Filler("fault-ko", 8 * kKiB, kFaultMix)},
                     });
  device = folder + "/small-device";
  target = folder + "/small-target";
  return WriteNodes(device, deviceNodes) && WriteNodes(target, targetNodes);
}

const SmallScene& TheSmallScene() {
  // The static is initialised once per process, on the first call, and later callers share the
  // same read-only scene.
  static const SmallScene scene = [] {
    SmallScene made;
    // The package must exist before its database can be extracted, and && stops at the first
    // failure with that step's why. File names used here have to match those joined to dir further
    // down, since nothing else carries them out of the lambda.
    auto build = [](const std::string& dir, std::string& why) {
      std::string device;
      std::string target;
      if (!WriteSmallTrees(dir, device, target)) {
        why = "cannot write the small trees in " + dir;
        return false;
      }
      // Its rows are edited one by one: each carries its own content.
      return BuildTreePackage(target, dir, dir + "/package", why, {"--content-per-file"}) &&
             ExtractDatabase(dir + "/package", dir + "/filesystem.db", why);
    };
    const std::string dir = Prepared(kWorkDir, "small", build, made.why);
    // On failure the paths and trees stay empty, so a test has to check why before using the
    // scene.
    if (dir.empty()) {
      return made;
    }
    made.device = dir + "/small-device";
    made.target = dir + "/small-target";
    made.package = dir + "/package";
    made.database = dir + "/filesystem.db";
    made.kernel = dir + "/zImage";
    made.dtb = dir + "/board.dtb";
    // The trees are read back from disk instead of taken from the node lists, so they carry
    // digests and also folders without a node of their own, such as /opt/faultdemo/etc.
    made.before = ReadTree(made.device);
    made.after = ReadTree(made.target);
    return made;
  }();
  return scene;
}

// Mode 0755 lets a staged program run; a file that needs another mode goes through PutHostFile
// directly.
void StageHost(DeviceSandbox& sandbox, const std::string& devicePath, const std::string& hostPath) {
  sandbox.PutHostFile(devicePath, hostPath, 0755);
}

std::string ObserveScript(const std::vector<std::string>& paths, const std::vector<std::string>& folders,
                          const std::string& database) {
  // The -L test comes first because -d, -f and -e follow links: a link to a file would otherwise
  // be reported as a file, and a dangling one as missing. Output fields are separated by tabs, the
  // form ParseObservation splits on.
  std::string script = R"sh(tab=$(printf '\t')
while IFS= read -r p; do
  if [ -L "$p" ]; then printf 'E\tl\t%s\t%s\n' "$p" "$(readlink -- "$p")"
  elif [ -d "$p" ]; then printf 'E\td\t%s\t%s\n' "$p" "$(stat -c %a -- "$p")"
  elif [ -f "$p" ]; then printf 'E\tf\t%s\t%s\t%s\t%s\n' "$p" "$(stat -c %a -- "$p")" "$(sha1sum < "$p" | cut -c1-40)" "$(stat -c %s -- "$p")"
  elif [ -e "$p" ]; then printf 'E\to\t%s\n' "$p"
  else printf 'E\tm\t%s\n' "$p"; fi
done <<'END_OF_PATHS'
)sh";
  // The quoted here-document delimiter keeps the shell from expanding $ or backquotes in a path,
  // and IFS= with read -r preserves blanks and backslashes. A path must not contain a newline or a
  // tab, which would break the line format.
  for (const std::string& path : paths) {
    script += path + "\n";
  }
  script +=
      "END_OF_PATHS\nwhile IFS= read -r d; do\n"
      "  [ -d \"$d\" ] && ls -A -- \"$d\" | while IFS= read -r n; do\n"
      "    case $n in .*) printf 'T\\t%s/%s\\n' \"$d\" \"$n\" ;; esac\n"
      "  done\n"
      "done <<'END_OF_FOLDERS'\n";
  for (const std::string& folder : folders) {
    script += folder + "\n";
  }
  script += "END_OF_FOLDERS\n";
  if (!database.empty()) {
    script += IndependentCheckScript(database) + "\n";
  }
  return script;
}

// Lines are recognised by their first field or word, so their order does not matter and unrelated
// output is ignored. "E", "f", a path, "644", a digest and "10" become a file entry of mode 0644
// and 10 bytes.
Observation ParseObservation(const std::string& afterOutput) {
  Observation seen;
  std::istringstream in(afterOutput);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) {
      fields.push_back(field);
    }
    if (fields.size() >= 3 && fields[0] == "E") {
      Entry entry;
      entry.kind = fields[1][0];
      // A link keeps mode 0 here although ReadTree records its real bits, so modes of links from
      // the two sources are not comparable. Kinds 'm' and 'o' carry no further fields.
      if (entry.kind == 'l' && fields.size() >= 4) {
        entry.target = fields[3];
      } else if (entry.kind == 'd' && fields.size() >= 4) {
        entry.mode = static_cast<uint32_t>(std::stoul(fields[3], nullptr, 8));
      } else if (entry.kind == 'f' && fields.size() >= 6) {
        entry.mode = static_cast<uint32_t>(std::stoul(fields[3], nullptr, 8));
        entry.sha1 = fields[4];
        entry.size = std::stoull(fields[5]);
      }
      seen.entries[fields[2]] = entry;
    } else if (fields.size() == 2 && fields[0] == "T") {
      seen.dotFiles.push_back(fields[1]);
    } else if (line.rfind("MISMATCH ", 0) == 0) {
      seen.mismatches.push_back(line);
    } else if (line.rfind("MATCH ", 0) == 0 || line.rfind("DIFFERS ", 0) == 0) {
      seen.verdict = line;
    }
  }
  return seen;
}

// The set merges paths present in both trees and sorts them. Directories are left out, so
// TornEntries does not judge them.
std::vector<std::string> ListedPaths(const Tree& before, const Tree& after) {
  std::set<std::string> paths;
  for (const Tree* tree : {&before, &after}) {
    for (const auto& [path, entry] : *tree) {
      if (entry.kind == 'f' || entry.kind == 'l') {
        paths.insert(path);
      }
    }
  }
  return {paths.begin(), paths.end()};
}

// Only direct parents of files and links are listed: the sixty files in many give one folder, and
// /opt, which holds just a directory, gives none.
std::vector<std::string> ListedFolders(const Tree& before, const Tree& after) {
  std::set<std::string> folders;
  for (const std::string& path : ListedPaths(before, after)) {
    folders.insert(Parent(path));
  }
  return {folders.begin(), folders.end()};
}

std::vector<std::string> TornEntries(const Tree& before, const Tree& after, const Observation& seen) {
  // Modes are ignored on purpose of the comparison: secret.conf passes with either 0644 or 0600,
  // as its bytes are the same before and after.
  auto sameContent = [](const Entry& a, const Entry& b) {
    return a.kind == b.kind && (a.kind != 'f' || (a.sha1 == b.sha1 && a.size == b.size)) &&
           (a.kind != 'l' || a.target == b.target);
  };
  std::vector<std::string> problems;
  for (const std::string& path : ListedPaths(before, after)) {
    auto old = before.find(path);
    auto wanted = after.find(path);
    // A path absent from a tree becomes a default Entry of kind 'm', which makes "missing" a valid
    // state on that side. So new/nested/deep.txt may be missing, since it was before, but a
    // missing app.conf matches neither side and is reported.
    const Entry oldEntry = old != before.end() ? old->second : Entry{};
    const Entry newEntry = wanted != after.end() ? wanted->second : Entry{};
    auto found = seen.entries.find(path);
    // Not described means the script never printed the path, which differs from an 'm' entry,
    // where it looked and found nothing.
    if (found == seen.entries.end()) {
      problems.push_back(path + ": not described");
      continue;
    }
    if (!sameContent(found->second, oldEntry) && !sameContent(found->second, newEntry)) {
      problems.push_back(path + " holds " + Describe(found->second) + "; before: " + Describe(oldEntry) +
                         ", wanted: " + Describe(newEntry));
    }
  }
  return problems;
}

std::vector<std::string> StrayDotFiles(const Tree& after, const Observation& seen) {
  std::vector<std::string> stray;
  for (const std::string& dotFile : seen.dotFiles) {
    const std::string folder = Parent(dotFile);
    const std::string name = dotFile.substr(folder.size() + 1);
    bool temporary = false;
    for (const auto& [path, entry] : after) {
      if ((entry.kind == 'f' || entry.kind == 'l') && Parent(path) == folder &&
          IsTemporaryOf(name, path.substr(folder.size() + 1))) {
        temporary = true;
      }
    }
    if (!temporary) {
      stray.push_back(dotFile);
    }
  }
  return stray;
}

std::map<std::string, std::string> RunRecordMembers(const SandboxResult& result) {
  const std::string record = result.ChangedCopy(kRunRecord);
  // EXPECT_EQ records the failure without leaving the function, so the members are still returned,
  // and fwpilot's log is printed beside the schema problems.
  EXPECT_EQ(SchemaProblems("last-run.md", record, result.outDir + "/record-schema.txt"), "")
      << Text(Trail(result, "fwpilot"));
  return JsonMembers(record, result.outDir + "/record-members.txt");
}

std::vector<std::string> Trail(const SandboxResult& result, const std::string& tag) {
  std::vector<std::string> trail;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == tag) {
      trail.push_back(std::to_string(line.priority) + " " + line.message);
    }
  }
  return trail;
}

// Priority and message must both match in full: kInfo with "Updated system" looks for the line "6
// Updated system", and the same text at another priority does not count.
bool Logged(const SandboxResult& result, const std::string& tag, int priority, const std::string& message) {
  return Contains(Trail(result, tag), std::to_string(priority) + " " + message);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasTmpEntry(const SandboxResult& result, const std::string& path) { return Contains(result.tmpEntries, path); }

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// Prefixes are given without a trailing slash, because one is appended here: "/opt/faultdemo"
// covers "/opt/faultdemo/etc" but not "/opt/faultdemo2". A folder above it, such as "/opt", is
// excused only as a directory change. The result is sorted, so a test can compare it with a fixed
// list.
std::vector<std::string> UnstagedChanges(const SandboxResult& result, const std::vector<std::string>& stagedPrefixes) {
  std::vector<std::string> changes;
  for (const DeviceChange& change : result.changes) {
    bool staged = false;
    for (const std::string& prefix : stagedPrefixes) {
      // The staged path itself, anything below it, or a folder above it.
      staged = staged || change.path == prefix || change.path.rfind(prefix + "/", 0) == 0 ||
               (change.kind == 'd' && prefix.rfind(change.path + "/", 0) == 0);
    }
    if (!staged) {
      changes.push_back(std::string(1, change.kind) + " " + change.path);
    }
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

}  // namespace norv::test::fault
