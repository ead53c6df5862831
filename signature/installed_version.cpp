/*
 * Keeps one version number in a text file and reads it back strictly. Reading treats a missing
 * file as version 0, while an empty, overlong or non-numeric one is a failure, so damage is not
 * mistaken for a fresh device. Writing produces the form that ParseVersion accepts: decimal digits
 * and one line end.
 */
#include "signature/installed_version.h"

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "common/safe_path.h"

namespace norv::signature {
namespace {

// 20 digits hold any 64-bit number; one more for the line end.
constexpr size_t kMaxText = 21;

bool ParseVersion(const std::string& text, uint64_t& version) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') {
    --end;
  }
  if (end == 0 || end > 20) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and passes; digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  version = value;
  return true;
}

}  // namespace

// I10: a record that cannot be read makes the caller trust no package.
bool ReadInstalledVersion(const std::string& path, uint64_t& version, std::string& reason) {
  io::UniqueFd fd;
  if (!io::OpenRegularFileNoFollow(path, fd)) {
    if (errno == ENOENT) {
      version = 0;
      return true;
    }
    reason = path + ": " + std::strerror(errno);
    return false;
  }
  // One byte more than the longest valid text, so an overlong file shows up as 22 bytes and fails
  // the digit limit instead of being cut to a valid number.
  std::string text(kMaxText + 1, '\0');
  const ssize_t got = io::ReadFull(fd.Get(), text.data(), text.size());
  if (got < 0) {
    reason = path + ": " + std::strerror(errno);
    return false;
  }
  text.resize(static_cast<size_t>(got));
  if (!ParseVersion(text, version)) {
    reason = path + ": not a version number";
    return false;
  }
  return true;
}

bool RecordInstalledVersion(const std::string& path, uint64_t version, std::string& reason) {
  if (!io::ReplaceFile(path, std::to_string(version) + "\n", 0644)) {
    reason = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::signature
