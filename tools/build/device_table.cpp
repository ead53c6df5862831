#include "tools/build/device_table.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "common/fdio.h"

namespace norv::tools {
namespace {

constexpr size_t kFieldCount = 10;
constexpr size_t kMaxTableSize = size_t{16} << 20;

bool ParseNumber(const std::string& text, int base, uint64_t limit, uint32_t& value) {
  if (text.empty() || text.size() > 12) {
    return false;
  }
  uint64_t result = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (digit < 0 || digit >= base) {
      return false;
    }
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (result > limit) {
    return false;
  }
  value = static_cast<uint32_t>(result);
  return true;
}

// An absolute path without empty, "." or ".." parts; trailing slashes are
// dropped.
bool NormalPath(std::string path, std::string& normal) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.empty() || path[0] != '/') {
    return false;
  }
  if (path == "/") {
    normal = path;
    return true;
  }
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  normal = std::move(path);
  return true;
}

const char* IgnoredReason(char type) {
  switch (type) {
    case 'c':
      return "character devices cannot be stored";
    case 'b':
      return "block devices cannot be stored";
    case 'p':
      return "FIFOs cannot be stored";
    default:
      return "only f and d lines are applied";
  }
}

struct IgnoredType {
  size_t firstLine = 0;
  std::string firstPath;
  size_t count = 0;
};

// Parses one line of ten fields; false with reason set.
bool ParseLine(const std::vector<std::string>& fields, DeviceTableLine& line, std::string& reason) {
  if (fields.size() != kFieldCount) {
    reason = "expected 10 fields (name type mode uid gid major minor start inc count), found " +
             std::to_string(fields.size());
    return false;
  }
  if (!NormalPath(fields[0], line.path)) {
    reason = "name " + fields[0] + " is not an absolute path without empty, . or .. parts";
    return false;
  }
  if (fields[1].size() != 1 || std::strchr("fdcbpr", fields[1][0]) == nullptr) {
    reason = "type " + fields[1] + " is none of f, d, c, b, p, r";
    return false;
  }
  line.type = fields[1][0];
  if (!ParseNumber(fields[2], 8, 07777, line.mode)) {
    reason = "mode " + fields[2] + " is not an octal number up to 7777";
    return false;
  }
  if (!ParseNumber(fields[3], 10, 0xfffffffe, line.uid) || !ParseNumber(fields[4], 10, 0xfffffffe, line.gid)) {
    reason = "uid and gid must be numbers below 4294967295 (names are not looked up): " + fields[3] + " " + fields[4];
    return false;
  }
  for (size_t i = 5; i < kFieldCount; ++i) {
    uint32_t unused = 0;
    if (fields[i] != "-" && !ParseNumber(fields[i], 10, 0xffffffff, unused)) {
      reason = "field " + std::to_string(i + 1) + " (" + fields[i] + ") is neither - nor a number";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string LineMessage(const std::string& fileName, size_t number, const std::string& text) {
  std::string message = fileName;
  message += ':';
  message += std::to_string(number);
  message += ": ";
  message += text;
  return message;
}

std::string IgnoredLineMessage(const std::string& fileName, const DeviceTableLine& line, const std::string& why) {
  std::string text = "ignoring the ";
  text += line.type;
  text += " line for ";
  text += line.path;
  text += ": ";
  text += why;
  return LineMessage(fileName, line.number, text);
}

bool ParseDeviceTable(const std::string& fileName, const std::string& text, DeviceTable& table, std::string& error) {
  DeviceTable parsed;
  parsed.fileName = fileName;
  std::map<std::string, size_t> seen;  // path -> line number
  std::map<char, IgnoredType> ignored;
  std::string ignoredOrder;  // types in the order they first appear
  std::istringstream input(text);
  std::string textLine;
  for (size_t number = 1; std::getline(input, textLine); ++number) {
    std::istringstream words(textLine);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
    if (fields.empty() || fields[0][0] == '#') {
      continue;
    }
    DeviceTableLine line;
    line.number = number;
    std::string reason;
    if (!ParseLine(fields, line, reason)) {
      error = LineMessage(fileName, number, reason);
      return false;
    }
    if (line.type != 'f' && line.type != 'd') {
      IgnoredType& kind = ignored[line.type];
      if (kind.count++ == 0) {
        kind.firstLine = number;
        kind.firstPath = line.path;
        ignoredOrder += line.type;
      }
      continue;
    }
    auto [previous, inserted] = seen.emplace(line.path, number);
    if (!inserted) {
      error = LineMessage(fileName, number, line.path + " is already set at line " + std::to_string(previous->second));
      return false;
    }
    parsed.lines.push_back(std::move(line));
  }
  for (char type : ignoredOrder) {
    const IgnoredType& kind = ignored[type];
    DeviceTableLine first;
    first.number = kind.firstLine;
    first.type = type;
    first.path = kind.firstPath;
    if (kind.count > 1) {
      first.path += " and " + std::to_string(kind.count - 1) + " more " + std::string(1, type) + " lines";
    }
    parsed.ignored.push_back(IgnoredLineMessage(fileName, first, IgnoredReason(type)));
  }
  table = std::move(parsed);
  return true;
}

bool ReadDeviceTable(const std::string& path, DeviceTable& table, std::string& error) {
  norv::io::UniqueFd fd = norv::io::Open(path, O_RDONLY | O_NOCTTY);
  if (!fd.Valid()) {
    error = "cannot open device table " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = norv::io::ReadOnce(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      error = "cannot read device table " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kMaxTableSize) {
      error = "device table " + path + " is larger than " + std::to_string(kMaxTableSize >> 20) + " MiB";
      return false;
    }
  }
  return ParseDeviceTable(path, text, table, error);
}

}  // namespace norv::tools
