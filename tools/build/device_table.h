#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::tools {

// An f (regular file) or d (directory) line of a device table: the mode
// and owner its path gets.
struct DeviceTableLine {
  size_t number = 0;  // 1-based, for messages
  std::string path;   // device path, without a trailing slash
  char type = 'f';
  uint32_t mode = 0;  // 07777 at most
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// A Buildroot-style device table: lines of ten fields
//   name type mode uid gid major minor start inc count
// with mode in octal, numeric uid and gid, "-" for an unused number, and
// '#' comment lines and blank lines. Only f and d lines change the tree's
// metadata; the other types (c, b, p, r, ...) create entries, which the
// database cannot carry.
struct DeviceTable {
  std::string fileName;  // empty: no table given
  std::vector<DeviceTableLine> lines;
  // One note per ignored type, with its count and first line.
  std::vector<std::string> ignored;
};

// "FILE:LINE: text", the start of every message about a line.
[[nodiscard]] std::string LineMessage(const std::string& fileName, size_t number, const std::string& text);

// "FILE:LINE: ignoring the T line for PATH: why".
[[nodiscard]] std::string IgnoredLineMessage(const std::string& fileName, const DeviceTableLine& line,
                                             const std::string& why);

// Parses text, the content of fileName. False with error "FILE:LINE:
// reason" at the first malformed line; a path given twice is one.
[[nodiscard]] bool ParseDeviceTable(const std::string& fileName, const std::string& text, DeviceTable& table,
                                    std::string& error);

// Reads and parses the file at path.
[[nodiscard]] bool ReadDeviceTable(const std::string& path, DeviceTable& table, std::string& error);

}  // namespace norv::tools
