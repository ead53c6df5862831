// The device side of tests/support/tree_record.h, and the few attribute
// changes a test's damage needs (the device has no attr tools):
//   tree-record walk DIR
//   tree-record setxattr PATH NAME HEXVALUE
//   tree-record rmxattr PATH NAME
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tree_record.h"

namespace {

// Records a directory tree, or sets or removes one extended attribute, as chosen by the first
// argument and the number of arguments. FromHex turns the hexadecimal value into the raw bytes to
// set, and Fail prints the reason from errno. The exit status is 0 on success, 1 when the
// operation failed and 2 for a wrong call.
bool FromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1) {
      return false;
    }
    out += static_cast<char>(value);
  }
  // Assigned only after the last pair was read, so a failed call leaves the caller's bytes as they
  // were.
  bytes = std::move(out);
  return true;
}

int Fail(const std::string& what) {
  (void)std::fprintf(stderr, "tree-record: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "walk") {
    std::vector<std::string> lines;
    std::string why;
    if (!norv::test::RecordTree(args[1], lines, why)) {
      (void)std::fprintf(stderr, "tree-record: %s\n", why.c_str());
      return 1;
    }
    // Printed only after the whole walk succeeded, so a failed one leaves standard output empty.
    for (const std::string& line : lines) {
      (void)std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  if (args.size() == 4 && args[0] == "setxattr") {
    std::string value;
    // The l variant acts on a symbolic link itself, not on its target. Flags of 0 create the
    // attribute or replace it.
    if (!FromHex(args[3], value) || ::lsetxattr(args[1].c_str(), args[2].c_str(), value.data(), value.size(), 0) != 0) {
      return Fail("setxattr " + args[1] + " " + args[2]);
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "rmxattr") {
    return ::lremovexattr(args[1].c_str(), args[2].c_str()) == 0 ? 0 : Fail("rmxattr " + args[1]);
  }
  (void)std::fprintf(stderr, "usage: tree-record walk DIR | setxattr PATH NAME HEX | rmxattr PATH NAME\n");
  return 2;
}
