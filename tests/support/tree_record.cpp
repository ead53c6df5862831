/*
 * Turns a file tree into sorted text lines and compares such records. A depth-first walk adds one
 * line per entry and, on the side, groups regular files by inode; only when the walk is complete
 * are the lines sorted and the hard-link notes added, since the first path of a group is not known
 * earlier. The first failure sets a reason and passes false up through the recursion, and the
 * caller's lines are replaced only on success.
 */
#include "tests/support/tree_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "common/hex_text.h"
#include "tests/support/reference_digest.h"
#include "tests/support/test_files.h"

namespace norv::test {
namespace {

std::string Hex(const std::string& bytes) {
  return io::LowercaseHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// No leading zero is written: 0644 gives "644", and 04755 gives "4755".
std::string Octal(unsigned value) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// " xattr NAME=HEX" for each attribute of path itself, by name.
bool Xattrs(const std::string& path, std::string& text, std::string& why) {
  // With no buffer, the call only reports how much room the names need.
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) {
    why = "llistxattr " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string names(static_cast<size_t>(size), '\0');
  const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
  if (listed < 0) {
    why = "llistxattr " + path + ": " + std::strerror(errno);
    return false;
  }
  // The list may have shrunk between the two calls, so the second length is the one that counts.
  names.resize(static_cast<size_t>(listed));
  std::vector<std::string> sorted;
  // The names lie end to end, each closed by a zero byte: for "user.a" and "user.b", at goes 0, 7,
  // 14 and stops.
  for (size_t at = 0; at < names.size();) {
    std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.rfind("trusted.overlay.", 0) != 0) {
      sorted.push_back(std::move(name));
    }
  }
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    // Linux allows at most 65536 bytes in a value, so one call is enough. An empty value is
    // recorded as "NAME=".
    std::string value(65536, '\0');
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) {
      why = "lgetxattr " + path;
      why += ' ';
      why += name;
      why += ": ";
      why += std::strerror(errno);
      return false;
    }
    value.resize(static_cast<size_t>(length));
    text += " xattr ";
    text += name;
    text += "=";
    text += Hex(value);
  }
  return true;
}

// State of one walk. Entry and Directory call each other, adding to lines and inodes as they go;
// root must be set before the first call.
struct Walk {
  std::string root;
  std::vector<std::pair<std::string, std::string>> lines;  // relative path, line
  // The device is part of the key because inode numbers are unique only within one file system.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;
  std::string why;

  bool Entry(const std::string& relative) {
    const std::string path = root + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      why = "lstat " + path + ": " + std::strerror(errno);
      return false;
    }
    const std::string owner = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    const std::string mode = Octal(st.st_mode & 07777);
    std::string xattrs;
    if (S_ISDIR(st.st_mode)) {
      if (!Xattrs(path, xattrs, why)) {
        return false;
      }
      lines.emplace_back(relative, relative + " dir " + mode + " " + owner + xattrs);
      return Directory(relative);
    }
    if (S_ISREG(st.st_mode)) {
      std::string content;
      if (!ReadWholeFile(path, content)) {
        why = "cannot read " + path;
        return false;
      }
      if (!Xattrs(path, xattrs, why)) {
        return false;
      }
      inodes[{st.st_dev, st.st_ino}].push_back(relative);
      lines.emplace_back(relative, relative + " file " + mode + " " + owner + " " + std::to_string(content.size()) +
                                       " " + Sha1Hex(content) + xattrs);
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      lines.emplace_back(relative, relative + " link " + owner + " -> " + LinkTargetOf(path));
      return true;
    }
    // Devices, sockets and pipes are not opened, since reading a pipe could block for good.
    lines.emplace_back(relative, relative + " other");
    return true;
  }

  // An empty relative path means the root itself, and children then get no leading slash: "etc",
  // then "etc/passwd".
  bool Directory(const std::string& relative) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    const std::vector<std::string> names = ListFolder(path);
    // Stops at the first entry that fails, so why keeps that entry's reason.
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      std::string child = relative;
      if (!child.empty()) {
        child += '/';
      }
      child += name;
      return Entry(child);
    });
  }
};

}  // namespace

bool RecordTree(const std::string& root, std::vector<std::string>& lines, std::string& why) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = root + " is no directory";
    return false;
  }
  Walk walk;
  walk.root = root;
  if (!walk.Directory("")) {
    why = walk.why;
    return false;
  }
  // Orders by path before line, the same order the groups below use, so the path named after
  // "shares" is listed before the entries that refer to it.
  std::sort(walk.lines.begin(), walk.lines.end());
  std::map<std::string, std::string> shares;
  for (auto& [inode, paths] : walk.inodes) {
    std::sort(paths.begin(), paths.end());
    // Starts at 1 so that the first path gets no note and a file with a single name adds nothing.
    // If c, a and b share an inode, b and c both get "shares a".
    for (size_t i = 1; i < paths.size(); ++i) {
      shares[paths[i]] = paths[0];
    }
  }
  std::vector<std::string> recorded;
  recorded.reserve(walk.lines.size());
  for (auto& [path, line] : walk.lines) {
    const auto shared = shares.find(path);
    recorded.push_back(shared == shares.end() ? line : line + " shares " + shared->second);
  }
  lines = std::move(recorded);
  return true;
}

std::string TreeDifferences(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::vector<std::string> wanted = expected;
  std::vector<std::string> found = actual;
  // set_difference needs both ranges in whole-line order, which sorting by path does not
  // guarantee. Repeats count: a line expected twice and found once is reported missing once.
  std::sort(wanted.begin(), wanted.end());
  std::sort(found.begin(), found.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), wanted.begin(), wanted.end(), std::back_inserter(extra));
  std::string text;
  for (const std::string& line : missing) {
    text += "- " + line + "\n";
  }
  for (const std::string& line : extra) {
    text += "+ " + line + "\n";
  }
  return text;
}

std::vector<std::string> WalkLines(const std::string& output) {
  std::vector<std::string> lines;
  // The line end is part of the search text, so the marker must finish its line; the first match
  // counts.
  const std::string marker = std::string(kWalkMarker) + "\n";
  const size_t found = output.find(marker);
  if (found == std::string::npos) {
    return lines;
  }
  size_t at = found + marker.size();
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    // Without a final newline, end is npos and the oversized length is cut to what remains, so the
    // last line is still returned. Blank lines are kept.
    lines.push_back(output.substr(at, end - at));
    at = end == std::string::npos ? output.size() : end + 1;
  }
  return lines;
}

}  // namespace norv::test
